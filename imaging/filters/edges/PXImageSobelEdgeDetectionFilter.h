// PXImageSobelEdgeDetectionFilter: edge strength from a luminance pre-pass
// and a 3x3 gradient pass: the length of the Sobel gradient of the grey
// image, times edgeStrength, in rgb (alpha 1). Subclasses swap the second
// pass's shader (Prewitt, x/y derivative, sketch, thresholded variants) and
// keep its uniforms: texelWidth, texelHeight, edgeStrength.
//
// The texel step follows the output size (one pixel) until texelWidth or
// texelHeight is set; from then on both stay as set across size changes.
//
// Thread-safety: as PXImageTwoPassFilter; the setters may be called from any
// thread and take effect with the next draw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/pipeline/PXImageTexelStep.h"
#include "imaging/pipeline/PXImageTwoPassFilter.h"

namespace tessera {

// The first pass of every gradient filter: (L, L, L, a) with Rec. 709 luma.
extern const char* const kEdgeLuminanceFragmentShaderText;

class PXImageSobelEdgeDetectionFilter : public PXImageTwoPassFilter {
 public:
  using PXImageTwoPassFilter::PXImageTwoPassFilter;

  // Sobel magnitude, edge strength 1.0.
  static std::shared_ptr<PXImageSobelEdgeDetectionFilter> create();
  // Any second-stage shader over the 3x3 sampling vertex shader.
  static std::shared_ptr<PXImageSobelEdgeDetectionFilter> createWithFragmentShaderFromString(
      const std::string& fragmentShaderString);

  void setupFilterForSize(ui::Size filterFrameSize) override;
  void setUniformsForProgramAtIndex(uint32_t programIndex) override;
  bool wantsMonochromeInput() const override { return false; }
  bool providesMonochromeOutput() const override { return false; }

  double texelWidth() const { return texelStep_.width(); }
  void setTexelWidth(double newValue);
  double texelHeight() const { return texelStep_.height(); }
  void setTexelHeight(double newValue);
  double edgeStrength() const { return edgeStrength_; }
  void setEdgeStrength(double newValue);

 protected:
  // Builds the two stages with `fragmentShaderString` as the second's and
  // sets the defaults.
  void initWithFragmentShaderFromString(const std::string& fragmentShaderString) override;
  // Sends the current texel step to the second program, which must be
  // active. REQUIRES: on the processing queue.
  void sendTexelStep();

  int32_t texelWidthUniform_ = -1;
  int32_t texelHeightUniform_ = -1;
  int32_t edgeStrengthUniform_ = -1;
  PXImageTexelStep texelStep_;
  double edgeStrength_ = 1.0;
};

}  // namespace tessera
