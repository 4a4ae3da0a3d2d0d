/*
 * Follows one touch at a time from down to up or cancel and turns it into highlighting, tracking
 * hooks and events for the registered actions. tracking_ and trackedTouch_ are set and cleared
 * together, and the moved, ended and cancelled handlers do nothing unless a touch is being
 * tracked. Changes of state ask for a redraw, and state() folds the flags into the bits used for
 * per-state drawing.
 */
#include "platform/ui/Control.h"

#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Touch.h"

namespace tessera::ui {
namespace {

// How far outside its bounds a finger may go and still count as inside.
constexpr double kTouchMargin = 70.0;

}  // namespace

void Control::addTarget(const std::shared_ptr<void>& target, Action action, ControlEvents events) {
  if (!action || events == 0) return;
  // hasTarget records whether a target was given, since a weak pointer made from null also reports
  // itself expired.
  registrations_.push_back(Registration{target, target != nullptr, std::move(action), events});
}

void Control::sendActionsForControlEvents(ControlEvents events) {
  // Keeps the control alive while its actions run; it must already be owned by a shared_ptr.
  std::shared_ptr<Control> self = std::static_pointer_cast<Control>(shared_from_this());
  // Works on a copy, so an action may call addTarget(); the new entry is first considered at the
  // next send.
  std::vector<Registration> registrations = registrations_;
  for (const Registration& registration : registrations) {
    if ((registration.events & events) == 0) continue;
    if (registration.hasTarget && registration.target.expired()) continue;
    registration.action(self);
  }
}

void Control::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (!enabled && tracking_) {
    // Tracking is cleared before the hook runs. This path calls cancelTracking() but sends no
    // TouchCancel event.
    tracking_ = false;
    trackedTouch_ = nullptr;
    highlighted_ = false;
    cancelTracking();
  }
  setNeedsDisplay();
}

void Control::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  setNeedsDisplay();
}

void Control::setHighlighted(bool highlighted) {
  if (highlighted == highlighted_) return;
  highlighted_ = highlighted;
  setNeedsDisplay();
}

ControlState Control::state() const {
  ControlState state = kControlStateNormal;
  if (highlighted_) state |= kControlStateHighlighted;
  if (!enabled_) state |= kControlStateDisabled;
  if (selected_) state |= kControlStateSelected;
  return state;
}

bool Control::beginTracking(const Touch&) { return true; }
bool Control::continueTracking(const Touch&) { return true; }
void Control::endTracking(const Touch&) {}
void Control::cancelTracking() {}

bool Control::touchIsInside(Point point) const {
  Rect b = bounds();
  // Edges count as inside: bounds from 0 to 100 accept -70 to 170 on that axis.
  return point.x >= b.origin.x - kTouchMargin && point.y >= b.origin.y - kTouchMargin &&
         point.x <= b.origin.x + b.size.width + kTouchMargin && point.y <= b.origin.y + b.size.height + kTouchMargin;
}

bool Control::overridesGestureRecognizer(const GestureRecognizer& recognizer) const {
  auto* tap = dynamic_cast<const TapGestureRecognizer*>(&recognizer);
  // Claims just the single tap with one finger; a double-tap recognizer is not overridden.
  return enabled_ && tap != nullptr && tap->numberOfTapsRequired() == 1 && tap->numberOfTouchesRequired() == 1;
}

void Control::touchesBegan(const TouchSet& touches) {
  // While one touch is tracked, further touches are ignored; of several arriving together, the
  // first is taken.
  if (!enabled_ || tracking_ || touches.empty()) return;
  const Touch& touch = *touches.front();
  trackedTouch_ = &touch;
  tracking_ = beginTracking(touch);
  if (!tracking_) {
    trackedTouch_ = nullptr;
    return;
  }
  wasInside_ = true;
  setHighlighted(true);
  sendActionsForControlEvents(kControlEventTouchDown);
}

void Control::touchesMoved(const TouchSet& touches) {
  if (!tracking_) return;
  for (const std::shared_ptr<Touch>& touch : touches) {
    if (touch.get() != trackedTouch_) continue;
    bool inside = touchIsInside(touch->locationInView(this));
    setHighlighted(inside);
    wasInside_ = inside;
    sendActionsForControlEvents(inside ? kControlEventTouchDragInside : kControlEventTouchDragOutside);
    // The drag event goes out before the subclass is asked. After a refusal the later touch-up
    // sends nothing, because tracking_ is already false.
    if (!continueTracking(*touch)) {
      tracking_ = false;
      trackedTouch_ = nullptr;
      setHighlighted(false);
    }
  }
}

void Control::touchesEnded(const TouchSet& touches) {
  if (!tracking_) return;
  for (const std::shared_ptr<Touch>& touch : touches) {
    if (touch.get() != trackedTouch_) continue;
    bool inside = touchIsInside(touch->locationInView(this));
    // Cleared before the hook and actions, so an action that disables the control does not set off
    // cancelTracking() as well.
    tracking_ = false;
    trackedTouch_ = nullptr;
    setHighlighted(false);
    endTracking(*touch);
    sendActionsForControlEvents(inside ? kControlEventTouchUpInside : kControlEventTouchUpOutside);
  }
}

void Control::touchesCancelled(const TouchSet& touches) {
  if (!tracking_) return;
  for (const std::shared_ptr<Touch>& touch : touches) {
    if (touch.get() != trackedTouch_) continue;
    tracking_ = false;
    trackedTouch_ = nullptr;
    setHighlighted(false);
    cancelTracking();
    sendActionsForControlEvents(kControlEventTouchCancel);
  }
}

}  // namespace tessera::ui
