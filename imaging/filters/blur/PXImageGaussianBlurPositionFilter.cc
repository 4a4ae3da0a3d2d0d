/*
 * Blurs the inside of a circle and copies the rest, deciding texel by texel in the fragment shader
 * from the distance to the centre. The setters keep each value in a member and pass it to a
 * uniform of the second pass's program. Changes of input size or rotation run through the
 * overrides at the end, which turn the centre again where needed and derive a new aspect ratio.
 */
#include "imaging/filters/blur/PXImageGaussianBlurPositionFilter.h"

#include "imaging/filters/blur/NineTapShaderText.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {
namespace {

const std::string& positionalVertexShaderText() {
  // A local static is built once, on the first call, and lives until the program ends, so the
  // returned reference stays valid.
  static const std::string text = nineTapVertexShaderText(
      "uniform float texelWidthOffset; uniform float texelHeightOffset;", "vec2(texelWidthOffset, texelHeightOffset)");
  return text;
}

// Before the distance is measured, y is scaled about the middle of the image, which keeps 0.5 in
// place: with an aspect ratio of 0.5, y = 1.0 becomes 0.5 + 0.5 - 0.25 = 0.75, half as far from
// the middle as before. The comparison is strict, so a texel exactly on the rim is copied.
const std::string& positionalFragmentShaderText() {
  static const std::string text =
      "uniform sampler2D inputImageTexture; varying highp vec2 textureCoordinate; "
      "varying highp vec2 blurCoordinates[9]; uniform highp float aspectRatio; uniform lowp vec2 blurCenter; "
      "uniform highp float blurRadius; void main() { "
      "highp vec2 textureCoordinateToUse = vec2(textureCoordinate.x, textureCoordinate.y * aspectRatio + 0.5 - 0.5 * "
      "aspectRatio); highp float dist = distance(blurCenter, textureCoordinateToUse); "
      "if (dist < blurRadius) { gl_FragColor = " +
      nineTapWeightedSumText(kNineTapBlurWeights, nineTapVaryingSample) +
      "; } else { gl_FragColor = texture2D(inputImageTexture, textureCoordinate); } }";
  return text;
}

}  // namespace

double outputAspectRatio(ui::Size size) {
  // Written as a negated test so that a NaN side is refused along with zero and negative ones. A
  // size of 640 by 480 gives 0.75.
  if (!(size.width > 0.0 && size.height > 0.0)) return 0.0;
  return size.height / size.width;
}

std::shared_ptr<PXImageGaussianBlurPositionFilter> PXImageGaussianBlurPositionFilter::create() {
  auto filter = allocate<PXImageGaussianBlurPositionFilter>();
  // Four empty texts select the class's own shaders for both passes.
  filter->initWithFirstStageVertexShaderFromString("", "", "", "");
  return filter;
}

void PXImageGaussianBlurPositionFilter::initWithFirstStageVertexShaderFromString(
    const std::string& firstStageVertexShaderString, const std::string& firstStageFragmentShaderString,
    const std::string& secondStageVertexShaderString, const std::string& secondStageFragmentShaderString) {
  // The lambda's deduced return type is a plain string, so each call yields a copy and no
  // reference to a caller's text is kept.
  auto orVertex = [](const std::string& text) { return text.empty() ? positionalVertexShaderText() : text; };
  auto orFragment = [](const std::string& text) { return text.empty() ? positionalFragmentShaderText() : text; };
  PXImageTwoPassTextureSamplingFilter::initWithFirstStageVertexShaderFromString(
      orVertex(firstStageVertexShaderString), orFragment(firstStageFragmentShaderString),
      orVertex(secondStageVertexShaderString), orFragment(secondStageFragmentShaderString));
  // The setters below write through these indexes, so the lookups come first.
  aspectRatioUniform_ = secondUniformIndex("aspectRatio");
  blurCenterUniform_ = secondUniformIndex("blurCenter");
  blurRadiusUniform_ = secondUniformIndex("blurRadius");
  // The members already have these defaults, but uniforms start at zero in a linked program; the
  // values reach the shader only through the setters.
  setBlurSize(1.0);
  setBlurRadius(1.0);
  setBlurCenter(ui::Point{0.5, 0.5});
}

