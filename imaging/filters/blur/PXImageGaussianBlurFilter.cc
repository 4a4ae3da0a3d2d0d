/*
 * Turns a blur radius into shader texts and runs the two-pass blur with them. Changes of radius,
 * and changes between whole and fractional spacing, meet in generateShaders(), which gets both
 * texts from the virtual generators and hands them to switchToVertexShader(). That function puts
 * the programs in place on the processing queue and then runs setupFilterForSize() again, where a
 * pending radius fraction may start another round of generation. Drawing is the base class's work,
 * repeated here when more than one blur per frame is asked for.
 */
#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"

#include <cmath>
#include <iterator>
#include <vector>

#include "imaging/filters/blur/BlurKernel.h"
#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

// Used as a fixed pair for a fresh filter: the sample radius is not worked out from the sigma
// through blurSampleRadiusForSigma(), as it is for later radii.
constexpr uint32_t kInitialSampleRadius = 4;
constexpr double kInitialSigma = 2.0;

}  // namespace

std::shared_ptr<PXImageGaussianBlurFilter> PXImageGaussianBlurFilter::create() {
  auto filter = allocate<PXImageGaussianBlurFilter>();
  // init() calls virtual functions, so it runs on the finished object: from a constructor, a
  // subclass's overrides would not be reached.
  filter->init();
  return filter;
}

// Generators.

std::string PXImageGaussianBlurFilter::vertexShaderForStandardBlurOfRadius(uint32_t blurRadius, double) {
  // The fragment generator tests the same limit, so both fall back to the copy pair together; a
  // copy shader paired with a blur shader would not agree on the varyings. Sigma has no name here
  // because it only shapes the weights, which this text does not carry.
  if (blurRadius < 1) return defaultVertexShaderText;
  return standardBlurVertexShaderText(blurRadius);
}

std::string PXImageGaussianBlurFilter::fragmentShaderForStandardBlurOfRadius(uint32_t blurRadius, double sigma) {
  if (blurRadius < 1) return passthroughFragmentShaderText;
  return standardBlurFragmentShaderText(BlurKernel::gaussianWeights(blurRadius, sigma));
}

std::string PXImageGaussianBlurFilter::vertexShaderForOptimizedBlurOfRadius(uint32_t blurRadius, double sigma) {
  if (blurRadius < 1) return defaultVertexShaderText;
  // The vertex text needs the weights too: a fetch that merges two taps has to sit between them in
  // proportion to their weights. Weights of 0.2 at texel 1 and 0.1 at texel 2, for example, merge
  // into 0.3 at about 1.33.
  return optimizedBlurVertexShaderText(BlurKernel::fromWeights(BlurKernel::gaussianWeights(blurRadius, sigma)));
}

std::string PXImageGaussianBlurFilter::fragmentShaderForOptimizedBlurOfRadius(uint32_t blurRadius, double sigma) {
  if (blurRadius < 1) return passthroughFragmentShaderText;
  return optimizedBlurFragmentShaderText(BlurKernel::fromWeights(BlurKernel::gaussianWeights(blurRadius, sigma)),
                                         BlurSampling::kColour);
}

std::string PXImageGaussianBlurFilter::optimizedVertexShader(uint32_t blurRadius, double sigma) const {
  // The static generators called here are bound to this class. A subclass that only declares its
  // own statics of the same name changes nothing in the filter; it has to override this function
  // and its fragment twin, and both must choose the same tap form.
  if (!texelTaps_ || blurRadius < 1) return vertexShaderForOptimizedBlurOfRadius(blurRadius, sigma);
  return optimizedBlurVertexShaderText(BlurKernel::texelTaps(BlurKernel::gaussianWeights(blurRadius, sigma)));
}

std::string PXImageGaussianBlurFilter::optimizedFragmentShader(uint32_t blurRadius, double sigma) const {
  if (!texelTaps_ || blurRadius < 1) return fragmentShaderForOptimizedBlurOfRadius(blurRadius, sigma);
  return optimizedBlurFragmentShaderText(BlurKernel::texelTaps(BlurKernel::gaussianWeights(blurRadius, sigma)),
                                         BlurSampling::kColour);
}

void PXImageGaussianBlurFilter::generateShaders(uint32_t sampleRadius, double sigma) {
  // Recorded before the switch, because the switch can come back here: its size set-up may apply a
  // pending fraction and generate for a new radius. Stored afterwards, the older radius and sigma
  // would overwrite those of the inner call.
  generated_ = true;
  generatedSampleRadius_ = sampleRadius;
  generatedSigma_ = sigma;
  switchToVertexShader(optimizedVertexShader(sampleRadius, sigma), optimizedFragmentShader(sampleRadius, sigma));
  // Has to follow the switch, which clears this flag for shaders of unknown origin.
  generatedTexelTaps_ = texelTaps_.load();
}

// Set-up.

