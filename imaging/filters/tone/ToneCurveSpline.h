// The CPU side of the tone-curve filter: control points in the unit square
// turned into a per-level table through a natural cubic spline. Kept apart
// from the filter so it runs without a GL context (the .acv fuzzer drives it
// with whatever curves a file holds).
//
// Thread-safety: plain functions over values; call them from any thread.
#pragma once

#include <vector>

#include "platform/ui/Geometry.h"

namespace tessera {

// The curve of `points` (unit square, any order): entry i is what level i
// gains (output - input, in levels), 256 entries when the points span the
// range. Levels before the first point map to 0 and after the last to 255.
// Points that are not numbers are dropped, points outside the unit square
// are moved onto its edge, and points sharing an input level become one at
// their mean output. Empty for fewer than two usable points.
std::vector<float> preparedToneCurve(const std::vector<ui::Point>& points);

// The spline through `points` sampled at each whole level from the first
// point's to the last's, clamped to 0-255, then the last point itself.
// REQUIRES: points in level units (0-255), sorted by x. Segments of zero
// width are skipped. Empty for fewer than two points.
std::vector<ui::Point> toneCurveSpline(const std::vector<ui::Point>& points);

// The natural cubic spline's second derivatives at the points (level units,
// sorted by x); empty for fewer than two points.
std::vector<double> toneCurveSecondDerivatives(const std::vector<ui::Point>& points);

}  // namespace tessera
