/*
 * Magnifies a disc of the image by sampling each pixel inside it from nearer the centre. The
 * shader measures distance in coordinates corrected for aspect ratio but samples in the
 * uncorrected ones. Set-up compiles the program, finds the uniforms, then sends the defaults
 * through the setters.
 */
#include "imaging/filters/distortion/PXImageBulgeDistortionFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

constexpr const char* kBulgeDistortionFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float; varying vec2 textureCoordinate; uniform sampler2D inputImageTexture;
    uniform float aspectRatio; uniform vec2 center; uniform float radius; uniform float scale; void main() {
      // Scales y about 0.5: with aspectRatio 0.5, y = 1.0 becomes 0.75.
      vec2 textureCoordinateToUse =
          vec2(textureCoordinate.x, textureCoordinate.y * aspectRatio + 0.5 - 0.5 * aspectRatio);
      float dist = distance(center, textureCoordinateToUse);
      textureCoordinateToUse = textureCoordinate;
      // The strict test also keeps a zero radius away from the division below.
      if (dist < radius) {
        textureCoordinateToUse -= center;
        float percent = 1.0 - ((radius - dist) / radius) * scale;
        // At radius 0.25, scale 0.5 and dist 0.125, percent is 0.75, squared 0.5625; at the edge
        // it reaches 1, so the disc joins the rest without a seam.
        percent = percent * percent;
        textureCoordinateToUse = textureCoordinateToUse * percent;
        textureCoordinateToUse += center;
      }
      gl_FragColor = texture2D(inputImageTexture, textureCoordinateToUse);
    });

}  // namespace

std::shared_ptr<PXImageBulgeDistortionFilter> PXImageBulgeDistortionFilter::create() {
  auto filter = allocate<PXImageBulgeDistortionFilter>();
  filter->initWithFragmentShaderText(kBulgeDistortionFragmentShaderText);
  return filter;
}

void PXImageBulgeDistortionFilter::initWithFragmentShaderText(const std::string& fragmentShaderString) {
  initRadialDistortionProgram(fragmentShaderString);
  scaleUniform_ = uniformIndex("scale");
  setRadius(0.25);
  setScale(0.5);
  setCenter(ui::Point{0.5, 0.5});
}

void PXImageBulgeDistortionFilter::setScale(double newValue) {
  scale_ = newValue;
  setFloat(static_cast<float>(newValue), scaleUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageBulgeDistortionFilter, {"setCenter:", &PXImageBulgeDistortionFilter::setCenter},
                        {"setRadius:", &PXImageBulgeDistortionFilter::setRadius},
                        {"setScale:", &PXImageBulgeDistortionFilter::setScale});

}  // namespace tessera
