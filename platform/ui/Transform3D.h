// Transform3D: a 4 x 4 transform of points in space, row-vector style: a
// point (x, y, z, 1) times the matrix, so m41, m42, m43 are the translation.
// The affine transforms of AffineTransform.h embed in it as the plane z = 0.
// A plain value: copy it freely between threads.
#pragma once

#include "platform/ui/AffineTransform.h"

namespace tessera::ui {

struct Transform3D {
  double m11 = 1.0, m12 = 0.0, m13 = 0.0, m14 = 0.0;
  double m21 = 0.0, m22 = 1.0, m23 = 0.0, m24 = 0.0;
  double m31 = 0.0, m32 = 0.0, m33 = 1.0, m34 = 0.0;
  double m41 = 0.0, m42 = 0.0, m43 = 0.0, m44 = 1.0;

  static constexpr Transform3D identity() { return Transform3D{}; }

  // The affine transform acting on x and y, leaving z alone.
  static constexpr Transform3D makeAffineTransform(const AffineTransform& t) {
    Transform3D m;
    m.m11 = t.a;
    m.m12 = t.b;
    m.m21 = t.c;
    m.m22 = t.d;
    m.m41 = t.tx;
    m.m42 = t.ty;
    return m;
  }

  // The part acting on x and y (exact when the transform is affine in the
  // plane).
  constexpr AffineTransform affineTransform() const { return AffineTransform{m11, m12, m21, m22, m41, m42}; }
};

}  // namespace tessera::ui
