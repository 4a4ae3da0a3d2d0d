/*
 * Draws an input texture through a shader program into an output framebuffer and hands the result
 * to the filter's targets. A frame arrives as framebuffer, rotation and size;
 * newFrameReadyAtTime() then renders it and informs the targets. The uniform setters record their
 * GL calls as actions, which are replayed before a draw. The input is locked on arrival and
 * unlocked after the draw, and GL work runs on the shared processing queue. Still capture runs
 * beside this: once armed, a draw takes an extra lock on its output and signals a semaphore that
 * the capturing thread waits on.
 */
#include "imaging/pipeline/PXImageFilter.h"

#include <vector>

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

constexpr double kImageCaptureTimeoutSeconds = 3.0;

// Four x, y corners in triangle-strip order: bottom left, bottom right, top left, top right. Its
// address matters as well as its values: drawCoversOutput() and readsTexelCentres() recognise a
// full-screen draw by comparing pointers, so a copy of these numbers would not count as one.
const float kFullScreenQuad[8] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};

// One row per GPUTextureRotation value, in the enum's order, holding an s, t pair for each corner
// of kFullScreenQuad. In the "left" row, for instance, the bottom left corner reads the input at
// (1, 0) and the bottom right corner at (1, 1).
const float kRotationTextureCoordinates[8][8] = {
    {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f},  // none
    {1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f},  // left
    {0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f},  // right
    {0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f},  // flip vertical
    {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f},  // flip horizontal
    {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f},  // right, flip vertical
    {1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f},  // right, flip horizontal
    {1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f},  // 180 degrees
};

// Compares addresses, not numbers: true just for pointers into the table, as
// textureCoordinatesForRotation() returns them.
bool isRotationCoordinates(const float* textureCoordinates) {
  for (const auto& row : kRotationTextureCoordinates) {
    if (textureCoordinates == row) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<PXImageFilter> PXImageFilter::create() {
  return createWithFragmentShaderFromString(passthroughFragmentShaderText);
}

std::shared_ptr<PXImageFilter> PXImageFilter::createWithFragmentShaderFromString(
    const std::string& fragmentShaderString) {
  // Set up in two steps because the init methods are virtual: called after construction, they
  // reach a subclass's override, which a call from the constructor would not.
  auto filter = allocate<PXImageFilter>();
  filter->initWithFragmentShaderFromString(fragmentShaderString);
  return filter;
}

std::shared_ptr<PXImageFilter> PXImageFilter::createWithVertexShaderFromString(
    const std::string& vertexShaderString, const std::string& fragmentShaderString) {
  auto filter = allocate<PXImageFilter>();
  filter->initWithVertexShaderFromString(vertexShaderString, fragmentShaderString);
  return filter;
}

// Out of line, with the destructor: the semaphore's type is only known here.
PXImageFilter::PXImageFilter(ConstructionKey key) : PXImageOutput(key) {}

PXImageFilter::~PXImageFilter() {
  // A capture armed and drawn but never taken still holds a lock.
  if (captureFramebuffer_) captureFramebuffer_->unlock();
}

void PXImageFilter::initWithFragmentShaderFromString(const std::string& fragmentShaderString) {
  initWithVertexShaderFromString(defaultVertexShaderText, fragmentShaderString);
}

void PXImageFilter::initWithVertexShaderFromString(const std::string& vertexShaderString,
                                                   const std::string& fragmentShaderString) {
  imageCaptureSemaphore_ = std::make_unique<dispatch::Semaphore>(0);
  // The semaphore rests at one, meaning no capture is pending. A capture that was never armed then
  // returns at once with an empty image instead of waiting for the timeout.
  imageCaptureSemaphore_->signal();
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    // Stored in the member before linking, since initializeAttributes(), run from the callback
    // below, reads filterProgram_. The program comes from a cache keyed by both shader texts, so
    // filters with the same texts share one.
    filterProgram_ = PXImageContext::sharedImageProcessingContext()->programForVertexShaderString(
        vertexShaderString, fragmentShaderString);
    // The result replaces the cached program and is null if linking failed, which the drawing code
    // checks for.
    filterProgram_ = linkedProgram(filterProgram_, [this](GLProgram&) { initializeAttributes(); });
    if (filterProgram_) {
      filterPositionAttribute_ = static_cast<int32_t>(filterProgram_->attributeIndex("position"));
      filterTextureCoordinateAttribute_ = static_cast<int32_t>(filterProgram_->attributeIndex("inputTextureCoordinate"));
      filterInputTextureUniform_ = filterProgram_->uniformIndex("inputImageTexture");
    }
    PXImageContext::setActiveShaderProgram(filterProgram_);
    glEnableVertexAttribArray(static_cast<GLuint>(filterPositionAttribute_));
    glEnableVertexAttribArray(static_cast<GLuint>(filterTextureCoordinateAttribute_));
  });
}

