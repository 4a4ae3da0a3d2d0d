/*
 * Draws a refracting ball with its own shader on top of the inherited uniforms, setters and
 * defaults. The shader finds the ball's surface normal per pixel, bends a ray looking straight in
 * to pick a texel, then adds rim light and a highlight. A mask applied last clears what lies
 * outside.
 */
#include "imaging/filters/distortion/PXImageGlassSphereFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// Outside the ball 1 - d² goes negative; its square root is undefined in
// GLSL and could turn the masked-out colour into NaN, so it is held at 0.
constexpr const char* kGlassSphereFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float; varying vec2 textureCoordinate; uniform sampler2D inputImageTexture; uniform vec2 center;
    uniform float radius; uniform float aspectRatio; uniform float refractiveIndex;
    const vec3 lightPosition = vec3(-0.5, 0.5, 1.0); const vec3 ambientLightPosition = vec3(0.0, 0.0, 1.0);
    void main() {
      vec2 textureCoordinateToUse =
          vec2(textureCoordinate.x, textureCoordinate.y * aspectRatio + 0.5 - 0.5 * aspectRatio);
      float distanceFromCenter = distance(center, textureCoordinateToUse);
      float checkForPresenceWithinSphere = step(distanceFromCenter, radius);
      distanceFromCenter = distanceFromCenter / radius;
      // Scaled by radius so the depth shares the units of the xy offset it is combined with.
      float normalizedDepth = radius * sqrt(max(0.0, 1.0 - distanceFromCenter * distanceFromCenter));
      vec3 sphereNormal = normalize(vec3(textureCoordinateToUse - center, normalizedDepth));
      vec3 refractedVector = 2.0 * refract(vec3(0.0, 0.0, -1.0), sphereNormal, refractiveIndex);
      // For an index below 1 the ray bends across the axis, which mirrors the view; the sign
      // change turns it back.
      refractedVector.xy = -refractedVector.xy;
      vec3 finalSphereColor = texture2D(inputImageTexture, (refractedVector.xy + 1.0) * 0.5).rgb;
      // Adds nothing at the centre, where the normal's z is 1, about 0.4 at z = 0.5 and 2.5 at the
      // rim, which saturates to white.
      float lightingIntensity = 2.5 * (1.0 - pow(clamp(dot(ambientLightPosition, sphereNormal), 0.0, 1.0), 0.25));
      finalSphereColor += lightingIntensity;
      lightingIntensity = clamp(dot(normalize(lightPosition), sphereNormal), 0.0, 1.0);
      // The high power keeps the highlight small: a dot product of 0.9 falls to about 0.21.
      lightingIntensity = pow(lightingIntensity, 15.0);
      finalSphereColor += vec3(0.8, 0.8, 0.8) * lightingIntensity;
      gl_FragColor = vec4(finalSphereColor, 1.0) * checkForPresenceWithinSphere;
    });

}  // namespace

std::shared_ptr<PXImageGlassSphereFilter> PXImageGlassSphereFilter::create() {
  auto filter = allocate<PXImageGlassSphereFilter>();
  filter->initWithFragmentShaderText(kGlassSphereFragmentShaderText);
  return filter;
}

PXIMAGE_REGISTER_FILTER(PXImageGlassSphereFilter, {"setCenter:", &PXImageGlassSphereFilter::setCenter},
                        {"setRadius:", &PXImageGlassSphereFilter::setRadius},
                        {"setRefractiveIndex:", &PXImageGlassSphereFilter::setRefractiveIndex});

}  // namespace tessera
