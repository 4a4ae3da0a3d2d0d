/*
 * Shows a view tree in a native window, draws it when something changed and turns raw touches into
 * calls on views and gesture recognizers. scheduleRender() marks the window dirty and queues one
 * turn of the main queue, which lays out the tree and hands it to the compositor. placement() maps
 * points to surface pixels and pointForPixel() maps them back. injectTouch() keeps a record of
 * each finger from Began to its end and passes its events to deliver(), where recognizers come
 * before the view. Drawing needs both visible_ and native_, which makeKeyAndVisible() sets up and
 * destroyForQuit() takes down.
 */
#include "platform/ui/Window.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/internal/Backend.h"
#include "platform/ui/internal/Compositor.h"

namespace tessera::ui {
namespace {

// Quick taps within this time and distance of the last count as one more.
constexpr double kMultipleTapSeconds = 0.35;
constexpr double kMultipleTapDistance = 30.0;

// A recognizer in such a state gets no more touch events until deliver() resets it. Ended counts
// both here and in recognized().
bool terminal(GestureRecognizerState state) {
  return state == GestureRecognizerState::Ended || state == GestureRecognizerState::Cancelled ||
         state == GestureRecognizerState::Failed;
}

bool recognized(GestureRecognizerState state) {
  return state == GestureRecognizerState::Began || state == GestureRecognizerState::Changed ||
         state == GestureRecognizerState::Ended;
}

// Lays out `view` and everything under it again.
void relayoutTree(View& view) {
  // Only marks the views: destroyForQuit() runs the layout itself, while nativeResized() leaves it
  // to the next draw.
  view.setNeedsLayout();
  for (const std::shared_ptr<View>& subview : view.subviews()) relayoutTree(*subview);
}

}  // namespace

// One finger from Began to Ended or Cancelled. The recognizers are chosen once, at Began, so one
// added to a view later takes no part in this touch.
struct Window::ActiveTouch {
  std::shared_ptr<Touch> touch;
  std::vector<std::shared_ptr<GestureRecognizer>> recognizers;
  // Never goes back to false: once a gesture has taken the touch, the view hears nothing more of
  // it.
  bool viewCancelled = false;
};

Window::Window(Rect frame) : View(frame) { selfAsWindow_ = this; }

// The backend keeps a raw pointer to this window by its window ID; destroying the native window
// drops that entry before the pointer dangles.
Window::~Window() { detachNative(); }

std::shared_ptr<Window> Window::create(Rect frame) {
  if (frame.size.isZero()) frame = Screen::mainScreen()->bounds();
  auto window = std::make_shared<Window>(frame);
  // Done here and not in the constructor, where no shared_ptr to the window exists yet.
  window->layer()->attach(window);
  return window;
}

std::shared_ptr<Screen> Window::screen() const { return Screen::mainScreen(); }

bool Window::isKeyWindow() const { return Application::sharedApplication()->keyWindow().get() == this; }

// Kept weakly and never unregistered by hand: layoutSubviews() drops a view that has died or left
// the window.
void Window::addFillingSubview(const std::shared_ptr<View>& view) {
  view->setFrame(bounds());
  addSubview(view);
  fillingViews_.push_back(view);
}

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  if (controller == rootViewController_) return;
  std::shared_ptr<ViewController> old = rootViewController_;
  // A view that was never loaded is not in the window, and asking for it here could load it just
  // to remove it.
  if (old && old->isViewLoaded()) {
    if (visible_) old->beginAppearance(false, false);
    old->view()->removeFromSuperview();
    if (visible_) old->endAppearance(false, false);
  }
  rootViewController_ = std::move(controller);
  if (!rootViewController_) return;
  std::shared_ptr<View> view = rootViewController_->view();
  if (visible_) rootViewController_->beginAppearance(true, false);
  addFillingSubview(view);
  if (visible_) rootViewController_->endAppearance(true, false);
}

void Window::makeKeyAndVisible() {
  auto self = std::static_pointer_cast<Window>(shared_from_this());
  // Comes before the visible_ check so that a window already on screen can become the key window
  // again.
  Application::sharedApplication()->windowBecameVisible(self);
  if (visible_) return;
  visible_ = true;
  attachNative();
  if (rootViewController_) {
    rootViewController_->beginAppearance(true, false);
    rootViewController_->endAppearance(true, false);
  }
  scheduleRender();
}

