/*
 * Cropping is done by sampling: a quad covering the whole output reads only the region's part of
 * the input texture. The region and the input rotation together decide the eight texture
 * coordinates, so a change to either recomputes them. The output size is worked out separately in
 * setInputSize, from the region held at that call.
 */
#include "imaging/filters/transform/PXImageCropFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageCropFilter> PXImageCropFilter::create() {
  return createWithCropRegion(ui::Rect{ui::Point{0.0, 0.0}, ui::Size{1.0, 1.0}});
}

std::shared_ptr<PXImageCropFilter> PXImageCropFilter::createWithCropRegion(ui::Rect newCropRegion) {
  auto filter = allocate<PXImageCropFilter>();
  filter->initWithFragmentShaderFromString(passthroughFragmentShaderText);
  filter->setCropRegion(newCropRegion);
  return filter;
}

void PXImageCropFilter::setCropRegion(ui::Rect newValue) {
  cropRegion_ = newValue;
  calculateCropTextureCoordinates();
}

void PXImageCropFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  // The base call comes first because the recomputation switches on inputRotation_.
  PXImageFilter::setInputRotation(newInputRotation, textureIndex);
  calculateCropTextureCoordinates();
}

void PXImageCropFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  if (preventRendering_) return;
  // The size is turned before it is scaled, since the region is measured on the upright image. A
  // 640x480 input that a rotation turns to 480x640, with a 0.5 by 0.25 region, gives a 240x160
  // output.
  const ui::Size rotated = rotatedSize(newSize, textureIndex);
  originallySuppliedInputSize_ = rotated;
  inputTextureSize_ = ui::Size{rotated.width * cropRegion_.size.width, rotated.height * cropRegion_.size.height};
  setupFilterForSize(sizeOfFBO());
}

void PXImageCropFilter::calculateCropTextureCoordinates() {
  const double x0 = cropRegion_.origin.x, y0 = cropRegion_.origin.y;
  const double x1 = x0 + cropRegion_.size.width, y1 = y0 + cropRegion_.size.height;
  // Pairs for bottom left, bottom right, top left, top right of the output.
  std::array<double, 8> c;
  switch (inputRotation_) {
    case GPUTextureRotationNone:
      c = {x0, y0, x1, y0, x0, y1, x1, y1};
      break;
    case GPUTextureRotationLeft:
      c = {y1, 1.0 - x1, y1, 1.0 - x0, y0, 1.0 - x1, y0, 1.0 - x0};
      break;
    case GPUTextureRotationRight:
      // Upright x runs backwards along t here. For the left half, (0, 0, 0.5, 1), the bottom edge
      // runs from (0, 1) to (0, 0.5).
      c = {y0, 1.0 - x0, y0, 1.0 - x1, y1, 1.0 - x0, y1, 1.0 - x1};
      break;
    case GPUTextureRotationFlipVertical:
      c = {x0, y1, x1, y1, x0, y0, x1, y0};
      break;
    case GPUTextureRotationFlipHorizontal:
      c = {x1, y0, x0, y0, x1, y1, x0, y1};
      break;
    case GPUTextureRotationRightFlipVertical:
      c = {y0, 1.0 - x1, y0, 1.0 - x0, y1, 1.0 - x1, y1, 1.0 - x0};
      break;
    case GPUTextureRotationRightFlipHorizontal:
      c = {y1, 1.0 - x0, y1, 1.0 - x1, y0, 1.0 - x0, y0, 1.0 - x1};
      break;
    case GPUTextureRotation180:
      c = {x1, y1, x0, y1, x1, y0, x0, y0};
      break;
    default:
      return;  // an unknown rotation keeps the coordinates it had
  }
  for (size_t i = 0; i < c.size(); ++i) cropTextureCoordinates_[i] = static_cast<float>(c[i]);
}

void PXImageCropFilter::newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t) {
  // The corners are in the same order as the coordinate pairs, which pairs each vertex with its
  // sample point.
  static const float kCropVertices[8] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
  renderToTextureWithVertices(kCropVertices, cropTextureCoordinates_.data());
  informTargetsAboutNewFrameAtTime(frameTime);
}

PXIMAGE_REGISTER_FILTER(PXImageCropFilter);

}  // namespace tessera
