// TabBarController: a container that shows one of its children, the
// selected one, filling its view. (The bar of tabs itself is not drawn:
// nothing here needs it.)
//
// Thread-safety: main thread only, like every controller.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/ui/ViewController.h"

namespace tessera::ui {

class TabBarController : public ViewController {
 public:
  // The runtime class "UITabBarController".
  static runtime::Class* runtimeClass();

  TabBarController();

  // Replaces the children by controllers and selects the first.
  void setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers);
  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return childViewControllers(); }
  // Shows the child at index; an index out of range changes nothing.
  void setSelectedIndex(size_t index);
  size_t selectedIndex() const { return selectedIndex_; }
  // The child shown; null without children.
  std::shared_ptr<ViewController> selectedViewController() const;

 protected:
  std::shared_ptr<ViewController> shownChild() const override { return selectedViewController(); }

 private:
  size_t selectedIndex_ = 0;
};

}  // namespace tessera::ui
