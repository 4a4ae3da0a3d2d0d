/*
 * Rasterises paths, gradients and text into a float pixel buffer and converts it to an 8-bit image
 * at the end. Path calls flatten curves into straight lines and store them in pixels, so the scale
 * is applied once, on entry. fillPath() turns the stored points into coverage by scanning rows,
 * strokePath() by measuring distance to the nearest segment; both empty the path. Whatever is
 * drawn goes through blend(), so the order of drawing calls decides what lies on top.
 */
#include "platform/ui/Canvas.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/ui/Font.h"

namespace tessera::ui {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Sub-scanlines per pixel row when filling.
constexpr int kSubRows = 4;

// Projects the point onto the segment and clamps to its ends. Beyond an end the distance is to the
// end point itself, which gives strokes their round caps; a zero-length segment measures to `a`.
double distanceToSegment(double px, double py, Point a, Point b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double lengthSquared = dx * dx + dy * dy;
  double t = lengthSquared > 0.0 ? std::clamp(((px - a.x) * dx + (py - a.y) * dy) / lengthSquared, 0.0, 1.0) : 0.0;
  double cx = a.x + t * dx - px, cy = a.y + t * dy - py;
  return std::sqrt(cx * cx + cy * cy);
}

}  // namespace

Canvas::Canvas(Size size, double scale)
    : size_(size),
      scale_(scale > 0.0 ? scale : 1.0),
      width_(std::max(0, static_cast<int>(std::ceil(size.width * scale_ - 1e-9)))),
      height_(std::max(0, static_cast<int>(std::ceil(size.height * scale_ - 1e-9)))),
      pixels_(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4, 0.0f) {}

void Canvas::appendPixel(Point pixel) {
  // After closePath() or an ellipse there is no current point, so the next point opens a new
  // subpath instead of extending the closed one.
  if (!hasCurrent_ || path_.empty()) {
    path_.push_back(Subpath{});
    hasCurrent_ = true;
  }
  path_.back().points.push_back(pixel);
}

void Canvas::moveTo(Point point) {
  path_.push_back(Subpath{});
  path_.back().points.push_back(toPixels(point));
  hasCurrent_ = true;
}

void Canvas::lineTo(Point point) { appendPixel(toPixels(point)); }

void Canvas::addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise) {
  double sweep = endAngle - startAngle;
  if (clockwise) {
    // Brings a sweep of the wrong sign round to the asked direction: clockwise from 0 to -pi/2
    // becomes 3pi/2. The other branch mirrors this.
    if (sweep < 0.0) sweep = kTwoPi - std::fmod(-sweep, kTwoPi);
    sweep = std::min(sweep, kTwoPi);
  } else {
    if (sweep > 0.0) sweep = -(kTwoPi - std::fmod(sweep, kTwoPi));
    sweep = std::max(sweep, -kTwoPi);
  }
  double pixelRadius = std::abs(radius) * scale_;
  // About one segment per pixel of arc length, and never fewer than a few.
  int steps = std::max(4, static_cast<int>(std::ceil(std::abs(sweep) * std::max(pixelRadius, 1.0))));
  // Both ends are included, so `steps` segments take steps + 1 points, the first joining on to the
  // current subpath.
  for (int i = 0; i <= steps; ++i) {
    double angle = startAngle + sweep * static_cast<double>(i) / static_cast<double>(steps);
    appendPixel(toPixels(Point{center.x + radius * std::cos(angle), center.y + radius * std::sin(angle)}));
  }
}

