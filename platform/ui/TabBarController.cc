/*
 * Shows one child controller at a time by keeping an index into the child list of ViewController.
 * Both setters note the child shown before they change anything and then hand the old and the new
 * one to transitionChild(), without animation.
 */
#include "platform/ui/TabBarController.h"

#include "platform/runtime/ClassBuilder.h"

namespace tessera::ui {

runtime::Class* TabBarController::runtimeClass() {
  static runtime::Class* const cls =
      runtime::ClassBuilder<TabBarController>("UITabBarController", ViewController::runtimeClass()).registerClass();
  return cls;
}

TabBarController::TabBarController() : ViewController(runtimeClass()) {}

void TabBarController::setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers) {
  // This must be read before the children are removed, since afterwards the index no longer finds
  // the old child.
  std::shared_ptr<ViewController> from = selectedViewController();
  while (!childViewControllers().empty()) childViewControllers().back()->removeFromParentViewController();
  for (const auto& controller : controllers) addChildViewController(controller);
  selectedIndex_ = 0;
  transitionChild(from, selectedViewController(), false);
}

void TabBarController::setSelectedIndex(size_t index) {
  // With three children, index 3 is ignored, and so is the current index, which would make a
  // transition from a child to itself.
  if (index >= viewControllers().size() || index == selectedIndex_) return;
  std::shared_ptr<ViewController> from = selectedViewController();
  selectedIndex_ = index;
  transitionChild(from, selectedViewController(), false);
}

std::shared_ptr<ViewController> TabBarController::selectedViewController() const {
  const auto& children = viewControllers();
  return selectedIndex_ < children.size() ? children[selectedIndex_] : nullptr;
}

}  // namespace tessera::ui
