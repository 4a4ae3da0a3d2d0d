// PXImageGaussianBlurFilter: the library's separable blur. A vertical pass,
// then a horizontal pass, each with shaders generated on the CPU for a sample
// radius and a sigma: the Gaussian weights and sampling offsets are printed
// into the text as literals. At whole texel spacings the filter takes one
// tap per texel, read with nearest filtering at the texel centres (on a
// software rasteriser two nearest reads cost less than one linear one);
// at other spacings each two neighbouring taps are merged into one linearly
// filtered fetch. New shaders are generated (and their programs cached by the
// context) whenever the blur radius changes, or the spacing turns whole or
// fractional.
//
// The generators are class functions; the filter always reaches them through
// the virtual optimizedVertexShader()/optimizedFragmentShader(), so a subclass
// changes the kernel by overriding those (single-component, box).
//
// Thread-safety: as PXImageFilter. The generators touch no GL state and may be
// called from any thread. The radius, fraction and spacing setters may be
// called from any thread; changing the shaders runs synchronously on the
// processing queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageTwoPassTextureSamplingFilter.h"

namespace tessera {

class PXImageGaussianBlurFilter : public PXImageTwoPassTextureSamplingFilter {
 public:
  using PXImageTwoPassTextureSamplingFilter::PXImageTwoPassTextureSamplingFilter;

  // A blur of sigma 2 pixels (sample radius 4).
  static std::shared_ptr<PXImageGaussianBlurFilter> create();

  // Shader texts for `blurRadius` samples on each side of the centre and the
  // Gaussian of `sigma` pixels. Sample radius 0 gives the copy shaders. The
  // standard pair takes one fetch per texel (2R + 1 varyings); the optimised
  // pair, which the filter uses, takes one fetch per two texels and keeps
  // within 15 varyings, offsetting further fetches in the fragment shader.
  static std::string vertexShaderForStandardBlurOfRadius(uint32_t blurRadius, double sigma);
  static std::string fragmentShaderForStandardBlurOfRadius(uint32_t blurRadius, double sigma);
  static std::string vertexShaderForOptimizedBlurOfRadius(uint32_t blurRadius, double sigma);
  static std::string fragmentShaderForOptimizedBlurOfRadius(uint32_t blurRadius, double sigma);

  // The sigma in pixels, a whole number (set values are taken to the nearest
  // one). A new value generates shaders for it; radii below 1, and above
  // 102, where the sample radius has no real solution, copy the image.
  // Setting it cancels a pending radius fraction.
  double blurRadiusInPixels() const { return blurRadiusInPixels_; }
  virtual void setBlurRadiusInPixels(double newValue);
  // The taps on each side of the centre of the generated shaders in place:
  // 4 on a fresh filter, whose radius of 2 was never generated for.
  uint32_t sampleRadius() const { return generatedSampleRadius_; }

  // Multiplies the distance between samples in both passes (1.0 at first).
  // Between whole and fractional values the taps change form (see above).
  double texelSpacingMultiplier() const { return texelSpacingMultiplier_; }
  void setTexelSpacingMultiplier(double newValue);

  // A radius as a fraction of the image's width (or height), applied once, at
  // the next size set-up; at most one of the two is non-zero. Negative values
  // are ignored.
  double blurRadiusAsFractionOfImageWidth() const { return blurRadiusAsFractionOfImageWidth_; }
  void setBlurRadiusAsFractionOfImageWidth(double newValue);
  double blurRadiusAsFractionOfImageHeight() const { return blurRadiusAsFractionOfImageHeight_; }
  void setBlurRadiusAsFractionOfImageHeight(double newValue);

  // How many times each frame is blurred; 0 and 1 both mean once. Every
  // further blur reblurs the previous one's result.
  uint32_t blurPasses() const { return blurPasses_; }
  void setBlurPasses(uint32_t newValue) { blurPasses_ = newValue; }

  // The setters a configuration may call on this blur, which every blur
  // built on it registers too, followed by `more` of the class's own.
  static std::vector<PXImageFilterSetter> blurSetters(std::vector<PXImageFilterSetter> more = {});

  // Replaces both passes' programs with the one made of the two texts.
  void switchToVertexShader(const std::string& newVertexShader, const std::string& newFragmentShader);

  // The sampling offsets for the size; then a pending radius fraction.
  void setupFilterForSize(ui::Size filterFrameSize) override;
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;

 protected:
  // Shaders for sample radius 4, sigma 2, from this class's generators.
  virtual void init();
  void initWithFirstStageVertexShaderFromString(const std::string& firstStageVertexShaderString,
                                                const std::string& firstStageFragmentShaderString,
                                                const std::string& secondStageVertexShaderString,
                                                const std::string& secondStageFragmentShaderString) override;
  // The shaders the filter draws with: one tap per texel while
  // texelTaps(), else this class's optimised generators.
  virtual std::string optimizedVertexShader(uint32_t blurRadius, double sigma) const;
  virtual std::string optimizedFragmentShader(uint32_t blurRadius, double sigma) const;
  // Builds and switches to the shaders for a sample radius and sigma, and
  // remembers both for a later change of tap form.
  void generateShaders(uint32_t sampleRadius, double sigma);
  // Whether the generated shaders take one tap per texel: while the spacing
  // multiplier is a whole number.
  bool texelTaps() const { return texelTaps_; }
  // Whether the programs in place are generated ones of one tap per texel
  // (shaders given to switchToVertexShader() by hand may read anywhere).
  bool tapsAtWholeSteps() const override { return generatedTexelTaps_; }

  bool shouldResizeBlurRadiusWithImageSize_ = false;
  double blurRadiusInPixels_ = 0.0;
  double texelSpacingMultiplier_ = 1.0;
  double blurRadiusAsFractionOfImageWidth_ = 0.0;
  double blurRadiusAsFractionOfImageHeight_ = 0.0;
  uint32_t blurPasses_ = 0;

 private:
  // Set from the setters' threads, read by draws on the processing queue.
  std::atomic<bool> texelTaps_{true};
  std::atomic<bool> generatedTexelTaps_{false};
  // What generateShaders() built last; none before init().
  bool generated_ = false;
  uint32_t generatedSampleRadius_ = 0;
  double generatedSigma_ = 0.0;
};

}  // namespace tessera
