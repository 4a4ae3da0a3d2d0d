/*
 * Shows the first of its children; turning the page swaps the whole child list, then passes the
 * old and new first child to transitionChild().
 */
#include "platform/ui/PageViewController.h"

#include "platform/runtime/ClassBuilder.h"

namespace tessera::ui {

runtime::Class* PageViewController::runtimeClass() {
  static runtime::Class* const cls =
      runtime::ClassBuilder<PageViewController>("UIPageViewController", ViewController::runtimeClass())
          .registerClass();
  return cls;
}

PageViewController::PageViewController() : ViewController(runtimeClass()) {}

void PageViewController::setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers,
                                            bool animated) {
  // Taken before the loop empties the list; the shared pointer keeps the old page alive until the
  // transition.
  std::shared_ptr<ViewController> from = shownChild();
  while (!childViewControllers().empty()) childViewControllers().back()->removeFromParentViewController();
  for (const auto& controller : controllers) addChildViewController(controller);
  // An empty list makes the new page null here.
  transitionChild(from, shownChild(), animated);
}

std::shared_ptr<ViewController> PageViewController::shownChild() const {
  const auto& children = viewControllers();
  return children.empty() ? nullptr : children.front();
}

}  // namespace tessera::ui
