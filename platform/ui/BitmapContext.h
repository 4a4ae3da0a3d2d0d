// BitmapContext: draws into pixel memory the caller owns, on the CPU, for
// rendering a layer off screen (overlays the image pipeline uploads as a
// texture). The memory holds 32-bit pixels with premultiplied alpha, laid
// out B, G, R, A in memory (little-endian, alpha first), rows from the top.
//
// Coordinates: the current transform (CTM) starts as the bitmap's pixels
// with the origin at the bottom left and y pointing up. translateCTM() and
// scaleCTM() change it, so the usual set-up for view content with its origin
// at the top left is translateCTM(0, height) then scaleCTM(scale, -scale).
// Only translations and scales are taken: there is no rotation.
//
// Shapes are drawn source-over with their edges smoothed over one pixel,
// the same way a window draws them. Images are drawn with their top row on
// the side of the rectangle's origin (the top, in view coordinates) and
// turned by their orientation.
//
// renderLayerInContext() draws a layer's view and its subviews as a window
// draws them: background colour, layer contents, drawRect(), subviews,
// border, with alpha, hiding and clipping to bounds. Views turned by a
// transform are drawn unturned, and a GL layer's frames (which live on the
// GPU) are not drawn. A layer that belongs to no view draws nothing.
//
// Thread-safety: one thread at a time; renderLayerInContext() on the main
// thread, which owns the view tree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

namespace tessera::ui {

class Image;
class Layer;

class BitmapContext {
 public:
  // REQUIRES: `data` holds height rows of bytesPerRow >= width x 4 bytes,
  // and outlives the context.
  BitmapContext(uint8_t* data, int width, int height, size_t bytesPerRow);
  BitmapContext(const BitmapContext&) = delete;
  BitmapContext& operator=(const BitmapContext&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  void translateCTM(double tx, double ty);
  void scaleCTM(double sx, double sy);
  // Pixels per unit of user space (the larger of the two axes).
  double scale() const;

  // Fills `rect` (user space) with `color` (premultiplied), its corners
  // rounded with `cornerRadius`; with a positive `borderWidth` only the
  // outline of that width inside the rectangle.
  void fillRect(Rect rect, Color premultipliedColor, double cornerRadius, double borderWidth);
  // Draws `image` stretched into `rect` at `alpha` of its own opacity.
  void drawImage(const Image& image, Rect rect, double alpha);
  // Limits drawing to `clip` (user space); `enabled` false draws anywhere.
  void setClip(bool enabled, Rect clip);

 private:
  struct PixelBox {
    int left = 0, top = 0, right = 0, bottom = 0;  // memory rows from the top; right and bottom exclusive
  };
  // `rect` in device pixels with y down from the top of the memory.
  Rect toDevice(Rect rect) const;
  PixelBox coveredPixels(Rect device) const;
  void blend(int x, int y, const float premultiplied[4]);

  uint8_t* const data_;
  const int width_;
  const int height_;
  const size_t bytesPerRow_;
  // CTM: device x = a x + tx, device y (up) = d y + ty.
  double a_ = 1.0, d_ = 1.0, tx_ = 0.0, ty_ = 0.0;
  bool clipped_ = false;
  PixelBox clip_;
};

// Draws `layer` in its own coordinates (its bounds) into `context`.
void renderLayerInContext(const Layer& layer, BitmapContext& context);

}  // namespace tessera::ui