void Canvas::addArcToPoint(Point tangent, Point end, double radius) {
  if (!hasCurrent_ || path_.empty()) {
    moveTo(tangent);
    return;
  }
  // Stored points are in pixels while the arguments are in points, so the current point is
  // converted back before the geometry.
  Point current{path_.back().points.back().x / scale_, path_.back().points.back().y / scale_};
  double ax = current.x - tangent.x, ay = current.y - tangent.y;
  double bx = end.x - tangent.x, by = end.y - tangent.y;
  double la = std::hypot(ax, ay), lb = std::hypot(bx, by);
  double cross = ax * by - ay * bx;
  // The cross product is compared relative to both lengths, so the in-line test does not depend on
  // size. Lines in line would lead to divisions by zero below.
  if (la == 0.0 || lb == 0.0 || radius <= 0.0 || std::abs(cross) < 1e-12 * la * lb) {
    lineTo(tangent);
    return;
  }
  ax /= la;
  ay /= la;
  bx /= lb;
  by /= lb;
  // The arc touches both lines `along` away from the corner, and its centre lies on the bisector.
  // For a right angle and radius 10, `along` is 10 and `toCenter` about 14.14.
  double angle = std::acos(std::clamp(ax * bx + ay * by, -1.0, 1.0));  // between the two lines
  double along = radius / std::tan(angle / 2.0);
  Point start{tangent.x + ax * along, tangent.y + ay * along};
  Point finish{tangent.x + bx * along, tangent.y + by * along};
  double mx = ax + bx, my = ay + by, lm = std::hypot(mx, my);
  double toCenter = radius / std::sin(angle / 2.0);
  Point center{tangent.x + mx / lm * toCenter, tangent.y + my / lm * toCenter};
  double from = std::atan2(start.y - center.y, start.x - center.x);
  double to = std::atan2(finish.y - center.y, finish.x - center.x);
  // Brings the difference into -pi to pi, the short way round: from 3 to -3 is about 0.28, not -6.
  // Its sign then picks the arc's direction.
  double sweep = std::remainder(to - from, kTwoPi);
  lineTo(start);
  addArc(center, radius, from, from + sweep, sweep >= 0.0);
}

void Canvas::addEllipseInRect(Rect rect) {
  double rx = rect.size.width / 2.0, ry = rect.size.height / 2.0;
  Point center{rect.origin.x + rx, rect.origin.y + ry};
  int steps = std::max(8, static_cast<int>(std::ceil(kTwoPi * std::max(rx, ry) * scale_)));
  path_.push_back(Subpath{});
  // Stops one step before the full turn, since the closed flag supplies the last side. The larger
  // radius sets the step count so the flatter axis is fine enough too.
  for (int i = 0; i < steps; ++i) {
    double angle = kTwoPi * static_cast<double>(i) / static_cast<double>(steps);
    path_.back().points.push_back(toPixels(Point{center.x + rx * std::cos(angle), center.y + ry * std::sin(angle)}));
  }
  path_.back().closed = true;
  hasCurrent_ = false;
}

void Canvas::closePath() {
  if (!path_.empty()) path_.back().closed = true;
  hasCurrent_ = false;
}

// `color` has straight alpha and is multiplied here: white at alpha 0.5 and coverage 0.5 over an
// empty pixel stores 0.25 in all four channels. Nothing checks x and y, so callers must keep them
// inside the canvas.
void Canvas::blend(int x, int y, Color color, double coverage) {
  if (coverage <= 0.0) return;
  float* p = &pixels_[(static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)) * 4];
  double a = std::min(1.0, coverage) * color.alpha;
  p[0] = static_cast<float>(color.red * a + p[0] * (1.0 - a));
  p[1] = static_cast<float>(color.green * a + p[1] * (1.0 - a));
  p[2] = static_cast<float>(color.blue * a + p[2] * (1.0 - a));
  p[3] = static_cast<float>(a + p[3] * (1.0 - a));
}

