/*
 * Looks up, for each output pixel, the seed position stored in the second input and samples the
 * first input there. The shader needs the map's size to turn a seed's pixel position into texture
 * coordinates, so setSizeInPixels() has to be given a valid size before the output means anything.
 */
#include "imaging/filters/generators/PXImageVoronoiConsumerFilter.h"

#include <cmath>

#include "imaging/filters/generators/VoronoiShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageLog.h"

namespace tessera {
namespace {

// The decode function uses `size`, so its text must follow the uniform's declaration.
constexpr const char* kVoronoiConsumerFragmentShaderText =
    "precision highp float;\n"
    "uniform sampler2D inputImageTexture; uniform sampler2D inputImageTexture2; uniform vec2 size;\n"
    "varying vec2 textureCoordinate; varying vec2 textureCoordinate2;\n" PXIMAGE_VORONOI_DECODE
    "void main() {\n"
    "  vec4 colorLoc = texture2D(inputImageTexture2, textureCoordinate2);\n"
    "  gl_FragColor = texture2D(inputImageTexture, getCoordFromColor(colorLoc));\n"
    "}\n";

}  // namespace

std::shared_ptr<PXImageVoronoiConsumerFilter> PXImageVoronoiConsumerFilter::create() {
  auto filter = allocate<PXImageVoronoiConsumerFilter>();
  filter->initWithFragmentShaderFromString(kVoronoiConsumerFragmentShaderText);
  filter->sizeUniform_ = filter->uniformIndex("size");
  return filter;
}

void PXImageVoronoiConsumerFilter::setSizeInPixels(ui::Size newValue) {
  // Stored before the checks, so the getter returns even a rejected size while the shader keeps
  // the previous one.
  sizeInPixels_ = newValue;
  const float widthLog = std::log2(static_cast<float>(newValue.width));
  const float heightLog = std::log2(static_cast<float>(newValue.height));
  if (widthLog != heightLog) {
    pxImageLog("Voronoi point texture must be square");
    return;
  }
  // A power of two has a whole logarithm: 256 gives 8, 300 gives about 8.23. Size 0 gives minus
  // infinity, which equals its own floor, so the second test is what rejects it.
  if (widthLog != std::floor(widthLog) || !(widthLog >= 0.0f)) {
    pxImageLog("Voronoi point texture must be a power of 2.  Texture size %f, %f", newValue.width, newValue.height);
    return;
  }
  setSize(newValue, sizeUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageVoronoiConsumerFilter,
                        {"setSizeInPixels:", &PXImageVoronoiConsumerFilter::setSizeInPixels});

}  // namespace tessera
