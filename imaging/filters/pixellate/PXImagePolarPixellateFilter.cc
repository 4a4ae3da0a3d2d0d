/*
 * Draws each output pixel from one sample of its polar cell. The shader does the cell arithmetic,
 * while the C++ side keeps the step sizes and the centre and sends them as uniforms. The centre
 * sent depends on the input rotation, so a change of rotation goes through setCenter() again.
 * init() must run before the setters are of use, since it builds the program and looks up the
 * uniform indices.
 */
#include "imaging/filters/pixellate/PXImagePolarPixellateFilter.h"

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// Each cell samples 0.03 (in units of half the image) outside its inner ring.
constexpr const char* kPolarPixellateFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture;
    uniform highp vec2 center; uniform highp vec2 pixelSize;
    void main() {
      highp vec2 normCoord = 2.0 * textureCoordinate - 1.0;
      highp vec2 normCenter = 2.0 * center - 1.0;
      normCoord -= normCenter;
      highp float r = length(normCoord);
      highp float phi = atan(normCoord.y, normCoord.x);
      // With a step of 0.05, a radius of 0.12 falls to the ring at 0.10 and samples at 0.13.
      r = r - mod(r, pixelSize.x) + 0.03;
      // mod rounds down for negative angles too, so cells keep one width across zero: with a step
      // of 0.05, -0.02 becomes -0.05.
      phi = phi - mod(phi, pixelSize.y);
      normCoord.x = r * cos(phi);
      normCoord.y = r * sin(phi);
      normCoord += normCenter;
      mediump vec2 textureCoordinateToUse = normCoord / 2.0 + 0.5;
      gl_FragColor = texture2D(inputImageTexture, textureCoordinateToUse);
    });

}  // namespace

std::shared_ptr<PXImagePolarPixellateFilter> PXImagePolarPixellateFilter::create() {
  auto filter = allocate<PXImagePolarPixellateFilter>();
  filter->init();
  return filter;
}

void PXImagePolarPixellateFilter::init() {
  initWithFragmentShaderFromString(kPolarPixellateFragmentShaderText);
  pixelSizeUniform_ = uniformIndex("pixelSize");
  centerUniform_ = uniformIndex("center");
  setPixelSize(ui::Size{0.05, 0.05});
  setCenter(ui::Point{0.5, 0.5});
}

void PXImagePolarPixellateFilter::setPixelSize(ui::Size newValue) {
  pixelSize_ = newValue;
  setSize(newValue, pixelSizeUniform_, filterProgram_);
}

void PXImagePolarPixellateFilter::setCenter(ui::Point newValue) {
  // The rotation belongs to the processing queue.
  performSyncOnProcessingQueue([&] {
    center_ = newValue;
    setPoint(rotatedPoint(center_, inputRotation_), centerUniform_, filterProgram_);
  });
}

void PXImagePolarPixellateFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  // The base call comes first because setCenter() turns the point by inputRotation_.
  PXImageFilter::setInputRotation(newInputRotation, textureIndex);
  setCenter(center_);
}

PXIMAGE_REGISTER_FILTER(PXImagePolarPixellateFilter,
                        {"setPixelSize:", &PXImagePolarPixellateFilter::setPixelSize},
                        {"setCenter:", &PXImagePolarPixellateFilter::setCenter});

}  // namespace tessera
