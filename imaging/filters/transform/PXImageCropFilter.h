// PXImageCropFilter: passes a sub-rectangle of its input through at that
// rectangle's size. The region is in normalised coordinates of the input as
// the rotation turns it (0-1 across the upright image), so a crop of
// (0.25, 0.25, 0.5, 0.5) is the middle quarter whichever way the frames
// arrive.
//
// Thread-safety: as PXImageFilter. Set the region while no frame is drawn
// (before frames flow, or on the processing queue).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageCropFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // The whole image, (0, 0, 1, 1).
  static std::shared_ptr<PXImageCropFilter> create();
  static std::shared_ptr<PXImageCropFilter> createWithCropRegion(ui::Rect newCropRegion);

  ui::Rect cropRegion() const { return cropRegion_; }
  // Stores the region and recomputes the texture coordinates.
  void setCropRegion(ui::Rect newValue);

  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;
  // The output is the rotated input size scaled by the region's size.
  void setInputSize(ui::Size newSize, int64_t textureIndex) override;
  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t textureIndex) override;

  // The eight (s, t) floats for the output's corners bottom left, bottom
  // right, top left, top right, for the current rotation.
  const std::array<float, 8>& cropTextureCoordinates() const { return cropTextureCoordinates_; }
  ui::Size originallySuppliedInputSize() const { return originallySuppliedInputSize_; }
  void calculateCropTextureCoordinates();

 protected:
  std::array<float, 8> cropTextureCoordinates_{0, 0, 1, 0, 0, 1, 1, 1};
  ui::Size originallySuppliedInputSize_;
  ui::Rect cropRegion_{ui::Point{0.0, 0.0}, ui::Size{1.0, 1.0}};
};

}  // namespace tessera
