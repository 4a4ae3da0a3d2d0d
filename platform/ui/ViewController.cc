#include "platform/ui/ViewController.h"

#include "platform/dispatch/Queue.h"
#include "platform/ui/Screen.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "platform/ui/internal/UILog.h"

namespace tessera::ui {
namespace {

constexpr double kPresentationSeconds = 0.3;

}  // namespace

ViewController::~ViewController() = default;

std::shared_ptr<View> ViewController::view() {
  if (!view_) {
    loadView();
    if (!view_) view_ = View::create(Screen::mainScreen()->bounds());
    viewDidLoad();
  }
  return view_;
}

void ViewController::loadView() { view_ = View::create(Screen::mainScreen()->bounds()); }

void ViewController::beginAppearance(bool appearing, bool animated) {
  if (appearing) {
    viewWillAppear(animated);
  } else {
    viewWillDisappear(animated);
  }
}

void ViewController::endAppearance(bool appearing, bool animated) {
  if (appearing) {
    viewDidAppear(animated);
  } else {
    viewDidDisappear(animated);
  }
}

void ViewController::presentViewController(const std::shared_ptr<ViewController>& controller, bool animated,
                                           std::function<void()> completion) {
  std::shared_ptr<Window> window = isViewLoaded() ? view_->window() : nullptr;
  if (!controller || !window || presented_ || transitioning_) {
    internal::uiLog("Cannot present a view controller: %s",
                    !window ? "the presenter is not in a window" : "it already presents one");
    return;
  }
  presented_ = controller;
  controller->presenting_ = weak_from_this();
  transitioning_ = true;
  std::shared_ptr<View> view = controller->view();
  controller->beginAppearance(true, animated);
  window->addFillingSubview(view);
  std::weak_ptr<ViewController> weakSelf = weak_from_this();
  auto finish = [weakSelf, controller, animated, completion = std::move(completion)](bool) {
    if (std::shared_ptr<ViewController> self = weakSelf.lock()) self->transitioning_ = false;
    controller->endAppearance(true, animated);
    if (completion) completion();
  };
  if (animated) {
    Rect bounds = window->bounds();
    // The presented view comes up from below the window's bottom edge.
    view->setFrame(Rect{Point{bounds.origin.x, bounds.origin.y + bounds.size.height}, bounds.size});
    View::animateWithDuration(kPresentationSeconds, 0.0, kAnimationOptionCurveEaseInOut,
                              [view, bounds] { view->setFrame(bounds); }, finish);
  } else {
    dispatch::Queue::main()->async([finish] { finish(true); });
  }
}

void ViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion) {
  if (!presented_) {
    if (std::shared_ptr<ViewController> presenter = presenting_.lock()) {
      presenter->dismissViewControllerAnimated(animated, std::move(completion));
    }
    return;
  }
  if (transitioning_) return;
  std::shared_ptr<ViewController> controller = presented_;
  std::shared_ptr<View> view = controller->view();
  transitioning_ = true;
  controller->beginAppearance(false, animated);
  std::weak_ptr<ViewController> weakSelf = weak_from_this();
  auto finish = [weakSelf, controller, view, animated, completion = std::move(completion)](bool) {
    view->removeFromSuperview();
    controller->endAppearance(false, animated);
    controller->presenting_.reset();
    if (std::shared_ptr<ViewController> self = weakSelf.lock()) {
      self->transitioning_ = false;
      if (self->presented_ == controller) self->presented_.reset();
    }
    if (completion) completion();
  };
  std::shared_ptr<Window> window = view->window();
  if (animated && window) {
    Rect bounds = window->bounds();
    View::animateWithDuration(kPresentationSeconds, 0.0, kAnimationOptionCurveEaseInOut,
                              [view, bounds] {
                                view->setFrame(
                                    Rect{Point{bounds.origin.x, bounds.origin.y + bounds.size.height}, bounds.size});
                              },
                              finish);
  } else {
    dispatch::Queue::main()->async([finish] { finish(true); });
  }
}

}  // namespace tessera::ui