void PXImageFilter::initializeAttributes() {
  filterProgram_->addAttribute("position");
  filterProgram_->addAttribute("inputTextureCoordinate");
}

// Waits for the processing queue and returns -1 when there is no program. GL silently ignores a
// glUniform call on location -1, so setting a uniform by an unknown name has no effect on the
// drawing.
int32_t PXImageFilter::uniformIndex(const std::string& uniformName) const {
  int32_t location = -1;
  performSyncOnProcessingQueue([&] {
    if (!filterProgram_) return;
    PXImageContext::useImageProcessingContext();
    location = filterProgram_->uniformIndex(uniformName);
  });
  return location;
}

// Frame cycle.

void PXImageFilter::setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer, int64_t) {
  // The lock taken here keeps the framebuffer from being reused before the draw has read it;
  // unlockInputs() gives it back. The two must stay paired, one lock and one unlock for a frame.
  firstInputFramebuffer_ = newInputFramebuffer;
  if (firstInputFramebuffer_) firstInputFramebuffer_->lock();
}

// Without a forced size the output follows the input, with its sides exchanged for rotations that
// turn it. With a forced maximum the input is fitted inside it: 4000x3000 into 1000x1000 gives
// 1000x750. With an exact forced size neither branch assigns anything, and the size stored by
// forceProcessingAtSize() stands.
void PXImageFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  if (preventRendering_) return;
  if (overrideInputSize_) {
    if (!forcedMaximumSize_.isZero()) {
      inputTextureSize_ = ui::aspectFitRect(newSize, ui::Rect{ui::Point{}, forcedMaximumSize_}).size;
    }
  } else {
    inputTextureSize_ = rotatedSize(newSize, textureIndex);
  }
  // Subclasses get the output size, not the input's, after inputTextureSize_ has been settled.
  setupFilterForSize(sizeOfFBO());
}

void PXImageFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t) {
  inputRotation_ = newInputRotation;
}

void PXImageFilter::newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t) {
  renderToTextureWithVertices(kFullScreenQuad, textureCoordinatesForRotation(inputRotation_));
  informTargetsAboutNewFrameAtTime(frameTime);
}

