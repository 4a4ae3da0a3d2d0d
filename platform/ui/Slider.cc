/*
 * Maps a value in a range to a thumb position and a dragged finger back to a value. thumbRect()
 * and valueForThumbCentre() are inverse to each other and share the same track width, so a change
 * to one needs the same change in the other. A drag starts in beginTracking(), which notes where
 * on the thumb the finger sits; the later steps subtract that offset. Values from code and from
 * dragging both pass through setValue(), while events are sent only by the tracking methods.
 */
#include "platform/ui/Slider.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/DrawContext.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Touch.h"

namespace tessera::ui {
namespace {

constexpr double kThumbDiameter = 28.0;
constexpr double kTrackHeight = 2.0;
// A finger this close to the thumb grabs it.
constexpr double kGrabMargin = 10.0;
constexpr Color kMinimumTrackColor = Color::colorWithRed(0.0, 0.48, 1.0, 1.0);
constexpr Color kMaximumTrackColor = Color::colorWithWhite(0.72, 1.0);

}  // namespace

std::shared_ptr<Slider> Slider::create(Rect frame) {
  auto slider = std::make_shared<Slider>(frame);
  slider->setOpaque(false);
  return slider;
}

void Slider::setValue(float value) {
  // The inner max keeps the upper limit from falling below the lower one, which std::clamp
  // requires. NaN passes through the clamp, so it is replaced by the minimum afterwards.
  float clamped = std::clamp(value, minimumValue_, std::max(minimumValue_, maximumValue_));
  if (std::isnan(value)) clamped = minimumValue_;
  if (clamped == value_) return;
  value_ = clamped;
  setNeedsDisplay();
}

// The limit just set wins: a minimum above the maximum pulls the maximum up with it, and
// setMaximumValue() does the reverse. The current value is then clamped again to the new range.
void Slider::setMinimumValue(float minimumValue) {
  minimumValue_ = minimumValue;
  if (maximumValue_ < minimumValue_) maximumValue_ = minimumValue_;
  setValue(value_);
}

void Slider::setMaximumValue(float maximumValue) {
  maximumValue_ = maximumValue;
  if (minimumValue_ > maximumValue_) minimumValue_ = maximumValue_;
  setValue(value_);
}

Rect Slider::thumbRect() const {
  Rect b = bounds();
  double diameter = std::min(kThumbDiameter, b.size.height);
  double trackWidth = std::max(0.0, b.size.width - diameter);
  double range = maximumValue_ - minimumValue_;
  // An empty range puts the thumb at the left end instead of dividing by zero.
  double fraction = range > 0.0 ? (value_ - minimumValue_) / range : 0.0;
  double x = b.origin.x + fraction * trackWidth;
  return Rect{Point{x, b.origin.y + (b.size.height - diameter) / 2.0}, Size{diameter, diameter}};
}

// The centre can travel only from half a thumb inside the left edge to half a thumb inside the
// right. With a width of 228 and a thumb of 28 the track is 200, so x = 114 gives (114 - 14) / 200
// = 0.5. Without any track the value stays as it is.
float Slider::valueForThumbCentre(double x) const {
  Rect b = bounds();
  double diameter = std::min(kThumbDiameter, b.size.height);
  double trackWidth = b.size.width - diameter;
  if (trackWidth <= 0.0) return value_;
  double fraction = std::clamp((x - b.origin.x - diameter / 2.0) / trackWidth, 0.0, 1.0);
  return static_cast<float>(minimumValue_ + fraction * (maximumValue_ - minimumValue_));
}

bool Slider::beginTracking(const Touch& touch) {
  Point p = touch.locationInView(this);
  Rect thumb = thumbRect();
  bool onThumb = p.x >= thumb.origin.x - kGrabMargin && p.x <= thumb.origin.x + thumb.size.width + kGrabMargin &&
                 p.y >= thumb.origin.y - kGrabMargin && p.y <= thumb.origin.y + thumb.size.height + kGrabMargin;
  if (!onThumb) return false;
  // Keeping this offset stops the thumb from jumping to centre itself under the finger when it is
  // grabbed off centre.
  grabOffset_ = p.x - (thumb.origin.x + thumb.size.width / 2.0);
  changedWhileTracking_ = false;
  return true;
}

bool Slider::continueTracking(const Touch& touch) {
  float value = valueForThumbCentre(touch.locationInView(this).x - grabOffset_);
  if (value != value_) {
    setValue(value);
    if (continuous_) {
      sendActionsForControlEvents(kControlEventValueChanged);
    } else {
      changedWhileTracking_ = true;
    }
  }
  return true;
}

// The last position counts too, so it is handled as one more move. A slider that is not continuous
// then sends its single event, if any move of this drag changed the value.
void Slider::endTracking(const Touch& touch) {
  continueTracking(touch);
  if (!continuous_ && changedWhileTracking_) sendActionsForControlEvents(kControlEventValueChanged);
  changedWhileTracking_ = false;
}

// An enabled slider also claims precedence over pans that a single finger can start, since its own
// drag is such a movement.
bool Slider::overridesGestureRecognizer(const GestureRecognizer& recognizer) const {
  if (Control::overridesGestureRecognizer(recognizer)) return true;
  auto* pan = dynamic_cast<const PanGestureRecognizer*>(&recognizer);
  return isEnabled() && pan != nullptr && pan->minimumNumberOfTouches() == 1;
}

void Slider::drawRect(DrawContext& context, Rect) {
  Rect b = bounds();
  Rect thumb = thumbRect();
  double centreX = thumb.origin.x + thumb.size.width / 2.0;
  double trackTop = b.origin.y + (b.size.height - kTrackHeight) / 2.0;
  // The track starts and ends at the thumb's centre in its two extreme positions, so the coloured
  // part has no width at the minimum.
  double left = b.origin.x + thumb.size.width / 2.0;
  double right = b.origin.x + b.size.width - thumb.size.width / 2.0;
  double alpha = isEnabled() ? 1.0 : 0.5;
  Color minimum = kMinimumTrackColor, maximum = kMaximumTrackColor;
  minimum.alpha *= alpha;
  maximum.alpha *= alpha;
  context.fillRect(Rect{Point{left, trackTop}, Size{std::max(0.0, centreX - left), kTrackHeight}}, minimum,
                   kTrackHeight / 2.0);
  context.fillRect(Rect{Point{centreX, trackTop}, Size{std::max(0.0, right - centreX), kTrackHeight}}, maximum,
                   kTrackHeight / 2.0);
  context.fillRect(thumb, Color::white(), thumb.size.width / 2.0);
  context.strokeRect(thumb, Color::colorWithWhite(0.0, 0.15), 0.5, thumb.size.width / 2.0);
}

}  // namespace tessera::ui
