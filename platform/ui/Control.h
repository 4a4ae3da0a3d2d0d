// Control: a view that turns touches into actions for targets: buttons,
// sliders, segmented controls. It follows the touch that came down on it
// (highlighted while the touch is over it) and sends the events below to
// the actions registered for them. A control that is not enabled ignores
// touches and draws dimmed.
//
// Thread-safety: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/View.h"

namespace tessera::ui {

using ControlEvents = uint64_t;
inline constexpr ControlEvents kControlEventTouchDown = 1 << 0;
inline constexpr ControlEvents kControlEventTouchDragInside = 1 << 2;
inline constexpr ControlEvents kControlEventTouchDragOutside = 1 << 3;
inline constexpr ControlEvents kControlEventTouchUpInside = 1 << 6;
inline constexpr ControlEvents kControlEventTouchUpOutside = 1 << 7;
inline constexpr ControlEvents kControlEventTouchCancel = 1 << 8;
inline constexpr ControlEvents kControlEventValueChanged = 1 << 12;
inline constexpr ControlEvents kControlEventAllEvents = 0xFFFFFFFF;

// A control's state, for per-state images: normal is 0, the others are bits.
using ControlState = uint64_t;
inline constexpr ControlState kControlStateNormal = 0;
inline constexpr ControlState kControlStateHighlighted = 1 << 0;
inline constexpr ControlState kControlStateDisabled = 1 << 1;
inline constexpr ControlState kControlStateSelected = 1 << 2;

class Touch;

class Control : public View {
 public:
  using Action = std::function<void(const std::shared_ptr<Control>& sender)>;

  using View::View;

  // Calls `action` for each of `events` while `target` (held weakly) lives;
  // a null target means "always".
  void addTarget(const std::shared_ptr<void>& target, Action action, ControlEvents events);
  // Calls the actions registered for any of `events`, in the order added.
  void sendActionsForControlEvents(ControlEvents events);

  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  bool isSelected() const { return selected_; }
  void setSelected(bool selected);
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted);
  ControlState state() const;
  bool isTracking() const { return tracking_; }

  // Tracking of the touch that came down on the control; a subclass
  // overrides these to follow it. beginTracking returning false stops
  // tracking that touch.
  virtual bool beginTracking(const Touch& touch);
  virtual bool continueTracking(const Touch& touch);
  virtual void endTracking(const Touch& touch);
  virtual void cancelTracking();

  // View.
  void touchesBegan(const TouchSet& touches) override;
  void touchesMoved(const TouchSet& touches) override;
  void touchesEnded(const TouchSet& touches) override;
  void touchesCancelled(const TouchSet& touches) override;
  // A tap (and, for sliders, a drag) on an enabled control is the control's.
  bool overridesGestureRecognizer(const GestureRecognizer& recognizer) const override;

 protected:
  // Whether a touch at `point` (own coordinates) counts as inside: the
  // bounds with a margin around them, so a finger may wander a little.
  bool touchIsInside(Point point) const;

 private:
  struct Registration {
    std::weak_ptr<void> target;
    bool hasTarget = false;
    Action action;
    ControlEvents events = 0;
  };

  std::vector<Registration> registrations_;
  bool enabled_ = true;
  bool selected_ = false;
  bool highlighted_ = false;
  bool tracking_ = false;
  bool wasInside_ = false;
  const Touch* trackedTouch_ = nullptr;
};

}  // namespace tessera::ui
