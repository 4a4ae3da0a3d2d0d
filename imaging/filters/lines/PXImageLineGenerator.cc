/*
 * Turns slope and intercept pairs into segments spanning the output and draws them with additive
 * blending. The endpoints are worked out on the calling thread into lineCoordinates_; the drawing
 * and the notice to the targets then run synchronously on the processing queue. Rendering is
 * driven by renderLinesFromArray() alone, as the usual render method is empty.
 */
#include "imaging/filters/lines/PXImageLineGenerator.h"

#include <algorithm>

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

// Endpoints are already in normalised device coordinates, so they pass through unchanged.
constexpr const char* kLineVertexShaderText =
    PXIMAGE_SHADER_TEXT(attribute vec4 position; void main() { gl_Position = position; });

constexpr const char* kLineFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision mediump float; uniform vec3 lineColor; void main() { gl_FragColor = vec4(lineColor, 1.0); });

}  // namespace

std::shared_ptr<PXImageLineGenerator> PXImageLineGenerator::create() {
  auto filter = allocate<PXImageLineGenerator>();
  filter->init();
  return filter;
}

void PXImageLineGenerator::init() {
  initWithVertexShaderFromString(kLineVertexShaderText, kLineFragmentShaderText);
  lineWidthUniform_ = uniformIndex("lineWidth");
  lineColorUniform_ = uniformIndex("lineColor");
  setLineWidth(1.0);
  setLineColorRed(0.0f, 1.0f, 0.0f);
}

// The vertex shader has no texture coordinate input, so position is the sole attribute to
// register.
void PXImageLineGenerator::initializeAttributes() { filterProgram_->addAttribute("position"); }

void PXImageLineGenerator::setLineWidth(double newValue) {
  lineWidth_ = newValue;
  performSyncOnProcessingQueue([&] {
    // glLineWidth changes the state of the current context, so the imaging context must be current
    // first.
    PXImageContext::useImageProcessingContext();
    PXImageContext::setActiveShaderProgram(filterProgram_);
    glLineWidth(static_cast<GLfloat>(newValue));
  });
}

void PXImageLineGenerator::setLineColorRed(float redComponent, float greenComponent, float blueComponent) {
  // The colour is kept in the uniform alone; there is no member copy to read back.
  setVec3(GPUVector3{redComponent, greenComponent, blueComponent}, lineColorUniform_, filterProgram_);
}

void PXImageLineGenerator::renderLinesFromArray(const float* lineSlopeAndIntercepts, uint32_t numberOfLines,
                                                const media::MediaTime& frameTime) {
  // Targets are not informed in this case either.
  if (preventRendering_) return;
  if (lineCoordinates_.empty()) lineCoordinates_.assign(static_cast<size_t>(kMaximumLines) * 4, 0.0f);
  // The storage holds 1024 lines; a longer list is cut there.
  const uint32_t count = std::min(numberOfLines, kMaximumLines);
  for (uint32_t i = 0; i < count; ++i) {
    const float slope = lineSlopeAndIntercepts[i * 2];
    const float intercept = lineSlopeAndIntercepts[i * 2 + 1];
    float* line = &lineCoordinates_[static_cast<size_t>(i) * 4];
    // Catches the detector's vertical marker of 100000, whose intercept is an x position. The
    // other slopes it reports are far below 9000.
    if (slope > 9000.0f) {
      line[0] = intercept;
      line[1] = -1.0f;
      line[2] = intercept;
      line[3] = 1.0f;
    } else {
      // Evaluates the line at x = -1 and x = 1. Slope 0.5 and intercept 0.25 give (-1, -0.25) and
      // (1, 0.75). Ends beyond the top or bottom are clipped by GL.
      line[0] = -1.0f;
      line[1] = intercept - slope;
      line[2] = 1.0f;
      line[3] = slope + intercept;
    }
  }

  // The captures by reference hold because the call waits for the block to finish.
  performSyncOnProcessingQueue([&] {
    PXImageContext::setActiveShaderProgram(filterProgram_);
    outputFramebuffer_ =
        PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(sizeOfFBO(), outputTextureOptions_, false);
    outputFramebuffer_->activateFramebuffer();
    holdForCapture(outputFramebuffer_);
    setUniformsForProgramAtIndex(0);
    // Cleared even when there are no lines, so a reused framebuffer does not show old content.
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glBlendEquation(GL_FUNC_ADD);
    // Over transparent black a lone line keeps its exact colour; where lines cross, the colours
    // add up.
    glBlendFunc(GL_ONE, GL_ONE);
    glEnable(GL_BLEND);
    // With no vertex buffer bound, GL reads this memory at the draw call, so the vector must not
    // be resized before then. Each line is two vertices of two floats.
    glVertexAttribPointer(static_cast<GLuint>(filterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                          lineCoordinates_.data());
    // Only "position" feeds this program; the texture-coordinate array other
    // filters leave enabled would be read from their stale pointer.
    glDisableVertexAttribArray(1);
    if (filterProgram_ && count > 0) glDrawArrays(GL_LINES, 0, static_cast<GLsizei>(count * 2));
    // Puts back the shared state that other filters rely on.
    glEnableVertexAttribArray(1);
    glDisable(GL_BLEND);
    signalCaptureIfArmed();
    // Comes after the draw, so targets receive a finished frame.
    informTargetsAboutNewFrameAtTime(frameTime);
  });
}

PXIMAGE_REGISTER_FILTER(PXImageLineGenerator, {"setLineWidth:", &PXImageLineGenerator::setLineWidth},
                        {"setLineColorRed:green:blue:", &PXImageLineGenerator::setLineColorRed});

}  // namespace tessera
