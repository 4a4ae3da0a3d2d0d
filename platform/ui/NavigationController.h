// NavigationController: a container that shows one child at a time from a
// stack of children: the root first, each pushed controller over the one
// before, the top one shown filling the container's view. Pushing and
// popping give the old top its disappearance and the new top its
// appearance at once (no slide).
//
// Thread-safety: main thread only, like every controller.
#pragma once

#include <memory>
#include <vector>

#include "platform/ui/ViewController.h"

namespace tessera::ui {

class NavigationController : public ViewController {
 public:
  // The runtime class "UINavigationController".
  static runtime::Class* runtimeClass();
  // A navigation controller whose stack holds root (when not null).
  static std::shared_ptr<NavigationController> create(const std::shared_ptr<ViewController>& root);

  NavigationController();

  // Puts controller on top of the stack and shows it. Ignored for null or
  // a controller already on the stack.
  void pushViewController(const std::shared_ptr<ViewController>& controller, bool animated);
  // Takes the top controller off and shows the one under it; null (and
  // nothing changes) when only the root is left.
  std::shared_ptr<ViewController> popViewControllerAnimated(bool animated);

  // The stack, root first.
  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return childViewControllers(); }
  std::shared_ptr<ViewController> topViewController() const;
  // The controller the top one presents when it presents one, else the top.
  std::shared_ptr<ViewController> visibleViewController() const;

 protected:
  std::shared_ptr<ViewController> shownChild() const override { return topViewController(); }
};

}  // namespace tessera::ui