// The arrays hold four x, y and four s, t pairs for a triangle strip. Needs the input framebuffer
// and size to be set already, and leaves the result in outputFramebuffer_ for
// informTargetsAboutNewFrameAtTime().
void PXImageFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  if (preventRendering_) {
    // The input was locked on arrival even though nothing will be drawn; without this unlock it
    // would stay held.
    unlockInputs();
    return;
  }
  PXImageContext::setActiveShaderProgram(filterProgram_);

  outputFramebuffer_ =
      PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(sizeOfFBO(), outputTextureOptions_, false);
  outputFramebuffer_->activateFramebuffer();
  holdForCapture(outputFramebuffer_);

  // Must follow setActiveShaderProgram(), as glUniform calls act on the current program. Replaying
  // for each draw is needed because a program may be shared through the cache, and another filter
  // may have left its own values in it.
  setUniformsForProgramAtIndex(0);

  // The clear is skipped when the draw replaces all pixels anyway. In the other cases a
  // framebuffer from the cache could show its earlier contents around or beneath the new ones.
  if (!drawCoversOutput(filterProgram_.get(), vertices)) {
    glClearColor(backgroundColorRed_, backgroundColorGreen_, backgroundColorBlue_, backgroundColorAlpha_);
    glClear(GL_COLOR_BUFFER_BIT);
  }

  // The unit here, the sampler value 2 set below and the unit passed to nearest.end() have to
  // agree.
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, firstInputFramebuffer_ ? firstInputFramebuffer_->texture() : 0);
  NearestSampling nearest;
  // Acts on the texture bound to the active unit, so it has to come before bindAdditionalInputs(),
  // where an override may select other units.
  if (readsTexelCentres(firstInputFramebuffer_.get(), inputRotation_, vertices, textureCoordinates)) nearest.begin();
  glUniform1i(filterInputTextureUniform_, 2);
  bindAdditionalInputs();

  // With no buffer object bound, GL keeps just the pointers and reads the arrays at
  // glDrawArrays(), so both must stay alive until then.
  glVertexAttribPointer(static_cast<GLuint>(filterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0, vertices);
  glVertexAttribPointer(static_cast<GLuint>(filterTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        textureCoordinates);
  // Without a program (it failed to link) the output keeps its background
  // colour rather than showing whatever program happens to be bound.
  if (filterProgram_) glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  nearest.end(GL_TEXTURE2);

  // After the draw, since the unlock may let the framebuffer be reused. The capture signal comes
  // last, so a woken thread finds the drawing commands already issued.
  unlockInputs();
  signalCaptureIfArmed();
}

void PXImageFilter::bindAdditionalInputs() {}

void PXImageFilter::unlockInputs() {
  if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
}

// Pixels may be left uncleared just when a program exists, it reports that it keeps positions, the
// quad is the full-screen one and blending is off. Blending would mix the old contents into the
// result.
bool PXImageFilter::drawCoversOutput(const GLProgram* program, const float* vertices) {
  return program != nullptr && program->keepsPositions() && vertices == kFullScreenQuad && !glIsEnabled(GL_BLEND);
}

// Decides whether nearest sampling can stand in for linear: when the output matches the turned
// input pixel for pixel, each fragment falls on a texel centre, where both give the same colour.
bool PXImageFilter::readsTexelCentres(const PXImageFramebuffer* input, GPUTextureRotation rotation,
                                      const float* vertices, const float* textureCoordinates) const {
  if (input == nullptr || !samplesInputAtTexelCentres() || vertices != kFullScreenQuad ||
      !isRotationCoordinates(textureCoordinates)) {
    return false;
  }
  // Example: a 640x480 input rotated left counts as 480x640, so it qualifies for a 480x640 output
  // but not for a 640x480 one.
  const ui::Size inputSize = input->size();
  const ui::Size turned = GPUTextureRotationSwapsWidthAndHeight(rotation) ? ui::Size{inputSize.height, inputSize.width}
                                                                          : inputSize;
  return turned == sizeOfFBO();
}

// Saves the filters of the texture bound to the active unit. If both are nearest already, changed_
// stays false and end() does nothing.
void PXImageFilter::NearestSampling::begin() {
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter_);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &magFilter_);
  changed_ = minFilter_ != GL_NEAREST || magFilter_ != GL_NEAREST;
  if (!changed_) return;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
}

// Filter modes belong to the texture object, so leaving them at nearest would affect later users
// of it. The unit is selected again because binding further inputs may have switched it; the same
// texture must still be bound there.
void PXImageFilter::NearestSampling::end(uint32_t unit) {
  if (!changed_) return;
  glActiveTexture(unit);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minFilter_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, magFilter_);
  changed_ = false;
}

// Works in two passes. First the targets are given the framebuffer and its size, then this filter
// lets go of its own hold, and just then are the targets told to draw. A target with several
// inputs fed from here thus has them all before its first draw.
void PXImageFilter::informTargetsAboutNewFrameAtTime(const media::MediaTime& frameTime) {
  if (frameProcessingCompletionBlock_) frameProcessingCompletionBlock_(*this, frameTime);

  // Targets are walked by position, a target at a time: one that changes
  // this filter's targets while being called cannot invalidate the walk.
  std::shared_ptr<PXImageInput> ignored = targetToIgnoreForUpdates_.lock();
  for (size_t i = 0; i < targets_.size(); ++i) {
    std::shared_ptr<PXImageInput> target = targets_[i];
    if (target == ignored) continue;
    int64_t textureIndex = targetTextureIndices_[i];
    setInputFramebufferForTarget(target, textureIndex);
    target->setInputSize(outputFrameSize(), textureIndex);
  }

  // Has to follow the first pass: a target that locks the framebuffer on receipt, as
  // setInputFramebuffer() here does, keeps it out of the pool after this unlock.
  if (std::shared_ptr<PXImageFramebuffer> output = framebufferForOutput()) output->unlock();
  // While a capture is armed the filter keeps its reference to the output.
  if (!usingNextFrameForImageCapture_) removeOutputFramebuffer();

  for (size_t i = 0; i < targets_.size(); ++i) {
    std::shared_ptr<PXImageInput> target = targets_[i];
    if (target == ignored) continue;
    target->newFrameReadyAtTime(frameTime, targetTextureIndices_[i]);
  }
}

