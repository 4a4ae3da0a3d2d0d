#include "imaging/filters/tone/ToneCurveSpline.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tessera {

std::vector<float> preparedToneCurve(const std::vector<ui::Point>& points) {
  // Usable points in the unit square, sorted by x compared in single
  // precision; points on one x become one at their mean y, so that no
  // segment of the spline has zero width.
  std::vector<ui::Point> sorted;
  for (const ui::Point& point : points) {
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) continue;
    sorted.push_back(ui::Point{std::clamp(point.x, 0.0, 1.0), std::clamp(point.y, 0.0, 1.0)});
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const ui::Point& a, const ui::Point& b) {
    return static_cast<float>(a.x) < static_cast<float>(b.x);
  });
  std::vector<ui::Point> levels;
  for (size_t first = 0; first < sorted.size();) {
    size_t last = first + 1;
    double sumY = sorted[first].y;
    while (last < sorted.size() && static_cast<float>(sorted[last].x) == static_cast<float>(sorted[first].x)) {
      sumY += sorted[last++].y;
    }
    levels.push_back(ui::Point{sorted[first].x * 255.0, sumY / static_cast<double>(last - first) * 255.0});
    first = last;
  }

  std::vector<ui::Point> spline = toneCurveSpline(levels);
  if (spline.empty()) return {};

  std::vector<ui::Point> padded;
  const double firstX = spline.front().x;
  // Up to one below the first sample: when every control point falls within
  // one level there is no sample but the last point, whose x need not be
  // whole, and the level it falls in is its own.
  for (int k = 0; k <= firstX - 1.0; ++k) padded.push_back(ui::Point{static_cast<double>(k), 0.0});
  padded.insert(padded.end(), spline.begin(), spline.end());
  const double lastX = spline.back().x;
  if (lastX < 255.0) {
    for (int k = static_cast<int>(lastX + 1.0); k <= 255; ++k) padded.push_back(ui::Point{static_cast<double>(k), 255.0});
  }

  std::vector<float> prepared;
  prepared.reserve(padded.size());
  for (const ui::Point& point : padded) prepared.push_back(static_cast<float>(point.y - point.x));
  return prepared;
}

std::vector<ui::Point> toneCurveSpline(const std::vector<ui::Point>& points) {
  const std::vector<double> y2 = toneCurveSecondDerivatives(points);
  if (y2.empty()) return {};
  std::vector<ui::Point> output;
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    const ui::Point current = points[i], next = points[i + 1];
    const double h = next.x - current.x;
    if (!(h > 0.0) || !std::isfinite(h)) continue;
    for (int j = static_cast<int>(current.x); j < static_cast<int>(next.x); ++j) {
      const double t = (j - current.x) / h;
      const double a = 1.0 - t;
      double y = a * current.y + t * next.y + (h * h / 6.0) * ((a * a * a - a) * y2[i] + (t * t * t - t) * y2[i + 1]);
      y = std::clamp(y, 0.0, 255.0);
      output.push_back(ui::Point{static_cast<double>(j), y});
    }
  }
  output.push_back(points.back());
  return output;
}

std::vector<double> toneCurveSecondDerivatives(const std::vector<ui::Point>& points) {
  const size_t n = points.size();
  if (n < 2) return {};
  // Rows of the tridiagonal system: below, on and above the diagonal.
  std::vector<std::array<double, 3>> m(n, {0.0, 1.0, 0.0});
  std::vector<double> r(n, 0.0);
  for (size_t i = 1; i + 1 < n; ++i) {
    const ui::Point previous = points[i - 1], current = points[i], next = points[i + 1];
    m[i] = {(current.x - previous.x) / 6.0, (next.x - previous.x) / 3.0, (next.x - current.x) / 6.0};
    r[i] = (next.y - current.y) / (next.x - current.x) - (current.y - previous.y) / (current.x - previous.x);
  }
  for (size_t i = 1; i < n; ++i) {
    const double k = m[i][0] / m[i - 1][1];
    m[i][1] -= k * m[i - 1][2];
    m[i][0] = 0.0;
    r[i] -= k * r[i - 1];
  }
  for (size_t i = n - 1; i-- > 0;) {
    const double k = m[i][2] / m[i + 1][1];
    m[i][1] -= k * m[i + 1][0];
    m[i][2] = 0.0;
    r[i] -= k * r[i + 1];
  }
  std::vector<double> y2(n);
  for (size_t i = 0; i < n; ++i) y2[i] = r[i] / m[i][1];
  return y2;
}

}  // namespace tessera
