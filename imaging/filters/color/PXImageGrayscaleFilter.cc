#include "imaging/filters/color/PXImageGrayscaleFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

constexpr const char* kGrayscaleFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    varying vec2 textureCoordinate; uniform sampler2D inputImageTexture;
    const highp vec3 W = vec3(0.2125, 0.7154, 0.0721);
    void main() {
      lowp vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
      float luminance = dot(textureColor.rgb, W);
      gl_FragColor = vec4(vec3(luminance), textureColor.a);
    });

}  // namespace

std::shared_ptr<PXImageGrayscaleFilter> PXImageGrayscaleFilter::create() {
  auto filter = allocate<PXImageGrayscaleFilter>();
  filter->init();
  return filter;
}

void PXImageGrayscaleFilter::init() { initWithFragmentShaderFromString(kGrayscaleFragmentShaderText); }

void PXImageGrayscaleFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  if (currentlyReceivingMonochromeInput_) {
    // Skipping the draw must still give the input back, or it never returns
    // to the pool; and no earlier output may be passed on (and unlocked) as
    // if it were this frame's.
    if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
    removeOutputFramebuffer();
    return;
  }
  PXImageFilter::renderToTextureWithVertices(vertices, textureCoordinates);
}

PXIMAGE_REGISTER_FILTER(PXImageGrayscaleFilter);

}  // namespace tessera
