/*
 * Produces frames of a single colour by clearing a framebuffer instead of drawing. A colour
 * change, a new target or a forced size ends in pushFrame(), which queues a frame on the
 * processing queue; the render then reads color_ when it clears. Nothing is pushed while
 * inputTextureSize_ is zero, so a colour set before the size is simply kept until a frame can be
 * made.
 */
#include "imaging/filters/generators/PXImageSolidColorGenerator.h"

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

// What a drawn frame would show; the render only clears to the colour.
constexpr const char* kSolidColorFragmentShaderText =
    PXIMAGE_SHADER_TEXT(precision lowp float; varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture;
                        uniform vec4 color; uniform float useExistingAlpha; void main() {
                          vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
                          // With useExistingAlpha 0 the result is max(a, 1) = 1; with 1 it is
                          // max(a, 0), the texture's own alpha.
                          gl_FragColor = vec4(color.rgb, max(textureColor.a, 1.0 - useExistingAlpha));
                        });

}  // namespace

std::shared_ptr<PXImageSolidColorGenerator> PXImageSolidColorGenerator::create() {
  auto filter = allocate<PXImageSolidColorGenerator>();
  filter->init();
  return filter;
}

void PXImageSolidColorGenerator::init() {
  initWithFragmentShaderFromString(kSolidColorFragmentShaderText);
  colorUniform_ = uniformIndex("color");
  useExistingAlphaUniform_ = uniformIndex("useExistingAlpha");
  // Assigned directly because setColorRed() would also queue a frame. The uniform is filled here
  // once; later changes go to color_ alone, which the clear reads.
  color_ = GPUVector4{0.0f, 0.0f, 0.5f, 1.0f};
  setFloatVec4(color_, "color");
  setUseExistingAlpha(false);
}

void PXImageSolidColorGenerator::renderToTextureWithVertices(const float*, const float*) {
  // The input's lock is given back even when nothing is rendered, since this filter has no further
  // use for it.
  if (preventRendering_) {
    if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
    return;
  }
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    outputFramebuffer_ =
        PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(sizeOfFBO(), outputTextureOptions_, false);
    // Must come before the clear, which acts on whichever framebuffer is bound.
    outputFramebuffer_->activateFramebuffer();
    holdForCapture(outputFramebuffer_);
    // glClear runs no shader and ignores the viewport, so the vertex and texture coordinate
    // arguments stay unused.
    glClearColor(color_.one, color_.two, color_.three, color_.four);
    glClear(GL_COLOR_BUFFER_BIT);
    // The input is not read; it goes back to the pool at once.
    if (firstInputFramebuffer_) {
      firstInputFramebuffer_->unlock();
      // pushFrame() can render again without a new input. Dropping the pointer keeps that next
      // render from unlocking the same framebuffer twice.
      firstInputFramebuffer_.reset();
    }
    signalCaptureIfArmed();
  });
}

// The queued task holds a weak pointer, so a waiting frame does not keep the generator alive; once
// locked, it lives until the task ends.
void PXImageSolidColorGenerator::pushFrame() {
  std::weak_ptr<PXImageOutput> weakSelf = weak_from_this();
  performAsyncOnProcessingQueue([weakSelf] {
    std::shared_ptr<PXImageOutput> self = weakSelf.lock();
    if (!self) return;
    auto* generator = static_cast<PXImageSolidColorGenerator*>(self.get());
    // Tested when the task runs, not when it is queued, so a size set in between still counts.
    if (generator->inputTextureSize_.isZero()) return;  // nothing to fill yet
    generator->newFrameReadyAtTime(media::MediaTime::indefinite(), 0);
  });
}

void PXImageSolidColorGenerator::setColorRed(float redComponent, float greenComponent, float blueComponent,
                                             float alphaComponent) {
  color_ = GPUVector4{redComponent, greenComponent, blueComponent, alphaComponent};
  pushFrame();
}

// Goes through setColorRed() so that both setters store the colour and push one frame in the same
// way.
void PXImageSolidColorGenerator::setColor(GPUVector4 newValue) {
  setColorRed(newValue.one, newValue.two, newValue.three, newValue.four);
}

// Pushes no frame, unlike the colour setters, because the cleared output does not depend on this
// flag.
void PXImageSolidColorGenerator::setUseExistingAlpha(bool newValue) {
  useExistingAlpha_ = newValue;
  setFloat(newValue ? 1.0f : 0.0f, useExistingAlphaUniform_, filterProgram_);
}

void PXImageSolidColorGenerator::forceProcessingAtSize(ui::Size frameSize) {
  // The base class runs first so that the size test below sees the state it leaves.
  PXImageFilter::forceProcessingAtSize(frameSize);
  if (!inputTextureSize_.isZero()) pushFrame();
}

void PXImageSolidColorGenerator::addTarget(const std::shared_ptr<PXImageInput>& newTarget, int64_t textureLocation) {
  // The target is attached before the push, so the queued frame can reach it.
  PXImageFilter::addTarget(newTarget, textureLocation);
  // A new target gets the current colour without waiting for a change; the
  // frame goes to every target, which see the same colour again.
  if (!inputTextureSize_.isZero()) pushFrame();
}

PXIMAGE_REGISTER_FILTER(PXImageSolidColorGenerator,
                        {"setColorRed:green:blue:alpha:", &PXImageSolidColorGenerator::setColorRed},
                        {"setUseExistingAlpha:", &PXImageSolidColorGenerator::setUseExistingAlpha});

}  // namespace tessera