void Window::layoutSubviews() {
  Rect fill = bounds();
  // The predicate does two jobs in one pass: it gives each view still in the window the new bounds
  // and marks the others for removal.
  fillingViews_.erase(std::remove_if(fillingViews_.begin(), fillingViews_.end(),
                                     [&](const std::weak_ptr<View>& weak) {
                                       std::shared_ptr<View> view = weak.lock();
                                       if (!view || view->superview().get() != this) return true;
                                       view->setFrame(fill);
                                       return false;
                                     }),
                      fillingViews_.end());
}

void Window::attachNative() {
  if (native_) return;
  // Stays null when the backend has no video or cannot make a window. The window then counts as
  // visible, but render() and snapshot() do nothing.
  native_ = internal::Backend::shared().createWindow(this, frame().size);
}

void Window::detachNative() {
  // The backend resets native_ through the reference, so the destructor can call this again after
  // destroyForQuit() without effect.
  if (native_) internal::Backend::shared().destroyWindow(native_);
}

void Window::destroyForQuit() {
  if (!visible_) return;
  visible_ = false;
  // What places itself over the window hides itself once the window is not
  // visible: the page goes first, so that it never stands alone.
  relayoutTree(*this);
  // Has to run here: with visible_ false, render() returns before its own layout, so no later draw
  // would do it.
  layoutIfNeeded();
  // Destroyed, not withdrawn: the rest of the quit can take many seconds (a
  // recording's save), and a withdrawn window keeps its place on the server
  // and its name all that time. A script or desktop tool that looks for the
  // camera's window by name then finds this one, and what it sends there
  // (the close of a camera started next on this home, whose window appears
  // only once this process ends) is lost. Nothing draws into it any more.
  detachNative();
}

void Window::resizeToScreen() {
  Rect bounds = Screen::mainScreen()->bounds();
  setFrame(bounds);
  // Passes native_ by reference along with the owner because a headless resize destroys the native
  // window and makes a new one in its place.
  if (native_) internal::Backend::shared().resizeWindow(native_, this, bounds.size);
  scheduleRender();
}

void Window::nativeResized() {
  if (!native_) return;
  internal::Backend::shared().refreshSize(*native_);
  // The points stay; what places itself on the desktop (a web view) moves.
  relayoutTree(*this);
  scheduleRender();
}

Window::Placement Window::placement() const {
  Placement placement;
  const Size points = frame().size;
  if (!native_ || points.width <= 0.0 || points.height <= 0.0 || native_->pixelWidth <= 0 ||
      native_->pixelHeight <= 0) {
    return placement;
  }
  // The tighter side sets the scale. For 400 x 800 points on 1000 x 1000 pixels it is min(2.5,
  // 1.25) = 1.25, so the drawing is 500 x 1000 pixels at x = 250, y = 0. The early return above
  // keeps the scale at 1, so it is never zero for pointForPixel().
  placement.scale = std::min(native_->pixelWidth / points.width, native_->pixelHeight / points.height);
  placement.width = std::min(native_->pixelWidth, static_cast<int>(std::lround(points.width * placement.scale)));
  placement.height = std::min(native_->pixelHeight, static_cast<int>(std::lround(points.height * placement.scale)));
  placement.x = (native_->pixelWidth - placement.width) / 2;
  placement.y = (native_->pixelHeight - placement.height) / 2;
  return placement;
}

// With that same window, pixel (500, 500) gives point (200, 400), the middle. A pixel in the black
// border gives a point outside the window: (0, 500) becomes (-200, 400).
Point Window::pointForPixel(Point pixel) const {
  Placement p = placement();
  return Point{(pixel.x - p.x) / p.scale, (pixel.y - p.y) / p.scale};
}

