// PXImageStretchDistortionFilter: stretches the middle of the image away from `center`
// and squeezes the outer parts; the centre point stays where it is.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageStretchDistortionFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  static std::shared_ptr<PXImageStretchDistortionFilter> create();

  // The centre follows the new rotation (and the aspect ratio, where kept).
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;

  // In texture coordinates of the upright image.
  ui::Point center() const { return center_; }
  void setCenter(ui::Point newValue);

 protected:
  virtual void initWithFragmentShaderText(const std::string& fragmentShaderString);

  int32_t centerUniform_ = -1;
  ui::Point center_{0.5, 0.5};
};

}  // namespace tessera
