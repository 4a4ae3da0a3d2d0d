// PXImagePolarPixellateFilter: cells in polar coordinates around `center`,
// each coloured from one sample: rings pixelSize.width apart (in units of half
// the image) cut into sectors pixelSize.height radians wide.
//
// Thread-safety: as PXImageFilter. The setters may be called from any
// thread; the rotation override runs on the processing queue.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImagePolarPixellateFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Steps (0.05, 0.05) around the image centre.
  static std::shared_ptr<PXImagePolarPixellateFilter> create();

  // Radial step (width) and angular step (height).
  ui::Size pixelSize() const { return pixelSize_; }
  void setPixelSize(ui::Size newValue);
  // In normalised texture coordinates; stored as given and sent turned by
  // the input rotation.
  ui::Point center() const { return center_; }
  void setCenter(ui::Point newValue);

  // Also sends the centre again, turned by the new rotation.
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;

 protected:
  virtual void init();

  int32_t centerUniform_ = -1;
  int32_t pixelSizeUniform_ = -1;
  ui::Point center_;
  ui::Size pixelSize_;
};

}  // namespace tessera
