// AffineTransform: a 2-D affine transform as the six numbers of the matrix
//   | a  b  0 |
//   | c  d  0 |
//   | tx ty 1 |
// applied to row vectors (x', y') = (a x + c y + tx, b x + d y + ty).
//
// A movie's video track carries one as its display matrix, telling a player
// how to turn the stored frames upright. A plain value type: copy freely and
// use from any thread.
#pragma once

namespace tessera::media {

struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static AffineTransform identity() { return AffineTransform{}; }
  // Rotation by `radians`: (cos, sin, -sin, cos, 0, 0).
  static AffineTransform makeRotation(double radians);
  static AffineTransform makeScale(double sx, double sy);
  // Scales this transform's axes: (a sx, b sx, c sy, d sy, tx, ty).
  AffineTransform scaledBy(double sx, double sy) const;

  friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

}  // namespace tessera::media
