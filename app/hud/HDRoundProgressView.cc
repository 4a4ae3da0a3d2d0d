#include "app/hud/HDRoundProgressView.h"

#include <numbers>

#include "platform/ui/Canvas.h"
#include "platform/ui/DrawContext.h"

namespace tessera {

HDRoundProgressView::HDRoundProgressView(ui::Rect frame) : ui::View(frame) {
  setBackgroundColor(ui::Color::clear());
  setOpaque(false);
}

std::shared_ptr<HDRoundProgressView> HDRoundProgressView::create() { return std::make_shared<HDRoundProgressView>(); }

std::shared_ptr<HDRoundProgressView> HDRoundProgressView::createWithFrame(ui::Rect frame) {
  return std::make_shared<HDRoundProgressView>(frame);
}

void HDRoundProgressView::observedChange() {
  cached_ = ui::Image();
  setNeedsDisplay();
}

void HDRoundProgressView::setAnnular(bool annular) {
  annular_ = annular;
  observedChange();
}

void HDRoundProgressView::setProgress(float progress) {
  progress_ = progress;
  observedChange();
}

void HDRoundProgressView::setProgressTintColor(ui::Color color) {
  progressTintColor_ = color;
  observedChange();
}

void HDRoundProgressView::setBackgroundTintColor(ui::Color color) {
  backgroundTintColor_ = color;
  observedChange();
}

void HDRoundProgressView::drawRect(ui::DrawContext& context, ui::Rect /*rect*/) {
  ui::Size size = bounds().size;
  double scale = context.scale();
  if (!cached_ || !(cachedSize_ == size) || cachedScale_ != scale) {
    ui::Canvas canvas(size, scale);
    double w = size.width, h = size.height;
    ui::Point center{w / 2.0, h / 2.0};
    // Both angles are worked out in single precision, as the progress is:
    // a start in double precision would lie a hair past the end at 0 and
    // turn an empty pie into a full one.
    const float pi = std::numbers::pi_v<float>;
    const double start = static_cast<double>(-pi / 2.0f);
    const double end = static_cast<double>(progress_ * 2.0f * pi - pi / 2.0f);
    if (annular_) {
      double radius = (w - 5.0) / 2.0;
      canvas.setLineWidth(5.0);
      canvas.addArc(center, radius, start, start + 2.0 * std::numbers::pi, true);
      canvas.setStrokeColor(backgroundTintColor_);
      canvas.strokePath();
      // An arc of no length is no mark: without progress only the faint
      // circle shows, not a dot at twelve o'clock.
      if (end > start) {
        canvas.addArc(center, radius, start, end, true);
        canvas.setStrokeColor(progressTintColor_);
        canvas.strokePath();
      }
    } else {
      ui::Rect circle{ui::Point{2.0, 2.0}, ui::Size{w - 4.0, h - 4.0}};
      canvas.setStrokeColor(progressTintColor_);
      canvas.setFillColor(backgroundTintColor_);
      canvas.setLineWidth(2.0);
      canvas.addEllipseInRect(circle);
      canvas.fillPath();
      canvas.addEllipseInRect(circle);
      canvas.strokePath();
      // The sector is always opaque white; only the outline takes the tint.
      canvas.setFillColor(ui::Color::colorWithRed(1.0, 1.0, 1.0, 1.0));
      canvas.moveTo(center);
      canvas.addArc(center, (w - 4.0) / 2.0, start, end, true);
      canvas.closePath();
      canvas.fillPath();
    }
    cached_ = canvas.image();
    cachedSize_ = size;
    cachedScale_ = scale;
  }
  context.drawImage(cached_, ui::Rect{bounds().origin, size}, 1.0);
}

}  // namespace tessera
