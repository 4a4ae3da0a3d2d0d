/*
 * Draws a rounded progress bar through a cached bitmap. The setters store a value and go through
 * observedChange(), which drops the bitmap and requests a redraw. drawRect() then builds the
 * picture again, and otherwise copies the kept one as long as size and scale still match.
 */
#include "app/hud/HDBarProgressView.h"

#include <cmath>
#include <numbers>

#include "platform/ui/Canvas.h"
#include "platform/ui/DrawContext.h"

namespace tessera {

HDBarProgressView::HDBarProgressView(ui::Rect frame) : ui::View(frame) {
  // Clear and not opaque, so what lies behind the bar shows around its rounded ends.
  setBackgroundColor(ui::Color::clear());
  setOpaque(false);
}

std::shared_ptr<HDBarProgressView> HDBarProgressView::create() { return std::make_shared<HDBarProgressView>(); }

std::shared_ptr<HDBarProgressView> HDBarProgressView::createWithFrame(ui::Rect frame) {
  return std::make_shared<HDBarProgressView>(frame);
}

void HDBarProgressView::observedChange() {
  cached_ = ui::Image();
  setNeedsDisplay();
}

// The value is not clamped. At the default size, 0 or less leaves the bare outline and 1 or more
// gives a completely filled bar.
void HDBarProgressView::setProgress(float progress) {
  progress_ = progress;
  observedChange();
}

void HDBarProgressView::setLineColor(ui::Color color) {
  lineColor_ = color;
  observedChange();
}

void HDBarProgressView::setProgressRemainingColor(ui::Color color) {
  progressRemainingColor_ = color;
  observedChange();
}

void HDBarProgressView::setProgressColor(ui::Color color) {
  progressColor_ = color;
  observedChange();
}

void HDBarProgressView::drawRect(ui::DrawContext& context, ui::Rect /*rect*/) {
  using ui::Point;
  ui::Size size = bounds().size;
  double scale = context.scale();
  // An empty image marks a changed property; size and scale are compared here because no setter
  // reports a change of those.
  if (!cached_ || !(cachedSize_ == size) || cachedScale_ != scale) {
    ui::Canvas canvas(size, scale);
    double w = size.width, h = size.height;
    // A bar 20 high gets radii 8 and 6. The outline runs 2 points inside the edge, which leaves
    // room for its 2-point stroke, and the fill starts 4 points in.
    const float radiusOuter = static_cast<float>(h / 2.0) - 2.0f;
    const float radiusInner = radiusOuter - 2.0f;
    const double R = radiusOuter, r = radiusInner;
    canvas.setLineWidth(2.0);

    // The outline: filled with the remaining colour, then stroked.
    auto outline = [&] {
      canvas.moveTo(Point{2.0, h / 2.0});
      canvas.addArcToPoint(Point{2.0, 2.0}, Point{R + 2.0, 2.0}, R);
      canvas.lineTo(Point{w - R - 2.0, 2.0});
      canvas.addArcToPoint(Point{w - 2.0, 2.0}, Point{w - 2.0, h / 2.0}, R);
      canvas.addArcToPoint(Point{w - 2.0, h - 2.0}, Point{w - R - 2.0, h - 2.0}, R);
      canvas.lineTo(Point{R + 2.0, h - 2.0});
      canvas.addArcToPoint(Point{2.0, h - 2.0}, Point{2.0, h / 2.0}, R);
    };
    canvas.setFillColor(progressRemainingColor_);
    canvas.setStrokeColor(lineColor_);
    // The path is traced once for the fill and again for the stroke, so nothing depends on it
    // surviving fillPath().
    outline();
    canvas.fillPath();
    outline();
    canvas.strokePath();

    // The filled part, an upper and a lower half about the middle line.
    canvas.setFillColor(progressColor_);
    const float amountF = static_cast<float>(w) * progress_;
    const double amount = amountF;
    // left works out to h / 2, so it also serves below as the y of the middle line. At 120 x 20,
    // left is 10 and right is 110.
    const double left = r + 4.0;
    const double right = w - r - 4.0;
    auto leftCap = [&](double y) {
      canvas.moveTo(Point{4.0, h / 2.0});
      canvas.addArcToPoint(Point{4.0, y}, Point{left, y}, r);
    };
    if (amount >= left && amount <= right) {
      leftCap(4.0);
      canvas.lineTo(Point{amount, 4.0});
      canvas.lineTo(Point{amount, left});
      leftCap(h - 4.0);
      canvas.lineTo(Point{amount, h - 4.0});
      canvas.lineTo(Point{amount, left});
      canvas.fillPath();
    } else if (amount > left && amount > right) {
      // The angle at which the right cap is cut off. Progress 0.95 gives amount 114 and acos(4 /
      // 6), about 0.84. Past 116 the quotient exceeds 1, acos gives NaN, and 0 stands for the
      // whole cap.
      double a = std::acos((amount - right) / r);
      if (std::isnan(a)) a = 0.0;
      leftCap(4.0);
      canvas.lineTo(Point{right, 4.0});
      canvas.addArc(Point{right, h / 2.0}, r, std::numbers::pi, -a, true);
      canvas.lineTo(Point{amount, h / 2.0});
      leftCap(h - 4.0);
      canvas.lineTo(Point{right, h - 4.0});
      canvas.addArc(Point{right, h / 2.0}, r, -std::numbers::pi, a, false);
      canvas.lineTo(Point{amount, h / 2.0});
      canvas.fillPath();
    } else if (amount < left && amount > 0.0) {
      leftCap(4.0);
      canvas.lineTo(Point{left, h / 2.0});
      leftCap(h - 4.0);
      canvas.lineTo(Point{left, h / 2.0});
      canvas.fillPath();
    }
    cached_ = canvas.image();
    cachedSize_ = size;
    cachedScale_ = scale;
  }
  context.drawImage(cached_, ui::Rect{bounds().origin, size}, 1.0);
}

}  // namespace tessera