void Canvas::fillPath() {
  struct Edge {
    Point a, b;
    int direction;
  };
  std::vector<Edge> edges;
  for (const Subpath& subpath : path_) {
    // Filling closes every subpath.
    const std::vector<Point>& pts = subpath.points;
    for (size_t i = 0; i < pts.size(); ++i) {
      Point a = pts[i], b = pts[(i + 1) % pts.size()];
      // Horizontal edges cross no scanline and would divide by zero below. The rest are stored top
      // to bottom, with the original direction kept for the winding count.
      if (a.y == b.y) continue;
      edges.push_back(a.y < b.y ? Edge{a, b, 1} : Edge{b, a, -1});
    }
  }
  path_.clear();
  hasCurrent_ = false;
  if (edges.empty() || width_ == 0 || height_ == 0) return;
  // One extra cell, because a span clamped to the right edge has `last` equal to width_ and still
  // writes there, adding zero.
  std::vector<double> row(static_cast<size_t>(width_) + 1);
  std::vector<std::pair<double, int>> crossings;
  for (int y = 0; y < height_; ++y) {
    std::fill(row.begin(), row.end(), 0.0);
    bool any = false;
    for (int sub = 0; sub < kSubRows; ++sub) {
      double sy = y + (sub + 0.5) / kSubRows;
      crossings.clear();
      for (const Edge& edge : edges) {
        // Includes the top end but not the bottom, so a vertex shared by two stacked edges counts
        // once rather than twice.
        if (sy < edge.a.y || sy >= edge.b.y) continue;
        double x = edge.a.x + (sy - edge.a.y) * (edge.b.x - edge.a.x) / (edge.b.y - edge.a.y);
        crossings.emplace_back(x, edge.direction);
      }
      if (crossings.empty()) continue;
      std::sort(crossings.begin(), crossings.end());
      int winding = 0;
      for (size_t i = 0; i + 1 < crossings.size(); ++i) {
        // Directions +1, +1, -1, -1 give windings 1, 2, 1 and fill right across; +1, -1, +1, -1
        // leaves a hole in the middle.
        winding += crossings[i].second;
        if (winding == 0) continue;
        // The span [x0, x1) adds coverage, fractional at its ends.
        double x0 = std::clamp(crossings[i].first, 0.0, static_cast<double>(width_));
        double x1 = std::clamp(crossings[i + 1].first, 0.0, static_cast<double>(width_));
        if (x1 <= x0) continue;
        any = true;
        int first = static_cast<int>(x0), last = static_cast<int>(x1);
        if (first == last) {
          row[static_cast<size_t>(first)] += (x1 - x0) / kSubRows;
          continue;
        }
        // For the span 2.25 to 4.5, pixel 2 gets 0.75, pixel 3 gets 1 and pixel 4 gets 0.5, each
        // divided by kSubRows.
        row[static_cast<size_t>(first)] += (first + 1 - x0) / kSubRows;
        for (int x = first + 1; x < last; ++x) row[static_cast<size_t>(x)] += 1.0 / kSubRows;
        row[static_cast<size_t>(last)] += (x1 - last) / kSubRows;
      }
    }
    if (!any) continue;
    for (int x = 0; x < width_; ++x) blend(x, y, fillColor_, row[static_cast<size_t>(x)]);
  }
}

// Finds each pixel's distance to the nearest segment first and blends once afterwards, so a
// translucent stroke does not darken where its segments meet or cross.
void Canvas::strokePath() {
  std::vector<std::pair<Point, Point>> segments;
  double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
  for (const Subpath& subpath : path_) {
    const std::vector<Point>& pts = subpath.points;
    for (const Point& p : pts) {
      minX = std::min(minX, p.x);
      minY = std::min(minY, p.y);
      maxX = std::max(maxX, p.x);
      maxY = std::max(maxY, p.y);
    }
    // A lone point becomes a zero-length segment, drawn as a round dot.
    if (pts.size() == 1) segments.emplace_back(pts[0], pts[0]);
    for (size_t i = 0; i + 1 < pts.size(); ++i) segments.emplace_back(pts[i], pts[i + 1]);
    if (subpath.closed && pts.size() > 2) segments.emplace_back(pts.back(), pts.front());
  }
  path_.clear();
  hasCurrent_ = false;
  double half = lineWidth_ * scale_ / 2.0;
  if (segments.empty() || half <= 0.0) return;
  int x0 = std::max(0, static_cast<int>(std::floor(minX - half - 1)));
  int y0 = std::max(0, static_cast<int>(std::floor(minY - half - 1)));
  int x1 = std::min(width_ - 1, static_cast<int>(std::ceil(maxX + half + 1)));
  int y1 = std::min(height_ - 1, static_cast<int>(std::ceil(maxY + half + 1)));
  // The box is clipped to the canvas, so a stroke wholly outside it, or an empty canvas, ends up
  // inverted here.
  if (x1 < x0 || y1 < y0) return;
  // Each segment only reaches the pixels within half a line (and the
  // anti-aliased edge) of it: measure those alone, so a long arc of many
  // short segments costs about its length rather than the whole box per
  // segment.
  const int boxWidth = x1 - x0 + 1;
  // The huge start value makes pixels that no segment reaches come out with zero coverage.
  std::vector<double> nearest(static_cast<size_t>(boxWidth) * static_cast<size_t>(y1 - y0 + 1), 1e300);
  for (const auto& [a, b] : segments) {
    int sx0 = std::max(x0, static_cast<int>(std::floor(std::min(a.x, b.x) - half - 1)));
    int sy0 = std::max(y0, static_cast<int>(std::floor(std::min(a.y, b.y) - half - 1)));
    int sx1 = std::min(x1, static_cast<int>(std::ceil(std::max(a.x, b.x) + half + 1)));
    int sy1 = std::min(y1, static_cast<int>(std::ceil(std::max(a.y, b.y) + half + 1)));
    for (int y = sy0; y <= sy1; ++y) {
      double* row = &nearest[static_cast<size_t>(y - y0) * static_cast<size_t>(boxWidth)];
      for (int x = sx0; x <= sx1; ++x) {
        double& best = row[x - x0];
        best = std::min(best, distanceToSegment(x + 0.5, y + 0.5, a, b));
      }
    }
  }
  for (int y = y0; y <= y1; ++y) {
    const double* row = &nearest[static_cast<size_t>(y - y0) * static_cast<size_t>(boxWidth)];
    for (int x = x0; x <= x1; ++x) blend(x, y, strokeColor_, std::clamp(half - row[x - x0] + 0.5, 0.0, 1.0));
  }
}

