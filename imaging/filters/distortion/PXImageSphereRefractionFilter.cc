/*
 * Shows the image through a ball by computing, per pixel, a surface normal and the refracted
 * direction of a ray looking straight in. Both factories run the same set-up, which compiles the
 * given shader, finds the uniforms and only then sends the defaults. A replacement shader
 * therefore has to use the same uniform names.
 */
#include "imaging/filters/distortion/PXImageSphereRefractionFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// Outside the ball 1 - d² goes negative; its square root is undefined in
// GLSL and could turn the masked-out colour into NaN, so it is held at 0.
constexpr const char* kSphereRefractionFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float; varying vec2 textureCoordinate; uniform sampler2D inputImageTexture; uniform vec2 center;
    uniform float radius; uniform float aspectRatio; uniform float refractiveIndex; void main() {
      vec2 textureCoordinateToUse =
          vec2(textureCoordinate.x, textureCoordinate.y * aspectRatio + 0.5 - 0.5 * aspectRatio);
      float distanceFromCenter = distance(center, textureCoordinateToUse);
      // step() gives 1 up to and including the rim.
      float checkForPresenceWithinSphere = step(distanceFromCenter, radius);
      distanceFromCenter = distanceFromCenter / radius;
      float normalizedDepth = radius * sqrt(max(0.0, 1.0 - distanceFromCenter * distanceFromCenter));
      // Halfway out at radius 0.25, an offset of (0.125, 0) has depth about 0.217 and normal (0.5,
      // 0, 0.866).
      vec3 sphereNormal = normalize(vec3(textureCoordinateToUse - center, normalizedDepth));
      vec3 refractedVector = refract(vec3(0.0, 0.0, -1.0), sphereNormal, refractiveIndex);
      // For that normal and index 0.71, x refracts to about -0.16 and samples at 0.42, across the
      // middle; the ball's centre samples (0.5, 0.5) wherever the ball lies. The mask multiplies
      // alpha as well as colour.
      gl_FragColor = texture2D(inputImageTexture, (refractedVector.xy + 1.0) * 0.5) * checkForPresenceWithinSphere;
    });

}  // namespace

std::shared_ptr<PXImageSphereRefractionFilter> PXImageSphereRefractionFilter::create() {
  auto filter = allocate<PXImageSphereRefractionFilter>();
  filter->initWithFragmentShaderText(kSphereRefractionFragmentShaderText);
  return filter;
}

std::shared_ptr<PXImageSphereRefractionFilter> PXImageSphereRefractionFilter::createWithFragmentShaderFromString(
    const std::string& fragmentShaderString) {
  auto filter = allocate<PXImageSphereRefractionFilter>();
  filter->initWithFragmentShaderText(fragmentShaderString);
  return filter;
}

void PXImageSphereRefractionFilter::initWithFragmentShaderText(const std::string& fragmentShaderString) {
  initRadialDistortionProgram(fragmentShaderString);
  refractiveIndexUniform_ = uniformIndex("refractiveIndex");
  setRadius(0.25);
  setRefractiveIndex(0.71);
  setCenter(ui::Point{0.5, 0.5});
}

// With a value above 1, refract() returns a zero vector near the rim, so those pixels show the
// image's middle.
void PXImageSphereRefractionFilter::setRefractiveIndex(double newValue) {
  refractiveIndex_ = newValue;
  setFloat(static_cast<float>(newValue), refractiveIndexUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageSphereRefractionFilter, {"setCenter:", &PXImageSphereRefractionFilter::setCenter},
                        {"setRadius:", &PXImageSphereRefractionFilter::setRadius},
                        {"setRefractiveIndex:", &PXImageSphereRefractionFilter::setRefractiveIndex});

}  // namespace tessera