void PXImageGaussianBlurPositionFilter::setBlurSize(double newValue) {
  blurSize_ = newValue;
  setVerticalTexelSpacing(newValue);
  setHorizontalTexelSpacing(newValue);
  // Recomputes the sampling offsets with the spacing just stored.
  setupFilterForSize(sizeOfFBO());
}

void PXImageGaussianBlurPositionFilter::setBlurRadius(double newValue) {
  blurRadius_ = newValue;
  setFloat(static_cast<float>(newValue), blurRadiusUniform_, secondFilterProgram_);
}

void PXImageGaussianBlurPositionFilter::setBlurCenter(ui::Point newValue) {
  // The rotation belongs to the processing queue.
  performSyncOnProcessingQueue([&] {
    blurCenter_ = newValue;
    // Only the uniform gets the turned point. The member keeps the point as given, so it can be
    // turned afresh for another rotation without adding one turn to the last.
    setPoint(rotatedPoint(newValue, inputRotation_), blurCenterUniform_, secondFilterProgram_);
  });
}

void PXImageGaussianBlurPositionFilter::setAspectRatio(double newValue) {
  aspectRatio_ = newValue;
  setFloat(static_cast<float>(newValue), aspectRatioUniform_, secondFilterProgram_);
}

void PXImageGaussianBlurPositionFilter::adjustAspectRatio() {
  // The circle is tested in the input texture's own coordinates (the centre
  // is turned into them too), so the ratio is that of the unturned input:
  // the stored size is already turned, hence the swap. Without both sides
  // the next size brings one.
  ui::Size size = inputTextureSize_;
  // A stored size of 480 by 640 under a quarter turn is swapped back to 640 by 480, giving 0.75.
  if (GPUTextureRotationSwapsWidthAndHeight(inputRotation_)) size = ui::Size{size.height, size.width};
  const double ratio = outputAspectRatio(size);
  // A ratio of 0 means a side is missing; the ratio in use is then kept.
  if (ratio > 0.0) setAspectRatio(ratio);
}

void PXImageGaussianBlurPositionFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  const ui::Size oldInputSize = inputTextureSize_;
  PXImageTwoPassTextureSamplingFilter::setInputSize(newSize, textureIndex);
  // Compares the stored size before and after the base call, so a repeat of the same size does not
  // replace a ratio set by hand.
  if (!(oldInputSize == inputTextureSize_) && !newSize.isZero()) adjustAspectRatio();
}

void PXImageGaussianBlurPositionFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  PXImageTwoPassTextureSamplingFilter::setInputRotation(newInputRotation, textureIndex);
  // The point itself is unchanged; setting it again turns it by the new rotation, which is why the
  // base call comes first.
  setBlurCenter(blurCenter_);
  adjustAspectRatio();
}

void PXImageGaussianBlurPositionFilter::forceProcessingAtSize(ui::Size frameSize) {
  PXImageTwoPassTextureSamplingFilter::forceProcessingAtSize(frameSize);
  // adjustAspectRatio() reads input state that belongs to the processing queue, and this function
  // may be entered from elsewhere.
  performSyncOnProcessingQueue([&] { adjustAspectRatio(); });
}

PXIMAGE_REGISTER_FILTER(PXImageGaussianBlurPositionFilter,
                        {"setBlurSize:", &PXImageGaussianBlurPositionFilter::setBlurSize},
                        {"setBlurRadius:", &PXImageGaussianBlurPositionFilter::setBlurRadius},
                        {"setBlurCenter:", &PXImageGaussianBlurPositionFilter::setBlurCenter},
                        {"setAspectRatio:", &PXImageGaussianBlurPositionFilter::setAspectRatio});

}  // namespace tessera
