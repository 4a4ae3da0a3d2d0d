// Canvas: a bitmap a view draws vector content into on the CPU (paths with
// arcs, fills, round-capped strokes, radial gradients and text) before
// handing it to its DrawContext as an image. Coordinates are in points with
// y pointing down; the bitmap has `scale` pixels per point. Edges are
// anti-aliased.
//
// Paths follow the usual drawing-context model: build a path with moveTo,
// lineTo, addArc, addArcToPoint, addEllipseInRect and closePath; fillPath()
// or strokePath() draws it and starts a new, empty path. Angles are radians
// from the positive x axis; with y down, increasing angles turn clockwise on
// screen, so -pi/2 is twelve o'clock.
//
// Thread-safety: one thread at a time (a canvas is a local of drawRect).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"

namespace tessera::ui {

class Font;

enum class TextAlignment : int64_t { Left = 0, Center = 1, Right = 2 };

class Canvas {
 public:
  // A transparent canvas of `size` points (rounded up to whole pixels).
  Canvas(Size size, double scale);

  Size size() const { return size_; }
  double scale() const { return scale_; }
  int pixelWidth() const { return width_; }
  int pixelHeight() const { return height_; }

  // Path building, in points.
  void moveTo(Point point);
  void lineTo(Point point);
  // An arc of the circle about `center` from `startAngle` to `endAngle`,
  // turning clockwise on screen (increasing angles) when `clockwise`;
  // a full turn or more draws the whole circle. Joined to the current point
  // by a line when there is one.
  void addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise);
  // A line from the current point towards `tangent`, ending in an arc of
  // `radius` that turns onto the line from `tangent` to `end`; the arc's
  // end becomes the current point. Without a current point it starts at
  // `tangent`; when the three points are in line it is a line to `tangent`.
  void addArcToPoint(Point tangent, Point end, double radius);
  void addEllipseInRect(Rect rect);
  void closePath();

  void setFillColor(Color color) { fillColor_ = color; }
  void setStrokeColor(Color color) { strokeColor_ = color; }
  void setLineWidth(double width) { lineWidth_ = width; }
  // Fills the path (non-zero winding) and clears it.
  void fillPath();
  // Strokes the path with round caps and joins and clears it.
  void strokePath();

  // Fills the whole canvas with a radial gradient about `center`: `inner`
  // at the centre to `outer` at `radius`, and `outer` beyond it.
  void fillRadialGradient(Point center, double radius, Color inner, Color outer);
  // Draws `lines` of text, one under the other from the top of `rect`, each
  // aligned in the rect's width; a line wider than the rect ends in an
  // ellipsis. Text outside the canvas is cut.
  void drawTextLines(const std::vector<std::string>& lines, Rect rect, const Font& font, Color color,
                     TextAlignment alignment);

  // The pixels (premultiplied RGBA, rows from the top) at the canvas's
  // scale.
  Image image() const;

 private:
  struct Subpath {
    std::vector<Point> points;  // in pixels
    bool closed = false;
  };
  Point toPixels(Point point) const { return Point{point.x * scale_, point.y * scale_}; }
  void appendPixel(Point pixel);
  // Adds source-over `color` at `coverage` (0-1) to one pixel.
  void blend(int x, int y, Color color, double coverage);

  Size size_;
  double scale_;
  int width_;
  int height_;
  std::vector<float> pixels_;  // premultiplied RGBA in 0-1
  std::vector<Subpath> path_;
  bool hasCurrent_ = false;
  Color fillColor_ = Color::black();
  Color strokeColor_ = Color::black();
  double lineWidth_ = 1.0;
};

}  // namespace tessera::ui
