/*
 * Turns touches into tap, pinch and pan gestures, each a small state machine driven by the
 * touchesBegan, touchesMoved, touchesEnded and touchesCancelled calls. The handlers compare the
 * current touches with values saved earlier (start points, a base distance, a start centroid) and
 * report progress through setState(), which runs the targets' actions at once. Measurements are
 * therefore stored before setState() is called, so that an action reads current values. Positions
 * are taken in window coordinates, and reset() brings a recognizer back to Possible for the next
 * gesture.
 */
#include "platform/ui/GestureRecognizer.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/Queue.h"
#include "platform/ui/Touch.h"

namespace tessera::ui {
namespace {

// A tap's fingers may wander this far; a pan or a pinch starts once its
// fingers moved this far.
constexpr double kTapMovement = 10.0;
constexpr double kPanHysteresis = 10.0;
constexpr double kPinchHysteresis = 8.0;
// The next tap of a multiple tap must come down this soon.
constexpr double kNextTapSeconds = 0.35;

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

void GestureRecognizer::addTarget(const std::shared_ptr<void>& target, Action action) {
  if (!action) return;
  // The flag tells an action added without a target, which runs, from one whose target has since
  // been destroyed, which setState() skips.
  targets_.push_back(Target{target, target != nullptr, std::move(action)});
}

void GestureRecognizer::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (enabled) return;
  // A gesture under way is cancelled before its touches are cleared, so actions can still ask for
  // its location. One that has not begun is reset without calling them.
  if (state_ == GestureRecognizerState::Began || state_ == GestureRecognizerState::Changed) {
    setState(GestureRecognizerState::Cancelled);
  }
  touches_.clear();
  reset();
}

Point GestureRecognizer::centroid() const {
  // With no touches there is nothing to average, and the division below would be by zero.
  if (touches_.empty()) return lastLocation_;
  Point sum;
  for (const std::shared_ptr<Touch>& touch : touches_) {
    Point p = touch->locationInView(nullptr);
    sum.x += p.x;
    sum.y += p.y;
  }
  return Point{sum.x / touches_.size(), sum.y / touches_.size()};
}

Point GestureRecognizer::locationInView(const View* view) const {
  Point inWindow = centroid();
  return view == nullptr ? inWindow : view->convertPointFromView(inWindow, nullptr);
}

void GestureRecognizer::touchesBegan(const TouchSet&) {}
void GestureRecognizer::touchesMoved(const TouchSet&) {}
void GestureRecognizer::touchesEnded(const TouchSet&) {}
void GestureRecognizer::touchesCancelled(const TouchSet&) {}

void GestureRecognizer::reset() { state_ = GestureRecognizerState::Possible; }

// Stores the state, then runs the actions, except for Possible and Failed, which targets do not
// hear of. The recognizer must be owned by a shared_ptr, as shared_from_this() needs one.
void GestureRecognizer::setState(GestureRecognizerState state) {
  state_ = state;
  if (state == GestureRecognizerState::Possible || state == GestureRecognizerState::Failed) return;
  std::shared_ptr<GestureRecognizer> self = shared_from_this();
  // A copy, so an action that adds a target does not disturb this loop.
  std::vector<Target> targets = targets_;
  for (const Target& target : targets) {
    if (target.hasTarget && target.target.expired()) continue;
    target.action(self);
  }
}

// Tap.

void TapGestureRecognizer::touchesBegan(const TouchSet& touches) {
  // Makes a pending next-tap timeout stale, since a new finger has come down in time.
  ++generation_;
  for (const std::shared_ptr<Touch>& touch : touches) starts_[touch.get()] = touch->locationInView(nullptr);
  touchesThisTap_ += static_cast<int64_t>(touches.size());
  if (static_cast<int64_t>(this->touches().size()) > touchesRequired_) setState(GestureRecognizerState::Failed);
}

void TapGestureRecognizer::touchesMoved(const TouchSet& touches) {
  for (const std::shared_ptr<Touch>& touch : touches) {
    auto start = starts_.find(touch.get());
    if (start != starts_.end() && distance(start->second, touch->locationInView(nullptr)) > kTapMovement) {
      setState(GestureRecognizerState::Failed);
      return;
    }
  }
}

void TapGestureRecognizer::touchesEnded(const TouchSet& touches) {
  // The lifting position may be new, so the movement limit is checked once more; a finger that
  // strayed fails the tap here.
  touchesMoved(touches);
  if (state() != GestureRecognizerState::Possible) return;
  // The touches that end are still among touches() here.
  if (static_cast<int64_t>(this->touches().size()) > static_cast<int64_t>(touches.size())) return;
  // Counts the fingers that came down during the tap: when two are required, a single finger
  // fails, while two may land and lift one after the other.
  if (touchesThisTap_ != touchesRequired_) {
    setState(GestureRecognizerState::Failed);
    return;
  }
  touchesThisTap_ = 0;
  starts_.clear();
  if (++tapsSoFar_ >= tapsRequired_) {
    setState(GestureRecognizerState::Recognized);
    return;
  }
  // Wait for the next tap; none in time fails the gesture.
  uint64_t generation = ++generation_;
  // Held weakly, so a waiting timeout does not keep the recognizer alive.
  std::weak_ptr<GestureRecognizer> weak = weak_from_this();
  dispatch::Queue::main()->after(kNextTapSeconds, [weak, generation] {
    auto self = std::static_pointer_cast<TapGestureRecognizer>(weak.lock());
    // A later touch or reset() has changed the generation, so only the timeout of the latest tap
    // can fail the gesture.
    if (self && self->generation_ == generation && self->state() == GestureRecognizerState::Possible) {
      self->setState(GestureRecognizerState::Failed);
      self->reset();
    }
  });
}

void TapGestureRecognizer::touchesCancelled(const TouchSet&) { setState(GestureRecognizerState::Failed); }

void TapGestureRecognizer::reset() {
  GestureRecognizer::reset();
  tapsSoFar_ = 0;
  touchesThisTap_ = 0;
  starts_.clear();
  // Also drops a timeout still waiting from the gesture just cleared.
  ++generation_;
}

// Pinch.

double PinchGestureRecognizer::currentDistance() const {
  const TouchSet& all = touches();
  if (all.size() < 2) return 0.0;
  // The first two touches set the distance; further fingers do not count.
  return distance(all[0]->locationInView(nullptr), all[1]->locationInView(nullptr));
}

void PinchGestureRecognizer::setScale(double scale) {
  scale_ = scale;
  double now = currentDistance();
  // Moves the base so that later moves continue from the given scale: with fingers 150 apart,
  // setting 1.0 makes the base 150, and spreading them to 300 then gives 2.0.
  if (now > 0.0 && scale > 0.0) baseDistance_ = now / scale;
}

void PinchGestureRecognizer::touchesBegan(const TouchSet& touches) {
  if (state() != GestureRecognizerState::Possible) return;
  // The zero check keeps a third finger from restarting the measurement.
  if (this->touches().size() >= 2 && initialDistance_ == 0.0) {
    initialDistance_ = currentDistance();
    baseDistance_ = initialDistance_;
    lastTime_ = touches.front()->timestamp();
  }
}

void PinchGestureRecognizer::touchesMoved(const TouchSet& touches) {
  double now = currentDistance();
  if (now <= 0.0 || baseDistance_ <= 0.0) return;
  double time = touches.front()->timestamp();
  double scale = now / baseDistance_;
  if (state() == GestureRecognizerState::Possible) {
    // Measured from the initial distance, which setScale() leaves alone: from 100, a move to 105
    // is ignored, and one to 108 begins the pinch at scale 1.08.
    if (std::fabs(now - initialDistance_) < kPinchHysteresis) return;
    velocity_ = 0.0;
    scale_ = scale;
    lastTime_ = time;
    setState(GestureRecognizerState::Began);
    return;
  }
  // Scale change per unit of time. Two moves with the same timestamp keep the former velocity,
  // avoiding a division by zero.
  if (time > lastTime_) velocity_ = (scale - scale_) / (time - lastTime_);
  scale_ = scale;
  lastTime_ = time;
  setState(GestureRecognizerState::Changed);
}

void PinchGestureRecognizer::touchesEnded(const TouchSet&) {
  if (state() == GestureRecognizerState::Began || state() == GestureRecognizerState::Changed) {
    setState(GestureRecognizerState::Ended);
  } else if (state() == GestureRecognizerState::Possible && initialDistance_ > 0.0) {
    // One of the two fingers lifted before the pinch started.
    setState(GestureRecognizerState::Failed);
  }
}

void PinchGestureRecognizer::touchesCancelled(const TouchSet&) {
  if (state() == GestureRecognizerState::Began || state() == GestureRecognizerState::Changed) {
    setState(GestureRecognizerState::Cancelled);
  } else {
    // The pinch had not begun, so no target has anything to undo; Failed runs no actions.
    setState(GestureRecognizerState::Failed);
  }
}

void PinchGestureRecognizer::reset() {
  GestureRecognizer::reset();
  scale_ = 1.0;
  velocity_ = 0.0;
  initialDistance_ = 0.0;
  baseDistance_ = 0.0;
}

// Pan.

void PanGestureRecognizer::rebase() { start_ = Point{centroid().x - translation_.x, centroid().y - translation_.y}; }

Point PanGestureRecognizer::translationInView(const View*) const { return translation_; }

void PanGestureRecognizer::setTranslation(Point translation, const View*) {
  // Stored before rebase(), which places the start from it: with the centroid at x 160, a
  // translation of 0 puts the start at 160, and the next move counts from there.
  translation_ = translation;
  rebase();
}

Point PanGestureRecognizer::velocityInView(const View*) const { return velocity_; }

void PanGestureRecognizer::touchesBegan(const TouchSet& touches) {
  int64_t count = static_cast<int64_t>(this->touches().size());
  if (count > maximumTouches_) {
    if (state() == GestureRecognizerState::Possible) setState(GestureRecognizerState::Failed);
    return;
  }
  // Another finger moves the centroid but not the translation.
  rebase();
  lastTime_ = touches.front()->timestamp();
}

void PanGestureRecognizer::touchesMoved(const TouchSet& touches) {
  if (static_cast<int64_t>(this->touches().size()) < minimumTouches_) return;
  Point c = centroid();
  Point translation{c.x - start_.x, c.y - start_.y};
  double time = touches.front()->timestamp();
  // The translation's change over the time passed, so it must be worked out before translation_
  // and lastTime_ are overwritten.
  if (time > lastTime_) {
    velocity_ = Point{(translation.x - translation_.x) / (time - lastTime_),
                      (translation.y - translation_.y) / (time - lastTime_)};
  }
  lastTime_ = time;
  translation_ = translation;
  if (state() == GestureRecognizerState::Possible) {
    // The distance covered so far stays in the translation: a pan that begins after 12 points
    // reports 12, not 0.
    if (std::hypot(translation.x, translation.y) < kPanHysteresis) return;
    setState(GestureRecognizerState::Began);
  } else {
    setState(GestureRecognizerState::Changed);
  }
}

void PanGestureRecognizer::touchesEnded(const TouchSet& touches) {
  // The ending touches are still among touches() here.
  bool last = this->touches().size() <= touches.size();
  if (state() == GestureRecognizerState::Began || state() == GestureRecognizerState::Changed) {
    if (last) {
      setState(GestureRecognizerState::Ended);
      return;
    }
  } else if (last && state() == GestureRecognizerState::Possible) {
    setState(GestureRecognizerState::Failed);
    return;
  }
  // The remaining fingers carry on from where the centroid is without these.
  Point before = centroid();
  Point sum;
  size_t remaining = 0;
  for (const std::shared_ptr<Touch>& touch : this->touches()) {
    if (std::find(touches.begin(), touches.end(), touch) != touches.end()) continue;
    Point p = touch->locationInView(nullptr);
    sum.x += p.x;
    sum.y += p.y;
    ++remaining;
  }
  if (remaining > 0) {
    Point after{sum.x / remaining, sum.y / remaining};
    // Shifts the start by the centroid's jump, so the translation holds. With fingers at x 100 and
    // 200 and the start at 120, it is 30; when the finger at 200 lifts, the centroid falls from
    // 150 to 100 and the start to 70, still 30.
    start_ = Point{start_.x + after.x - before.x, start_.y + after.y - before.y};
  }
}

void PanGestureRecognizer::touchesCancelled(const TouchSet&) {
  if (state() == GestureRecognizerState::Began || state() == GestureRecognizerState::Changed) {
    setState(GestureRecognizerState::Cancelled);
  } else {
    setState(GestureRecognizerState::Failed);
  }
}

void PanGestureRecognizer::reset() {
  GestureRecognizer::reset();
  translation_ = Point{};
  velocity_ = Point{};
  start_ = Point{};
}

}  // namespace tessera::ui
