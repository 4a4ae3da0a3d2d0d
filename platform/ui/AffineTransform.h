// AffineTransform: a 2-D affine map of points, the kind a view's transform
// holds. A point (x, y) maps to (a x + c y + tx, b x + d y + ty). With y
// pointing down, as in view coordinates, a positive rotation angle turns
// clockwise on screen. A plain value: copy it freely between threads.
#pragma once

#include <cmath>

#include "platform/ui/Geometry.h"

namespace tessera::ui {

struct AffineTransform {
  double a = 1.0, b = 0.0, c = 0.0, d = 1.0, tx = 0.0, ty = 0.0;

  static constexpr AffineTransform identity() { return AffineTransform{}; }
  static AffineTransform makeRotation(double angle) {
    double cosine = std::cos(angle), sine = std::sin(angle);
    return AffineTransform{cosine, sine, -sine, cosine, 0.0, 0.0};
  }
  static constexpr AffineTransform makeScale(double sx, double sy) { return AffineTransform{sx, 0.0, 0.0, sy, 0.0, 0.0}; }
  static constexpr AffineTransform makeTranslation(double x, double y) {
    return AffineTransform{1.0, 0.0, 0.0, 1.0, x, y};
  }

  // `first` applied, then `then`.
  static constexpr AffineTransform concat(const AffineTransform& first, const AffineTransform& then) {
    return AffineTransform{first.a * then.a + first.b * then.c,
                           first.a * then.b + first.b * then.d,
                           first.c * then.a + first.d * then.c,
                           first.c * then.b + first.d * then.d,
                           first.tx * then.a + first.ty * then.c + then.tx,
                           first.tx * then.b + first.ty * then.d + then.ty};
  }
  // This transform with a scale applied before it.
  AffineTransform scaled(double sx, double sy) const { return concat(makeScale(sx, sy), *this); }
  // This transform with a rotation applied before it.
  AffineTransform rotated(double angle) const { return concat(makeRotation(angle), *this); }

  constexpr Point apply(Point p) const { return Point{a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  constexpr bool isIdentity() const { return a == 1.0 && b == 0.0 && c == 0.0 && d == 1.0 && tx == 0.0 && ty == 0.0; }
};

constexpr bool operator==(const AffineTransform& x, const AffineTransform& y) {
  return x.a == y.a && x.b == y.b && x.c == y.c && x.d == y.d && x.tx == y.tx && x.ty == y.ty;
}

}  // namespace tessera::ui
