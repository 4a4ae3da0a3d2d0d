/*
 * Runs the life of a screen's controller: it loads the view on demand, swaps child controllers and
 * presents or dismisses another controller over the window. Each move is bracketed by
 * beginAppearance() before the view tree changes and endAppearance() after it, both passed down to
 * the shown child. Presenting and dismissing share presented_, transitioning_ and beingPresented_.
 * These are set at the start and settled in a finish callback on the main queue, so one transition
 * runs at a time per presenter.
 */
#include "platform/ui/ViewController.h"

#include <algorithm>

#include "platform/dispatch/Queue.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/ui/Screen.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "platform/ui/internal/UILog.h"

namespace tessera::ui {
namespace {

// Length in seconds of both the slide up and the slide down.
constexpr double kPresentationSeconds = 0.3;

}  // namespace

// The class is registered once, at the first call. Both viewDid methods are registered here
// because endAppearance() sends them as messages; the viewWill methods are called directly.
runtime::Class* ViewController::runtimeClass() {
  static runtime::Class* const cls = runtime::ClassBuilder<ViewController>("UIViewController")
                                         .method(kViewDidAppearMessage, &ViewController::viewDidAppear)
                                         .method(kViewDidDisappearMessage, &ViewController::viewDidDisappear)
                                         .registerClass();
  return cls;
}

ViewController::ViewController() : ViewController(runtimeClass()) {}

ViewController::ViewController(runtime::Class* cls) : runtime::RuntimeObject(cls) {}

ViewController::~ViewController() = default;

// Null, the controller itself and a child it already has are ignored. Leaving the old parent first
// keeps a child in one children_ list at a time. Only the controller relation changes here; views
// are moved by transitionChild().
void ViewController::addChildViewController(const std::shared_ptr<ViewController>& child) {
  if (!child || child.get() == this) return;
  if (child->parent_.lock().get() == this) return;
  child->removeFromParentViewController();
  children_.push_back(child);
  child->parent_ = weak_from_this();
}

void ViewController::removeFromParentViewController() {
  std::shared_ptr<ViewController> parent = parent_.lock();
  parent_.reset();
  if (!parent) return;
  // Keeps this controller alive while the parent lets go of it.
  std::shared_ptr<ViewController> self = shared_from_this();
  std::erase(parent->children_, self);
}

void ViewController::transitionChild(const std::shared_ptr<ViewController>& from,
                                     const std::shared_ptr<ViewController>& to, bool animated) {
  if (from == to) return;
  // Read once, before view() below can load the container, so that the begin and end calls stay
  // paired even if a callback changes the tree.
  const bool onScreen = isViewLoaded() && view_->window() != nullptr;
  // Loaded before the appearance calls, so viewDidLoad() comes ahead of viewWillAppear().
  if (to) to->view();
  if (onScreen) {
    if (from) from->beginAppearance(false, animated);
    if (to) to->beginAppearance(true, animated);
  }
  if (from && from->isViewLoaded()) from->view_->removeFromSuperview();
  if (to) {
    std::shared_ptr<View> container = view();
    to->view_->setFrame(container->bounds());
    container->addSubview(to->view_);
  }
  if (onScreen) {
    if (from) from->endAppearance(false, animated);
    if (to) to->endAppearance(true, animated);
  }
}

// loadView() must not call view(), since view_ is still null then and it would recurse.
// viewDidLoad() may, because view_ is set by that time.
std::shared_ptr<View> ViewController::view() {
  if (!view_) {
    loadView();
    if (!view_) view_ = View::create(Screen::mainScreen()->bounds());
    viewDidLoad();
  }
  return view_;
}

void ViewController::setView(std::shared_ptr<View> view) {
  // The new view may already be in a window: this controller may have come
  // into sight without any view moving.
  View::countWindowChange();
  view_ = std::move(view);
}

void ViewController::loadView() { view_ = View::create(Screen::mainScreen()->bounds()); }

// Parent first, then the shown child, and so on down the chain.
void ViewController::beginAppearance(bool appearing, bool animated) {
  if (appearing) {
    viewWillAppear(animated);
  } else {
    viewWillDisappear(animated);
  }
  if (std::shared_ptr<ViewController> child = shownChild()) child->beginAppearance(appearing, animated);
}

void ViewController::endAppearance(bool appearing, bool animated) {
  // Sent through the runtime, so that a replaced method sees it.
  if (appearing) {
    kViewDidAppearMessage.send(*this, animated);
  } else {
    kViewDidDisappearMessage.send(*this, animated);
  }
  if (std::shared_ptr<ViewController> child = shownChild()) child->endAppearance(appearing, animated);
}

void ViewController::presentViewController(const std::shared_ptr<ViewController>& controller, bool animated,
                                           std::function<void()> completion) {
  std::shared_ptr<Window> window = isViewLoaded() ? view_->window() : nullptr;
  if (!controller || !window || presented_ || transitioning_) {
    internal::uiLog("Cannot present a view controller: %s",
                    !window ? "the presenter is not in a window" : "it already presents one");
    return;
  }
  // Set before the view loads and viewWillAppear() runs, so that a second present made from those
  // callbacks is refused.
  presented_ = controller;
  controller->presenting_ = weak_from_this();
  controller->beingPresented_ = true;
  transitioning_ = true;
  std::shared_ptr<View> view = controller->view();
  controller->beginAppearance(true, animated);
  window->addFillingSubview(view);
  std::weak_ptr<ViewController> weakSelf = weak_from_this();
  // Holds the presented controller strongly until the transition ends, but the presenter weakly:
  // if that is gone, the controller still gets its endAppearance() and the completion still runs.
  auto finish = [weakSelf, controller, animated, completion = std::move(completion)](bool) {
    std::shared_ptr<ViewController> self = weakSelf.lock();
    if (self) self->transitioning_ = false;
    controller->endAppearance(true, animated);
    controller->beingPresented_ = false;
    if (completion) completion();
    // The completion may have changed what is presented, so a waiting dismissal runs only if it
    // still concerns this controller.
    if (self && self->dismissalAfterPresenting_ && self->presented_ == controller) {
      // Moved out and cleared before the call, so that the slot is empty again for a later
      // request.
      std::function<void()> dismissal = std::move(self->dismissalAfterPresenting_);
      self->dismissalAfterPresenting_ = nullptr;
      dismissal();
    }
  };
  if (animated) {
    Rect bounds = window->bounds();
    // The presented view comes up from below the window's bottom edge.
    view->setFrame(Rect{Point{bounds.origin.x, bounds.origin.y + bounds.size.height}, bounds.size});
    // The slide starts from the frame just set: in a window 480 points high with origin 0, y goes
    // from 480 to 0.
    View::animateWithDuration(kPresentationSeconds, 0.0, kAnimationOptionCurveEaseInOut,
                              [view, bounds] { view->setFrame(bounds); }, finish);
  } else {
    // Queued rather than called, so that completion runs after this method has returned, as in the
    // animated case.
    dispatch::Queue::main()->async([finish] { finish(true); });
  }
}

// Works from either side: a controller that presents nothing passes the request to its presenter,
// which then dismisses it.
void ViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion) {
  if (!presented_) {
    if (std::shared_ptr<ViewController> presenter = presenting_.lock()) {
      presenter->dismissViewControllerAnimated(animated, std::move(completion));
    }
    return;
  }
  std::shared_ptr<ViewController> controller = presented_;
  if (transitioning_) {
    // Asked while the presented screen still comes up (its done button
    // pressed during the slide): it goes as soon as it is up, never stays.
    // Asked while it already goes, there is nothing more to do.
    if (controller->beingPresented_ && !dismissalAfterPresenting_) {
      // Only the first request made during the slide is kept, with its animated flag and
      // completion. The weak reference avoids a cycle, as the closure is stored in this
      // controller.
      dismissalAfterPresenting_ = [weakSelf = weak_from_this(), animated, completion = std::move(completion)] {
        if (std::shared_ptr<ViewController> self = weakSelf.lock()) {
          self->dismissViewControllerAnimated(animated, completion);
        }
      };
    }
    return;
  }
  std::shared_ptr<View> view = controller->view();
  transitioning_ = true;
  controller->beginAppearance(false, animated);
  std::weak_ptr<ViewController> weakSelf = weak_from_this();
  auto finish = [weakSelf, controller, view, animated, completion = std::move(completion)](bool) {
    view->removeFromSuperview();
    controller->endAppearance(false, animated);
    controller->presenting_.reset();
    if (std::shared_ptr<ViewController> self = weakSelf.lock()) {
      // Cleared after endAppearance(), so a present on this controller from viewDidDisappear() is
      // still refused, while one from the completion below is accepted.
      self->transitioning_ = false;
      if (self->presented_ == controller) self->presented_.reset();
    }
    if (completion) completion();
  };
  std::shared_ptr<Window> window = view->window();
  // A view that is in no window has nothing to slide across, so it takes the queued path even when
  // animated is true.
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
