/*
 * Builds a four-stage GPU chain that marks corners as non-zero pixels, then turns those pixels
 * into a list of positions on the CPU. Both factories end in
 * initWithCornerDetectionFragmentShader, which creates the stages, connects them and sets the
 * defaults. When the last stage completes a frame, its completion block calls
 * extractCornerLocationsFromImageAtFrameTime, which reads the pixels back, scans them and hands
 * the list to the caller's closure. The pixel and corner buffers are members reused from frame to
 * frame.
 */
#include "imaging/filters/corners/PXImageHarrisCornerDetectionFilter.h"

#include <chrono>
#include <cmath>

#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"
#include "imaging/filters/corners/PXImageThresholdedNonMaximumSuppressionFilter.h"
#include "imaging/filters/edges/PXImageXYDerivativeFilter.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

// x = Ix², y = Iy², z = (Ix Iy + 1) / 2.
constexpr const char* kHarrisFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    varying vec2 textureCoordinate; uniform sampler2D inputImageTexture; uniform float sensitivity;
    const float harrisConstant = 0.04;
    void main() {
      vec3 derivativeElements = texture2D(inputImageTexture, textureCoordinate).rgb;
      float derivativeSum = derivativeElements.x + derivativeElements.y;
      // Undoes the packing that keeps a signed product within 0 to 1: a stored 0.5 means Ix Iy =
      // 0.
      float zElement = (derivativeElements.z * 2.0) - 1.0;
      // Determinant minus 0.04 times the squared trace. Strong change both ways (0.5, 0.5, product
      // 0) gives 0.25 - 0.04 = 0.21, or 1.05 after sensitivity 5; a plain edge (0.5, 0, product 0)
      // gives -0.01, which a normalised framebuffer clamps to 0.
      float cornerness = derivativeElements.x * derivativeElements.y - (zElement * zElement) -
                         harrisConstant * derivativeSum * derivativeSum;
      gl_FragColor = vec4(vec3(cornerness * sensitivity), 1.0);
    });

// Room for 512 x, y pairs: the 511 that can be reported and one spare that takes the overflow. It
// must stay at least 2 * (kMaximumCorners + 1), or the scan writes past the end.
constexpr size_t kCornerFloats = 1024;

}  // namespace

std::shared_ptr<PXImageHarrisCornerDetectionFilter> PXImageHarrisCornerDetectionFilter::create() {
  auto group = allocate<PXImageHarrisCornerDetectionFilter>();
  group->init();
  return group;
}

std::shared_ptr<PXImageHarrisCornerDetectionFilter>
PXImageHarrisCornerDetectionFilter::createWithCornerDetectionFragmentShader(
    const std::string& cornerDetectionFragmentShader) {
  auto group = allocate<PXImageHarrisCornerDetectionFilter>();
  // Runs after allocate and not in a constructor, because it calls weak_from_this, which yields an
  // empty pointer until a shared_ptr owns the object.
  group->initWithCornerDetectionFragmentShader(cornerDetectionFragmentShader);
  return group;
}

PXImageHarrisCornerDetectionFilter::~PXImageHarrisCornerDetectionFilter() = default;

void PXImageHarrisCornerDetectionFilter::init() { initWithCornerDetectionFragmentShader(kHarrisFragmentShaderText); }

void PXImageHarrisCornerDetectionFilter::initWithCornerDetectionFragmentShader(
    const std::string& cornerDetectionFragmentShader) {
  derivativeFilter_ = PXImageXYDerivativeFilter::create();
  addFilter(derivativeFilter_);
  blurFilter_ = PXImageGaussianBlurFilter::create();
  addFilter(blurFilter_);
  harrisCornerDetectionFilter_ = PXImageFilter::createWithFragmentShaderFromString(cornerDetectionFragmentShader);
  addFilter(harrisCornerDetectionFilter_);
  nonMaximumSuppressionFilter_ = PXImageThresholdedNonMaximumSuppressionFilter::createWithPackedColorspace(false);
  addFilter(nonMaximumSuppressionFilter_);

  // Weak: the suppression filter is ours, and its closure must not keep us.
  std::weak_ptr<PXImageOutput> weakSelf = weak_from_this();
  nonMaximumSuppressionFilter_->setFrameProcessingCompletionBlock(
      [weakSelf](PXImageOutput&, const media::MediaTime& frameTime) {
        // Once the group is gone the lock gives null and the frame is ignored. While the call
        // runs, self keeps the group alive. The cast is needed because the weak pointer is typed
        // as the base PXImageOutput.
        if (auto self = std::static_pointer_cast<PXImageHarrisCornerDetectionFilter>(weakSelf.lock())) {
          self->extractCornerLocationsFromImageAtFrameTime(frameTime);
        }
      });

  derivativeFilter_->addTarget(blurFilter_);
  blurFilter_->addTarget(harrisCornerDetectionFilter_);
  harrisCornerDetectionFilter_->addTarget(nonMaximumSuppressionFilter_);
  setInitialFilters({derivativeFilter_});
  setTerminalFilter(nonMaximumSuppressionFilter_);

  // The defaults come last because these setters reach straight into the member filters, which are
  // null until created above.
  setBlurRadiusInPixels(2.0);
  setSensitivity(5.0);
  setThreshold(0.2);
}

