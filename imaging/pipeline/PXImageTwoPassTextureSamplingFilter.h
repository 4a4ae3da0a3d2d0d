// PXImageTwoPassTextureSamplingFilter: a two-pass filter whose first pass
// samples along the input's columns and whose second pass samples along the
// rows, one texel spacing apart: the separable blurs, erosion and dilation.
// Each pass's shaders read the step between samples from the uniforms
// "texelWidthOffset" and "texelHeightOffset", which this class sets before
// every draw from the input size and the texel spacings.
//
// Thread-safety: as PXImageFilter; the spacing setters may be called from any
// thread and take effect with the next draw.
#pragma once

#include <memory>
#include <string>

#include "imaging/pipeline/PXImageTwoPassFilter.h"

namespace tessera {

class PXImageTwoPassTextureSamplingFilter : public PXImageTwoPassFilter {
 public:
  using PXImageTwoPassFilter::PXImageTwoPassFilter;

  static std::shared_ptr<PXImageTwoPassTextureSamplingFilter> createWithFirstStageVertexShaderFromString(
      const std::string& firstStageVertexShaderString, const std::string& firstStageFragmentShaderString,
      const std::string& secondStageVertexShaderString, const std::string& secondStageFragmentShaderString);

  // Recomputes the four offsets for the size (see the .cc).
  void setupFilterForSize(ui::Size filterFrameSize) override;
  // The pass's recorded uniforms, then its two offsets.
  void setUniformsForProgramAtIndex(uint32_t programIndex) override;

  // Steps between samples, in texels (1.0 at first).
  double verticalTexelSpacing() const { return verticalTexelSpacing_; }
  void setVerticalTexelSpacing(double newValue);
  double horizontalTexelSpacing() const { return horizontalTexelSpacing_; }
  void setHorizontalTexelSpacing(double newValue);

  // Whether both passes read their input at texel centres only: taps whole
  // steps apart (tapsAtWholeSteps()) at whole texel spacings. The passes
  // then sample with nearest filtering where the sizes allow it.
  bool samplesInputAtTexelCentres() const override;

  // The offsets sent with the next draw, in normalised texture units.
  float verticalPassTexelWidthOffset() const { return verticalPassTexelWidthOffset_; }
  float verticalPassTexelHeightOffset() const { return verticalPassTexelHeightOffset_; }
  float horizontalPassTexelWidthOffset() const { return horizontalPassTexelWidthOffset_; }
  float horizontalPassTexelHeightOffset() const { return horizontalPassTexelHeightOffset_; }

 protected:
  void initWithFirstStageVertexShaderFromString(const std::string& firstStageVertexShaderString,
                                                const std::string& firstStageFragmentShaderString,
                                                const std::string& secondStageVertexShaderString,
                                                const std::string& secondStageFragmentShaderString) override;
  // Looks up the offset uniforms of both programs again (after a program
  // change). REQUIRES: on the processing queue.
  void lookUpTexelOffsetUniforms();
  // Whether the shaders place every tap a whole number of steps from the
  // pixel's own position. False here; filters whose shaders do say so.
  virtual bool tapsAtWholeSteps() const { return false; }

  int32_t verticalPassTexelWidthOffsetUniform_ = -1;
  int32_t verticalPassTexelHeightOffsetUniform_ = -1;
  int32_t horizontalPassTexelWidthOffsetUniform_ = -1;
  int32_t horizontalPassTexelHeightOffsetUniform_ = -1;
  float verticalPassTexelWidthOffset_ = 0.0f;
  float verticalPassTexelHeightOffset_ = 0.0f;
  float horizontalPassTexelWidthOffset_ = 0.0f;
  float horizontalPassTexelHeightOffset_ = 0.0f;
  double verticalTexelSpacing_ = 1.0;
  double horizontalTexelSpacing_ = 1.0;
};

}  // namespace tessera
