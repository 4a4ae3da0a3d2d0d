// Gesture recognizers: attached to a view, they watch the touches that come
// down on it or on its subviews and call their actions when they recognize
// their gesture. A discrete gesture (the tap) calls its actions once, in
// state Ended; a continuous one (pinch, pan) calls them at Began, at every
// Changed and at Ended or Cancelled. When one recognizer recognizes, the
// others sharing its touches that have not yet fail, and the view's own
// touches are cancelled (cancelsTouchesInView).
//
// Target and action: addTarget(target, action) calls `action` while
// `target` (held weakly) lives; a null target means "always".
//
// Thread-safety: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/ui/Geometry.h"
#include "platform/ui/View.h"

namespace tessera::ui {

enum class GestureRecognizerState : int64_t {
  Possible = 0,
  Began = 1,
  Changed = 2,
  Ended = 3,
  Cancelled = 4,
  Failed = 5,
  Recognized = Ended,
};

class GestureRecognizer : public std::enable_shared_from_this<GestureRecognizer> {
 public:
  using Action = std::function<void(const std::shared_ptr<GestureRecognizer>& recognizer)>;

  GestureRecognizer() = default;
  virtual ~GestureRecognizer() = default;
  GestureRecognizer(const GestureRecognizer&) = delete;
  GestureRecognizer& operator=(const GestureRecognizer&) = delete;

  void addTarget(const std::shared_ptr<void>& target, Action action);

  GestureRecognizerState state() const { return state_; }
  std::shared_ptr<View> view() const { return view_.lock(); }
  bool isEnabled() const { return enabled_; }
  // Disabling cancels a gesture in progress.
  void setEnabled(bool enabled);
  bool cancelsTouchesInView() const { return cancelsTouchesInView_; }
  void setCancelsTouchesInView(bool cancels) { cancelsTouchesInView_ = cancels; }

  // The centroid of the gesture's touches in `view`'s coordinates (the
  // window's when null); for a finished gesture, where its touches ended.
  Point locationInView(const View* view) const;
  int64_t numberOfTouches() const { return static_cast<int64_t>(touches_.size()); }

  // What the window hands on (also the place a subclass works in).
  virtual void touchesBegan(const TouchSet& touches);
  virtual void touchesMoved(const TouchSet& touches);
  virtual void touchesEnded(const TouchSet& touches);
  virtual void touchesCancelled(const TouchSet& touches);
  // Back to Possible, forgetting the last gesture; the window calls it once
  // a finished gesture's touches are all gone.
  virtual void reset();

 protected:
  // Moves to `state` and calls the actions where the state calls for it.
  void setState(GestureRecognizerState state);
  // The touches of the gesture now, in the order they came down.
  const TouchSet& touches() const { return touches_; }
  // Centroid of the current touches in window coordinates.
  Point centroid() const;

 private:
  friend class View;
  friend class Window;
  struct Target {
    std::weak_ptr<void> target;
    bool hasTarget = false;
    Action action;
  };

  std::weak_ptr<View> view_;
  GestureRecognizerState state_ = GestureRecognizerState::Possible;
  bool enabled_ = true;
  bool cancelsTouchesInView_ = true;
  std::vector<Target> targets_;
  TouchSet touches_;
  Point lastLocation_;
};

// One or more quick taps of a number of fingers that barely move.
class TapGestureRecognizer : public GestureRecognizer {
 public:
  int64_t numberOfTapsRequired() const { return tapsRequired_; }
  void setNumberOfTapsRequired(int64_t taps) { tapsRequired_ = taps < 1 ? 1 : taps; }
  int64_t numberOfTouchesRequired() const { return touchesRequired_; }
  void setNumberOfTouchesRequired(int64_t touches) { touchesRequired_ = touches < 1 ? 1 : touches; }

  void touchesBegan(const TouchSet& touches) override;
  void touchesMoved(const TouchSet& touches) override;
  void touchesEnded(const TouchSet& touches) override;
  void touchesCancelled(const TouchSet& touches) override;
  void reset() override;

 private:
  int64_t tapsRequired_ = 1;
  int64_t touchesRequired_ = 1;
  int64_t tapsSoFar_ = 0;
  int64_t touchesThisTap_ = 0;
  uint64_t generation_ = 0;
  std::map<const Touch*, Point> starts_;
};

// Two fingers moving apart or together. scale() is the distance between
// them over the distance when the gesture began (or when the scale was last
// set); velocity() is the scale's change per second.
class PinchGestureRecognizer : public GestureRecognizer {
 public:
  double scale() const { return scale_; }
  void setScale(double scale);
  double velocity() const { return velocity_; }

  void touchesBegan(const TouchSet& touches) override;
  void touchesMoved(const TouchSet& touches) override;
  void touchesEnded(const TouchSet& touches) override;
  void touchesCancelled(const TouchSet& touches) override;
  void reset() override;

 private:
  double currentDistance() const;

  double scale_ = 1.0;
  double velocity_ = 0.0;
  double initialDistance_ = 0.0;
  double baseDistance_ = 0.0;
  double lastTime_ = 0.0;
};

// One or more fingers dragging. translationInView() is how far the
// centroid moved since the gesture began (or since the translation was last
// set); velocityInView() is points per second.
class PanGestureRecognizer : public GestureRecognizer {
 public:
  int64_t minimumNumberOfTouches() const { return minimumTouches_; }
  void setMinimumNumberOfTouches(int64_t touches) { minimumTouches_ = touches < 1 ? 1 : touches; }
  int64_t maximumNumberOfTouches() const { return maximumTouches_; }
  void setMaximumNumberOfTouches(int64_t touches) { maximumTouches_ = touches; }

  Point translationInView(const View* view) const;
  void setTranslation(Point translation, const View* view);
  Point velocityInView(const View* view) const;

  void touchesBegan(const TouchSet& touches) override;
  void touchesMoved(const TouchSet& touches) override;
  void touchesEnded(const TouchSet& touches) override;
  void touchesCancelled(const TouchSet& touches) override;
  void reset() override;

 private:
  void rebase();

  int64_t minimumTouches_ = 1;
  int64_t maximumTouches_ = INT64_MAX;
  Point start_;        // centroid the translation counts from
  Point translation_;  // window coordinates
  Point velocity_;
  double lastTime_ = 0.0;
};

}  // namespace tessera::ui