ui::Size PXImageFilter::sizeOfFBO() const {
  ui::Size maximum = maximumOutputSize();
  // A zero maximum means no limit.
  if (maximum.isZero() || inputTextureSize_.width < maximum.width) return inputTextureSize_;
  return maximum;
}

// Hook for subclasses whose settings depend on the output size, such as a texel step;
// setInputSize() calls it.
void PXImageFilter::setupFilterForSize(ui::Size) {}

void PXImageFilter::endProcessing() {
  if (isEndProcessing_) return;
  // Set before forwarding, so a filter reached by several paths passes the end on once, and a loop
  // in the chain comes to a stop.
  isEndProcessing_ = true;
  for (size_t i = 0; i < targets_.size(); ++i) {
    std::shared_ptr<PXImageInput> target = targets_[i];
    target->endProcessing();
  }
}

// Clearing the forced maximum is what makes the size exact: setInputSize() then leaves it alone. A
// zero size ends the override, and the old size remains until the next setInputSize().
void PXImageFilter::forceProcessingAtSize(ui::Size frameSize) {
  performSyncOnProcessingQueue([&] {
    if (frameSize.isZero()) {
      overrideInputSize_ = false;
    } else {
      overrideInputSize_ = true;
      inputTextureSize_ = frameSize;
      forcedMaximumSize_ = ui::Size{};
    }
  });
}

// Stores just the bounds; the actual size is worked out in setInputSize() when the next input size
// arrives.
void PXImageFilter::forceProcessingAtSizeRespectingAspectRatio(ui::Size frameSize) {
  performSyncOnProcessingQueue([&] {
    if (frameSize.isZero()) {
      overrideInputSize_ = false;
      inputTextureSize_ = ui::Size{};
      forcedMaximumSize_ = ui::Size{};
    } else {
      overrideInputSize_ = true;
      forcedMaximumSize_ = frameSize;
    }
  });
}

const float* PXImageFilter::textureCoordinatesForRotation(GPUTextureRotation rotationMode) {
  int row = static_cast<int>(rotationMode);
  // Values outside the table, as well as "none", use the unrotated row, so the index stays in
  // bounds.
  if (row < 1 || row > 7) row = 0;
  return kRotationTextureCoordinates[row];
}

const float* PXImageFilter::fullScreenQuadVertices() { return kFullScreenQuad; }

ui::Size PXImageFilter::rotatedSize(ui::Size sizeToRotate, int64_t) const {
  // Uses the stored rotation, so setInputRotation() must come before setInputSize() for a frame
  // whose rotation changes.
  if (GPUTextureRotationSwapsWidthAndHeight(inputRotation_)) return ui::Size{sizeToRotate.height, sizeToRotate.width};
  return sizeToRotate;
}

// Maps a point in normalised 0 to 1 coordinates the way the rotation table maps the quad's
// corners, and must be kept in step with it. Example: (0.25, 0.1) rotated left becomes (0.9,
// 0.25).
ui::Point PXImageFilter::rotatedPoint(ui::Point point, GPUTextureRotation rotation) const {
  switch (rotation) {
    case GPUTextureRotationLeft:
      return ui::Point{1.0 - point.y, point.x};
    case GPUTextureRotationRight:
      return ui::Point{point.y, 1.0 - point.x};
    case GPUTextureRotationFlipVertical:
      return ui::Point{point.x, 1.0 - point.y};
    case GPUTextureRotationFlipHorizontal:
      return ui::Point{1.0 - point.x, point.y};
    case GPUTextureRotationRightFlipVertical:
      return ui::Point{point.y, point.x};
    case GPUTextureRotationRightFlipHorizontal:
      return ui::Point{1.0 - point.y, 1.0 - point.x};
    case GPUTextureRotation180:
      return ui::Point{1.0 - point.x, 1.0 - point.y};
    default:
      return point;
  }
}