void PXImageGaussianBlurFilter::init() {
  const std::string vertexShader = optimizedVertexShader(kInitialSampleRadius, kInitialSigma);
  const std::string fragmentShader = optimizedFragmentShader(kInitialSampleRadius, kInitialSigma);
  initWithFirstStageVertexShaderFromString(vertexShader, fragmentShader, vertexShader, fragmentShader);
  // Only generated shaders set this. Where the texts are passed straight to
  // initWithFirstStageVertexShaderFromString() it stays false, and a change of spacing leaves
  // those programs in place.
  generated_ = true;
  generatedSampleRadius_ = kInitialSampleRadius;
  generatedSigma_ = kInitialSigma;
  generatedTexelTaps_ = texelTaps_.load();
}

void PXImageGaussianBlurFilter::initWithFirstStageVertexShaderFromString(
    const std::string& firstStageVertexShaderString, const std::string& firstStageFragmentShaderString,
    const std::string& secondStageVertexShaderString, const std::string& secondStageFragmentShaderString) {
  PXImageTwoPassTextureSamplingFilter::initWithFirstStageVertexShaderFromString(
      firstStageVertexShaderString, firstStageFragmentShaderString, secondStageVertexShaderString,
      secondStageFragmentShaderString);
  // texelTaps_ starts out true and 1.0 is whole, so this builds no shaders; it only hands the
  // spacing to both passes and sets up the offsets.
  setTexelSpacingMultiplier(1.0);
  // The shaders made above already blur with sigma 2; storing the radius
  // without generating keeps a later 2.0 from building them again.
  blurRadiusInPixels_ = kInitialSigma;
  shouldResizeBlurRadiusWithImageSize_ = false;
}

// Properties.

void PXImageGaussianBlurFilter::setBlurRadiusInPixels(double newValue) {
  // Rounding comes before the comparison below, so small changes cost no new programs: on a fresh
  // filter 2.4 becomes 2 and builds nothing, while 2.5 becomes 3 and does.
  const double radius = std::round(newValue);
  // A radius given now replaces a pending fraction. Cleared before the new
  // shaders are set up, which recomputes the size-dependent state and would
  // otherwise apply the fraction over this value.
  shouldResizeBlurRadiusWithImageSize_ = false;
  if (radius != blurRadiusInPixels_) {
    blurRadiusInPixels_ = radius;
    generateShaders(blurSampleRadiusForSigma(radius), radius);
  }
}

void PXImageGaussianBlurFilter::setTexelSpacingMultiplier(double newValue) {
  texelSpacingMultiplier_ = newValue;
  const bool whole = newValue == std::floor(newValue);
  if (whole != texelTaps_) {
    // Stored before generating, since the generators read it to choose the tap form.
    texelTaps_ = whole;
    // Filters that bring their own shaders (none generated) keep them.
    if (generated_) generateShaders(generatedSampleRadius_, generatedSigma_);
  }
  // Any generation above set up its offsets with the old spacing, so they are set up once more
  // after both passes have the new one.
  setVerticalTexelSpacing(newValue);
  setHorizontalTexelSpacing(newValue);
  setupFilterForSize(sizeOfFBO());
}

void PXImageGaussianBlurFilter::setBlurRadiusAsFractionOfImageWidth(double newValue) {
  if (newValue < 0.0) return;
  // Only marks the fraction as pending; setupFilterForSize() turns it into pixels once it has a
  // real size.
  shouldResizeBlurRadiusWithImageSize_ = newValue != blurRadiusAsFractionOfImageWidth_ && newValue > 0.0;
  blurRadiusAsFractionOfImageWidth_ = newValue;
  blurRadiusAsFractionOfImageHeight_ = 0.0;
}

void PXImageGaussianBlurFilter::setBlurRadiusAsFractionOfImageHeight(double newValue) {
  if (newValue < 0.0) return;
  shouldResizeBlurRadiusWithImageSize_ = newValue != blurRadiusAsFractionOfImageHeight_ && newValue > 0.0;
  blurRadiusAsFractionOfImageHeight_ = newValue;
  // Cleared because setupFilterForSize() looks at the width fraction first and would prefer it to
  // the height just given.
  blurRadiusAsFractionOfImageWidth_ = 0.0;
}

void PXImageGaussianBlurFilter::setupFilterForSize(ui::Size filterFrameSize) {
  PXImageTwoPassTextureSamplingFilter::setupFilterForSize(filterFrameSize);
  // A fraction waits for a real size: applied to no size it would become a
  // radius of 0 and be used up.
  if (!shouldResizeBlurRadiusWithImageSize_ || !(filterFrameSize.width > 0.0 && filterFrameSize.height > 0.0)) return;
  // A width of 640 and a fraction of 0.01 give 6.4, which is stored as 6. The setter clears the
  // pending flag before it generates, so when the switch of shaders calls this function again it
  // returns at the test above instead of recursing without end.
  if (blurRadiusAsFractionOfImageWidth_ > 0.0) {
    setBlurRadiusInPixels(filterFrameSize.width * blurRadiusAsFractionOfImageWidth_);
  } else {
    setBlurRadiusInPixels(filterFrameSize.height * blurRadiusAsFractionOfImageHeight_);
  }
}