void Canvas::fillRadialGradient(Point center, double radius, Color inner, Color outer) {
  Point c = toPixels(center);
  double r = radius * scale_;
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      // A radius of zero or less gives the outer colour everywhere and avoids dividing by zero.
      double t = r > 0.0 ? std::min(1.0, std::hypot(x + 0.5 - c.x, y + 0.5 - c.y) / r) : 1.0;
      Color color{inner.red + (outer.red - inner.red) * t, inner.green + (outer.green - inner.green) * t,
                  inner.blue + (outer.blue - inner.blue) * t, inner.alpha + (outer.alpha - inner.alpha) * t};
      blend(x, y, color, 1.0);
    }
  }
}

void Canvas::drawTextLines(const std::vector<std::string>& lines, Rect rect, const Font& font, Color color,
                           TextAlignment alignment) {
  if (width_ == 0 || height_ == 0) return;
  // All lines share one coverage mask, and the colour is blended from it once at the end.
  std::vector<uint8_t> coverage(static_cast<size_t>(width_) * static_cast<size_t>(height_), 0);
  double lineHeight = font.lineHeight();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    double lineWidth = font.widthOfLine(line);
    // Half a point of slack leaves a line that barely overruns whole. Once cutting starts, the
    // shortened text must fit the width exactly.
    if (lineWidth > rect.size.width + 0.5) {
      // Cut whole characters until the rest and an ellipsis fit.
      const std::string ellipsis = "\xE2\x80\xA6";
      while (!line.empty()) {
        // Steps back over UTF-8 continuation bytes, so a character of several bytes goes as a
        // whole. If nothing fits, the line becomes the ellipsis alone.
        size_t cut = line.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line.resize(cut);
        if (font.widthOfLine(line + ellipsis) <= rect.size.width) break;
      }
      line += ellipsis;
      lineWidth = font.widthOfLine(line);
    }
    double x = rect.origin.x;
    if (alignment == TextAlignment::Center) x += (rect.size.width - lineWidth) / 2.0;
    if (alignment == TextAlignment::Right) x += rect.size.width - lineWidth;
    double y = rect.origin.y + lineHeight * static_cast<double>(i);
    font.rasteriseLine(line, x * scale_, y * scale_, scale_, coverage.data(), width_, height_);
  }
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      uint8_t c = coverage[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)];
      if (c != 0) blend(x, y, color, c / 255.0);
    }
  }
}

Image Canvas::image() const {
  if (width_ == 0 || height_ == 0) return Image();
  std::vector<uint8_t> bytes(pixels_.size());
  for (size_t i = 0; i < pixels_.size(); ++i) {
    // Rounds to nearest, so 0.5 becomes 128. The clamp keeps values outside 0 to 1 from wrapping
    // in the byte.
    bytes[i] = static_cast<uint8_t>(std::lround(std::clamp(pixels_[i], 0.0f, 1.0f) * 255.0f));
  }
  return Image::fromRGBA(width_, height_, std::move(bytes), ImageAlpha::Premultiplied, scale_);
}

}  // namespace tessera::ui