void PXImageFilter::setBackgroundColorRed(float redComponent, float green, float blue, float alpha) {
  // Changing all four components on the queue keeps a draw from clearing with a mixture of old and
  // new ones.
  performSyncOnProcessingQueue([&] {
    backgroundColorRed_ = redComponent;
    backgroundColorGreen_ = green;
    backgroundColorBlue_ = blue;
    backgroundColorAlpha_ = alpha;
  });
}

// Image capture.

void PXImageFilter::useNextFrameForImageCapture() {
  performSyncOnProcessingQueue([&] {
    usingNextFrameForImageCapture_ = true;
    // Takes the resting signal, so that the capture waits for a new frame. If the filter is
    // already armed and nothing has been drawn since, there is no signal to take and the flag is
    // false already.
    if (imageCaptureSemaphore_->tryWait()) captureSignalled_ = false;
  });
}

ui::Image PXImageFilter::newCGImageFromCurrentlyProcessedOutput() {
  // Waits outside the queue, so that the awaited frame can be drawn there meanwhile. On a timeout
  // the result is an empty image and the filter stays armed.
  if (!imageCaptureSemaphore_->wait(kImageCaptureTimeoutSeconds)) return ui::Image();
  std::shared_ptr<PXImageFramebuffer> framebuffer;
  performSyncOnProcessingQueue([&] {
    // The capture lock moves to the image made below.
    framebuffer = std::move(captureFramebuffer_);
    usingNextFrameForImageCapture_ = false;
  });
  // Puts the semaphore back to its resting count of one, ready for the next arming.
  imageCaptureSemaphore_->signal();
  if (!framebuffer) return ui::Image();
  return framebuffer->newCGImageFromFramebufferContents();
}

void PXImageFilter::holdForCapture(const std::shared_ptr<PXImageFramebuffer>& output) {
  if (!usingNextFrameForImageCapture_) return;
  // An armed frame that nobody captured is superseded by this one: its
  // capture lock is given back, so it returns to the pool.
  if (captureFramebuffer_) captureFramebuffer_->unlock();
  // A lock separate from the one that informTargetsAboutNewFrameAtTime() releases, so the pixels
  // outlast the frame cycle until the capture is taken.
  output->lock();
  captureFramebuffer_ = output;
}

void PXImageFilter::signalCaptureIfArmed() {
  // One signal per armed capture: more would let a later capture return
  // before its own frame is drawn.
  if (!usingNextFrameForImageCapture_ || captureSignalled_) return;
  captureSignalled_ = true;
  imageCaptureSemaphore_->signal();
}

// Uniforms.

void PXImageFilter::setUniformAction(int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram,
                                     std::function<void()> action) {
  // The shared pointer keeps the filter alive until the queued block has run. It requires a filter
  // already owned by a shared_ptr, so this cannot be called from a constructor.
  auto self = std::static_pointer_cast<PXImageFilter>(shared_from_this());
  performAsyncOnProcessingQueue([self, uniform, shaderProgram, action = std::move(action)]() mutable {
    // The location means something in this program alone, and glUniform calls write to whichever
    // program is current.
    PXImageContext::setActiveShaderProgram(shaderProgram);
    self->setAndExecuteUniformStateCallbackAtIndex(uniform, shaderProgram, std::move(action));
  });
}

void PXImageFilter::setFloat(float floatValue, int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram) {
  setUniformAction(uniform, shaderProgram, [floatValue, uniform] { glUniform1f(uniform, floatValue); });
}

void PXImageFilter::setInteger(int32_t intValue, int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram) {
  setUniformAction(uniform, shaderProgram, [intValue, uniform] { glUniform1i(uniform, intValue); });
}

void PXImageFilter::setPoint(ui::Point pointValue, int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram) {
  GLfloat values[2] = {static_cast<GLfloat>(pointValue.x), static_cast<GLfloat>(pointValue.y)};
  setUniformAction(uniform, shaderProgram, [x = values[0], y = values[1], uniform] {
    const GLfloat point[2] = {x, y};
    glUniform2fv(uniform, 1, point);
  });
}

void PXImageFilter::setSize(ui::Size sizeValue, int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram) {
  setUniformAction(uniform, shaderProgram,
                   [w = static_cast<GLfloat>(sizeValue.width), h = static_cast<GLfloat>(sizeValue.height), uniform] {
                     const GLfloat size[2] = {w, h};
                     glUniform2fv(uniform, 1, size);
                   });
}

