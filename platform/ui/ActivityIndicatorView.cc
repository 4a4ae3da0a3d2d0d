/*
 * Draws a wheel of twelve fading spokes that turns while animating. A repeating timer, held only
 * between startAnimating() and stopAnimating(), advances step_ and asks for a redraw. drawRect()
 * renders the wheel for that step into an image, which it reuses for further draws at the same
 * step and scale.
 */
#include "platform/ui/ActivityIndicatorView.h"

#include <cmath>
#include <numbers>

#include "platform/ui/Canvas.h"
#include "platform/ui/DrawContext.h"
#include "platform/ui/Timer.h"

namespace tessera::ui {
namespace {

constexpr int kSpokes = 12;
constexpr double kStepSeconds = 1.0 / 12.0;  // one turn a second

double sideOf(ActivityIndicatorViewStyle style) { return style == ActivityIndicatorViewStyle::WhiteLarge ? 37.0 : 20.0; }

}  // namespace

ActivityIndicatorView::ActivityIndicatorView(ActivityIndicatorViewStyle style)
    : View(Rect{Point{}, Size{sideOf(style), sideOf(style)}}),
      style_(style),
      color_(style == ActivityIndicatorViewStyle::Gray ? Color::colorWithWhite(0.5, 1.0) : Color::white()) {
  setOpaque(false);
  setUserInteractionEnabled(false);
  setHidden(true);
}

ActivityIndicatorView::~ActivityIndicatorView() {
  if (timer_) timer_->invalidate();
}

// The view has to be owned by a shared_ptr: startAnimating() takes weak_from_this(), and without
// an owner the timer's ticks would find no view.
std::shared_ptr<ActivityIndicatorView> ActivityIndicatorView::create(ActivityIndicatorViewStyle style) {
  return std::make_shared<ActivityIndicatorView>(style);
}

void ActivityIndicatorView::setColor(Color color) {
  color_ = color;
  // drawRect() compares step and scale but not colour, so a kept image would still show the old
  // one.
  cached_ = Image();
  setNeedsDisplay();
}

void ActivityIndicatorView::setHidesWhenStopped(bool hides) {
  hidesWhenStopped_ = hides;
  // While the wheel turns the flag is only stored; stopAnimating() applies it.
  if (!isAnimating()) setHidden(hides);
}

void ActivityIndicatorView::startAnimating() {
  // A second timer would replace the handle to the first, which could then no longer be stopped
  // from here.
  if (timer_) return;
  setHidden(false);
  // The timer's block holds the view weakly, so a running animation does not keep it alive; the
  // destructor ends the timer.
  std::weak_ptr<View> weak = weak_from_this();
  timer_ = Timer::scheduledTimer(kStepSeconds, true, [weak](const std::shared_ptr<Timer>&) {
    if (auto self = std::static_pointer_cast<ActivityIndicatorView>(weak.lock())) {
      self->step_ = (self->step_ + 1) % kSpokes;
      self->setNeedsDisplay();
    }
  });
}

// step_ is kept, so a later start goes on from the same spoke.
void ActivityIndicatorView::stopAnimating() {
  if (!timer_) return;
  timer_->invalidate();
  timer_.reset();
  if (hidesWhenStopped_) setHidden(true);
}

void ActivityIndicatorView::drawRect(DrawContext& context, Rect /*rect*/) {
  Size size = bounds().size;
  double scale = context.scale();
  if (!cached_ || cachedStep_ != step_ || cachedScale_ != scale) {
    Canvas canvas(size, scale);
    double side = std::min(size.width, size.height);
    Point center{size.width / 2.0, size.height / 2.0};
    double lineWidth = side * 0.09;
    // With a side of 20 the line is 1.8 wide and spokes run from 4.4 to 9.1 off the centre, inside
    // the edge at 10.
    double outer = side / 2.0 - lineWidth / 2.0, inner = side * 0.22;
    canvas.setLineWidth(lineWidth);
    for (int i = 0; i < kSpokes; ++i) {
      // Spokes behind the brightest fade out.
      int behind = static_cast<int>((step_ - i + kSpokes) % kSpokes);
      Color spoke = color_;
      // The factor falls from 1.0 at spoke step_ to 0.25 at 11 behind. With step_ 2, spoke 5 is (2
      // - 5 + 12) % 12 = 9 behind and gets about 0.39.
      spoke.alpha *= 1.0 - 0.75 * behind / (kSpokes - 1.0);
      double angle = -std::numbers::pi / 2.0 + 2.0 * std::numbers::pi * i / kSpokes;
      canvas.moveTo(Point{center.x + inner * std::cos(angle), center.y + inner * std::sin(angle)});
      canvas.lineTo(Point{center.x + outer * std::cos(angle), center.y + outer * std::sin(angle)});
      canvas.setStrokeColor(spoke);
      canvas.strokePath();
    }
    cached_ = canvas.image();
    cachedStep_ = step_;
    cachedScale_ = scale;
  }
  context.drawImage(cached_, Rect{bounds().origin, size}, 1.0);
}

}  // namespace tessera::ui
