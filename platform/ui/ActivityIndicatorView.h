// ActivityIndicatorView: the spinner that shows work of unknown length:
// twelve spokes round a centre, the brightest turning clockwise a twelfth
// of a turn at a time while animating. Style 0 is large and white
// (37 x 37 points), 1 white and 2 gray (20 x 20). When stopped it is hidden
// if hidesWhenStopped (the default).
//
// Thread-safety: main thread only, like every view.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace tessera::ui {

class Timer;

enum class ActivityIndicatorViewStyle : int64_t { WhiteLarge = 0, White = 1, Gray = 2 };

class ActivityIndicatorView : public View {
 public:
  explicit ActivityIndicatorView(ActivityIndicatorViewStyle style = ActivityIndicatorViewStyle::White);
  ~ActivityIndicatorView() override;
  static std::shared_ptr<ActivityIndicatorView> create(ActivityIndicatorViewStyle style);

  ActivityIndicatorViewStyle style() const { return style_; }
  // The spokes' colour: white for the white styles, gray otherwise.
  Color color() const { return color_; }
  void setColor(Color color);
  bool hidesWhenStopped() const { return hidesWhenStopped_; }
  void setHidesWhenStopped(bool hides);

  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return timer_ != nullptr; }
  // Which spoke is brightest (0 at twelve o'clock, clockwise).
  int64_t step() const { return step_; }

  // View.
  void drawRect(DrawContext& context, Rect rect) override;

 private:
  ActivityIndicatorViewStyle style_;
  Color color_;
  bool hidesWhenStopped_ = true;
  int64_t step_ = 0;
  std::shared_ptr<Timer> timer_;
  Image cached_;
  int64_t cachedStep_ = -1;
  double cachedScale_ = 0.0;
};

}  // namespace tessera::ui
