/*
 * Builds rotation and scale transforms; each call returns a new value.
 */
#include "platform/media/AffineTransform.h"

#include <cmath>

namespace tessera::media {

AffineTransform AffineTransform::makeRotation(double radians) {
  double s = std::sin(radians);
  double c = std::cos(radians);
  return AffineTransform{c, s, -s, c, 0, 0};
}

AffineTransform AffineTransform::makeScale(double sx, double sy) { return AffineTransform{sx, 0, 0, sy, 0, 0}; }

// The scale acts on points before this transform does, so tx and ty stay unscaled.
AffineTransform AffineTransform::scaledBy(double sx, double sy) const {
  return AffineTransform{a * sx, b * sx, c * sy, d * sy, tx, ty};
}

}  // namespace tessera::media
