/*
 * Pixellates only a disc of the image: fragments within the radius of the centre take their cell's
 * sample colour, the others keep their own. The setters store each value and pass it to a shader
 * uniform. Size and rotation changes recompute the aspect ratio, and a rotation also sends the
 * centre again, since the shader needs it in the input's orientation.
 */
#include "imaging/filters/pixellate/PXImagePixellatePositionFilter.h"

#include <algorithm>

#include "imaging/filters/pixellate/PXImagePixellateFilter.h"
#include "imaging/filters/pixellate/PixellateShaderText.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImagePixellatePositionFilter> PXImagePixellatePositionFilter::create() {
  auto filter = allocate<PXImagePixellatePositionFilter>();
  // Static, so the text is put together on the first call and reused. The test is strict: at
  // radius 0.25 a distance of 0.2 is pixellated and 0.25 is not, and radius 0 leaves the whole
  // image as it was.
  static const std::string fragmentShaderText = pixellateFragmentShaderText(
      PXIMAGE_SHADER_TEXT(uniform lowp vec2 pixelateCenter; uniform highp float pixelateRadius;),
      PXIMAGE_SHADER_TEXT(
          highp float dist = distance(pixelateCenter, aspectCorrected(textureCoordinate));
          if (dist < pixelateRadius) {
            gl_FragColor = texture2D(inputImageTexture, samplePos);
          } else {
            gl_FragColor = texture2D(inputImageTexture, textureCoordinate);
          }));
  filter->initWithFragmentShaderFromString(fragmentShaderText);
  return filter;
}

// The base call comes first because uniforms can be looked up only in a built program, and the
// setters come last because they use the indices stored here. The defaults put a disc of radius
// 0.25 in the middle of the image.
void PXImagePixellatePositionFilter::initWithFragmentShaderFromString(const std::string& fragmentShaderString) {
  PXImageFilter::initWithFragmentShaderFromString(fragmentShaderString);
  fractionalWidthOfPixelUniform_ = uniformIndex("fractionalWidthOfPixel");
  aspectRatioUniform_ = uniformIndex("aspectRatio");
  centerUniform_ = uniformIndex("pixelateCenter");
  radiusUniform_ = uniformIndex("pixelateRadius");
  setFractionalWidthOfAPixel(0.05);
  setCenter(ui::Point{0.5, 0.5});
  setRadius(0.25);
}

void PXImagePixellatePositionFilter::setFractionalWidthOfAPixel(double newValue) {
  performSyncOnProcessingQueue([&] {
    // Keeps a cell at least one input pixel wide: for a width of 500, a request of 0.001 is stored
    // as 0.002.
    fractionalWidthOfAPixel_ = std::max(newValue, singlePixelFraction(inputTextureSize_.width));
    setFloat(static_cast<float>(fractionalWidthOfAPixel_), fractionalWidthOfPixelUniform_, filterProgram_);
  });
}

void PXImagePixellatePositionFilter::setAspectRatio(double newValue) {
  aspectRatio_ = newValue;
  setFloat(static_cast<float>(newValue), aspectRatioUniform_, filterProgram_);
}

void PXImagePixellatePositionFilter::setRadius(double newValue) {
  radius_ = newValue;
  setFloat(static_cast<float>(newValue), radiusUniform_, filterProgram_);
}

void PXImagePixellatePositionFilter::setCenter(ui::Point newValue) {
  // The rotation belongs to the processing queue.
  performSyncOnProcessingQueue([&] {
    // center_ keeps the caller's point unrotated and only the uniform gets the rotated one.
    // Storing the rotated point would turn it again each time setInputRotation passes center_ back
    // in.
    center_ = newValue;
    setPoint(rotatedPoint(center_, inputRotation_), centerUniform_, filterProgram_);
  });
}

void PXImagePixellatePositionFilter::adjustAspectRatio() {
  const double ratio = cellAspectRatio(inputTextureSize_, inputRotation_);
  // A ratio of 0 means a side is still missing; the previous value then stays in place.
  if (ratio > 0.0) setAspectRatio(ratio);
}

void PXImagePixellatePositionFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  // Taken before the base call replaces the stored size. Repeated frames of one size therefore
  // leave a ratio set by hand alone.
  const ui::Size oldInputSize = inputTextureSize_;
  PXImageFilter::setInputSize(newSize, textureIndex);
  if (!(oldInputSize == inputTextureSize_) && !newSize.isZero()) adjustAspectRatio();
}

void PXImagePixellatePositionFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  PXImageFilter::setInputRotation(newInputRotation, textureIndex);
  adjustAspectRatio();
  // Has to follow the base call so that the point is turned by the new rotation; without it the
  // disc would stay where the old rotation put it.
  setCenter(center_);
}

void PXImagePixellatePositionFilter::forceProcessingAtSize(ui::Size frameSize) {
  PXImageFilter::forceProcessingAtSize(frameSize);
  // The size and rotation read by adjustAspectRatio belong to the processing queue, so the
  // recomputation runs there, after the base has handled the forced size.
  performSyncOnProcessingQueue([&] { adjustAspectRatio(); });
}

PXIMAGE_REGISTER_FILTER(
    PXImagePixellatePositionFilter,
    {"setFractionalWidthOfAPixel:", &PXImagePixellatePositionFilter::setFractionalWidthOfAPixel},
    {"setAspectRatio:", &PXImagePixellatePositionFilter::setAspectRatio},
    {"setRadius:", &PXImagePixellatePositionFilter::setRadius},
    {"setCenter:", &PXImagePixellatePositionFilter::setCenter});

}  // namespace tessera