void PXImageFilter::setVec3(GPUVector3 vectorValue, int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram) {
  // The cast relies on the vector being laid out as consecutive floats; the action holds its own
  // copy, so the caller's value may go away.
  setUniformAction(uniform, shaderProgram,
                   [vectorValue, uniform] { glUniform3fv(uniform, 1, reinterpret_cast<const GLfloat*>(&vectorValue)); });
}

void PXImageFilter::setVec4(GPUVector4 vectorValue, int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram) {
  setUniformAction(uniform, shaderProgram,
                   [vectorValue, uniform] { glUniform4fv(uniform, 1, reinterpret_cast<const GLfloat*>(&vectorValue)); });
}

void PXImageFilter::setMatrix3f(const GPUMatrix3x3& matrix, int32_t uniform,
                                const std::shared_ptr<GLProgram>& shaderProgram) {
  setUniformAction(uniform, shaderProgram, [matrix, uniform] {
    // ES 2 accepts no transposing here, so the first three floats become matrix[0] in the shader.
    // The 3x3 convolution shader depends on this when it reads the top row's weights from
    // convolutionMatrix[0].
    glUniformMatrix3fv(uniform, 1, GL_FALSE, reinterpret_cast<const GLfloat*>(&matrix));
  });
}

void PXImageFilter::setMatrix4f(const GPUMatrix4x4& matrix, int32_t uniform,
                                const std::shared_ptr<GLProgram>& shaderProgram) {
  setUniformAction(uniform, shaderProgram, [matrix, uniform] {
    glUniformMatrix4fv(uniform, 1, GL_FALSE, reinterpret_cast<const GLfloat*>(&matrix));
  });
}

void PXImageFilter::setFloatArray(const float* arrayValue, uint32_t length, int32_t uniform,
                                  const std::shared_ptr<GLProgram>& shaderProgram) {
  // Copied because the action runs later and again for further draws, long after the caller's
  // array may be gone. A null array gives an empty vector, whatever the length.
  std::vector<GLfloat> values(arrayValue, arrayValue + (arrayValue != nullptr ? length : 0));
  setUniformAction(uniform, shaderProgram, [values = std::move(values), uniform] {
    glUniform1fv(uniform, static_cast<GLsizei>(values.size()), values.data());
  });
}

void PXImageFilter::setInteger(int32_t newInteger, const std::string& uniformName) {
  // The setters by name first wait for the queue to look up the location, then queue the change
  // itself without waiting.
  setInteger(newInteger, uniformIndex(uniformName), filterProgram_);
}

void PXImageFilter::setFloat(float newFloat, const std::string& uniformName) {
  setFloat(newFloat, uniformIndex(uniformName), filterProgram_);
}

void PXImageFilter::setSize(ui::Size newSize, const std::string& uniformName) {
  setSize(newSize, uniformIndex(uniformName), filterProgram_);
}

void PXImageFilter::setPoint(ui::Point newPoint, const std::string& uniformName) {
  setPoint(newPoint, uniformIndex(uniformName), filterProgram_);
}

void PXImageFilter::setFloatVec3(GPUVector3 newVec3, const std::string& uniformName) {
  setVec3(newVec3, uniformIndex(uniformName), filterProgram_);
}

void PXImageFilter::setFloatVec4(GPUVector4 newVec4, const std::string& uniformName) {
  setVec4(newVec4, uniformIndex(uniformName), filterProgram_);
}

void PXImageFilter::setFloatArray(const float* array, uint32_t count, const std::string& uniformName) {
  setFloatArray(array, count, uniformIndex(uniformName), filterProgram_);
}

void PXImageFilter::setAndExecuteUniformStateCallbackAtIndex(int32_t uniform, const std::shared_ptr<GLProgram>&,
                                                             std::function<void()> action) {
  // One action is kept per location, so a later value replaces the earlier one rather than being
  // replayed after it. Running on the queue keeps this map from changing while a draw walks it.
  std::function<void()>& recorded = uniformStateRestorationBlocks_[uniform];
  recorded = std::move(action);
  recorded();
}

void PXImageFilter::setUniformsForProgramAtIndex(uint32_t) {
  for (auto& [uniform, action] : uniformStateRestorationBlocks_) action();
}

}  // namespace tessera
