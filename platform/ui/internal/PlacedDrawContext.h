// What a view's drawRect() draws with, for both ways of drawing a view tree
// (a window's Compositor, a BitmapContext): the view's own coordinates
// placed at its origin in the target's, its alpha applied. Not part of the
// interface.
//
// Thread-safety: as the target drawn into.
#pragma once

#include <algorithm>

#include "platform/ui/Color.h"
#include "platform/ui/DrawContext.h"
#include "platform/ui/Geometry.h"

namespace tessera::ui::internal {

// `color` with `alpha` of its opacity, its channels multiplied by the result.
inline Color premultiplied(Color color, double alpha) {
  double a = color.alpha * alpha;
  return Color{color.red * a, color.green * a, color.blue * a, a};
}

// The part of `a` inside `b` (a zero size when they do not meet).
inline Rect intersection(Rect a, Rect b) {
  double left = std::max(a.origin.x, b.origin.x);
  double top = std::max(a.origin.y, b.origin.y);
  double right = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
  double bottom = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
  return Rect{Point{left, top}, Size{std::max(0.0, right - left), std::max(0.0, bottom - top)}};
}

// `Target` draws with fillRect(Rect, Color premultiplied, cornerRadius,
// borderWidth), drawImage(Image, Rect, alpha) and scale().
template <class Target>
class PlacedDrawContext final : public DrawContext {
 public:
  PlacedDrawContext(Target& target, Point origin, double alpha) : target_(target), origin_(origin), alpha_(alpha) {}

  void fillRect(Rect rect, Color color, double cornerRadius) override {
    target_.fillRect(place(rect), premultiplied(color, alpha_), cornerRadius, 0.0);
  }
  void strokeRect(Rect rect, Color color, double lineWidth, double cornerRadius) override {
    if (lineWidth <= 0.0) return;
    target_.fillRect(place(rect), premultiplied(color, alpha_), cornerRadius, lineWidth);
  }
  void drawImage(const Image& image, Rect rect, double alpha) override {
    target_.drawImage(image, place(rect), alpha * alpha_);
  }
  double scale() const override { return target_.scale(); }

 private:
  Rect place(Rect rect) const { return Rect{Point{rect.origin.x + origin_.x, rect.origin.y + origin_.y}, rect.size}; }

  Target& target_;
  Point origin_;
  double alpha_;
};

}  // namespace tessera::ui::internal
