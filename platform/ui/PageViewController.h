// PageViewController: a container that shows a page, its first child,
// filling its view; turning the page replaces the children.
//
// Thread-safety: main thread only, like every controller.
#pragma once

#include <memory>
#include <vector>

#include "platform/ui/ViewController.h"

namespace tessera::ui {

class PageViewController : public ViewController {
 public:
  // The runtime class "UIPageViewController".
  static runtime::Class* runtimeClass();

  PageViewController();

  // Replaces the children by controllers and shows the first.
  void setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers, bool animated);
  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return childViewControllers(); }

 protected:
  std::shared_ptr<ViewController> shownChild() const override;
};

}  // namespace tessera::ui