void PXImageGaussianBlurFilter::switchToVertexShader(const std::string& newVertexShader,
                                                     const std::string& newFragmentShader) {
  generatedTexelTaps_ = false;
  // The call is synchronous, so the texts captured by reference outlive their use on the queue.
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    filterProgram_ =
        PXImageContext::sharedImageProcessingContext()->programForVertexShaderString(newVertexShader,
                                                                                     newFragmentShader);
    filterProgram_ = linkedProgram(filterProgram_, [this](GLProgram&) { initializeAttributes(); });
    if (filterProgram_) {
      // Attribute and uniform locations belong to one program, so they are looked up again after
      // each switch.
      filterPositionAttribute_ = static_cast<int32_t>(filterProgram_->attributeIndex("position"));
      filterTextureCoordinateAttribute_ =
          static_cast<int32_t>(filterProgram_->attributeIndex("inputTextureCoordinate"));
      filterInputTextureUniform_ = filterProgram_->uniformIndex("inputImageTexture");
    }
    PXImageContext::setActiveShaderProgram(filterProgram_);
    glEnableVertexAttribArray(static_cast<GLuint>(filterPositionAttribute_));
    glEnableVertexAttribArray(static_cast<GLuint>(filterTextureCoordinateAttribute_));

    // Both passes run the same texts, so they share the program object.
    setUpSecondFilterProgram(newVertexShader, newFragmentShader);
    // The new programs' offset uniforms must be found before the size set-up below, which sets the
    // sampling offsets.
    lookUpTexelOffsetUniforms();

    setupFilterForSize(sizeOfFBO());
    glFinish();
  });
}

// Drawing.

void PXImageGaussianBlurFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  if (blurPasses_ <= 1 || preventRendering_) {
    PXImageTwoPassTextureSamplingFilter::renderToTextureWithVertices(vertices, textureCoordinates);
    return;
  }
  // Only the last blur is the frame's output: earlier ones must neither take
  // the capture lock nor let a waiting capture go.
  const bool captureArmed = usingNextFrameForImageCapture_;
  usingNextFrameForImageCapture_ = false;
  PXImageTwoPassTextureSamplingFilter::renderToTextureWithVertices(vertices, textureCoordinates);

  // Further blurs read the previous result, which is already upright: step
  // through it as an unrotated image.
  const GPUTextureRotation rotation = inputRotation_;
  inputRotation_ = GPUTextureRotationNone;
  // The base version is named on purpose: this class's override could apply a pending fraction and
  // change the shaders in the middle of a frame.
  PXImageTwoPassTextureSamplingFilter::setupFilterForSize(sizeOfFBO());
  for (uint32_t pass = 1; pass < blurPasses_; ++pass) {
    // The previous result carries its fetch lock, which the next first pass
    // gives back once it has read it.
    firstInputFramebuffer_ = std::move(secondOutputFramebuffer_);
    secondOutputFramebuffer_.reset();
    // With blurPasses_ at 3, the first blur is done above and the loop runs for 1 and 2; the
    // capture is armed again at 2, the last.
    if (pass + 1 == blurPasses_) usingNextFrameForImageCapture_ = captureArmed;
    PXImageTwoPassTextureSamplingFilter::renderToTextureWithVertices(
        vertices, textureCoordinatesForRotation(GPUTextureRotationNone));
  }
  // Puts back the rotation and the offsets that go with it, so that the next frame's first pass
  // steps through the real input correctly.
  inputRotation_ = rotation;
  PXImageTwoPassTextureSamplingFilter::setupFilterForSize(sizeOfFBO());
}

std::vector<PXImageFilterSetter> PXImageGaussianBlurFilter::blurSetters(std::vector<PXImageFilterSetter> more) {
  std::vector<PXImageFilterSetter> setters{
      {"setBlurRadiusInPixels:", &PXImageGaussianBlurFilter::setBlurRadiusInPixels},
      {"setTexelSpacingMultiplier:", &PXImageGaussianBlurFilter::setTexelSpacingMultiplier},
      {"setBlurRadiusAsFractionOfImageWidth:", &PXImageGaussianBlurFilter::setBlurRadiusAsFractionOfImageWidth},
      {"setBlurRadiusAsFractionOfImageHeight:", &PXImageGaussianBlurFilter::setBlurRadiusAsFractionOfImageHeight},
      {"setBlurPasses:", &PXImageGaussianBlurFilter::setBlurPasses}};
  setters.insert(setters.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return setters;
}

PXIMAGE_REGISTER_FILTER(PXImageGaussianBlurFilter, PXImageGaussianBlurFilter::blurSetters());

}  // namespace tessera
