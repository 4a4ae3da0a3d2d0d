/*
 * Draws a tree of views in software into a caller's 32-bit pixel memory. renderLayerInContext
 * starts at the layer's view, and drawView recurses through the subviews, setting the clip and
 * issuing fills and images. Both kinds of drawing map their rectangle to device pixels, limit it
 * to the bitmap and the clip, and hand premultiplied colours to blend pixel by pixel. The
 * transform holds only a scale and an offset per axis. The clip is stored in device pixels, so the
 * transform has to be in place before setClip.
 */
#include "platform/ui/BitmapContext.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/ui/Image.h"
#include "platform/ui/Layer.h"
#include "platform/ui/View.h"
#include "platform/ui/internal/PlacedDrawContext.h"

namespace tessera::ui {
namespace {

// Signed distance from `p` (relative to the centre) to the edge of a
// rounded rectangle of half size (hw, hh): negative inside.
double distanceToEdge(double px, double py, double hw, double hh, double radius) {
  // With half size (10, 5) and radius 2, the point (10, 0) gives q = (2, -3) and distance 2 + 0 -
  // 2 = 0, on the edge; the centre gives 0 - 3 - 2 = -5.
  double qx = std::abs(px) - hw + radius;
  double qy = std::abs(py) - hh + radius;
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// Where (u, v) of the drawn rectangle (0-1 from its origin corner) samples
// an image of the given orientation so that it shows upright.
void orientedCoordinates(ImageOrientation orientation, double u, double v, double& s, double& t) {
  // The four Left and Right cases swap the axes. For Right, (0, 0) samples (0, 1), so the stored
  // bottom left corner appears at the rectangle's origin.
  switch (orientation) {
    case ImageOrientation::Up: s = u; t = v; break;
    case ImageOrientation::Down: s = 1 - u; t = 1 - v; break;
    case ImageOrientation::Left: s = 1 - v; t = u; break;
    case ImageOrientation::Right: s = v; t = 1 - u; break;
    case ImageOrientation::UpMirrored: s = 1 - u; t = v; break;
    case ImageOrientation::DownMirrored: s = u; t = 1 - v; break;
    case ImageOrientation::LeftMirrored: s = v; t = u; break;
    case ImageOrientation::RightMirrored: s = 1 - v; t = 1 - u; break;
  }
}

// Premultiplied RGBA (0-1) of the image's pixel at (x, y), clamped to its edges.
void texel(const Image& image, int x, int y, float out[4]) {
  // Clamping repeats the edge pixels for bilinear samples that fall up to a pixel outside; the
  // image needs at least one pixel.
  x = std::clamp(x, 0, image.pixelWidth() - 1);
  y = std::clamp(y, 0, image.pixelHeight() - 1);
  const uint8_t* p = image.pixels() + static_cast<size_t>(y) * image.bytesPerRow() + static_cast<size_t>(x) * 4;
  float alpha = p[3] / 255.0f;
  float factor = image.alpha() == ImageAlpha::Straight ? alpha : 1.0f;
  for (int c = 0; c < 3; ++c) out[c] = p[c] / 255.0f * factor;
  out[3] = alpha;
}

// Draws `view` into `rect` (its frame, in the coordinates being drawn).
void drawView(BitmapContext& context, View& view, Rect rect, double alpha, bool clipped, Rect clip) {
  if (view.isHidden()) return;
  // Opacity multiplies down the tree: a view at 0.5 inside another at 0.5 is drawn at 0.25. A
  // hidden or fully transparent view also skips its subviews.
  double a = alpha * view.alpha();
  if (a <= 0.0) return;
  // Layout runs first because it may change the geometry and subviews read below.
  view.layoutIfNeeded();
  Rect bounds = view.bounds();
  // Where the view's own (0, 0) lands. With rect at y 20 and a bounds origin of y 100 this is -80,
  // so a child at y 100 is drawn at 20, as scrolling needs.
  Point origin{rect.origin.x - bounds.origin.x, rect.origin.y - bounds.origin.y};
  const Layer& layer = *view.layer();
  // A view that clips to its bounds clips what it draws itself too.
  const bool clipsToBounds = layer.masksToBounds();
  const Rect ownClip = clipsToBounds ? (clipped ? internal::intersection(clip, rect) : rect) : clip;
  context.setClip(clipped || clipsToBounds, ownClip);

  Color background = view.backgroundColor();
  if (background.alpha > 0.0) context.fillRect(rect, internal::premultiplied(background, a), layer.cornerRadius(), 0.0);
  if (layer.contents()) context.drawImage(layer.contents(), rect, a);
  internal::PlacedDrawContext<BitmapContext> drawContext(context, origin, a);
  view.drawRect(drawContext, bounds);

  // The local copy holds the children and their order steady while their drawing code runs.
  std::vector<std::shared_ptr<View>> children = view.subviews();
  for (const std::shared_ptr<View>& child : children) {
    Rect frame = child->frame();
    Rect childRect{Point{origin.x + frame.origin.x, origin.y + frame.origin.y}, frame.size};
    drawView(context, *child, childRect, a, clipped || clipsToBounds, ownClip);
  }

  // The children have left their own clip in the context. The border goes on last, over them,
  // limited only by the clip passed in.
  context.setClip(clipped, clip);
  if (layer.borderWidth() > 0.0 && layer.borderColor().alpha > 0.0) {
    context.fillRect(rect, internal::premultiplied(layer.borderColor(), a), layer.cornerRadius(), layer.borderWidth());
  }
}

}  // namespace

// Negative sizes become 0, so the drawing loops have no pixels to visit. The memory must stay
// valid while the context draws.
BitmapContext::BitmapContext(uint8_t* data, int width, int height, size_t bytesPerRow)
    : data_(data), width_(std::max(width, 0)), height_(std::max(height, 0)), bytesPerRow_(bytesPerRow) {}

void BitmapContext::translateCTM(double tx, double ty) {
  // The offset is scaled by what is already set: after a scale of 2, moving by 10 shifts 20
  // pixels. From an identity transform, translating by (0, height) and scaling by (1, -1) puts the
  // origin at the top left.
  tx_ += a_ * tx;
  ty_ += d_ * ty;
}

void BitmapContext::scaleCTM(double sx, double sy) {
  a_ *= sx;
  d_ *= sy;
}

// One factor for lengths such as radius and border width; with uneven scales the larger one
// counts.
double BitmapContext::scale() const { return std::max(std::abs(a_), std::abs(d_)); }

Rect BitmapContext::toDevice(Rect rect) const {
  // Rows count down from the top while y grows upwards under a positive scale. In a bitmap 100
  // high, y 10 with height 20 maps to rows 70 to 90. The minimum and absolute value keep the size
  // positive when an axis is flipped.
  double x0 = a_ * rect.origin.x + tx_;
  double x1 = a_ * (rect.origin.x + rect.size.width) + tx_;
  double y0 = height_ - (d_ * rect.origin.y + ty_);
  double y1 = height_ - (d_ * (rect.origin.y + rect.size.height) + ty_);
  return Rect{Point{std::min(x0, x1), std::min(y0, y1)}, Size{std::abs(x1 - x0), std::abs(y1 - y0)}};
}

BitmapContext::PixelBox BitmapContext::coveredPixels(Rect device) const {
  PixelBox box;
  // Rounds outwards so partly covered pixels are included; right and bottom are exclusive. A span
  // from 1.2 to 3.5 visits pixels 1, 2 and 3, and a box with left at or beyond right visits none.
  box.left = std::max(0, static_cast<int>(std::floor(device.origin.x)));
  box.top = std::max(0, static_cast<int>(std::floor(device.origin.y)));
  box.right = std::min(width_, static_cast<int>(std::ceil(device.origin.x + device.size.width)));
  box.bottom = std::min(height_, static_cast<int>(std::ceil(device.origin.y + device.size.height)));
  if (clipped_) {
    box.left = std::max(box.left, clip_.left);
    box.top = std::max(box.top, clip_.top);
    box.right = std::min(box.right, clip_.right);
    box.bottom = std::min(box.bottom, clip_.bottom);
  }
  return box;
}

void BitmapContext::setClip(bool enabled, Rect clip) {
  clipped_ = enabled;
  if (!enabled) return;
  // Converted with the current transform; later changes to it do not move the clip. Its edges fall
  // on whole pixels.
  Rect device = toDevice(clip);
  clip_.left = static_cast<int>(std::floor(device.origin.x));
  clip_.top = static_cast<int>(std::floor(device.origin.y));
  clip_.right = static_cast<int>(std::ceil(device.origin.x + device.size.width));
  clip_.bottom = static_cast<int>(std::ceil(device.origin.y + device.size.height));
}

void BitmapContext::blend(int x, int y, const float src[4]) {
  // No bounds check here: callers pass only pixels from coveredPixels.
  uint8_t* p = data_ + static_cast<size_t>(y) * bytesPerRow_ + static_cast<size_t>(x) * 4;
  const float keep = 1.0f - src[3];
  // Memory order B, G, R, A; the source is R, G, B, A.
  const float out[4] = {src[2] + p[0] / 255.0f * keep, src[1] + p[1] / 255.0f * keep,
                        src[0] + p[2] / 255.0f * keep, src[3] + p[3] / 255.0f * keep};
  for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(std::lround(std::clamp(out[c], 0.0f, 1.0f) * 255.0f));
}

void BitmapContext::fillRect(Rect rect, Color color, double cornerRadius, double borderWidth) {
  if (rect.size.width <= 0.0 || rect.size.height <= 0.0 || color.alpha <= 0.0) return;
  const Rect device = toDevice(rect);
  const double halfWidth = device.size.width / 2.0, halfHeight = device.size.height / 2.0;
  const double centreX = device.origin.x + halfWidth, centreY = device.origin.y + halfHeight;
  // At most half the shorter side, which gives fully round ends.
  const double radius = std::clamp(cornerRadius * scale(), 0.0, std::min(halfWidth, halfHeight));
  const double border = borderWidth * scale();
  const PixelBox box = coveredPixels(device);
  for (int y = box.top; y < box.bottom; ++y) {
    for (int x = box.left; x < box.right; ++x) {
      double d = distanceToEdge(x + 0.5 - centreX, y + 0.5 - centreY, halfWidth, halfHeight, radius);
      // Edge smoothing from the pixel centre's distance: 0.5 on the edge, full from half a pixel
      // inside.
      double coverage = std::clamp(0.5 - d, 0.0, 1.0);
      // Takes away the same shape shrunk by the border, leaving a ring. With a border of 2, d = -1
      // keeps 1 - 0 = 1, and d = -3 gives 1 - 1 = 0.
      if (border > 0.0) coverage -= std::clamp(0.5 - (d + border), 0.0, 1.0);
      if (coverage <= 0.0) continue;
      const float src[4] = {static_cast<float>(color.red * coverage), static_cast<float>(color.green * coverage),
                            static_cast<float>(color.blue * coverage), static_cast<float>(color.alpha * coverage)};
      blend(x, y, src);
    }
  }
}

void BitmapContext::drawImage(const Image& image, Rect rect, double alpha) {
  if (!image || alpha <= 0.0 || rect.size.width <= 0.0 || rect.size.height <= 0.0) return;
  const Rect device = toDevice(rect);
  const PixelBox box = coveredPixels(device);
  const double right = device.origin.x + device.size.width;
  const double bottom = device.origin.y + device.size.height;
  const int width = image.pixelWidth(), height = image.pixelHeight();
  for (int y = box.top; y < box.bottom; ++y) {
    const double cy = y + 0.5;
    // Pixels count wholly or not at all, by their centre, so image edges are not smoothed.
    if (cy < device.origin.y || cy > bottom) continue;
    // The image's top row lies on the side the rectangle's origin maps to.
    const double v = d_ < 0.0 ? (cy - device.origin.y) / device.size.height : (bottom - cy) / device.size.height;
    for (int x = box.left; x < box.right; ++x) {
      const double cx = x + 0.5;
      if (cx < device.origin.x || cx > right) continue;
      const double u = a_ > 0.0 ? (cx - device.origin.x) / device.size.width : (right - cx) / device.size.width;
      double s = u, t = v;
      orientedCoordinates(image.orientation(), u, v, s, t);
      // Bilinear between the four nearest pixel centres.
      const double fx = s * width - 0.5, fy = t * height - 0.5;
      // For a width of 4, s = 0.5 gives fx = 1.5, an even mix of pixels 1 and 2. At s = 0, fx is
      // -0.5, and floor gives -1, which texel clamps; truncating would give 0 and a negative
      // weight.
      const int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
      const float wx = static_cast<float>(fx - x0), wy = static_cast<float>(fy - y0);
      float p00[4], p10[4], p01[4], p11[4];
      texel(image, x0, y0, p00);
      texel(image, x0 + 1, y0, p10);
      texel(image, x0, y0 + 1, p01);
      texel(image, x0 + 1, y0 + 1, p11);
      float src[4];
      for (int c = 0; c < 4; ++c) {
        float top = p00[c] + (p10[c] - p00[c]) * wx;
        float low = p01[c] + (p11[c] - p01[c]) * wx;
        // Colours are premultiplied, so opacity scales all four channels alike.
        src[c] = (top + (low - top) * wy) * static_cast<float>(alpha);
      }
      blend(x, y, src);
    }
  }
}

void renderLayerInContext(const Layer& layer, BitmapContext& context) {
  std::shared_ptr<View> view = layer.view();
  if (!view) return;
  // Starting from the bounds puts the view's own coordinates on the context's, whatever its
  // position in its superview. A layer without a view draws nothing.
  drawView(context, *view, view->bounds(), 1.0, false, Rect{});
  context.setClip(false, Rect{});
}

}  // namespace tessera::ui