void Window::scheduleRender() {
  // Set even while the window is hidden, so the change is not lost. Requests made before the
  // queued turn runs share that one turn.
  dirty_ = true;
  if (!visible_ || renderScheduled_) return;
  renderScheduled_ = true;
  std::weak_ptr<View> weak = weak_from_this();
  dispatch::Queue::main()->async([weak] {
    if (std::shared_ptr<View> view = weak.lock()) {
      auto* window = static_cast<Window*>(view.get());
      // Cleared before drawing, so that a change made during the draw can queue another turn.
      window->renderScheduled_ = false;
      window->renderIfNeeded();
    }
  });
}

void Window::renderIfNeeded() {
  if (dirty_) render();
}

void Window::render() {
  if (!visible_ || !native_) return;
  layoutIfNeeded();
  // Cleared after layout, whose own changes are part of this frame, and before the compositor
  // runs, so that a request made while drawing still counts.
  dirty_ = false;
  internal::Compositor::shared().render(*this, *native_, false);
  ++renderCount_;
}

// Draws even when nothing changed. Since it clears dirty_, a turn already queued finds nothing
// left to draw.
Image Window::snapshot() {
  if (!visible_ || !native_) return Image();
  layoutIfNeeded();
  dirty_ = false;
  Image image = internal::Compositor::shared().render(*this, *native_, true);
  ++renderCount_;
  return image;
}

void Window::injectTouch(int64_t identifier, TouchPhase phase, Point location) {
  auto self = std::static_pointer_cast<Window>(shared_from_this());
  double now = View::animationTime();
  auto found = touches_.find(identifier);
  if (phase == TouchPhase::Began && found == touches_.end()) {
    auto active = std::make_shared<ActiveTouch>();
    active->touch = std::make_shared<Touch>();
    Touch& touch = *active->touch;
    touch.identifier_ = identifier;
    touch.location_ = touch.previousLocation_ = location;
    touch.timestamp_ = now;
    touch.window_ = self;
    // Measured from the end of the last touch to the start of this one; -1 means none has ended
    // yet. After a touch with count 1 ends at 10.00 s, a Began at 10.30 s and 20 points away gets
    // count 2, while one at 10.40 s starts again at 1.
    bool again = lastTapTime_ >= 0.0 && now - lastTapTime_ < kMultipleTapSeconds &&
                 std::hypot(location.x - lastTapLocation_.x, location.y - lastTapLocation_.y) < kMultipleTapDistance;
    touch.tapCount_ = again ? lastTapCount_ + 1 : 1;
    std::shared_ptr<View> hit = hitTest(location);
    touch.view_ = hit;
    // The recognizers of the hit view and of every view around it, except
    // those whose gesture a control between them answers itself.
    std::vector<std::shared_ptr<View>> path;
    for (std::shared_ptr<View> view = hit; view; view = view->superview()) path.push_back(view);
    for (size_t i = 0; i < path.size(); ++i) {
      for (const std::shared_ptr<GestureRecognizer>& recognizer : path[i]->gestureRecognizers()) {
        if (!recognizer->isEnabled() || terminal(recognizer->state())) continue;
        // Asks just the views nearer the finger than the recognizer's own. For the path button,
        // panel, window, a recognizer of the panel (i = 1) is put to the button alone, and one of
        // the button (i = 0) to nobody.
        bool answered = std::any_of(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i),
                                    [&](const std::shared_ptr<View>& inner) {
                                      return inner->overridesGestureRecognizer(*recognizer);
                                    });
        if (!answered) active->recognizers.push_back(recognizer);
      }
    }
    touches_[identifier] = active;
    deliver(*active, TouchPhase::Began);
    return;
  }
  if (found == touches_.end()) return;
  std::shared_ptr<ActiveTouch> active = found->second;
  // A second Began for a finger already down continues its touch as a move, so the view and
  // recognizers get no second start.
  if (phase == TouchPhase::Began) phase = TouchPhase::Moved;
  Touch& touch = *active->touch;
  touch.previousLocation_ = touch.location_;
  touch.location_ = location;
  touch.timestamp_ = now;
  if (phase == TouchPhase::Ended || phase == TouchPhase::Cancelled) {
    // Erased before delivery, so a handler that reuses the identifier starts a new touch. The
    // local shared_ptr keeps this record alive until deliver() returns.
    touches_.erase(identifier);
    if (phase == TouchPhase::Ended) {
      lastTapTime_ = now;
      lastTapLocation_ = location;
      lastTapCount_ = touch.tapCount_;
    }
  }
  deliver(*active, phase);
}

