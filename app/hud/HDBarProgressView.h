// HDBarProgressView: a determinate progress indicator drawn as a rounded bar
// with an outline, filled from the left; the filled part has a rounded left
// end and, once it reaches the right end's curve, a rounded right end. It
// redraws itself whenever one of its properties changes. 120 x 20 points
// unless made with another frame.
//
// Thread-safety: main thread only, like every view.
#pragma once

#include <memory>

#include "app/hud/HDProgressReceiver.h"
#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace tessera {

class HDBarProgressView : public ui::View, public HDProgressReceiver {
 public:
  explicit HDBarProgressView(ui::Rect frame = ui::Rect{ui::Point{}, ui::Size{120.0, 20.0}});
  static std::shared_ptr<HDBarProgressView> create();
  static std::shared_ptr<HDBarProgressView> createWithFrame(ui::Rect frame);

  // 0.0 to 1.0.
  float progress() const override { return progress_; }
  void setProgress(float progress) override;
  ui::Color lineColor() const { return lineColor_; }
  void setLineColor(ui::Color color);
  ui::Color progressRemainingColor() const { return progressRemainingColor_; }
  void setProgressRemainingColor(ui::Color color);
  ui::Color progressColor() const { return progressColor_; }
  void setProgressColor(ui::Color color);

  // View.
  void drawRect(ui::DrawContext& context, ui::Rect rect) override;

 private:
  void observedChange();

  float progress_ = 0.0f;
  ui::Color lineColor_ = ui::Color::white();
  ui::Color progressRemainingColor_ = ui::Color::clear();
  ui::Color progressColor_ = ui::Color::white();
  ui::Image cached_;
  ui::Size cachedSize_;
  double cachedScale_ = 0.0;
};

}  // namespace tessera