double PXImageHarrisCornerDetectionFilter::blurRadiusInPixels() const { return blurFilter_->blurRadiusInPixels(); }

void PXImageHarrisCornerDetectionFilter::setBlurRadiusInPixels(double newValue) {
  blurFilter_->setBlurRadiusInPixels(newValue);
}

void PXImageHarrisCornerDetectionFilter::setSensitivity(double newValue) {
  // Kept here for the getter, unlike the blur radius and the threshold, which are read back from
  // their filters. The uniform is set by name, so a replacement shader has to use the same one.
  sensitivity_ = newValue;
  harrisCornerDetectionFilter_->setFloat(static_cast<float>(newValue), "sensitivity");
}

double PXImageHarrisCornerDetectionFilter::threshold() const { return nonMaximumSuppressionFilter_->threshold(); }

void PXImageHarrisCornerDetectionFilter::setThreshold(double newValue) {
  nonMaximumSuppressionFilter_->setThreshold(newValue);
}

PXImageHarrisCornerDetectionFilter::CornersDetectedBlock PXImageHarrisCornerDetectionFilter::cornersDetectedBlock()
    const {
  base::MutexLock lock(blockMutex_);
  return cornersDetectedBlock_;
}

void PXImageHarrisCornerDetectionFilter::setCornersDetectedBlock(CornersDetectedBlock block) {
  base::MutexLock lock(blockMutex_);
  cornersDetectedBlock_ = std::move(block);
}

void PXImageHarrisCornerDetectionFilter::extractCornerLocationsFromImageAtFrameTime(
    const media::MediaTime& frameTime) {
  const std::shared_ptr<PXImageFramebuffer> framebuffer = nonMaximumSuppressionFilter_->framebufferForOutput();
  const ui::Size size = nonMaximumSuppressionFilter_->outputFrameSize();
  // Negative or NaN sizes become 0, which skips the read-back below.
  const auto width = static_cast<size_t>(size.width > 0.0 ? size.width : 0.0);
  const auto height = static_cast<size_t>(size.height > 0.0 ? size.height : 0.0);
  // Allocated on the first frame and never cleared afterwards, so pairs beyond the reported count
  // may be left from earlier frames.
  if (cornersArray_.empty()) cornersArray_.assign(kCornerFloats, 0.0f);
  // Sized for this frame: a larger frame later gets a larger buffer rather
  // than being read past the end of the first one.
  if (rawImagePixels_.size() < width * height * 4) rawImagePixels_.resize(width * height * 4);

  uint32_t numberOfCorners = 0;
  if (framebuffer && width > 0 && height > 0) {
    PXImageContext::useImageProcessingContext();
    // glReadPixels reads from the framebuffer bound in the current context, so both calls must
    // come before it.
    framebuffer->activateFramebuffer();
    // Four bytes a pixel make each row a multiple of 4, so GL's default pack alignment adds no
    // padding and the scan can step straight through.
    glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
                 rawImagePixels_.data());

    // Times the scan alone; the read-back is already done.
    const auto start = std::chrono::steady_clock::now();
    const uint8_t* pixel = rawImagePixels_.data();
    for (size_t row = 0; row < height; ++row) {
      for (size_t column = 0; column < width; ++column, pixel += 4) {
        // Any non-zero red byte counts as a corner, so the threshold has to be applied on the GPU
        // beforehand.
        if (pixel[0] == 0) continue;
        // Past the limit every further corner lands in the spare last slot,
        // which is never reported.
        cornersArray_[numberOfCorners * 2] = static_cast<float>(static_cast<double>(column) / size.width);
        // Row 120 of 480 is stored as 0.25.
        cornersArray_[numberOfCorners * 2 + 1] = static_cast<float>(static_cast<double>(row) / size.height);
        if (numberOfCorners < kMaximumCorners) ++numberOfCorners;
      }
    }
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    pxImageLog("Processing time : %f ms", milliseconds);
  }

  // cornersDetectedBlock() returns a copy and releases the mutex, so the closure may itself call
  // setCornersDetectedBlock without deadlock. It is also called when nothing could be read, with a
  // count of 0.
  if (CornersDetectedBlock block = cornersDetectedBlock()) block(cornersArray_.data(), numberOfCorners, frameTime);
}

PXIMAGE_REGISTER_FILTER(PXImageHarrisCornerDetectionFilter,
                        {"setBlurRadiusInPixels:", &PXImageHarrisCornerDetectionFilter::setBlurRadiusInPixels},
                        {"setSensitivity:", &PXImageHarrisCornerDetectionFilter::setSensitivity},
                        {"setThreshold:", &PXImageHarrisCornerDetectionFilter::setThreshold});

}  // namespace tessera
