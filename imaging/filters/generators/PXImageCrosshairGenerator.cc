/*
 * Draws one GL point per coordinate pair and lets the fragment shader cut a cross out of the
 * point's square. Setup binds the position attribute and stores the uniform indices that the
 * setters send through. Each render call then clears a fresh output framebuffer, draws the points
 * and passes the frame to the targets, all inside one synchronous block on the processing queue.
 */
#include "imaging/filters/generators/PXImageCrosshairGenerator.h"

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

constexpr const char* kCrosshairVertexShaderText = PXIMAGE_SHADER_TEXT(
    attribute vec4 position; uniform float crosshairWidth; varying vec2 centerLocation; varying float pointSpacing;
    void main() {
      // Maps 0-1 coordinates to clip space: 0.25 becomes -0.5 and 0.5 lands in the middle.
      gl_Position = vec4(((position.xy * 2.0) - 1.0), 0.0, 1.0);
      // The square is one pixel wider than the bars, as the fragment shader leaves its first row
      // and column empty. Width 5 gives a 6-pixel square, a spacing of 0.2 and a centre at 0.2 * 3
      // = 0.6.
      gl_PointSize = crosshairWidth + 1.0;
      pointSpacing = 1.0 / crosshairWidth;
      centerLocation = vec2(pointSpacing * ceil(crosshairWidth / 2.0), pointSpacing * ceil(crosshairWidth / 2.0));
    });

constexpr const char* kCrosshairFragmentShaderText =
    PXIMAGE_SHADER_TEXT(precision highp float; uniform vec3 crosshairColor; varying vec2 centerLocation;
                        varying float pointSpacing; void main() {
                          vec2 distanceFromCenter = abs(centerLocation - gl_PointCoord.xy);
                          // Each product is one bar: the first step() skips the leading row or
                          // column, the second keeps what lies within 0.09 of the centre line. At
                          // width 5 the pixel centres of an aligned square fall at 0.083, 0.25,
                          // 0.417, 0.583, 0.75 and 0.917; only 0.583 is near enough to 0.6, so the
                          // bar is one pixel thick and five long.
                          float axisTest = step(pointSpacing, gl_PointCoord.y) * step(distanceFromCenter.x, 0.09) +
                                           step(pointSpacing, gl_PointCoord.x) * step(distanceFromCenter.y, 0.09);
                          gl_FragColor = vec4(crosshairColor * axisTest, axisTest);
                        });

}  // namespace

std::shared_ptr<PXImageCrosshairGenerator> PXImageCrosshairGenerator::create() {
  auto filter = allocate<PXImageCrosshairGenerator>();
  filter->init();
  return filter;
}

void PXImageCrosshairGenerator::init() {
  initWithVertexShaderFromString(kCrosshairVertexShaderText, kCrosshairFragmentShaderText);
  // Both indices must be stored before the setters below send the defaults through them.
  crosshairWidthUniform_ = uniformIndex("crosshairWidth");
  crosshairColorUniform_ = uniformIndex("crosshairColor");
  setCrosshairWidth(5.0);
  setCrosshairColorRed(0.0f, 1.0f, 0.0f);
}

void PXImageCrosshairGenerator::initializeAttributes() { filterProgram_->addAttribute("position"); }

void PXImageCrosshairGenerator::setCrosshairWidth(double newValue) {
  crosshairWidth_ = newValue;
  setFloat(static_cast<float>(newValue), crosshairWidthUniform_, filterProgram_);
}

void PXImageCrosshairGenerator::setCrosshairColorRed(float redComponent, float greenComponent, float blueComponent) {
  setVec3(GPUVector3{redComponent, greenComponent, blueComponent}, crosshairColorUniform_, filterProgram_);
}

// The coordinates are read straight from the caller's memory, which only has to stay valid until
// this call returns because the block runs synchronously.
void PXImageCrosshairGenerator::renderCrosshairsFromArray(const float* crosshairCoordinates,
                                                          uint32_t numberOfCrosshairs,
                                                          const media::MediaTime& frameTime) {
  if (preventRendering_) return;
  performSyncOnProcessingQueue([&] {
    PXImageContext::setActiveShaderProgram(filterProgram_);
    outputFramebuffer_ =
        PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(sizeOfFBO(), outputTextureOptions_, false);
    outputFramebuffer_->activateFramebuffer();
    holdForCapture(outputFramebuffer_);
    setUniformsForProgramAtIndex(0);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // With no points the draw is skipped, but the cleared frame still goes on, so targets do not
    // keep showing old crosshairs.
    if (filterProgram_ && numberOfCrosshairs > 0 && crosshairCoordinates != nullptr) {
      glVertexAttribPointer(static_cast<GLuint>(filterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                            crosshairCoordinates);
      // Only "position" feeds this program; the texture-coordinate array
      // other filters leave enabled would be read from their stale pointer.
      glDisableVertexAttribArray(1);
      glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(numberOfCrosshairs));
      // Restores the array for the filters that draw after this one.
      glEnableVertexAttribArray(1);
    }
    signalCaptureIfArmed();
    informTargetsAboutNewFrameAtTime(frameTime);
  });
}

PXIMAGE_REGISTER_FILTER(PXImageCrosshairGenerator,
                        {"setCrosshairWidth:", &PXImageCrosshairGenerator::setCrosshairWidth},
                        {"setCrosshairColorRed:green:blue:", &PXImageCrosshairGenerator::setCrosshairColorRed});

}  // namespace tessera
