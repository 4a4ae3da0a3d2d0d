// HDRoundProgressView: a determinate progress indicator drawn as a pie (a
// faint disc with an outline, filled white clockwise from twelve o'clock) or,
// when annular, as a ring whose bright arc grows clockwise from twelve
// o'clock over a faint full circle. It redraws itself whenever one of its
// properties changes. 37 x 37 points unless made with another frame.
//
// Thread-safety: main thread only, like every view.
#pragma once

#include <memory>

#include "app/hud/HDProgressReceiver.h"
#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace tessera {

class HDRoundProgressView : public ui::View, public HDProgressReceiver {
 public:
  explicit HDRoundProgressView(ui::Rect frame = ui::Rect{ui::Point{}, ui::Size{37.0, 37.0}});
  static std::shared_ptr<HDRoundProgressView> create();
  static std::shared_ptr<HDRoundProgressView> createWithFrame(ui::Rect frame);

  bool isAnnular() const { return annular_; }
  void setAnnular(bool annular);
  // 0.0 to 1.0.
  float progress() const override { return progress_; }
  void setProgress(float progress) override;
  ui::Color progressTintColor() const { return progressTintColor_; }
  void setProgressTintColor(ui::Color color);
  ui::Color backgroundTintColor() const { return backgroundTintColor_; }
  void setBackgroundTintColor(ui::Color color);

  // View.
  void drawRect(ui::DrawContext& context, ui::Rect rect) override;

 private:
  // A property changed: draw anew.
  void observedChange();

  bool annular_ = false;
  float progress_ = 0.0f;
  ui::Color progressTintColor_ = ui::Color::colorWithWhite(1.0, 1.0);
  ui::Color backgroundTintColor_ = ui::Color::colorWithWhite(1.0, 0.1);
  ui::Image cached_;
  ui::Size cachedSize_;
  double cachedScale_ = 0.0;
};

}  // namespace tessera
