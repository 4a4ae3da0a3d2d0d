/*
 * The child list inherited from ViewController is the stack itself, so push and pop change that
 * list and then pass the old and new top to transitionChild().
 */
#include "platform/ui/NavigationController.h"

#include <algorithm>

#include "platform/runtime/ClassBuilder.h"

namespace tessera::ui {

runtime::Class* NavigationController::runtimeClass() {
  static runtime::Class* const cls =
      runtime::ClassBuilder<NavigationController>("UINavigationController", ViewController::runtimeClass())
          .registerClass();
  return cls;
}

std::shared_ptr<NavigationController> NavigationController::create(const std::shared_ptr<ViewController>& root) {
  auto controller = std::make_shared<NavigationController>();
  if (root) controller->pushViewController(root, false);
  return controller;
}

NavigationController::NavigationController() : ViewController(runtimeClass()) {}

void NavigationController::pushViewController(const std::shared_ptr<ViewController>& controller, bool animated) {
  if (!controller) return;
  const auto& stack = viewControllers();
  if (std::find(stack.begin(), stack.end(), controller) != stack.end()) return;
  // Read before the child is added, since afterwards topViewController() would return the new
  // controller; null on the first push.
  std::shared_ptr<ViewController> from = topViewController();
  addChildViewController(controller);
  transitionChild(from, controller, animated);
}

std::shared_ptr<ViewController> NavigationController::popViewControllerAnimated(bool animated) {
  // Also covers an empty stack, so the index below cannot wrap around.
  if (viewControllers().size() < 2) return nullptr;
  std::shared_ptr<ViewController> top = topViewController();
  // With children A, B, C the size is 3 and index 1 gives B; this must be read before the removal
  // shortens the list.
  std::shared_ptr<ViewController> under = viewControllers()[viewControllers().size() - 2];
  top->removeFromParentViewController();
  transitionChild(top, under, animated);
  return top;
}

std::shared_ptr<ViewController> NavigationController::topViewController() const {
  const auto& stack = viewControllers();
  return stack.empty() ? nullptr : stack.back();
}

std::shared_ptr<ViewController> NavigationController::visibleViewController() const {
  std::shared_ptr<ViewController> top = topViewController();
  // Looks one level deep: a controller presented by the presented one is not followed.
  if (top && top->presentedViewController()) return top->presentedViewController();
  return top;
}

}  // namespace tessera::ui
