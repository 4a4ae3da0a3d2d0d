// DrawContext: what a view draws its own content with (View::drawRect), on
// top of its background colour and below its subviews. Coordinates are the
// view's own (its bounds), in points; the window maps them to pixels and
// applies the view's alpha and clipping. Drawing is immediate: drawRect runs
// each time the window is drawn, so a view only keeps the state it draws.
//
// Further kinds of content (text, paths) join here as views need them.
//
// Thread-safety: main thread, inside drawRect only.
#pragma once

#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

namespace tessera::ui {

class Image;

class DrawContext {
 public:
  virtual ~DrawContext() = default;

  // Fills `rect` with `color`, the corners rounded with `cornerRadius`.
  virtual void fillRect(Rect rect, Color color, double cornerRadius = 0.0) = 0;
  // Draws the outline of `rect`, `lineWidth` wide inside the rectangle.
  virtual void strokeRect(Rect rect, Color color, double lineWidth, double cornerRadius = 0.0) = 0;
  // Draws the image stretched into `rect`, at `alpha` (0-1) of its own opacity.
  virtual void drawImage(const Image& image, Rect rect, double alpha = 1.0) = 0;
  // Pixels per point of the surface drawn on: content a view rasterises
  // itself (text, paths) is made at this scale to stay sharp.
  virtual double scale() const { return 1.0; }
};

}  // namespace tessera::ui