// Recognizers see the event first, then the view gets it or a cancel, and finished recognizers are
// reset last. That order lets a gesture recognized by this very event keep it from the view.
void Window::deliver(ActiveTouch& active, TouchPhase phase) {
  active.touch->phase_ = phase;
  TouchSet set{active.touch};
  bool ending = phase == TouchPhase::Ended || phase == TouchPhase::Cancelled;
  std::vector<std::shared_ptr<GestureRecognizer>> recognizers = active.recognizers;
  for (const std::shared_ptr<GestureRecognizer>& recognizer : recognizers) {
    // Added even if the recognizer is disabled or has just failed, because the reset below waits
    // for this list to become empty.
    if (phase == TouchPhase::Began) recognizer->touches_.push_back(active.touch);
    GestureRecognizerState before = recognizer->state();
    if (!terminal(before) && recognizer->isEnabled()) {
      switch (phase) {
        case TouchPhase::Began:
          recognizer->touchesBegan(set);
          break;
        case TouchPhase::Moved:
        case TouchPhase::Stationary:
          recognizer->touchesMoved(set);
          break;
        case TouchPhase::Ended:
          recognizer->touchesEnded(set);
          break;
        case TouchPhase::Cancelled:
          recognizer->touchesCancelled(set);
          break;
      }
    }
    if (ending) {
      // Read while the ending touch is still in the list, since the next line removes it.
      recognizer->lastLocation_ = recognizer->locationInView(nullptr);
      auto& own = recognizer->touches_;
      own.erase(std::remove(own.begin(), own.end(), active.touch), own.end());
    }
    GestureRecognizerState after = recognizer->state();
    // True just for the step out of Possible; a gesture going from Began to Changed does not fail
    // its rivals again.
    if (before == GestureRecognizerState::Possible && recognized(after)) {
      // The first gesture recognized takes the touches: the others still
      // waiting for them fail.
      for (auto& [id, other] : touches_) {
        (void)id;
        for (const std::shared_ptr<GestureRecognizer>& rival : other->recognizers) {
          if (rival != recognizer && rival->state() == GestureRecognizerState::Possible) {
            rival->setState(GestureRecognizerState::Failed);
          }
        }
      }
      // An ending touch has already left touches_, so the loop above misses its recognizers and
      // they are failed here.
      for (const std::shared_ptr<GestureRecognizer>& rival : active.recognizers) {
        if (rival != recognizer && rival->state() == GestureRecognizerState::Possible) {
          rival->setState(GestureRecognizerState::Failed);
        }
      }
    }
  }
  std::shared_ptr<View> view = active.touch->view();
  bool taken = std::any_of(active.recognizers.begin(), active.recognizers.end(),
                           [](const std::shared_ptr<GestureRecognizer>& recognizer) {
                             return recognizer->cancelsTouchesInView() && recognized(recognizer->state());
                           });
  if (!active.viewCancelled && taken) {
    active.viewCancelled = true;
    // At Began the view has not been told of the touch, so there is nothing to cancel. If a tap is
    // recognized as the finger lifts, the view gets touchesCancelled() in place of touchesEnded().
    if (view && phase != TouchPhase::Began) view->touchesCancelled(set);
  } else if (!active.viewCancelled && view) {
    switch (phase) {
      case TouchPhase::Began:
        view->touchesBegan(set);
        break;
      case TouchPhase::Moved:
      case TouchPhase::Stationary:
        view->touchesMoved(set);
        break;
      case TouchPhase::Ended:
        view->touchesEnded(set);
        break;
      case TouchPhase::Cancelled:
        view->touchesCancelled(set);
        break;
    }
  }
  // Finished gestures start over once their touches are all gone.
  for (const std::shared_ptr<GestureRecognizer>& recognizer : recognizers) {
    // If a two-finger gesture ends when the first finger lifts, the second still holds it back
    // from reset. Until then injectTouch() leaves it out of new touches.
    if (recognizer->touches_.empty() && terminal(recognizer->state())) recognizer->reset();
  }
}

}  // namespace tessera::ui
