// Slider: a control for a value between a minimum and a maximum (0 and 1
// by default), set by dragging its thumb along a track. While dragged it
// sends ValueChanged at every change (only at the end when not continuous).
// Setting the value in code sends nothing.
//
// Thread-safety: main thread only.
#pragma once

#include <memory>

#include "platform/ui/Control.h"

namespace tessera::ui {

class Slider : public Control {
 public:
  using Control::Control;
  static std::shared_ptr<Slider> create(Rect frame = Rect{});

  float value() const { return value_; }
  // Clamped to the range.
  void setValue(float value);
  void setValue(float value, bool animated) { setValue(value); (void)animated; }
  float minimumValue() const { return minimumValue_; }
  void setMinimumValue(float minimumValue);
  float maximumValue() const { return maximumValue_; }
  void setMaximumValue(float maximumValue);
  bool isContinuous() const { return continuous_; }
  void setContinuous(bool continuous) { continuous_ = continuous; }

  // The thumb's rectangle in the slider's coordinates.
  Rect thumbRect() const;

  bool beginTracking(const Touch& touch) override;
  bool continueTracking(const Touch& touch) override;
  void endTracking(const Touch& touch) override;
  void drawRect(DrawContext& context, Rect rect) override;
  bool overridesGestureRecognizer(const GestureRecognizer& recognizer) const override;

 private:
  float valueForThumbCentre(double x) const;

  float value_ = 0.0f;
  float minimumValue_ = 0.0f;
  float maximumValue_ = 1.0f;
  bool continuous_ = true;
  double grabOffset_ = 0.0;  // touch x less the thumb centre at the grab
  bool changedWhileTracking_ = false;
};

}  // namespace tessera::ui
