/*
 * Builds a line accumulator: each sampled edge pixel becomes two connected segments, and the
 * segments of points on one line cross at one spot, which shows up as a peak. A frame is read back
 * to the CPU, converted into vertices in lineCoordinates_ and drawn so that every crossing raises
 * a pixel's count. Counting uses either framebuffer fetch or additive blending, chosen once in
 * init() and followed by both the shader and the blend state. newFrameReadyAtTime() sizes the
 * buffers before it renders, as the read-back writes straight into them.
 */
#include "imaging/filters/lines/PXImageParallelCoordinateLineTransformFilter.h"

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

// Segment ends are computed in normalised device coordinates on the CPU, so no transform is
// needed.
constexpr const char* kSegmentVertexShaderText =
    PXIMAGE_SHADER_TEXT(attribute vec4 position; void main() { gl_Position = position; });

// One 8-bit step per segment crossing a pixel, summed by additive blending.
constexpr const char* kSegmentCountFragmentShaderText =
    PXIMAGE_SHADER_TEXT(precision mediump float; const float scalingFactor = 0.004;
                        void main() { gl_FragColor = vec4(scalingFactor, scalingFactor, scalingFactor, 1.0); });

// With framebuffer reads the count carries from red into green and blue, so
// more than 255 crossings can be told apart (read by the packed suppression).
constexpr const char* kSegmentCountFetchFragmentShaderText =
    "#extension GL_EXT_shader_framebuffer_fetch : require\n" PXIMAGE_SHADER_TEXT(
        precision mediump float; const float scalingFactor = 1.0 / 256.0; void main() {
          vec4 fragmentData = gl_LastFragData[0];
          fragmentData.r = fragmentData.r + scalingFactor;
          // Adds a step to green once red reaches 1. Red 1.0 + 1/256 = 1.0039 has floor 1, so
          // green gains 1/256 and the fract below leaves red at 0.0039.
          fragmentData.g = scalingFactor * floor(fragmentData.r) + fragmentData.g;
          fragmentData.b = scalingFactor * floor(fragmentData.g) + fragmentData.b;
          fragmentData.a = scalingFactor * floor(fragmentData.b) + fragmentData.a;
          fragmentData = fract(fragmentData);
          // Alpha is forced to 1, so the count lives in three channels and a carry out of blue is
          // dropped.
          gl_FragColor = vec4(fragmentData.rgb, 1.0);
        });

}  // namespace

std::shared_ptr<PXImageParallelCoordinateLineTransformFilter> PXImageParallelCoordinateLineTransformFilter::create() {
  auto filter = allocate<PXImageParallelCoordinateLineTransformFilter>();
  filter->init();
  return filter;
}

void PXImageParallelCoordinateLineTransformFilter::init() {
  // Kept in a member because the render must blend only when the shader does not add to the stored
  // count itself.
  usesFramebufferReads_ = PXImageContext::deviceSupportsFramebufferReads();
  initWithVertexShaderFromString(kSegmentVertexShaderText,
                                 usesFramebufferReads_ ? kSegmentCountFetchFragmentShaderText : kSegmentCountFragmentShaderText);
}

void PXImageParallelCoordinateLineTransformFilter::initializeAttributes() { filterProgram_->addAttribute("position"); }

// Allows one pair of segments for every four pixels, each pair taking 8 floats. A 640 x 480 frame
// gives 1228800 pixel bytes, 76800 pairs and 614400 floats.
void PXImageParallelCoordinateLineTransformFilter::generateLineCoordinates() {
  const double width = inputTextureSize_.width, height = inputTextureSize_.height;
  rawImagePixels_.assign(static_cast<size_t>(width * height * 4.0), 0);
  maxLinePairsToRender_ = static_cast<uint32_t>(width * height * 0.25);
  lineCoordinates_.assign(static_cast<size_t>(maxLinePairsToRender_) * 8, 0.0f);
}

void PXImageParallelCoordinateLineTransformFilter::newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t) {
  // Sized at the first frame, and again whenever a frame outgrows the buffers.
  const auto needed = static_cast<size_t>(inputTextureSize_.width * inputTextureSize_.height * 4.0);
  // Buffers grow but do not shrink: a smaller frame uses the front part of the larger ones.
  if (rawImagePixels_.size() < needed) generateLineCoordinates();
  // The render takes its geometry from the read-back, so it needs no vertices.
  renderToTextureWithVertices(nullptr, nullptr);
  informTargetsAboutNewFrameAtTime(frameTime);
}

void PXImageParallelCoordinateLineTransformFilter::renderToTextureWithVertices(const float*, const float*) {
  // Without an input there is nothing to read; if one is present, its lock is still given back.
  if (preventRendering_ || !firstInputFramebuffer_) {
    if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
    return;
  }

  const auto width = static_cast<uint32_t>(inputTextureSize_.width);
  const auto height = static_cast<uint32_t>(inputTextureSize_.height);
  PXImageContext::useImageProcessingContext();
  glFinish();
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // A source that only uploads a texture (a still picture) has no
  // framebuffer object to read from: read through a temporary one.
  GLuint temporaryFramebuffer = 0;
  if (firstInputFramebuffer_->missingFramebuffer()) {
    glGenFramebuffers(1, &temporaryFramebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, temporaryFramebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, firstInputFramebuffer_->texture(), 0);
  } else {
    firstInputFramebuffer_->activateFramebuffer();
  }
  glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
               rawImagePixels_.data());
  // Deleting the framebuffer object leaves the attached texture alone; that still belongs to the
  // input.
  if (temporaryFramebuffer != 0) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &temporaryFramebuffer);
  }

  linePairsToRender_ = 0;
  const size_t byteCount = static_cast<size_t>(width) * height * 4;
  const float xScale = 2.0f / static_cast<float>(width), yScale = 2.0f / static_cast<float>(height);
  // Eight bytes are two pixels, so every second pixel is looked at: columns 0, 2, 4 and so on,
  // shifting by one on alternate rows if the width is odd. The capacity test keeps the slot
  // calculation below from going under zero.
  for (size_t offset = 0; offset < byteCount && maxLinePairsToRender_ > 0; offset += 8) {
    if (rawImagePixels_[offset] == 0) continue;
    const size_t pixel = offset / 4;
    const auto column = static_cast<float>(pixel % width);
    const auto row = static_cast<float>(pixel / width);
    // Maps pixels to -1..1. In a 640 x 480 frame, column 480 and row 120 give x = 0.5 and y =
    // -0.5.
    const float x = column * xScale - 1.0f;
    const float y = row * yScale - 1.0f;
    // Once the list is full each further pair takes the last slot.
    const uint32_t slot = std::min(linePairsToRender_, maxLinePairsToRender_ - 1);
    float* segment = &lineCoordinates_[static_cast<size_t>(slot) * 8];
    // Joins (-1, -y) to (0, x) and (0, x) to (1, y). For x = 0.5, y = -0.5 that is (-1, 0.5) to
    // (0, 0.5) to (1, -0.5). The line detector's slope formulas invert exactly this layout, so the
    // two must change together.
    segment[0] = -1.0f;
    segment[1] = -y;
    segment[2] = 0.0f;
    segment[3] = x;
    segment[4] = 0.0f;
    segment[5] = x;
    segment[6] = 1.0f;
    segment[7] = y;
    // Stops at the capacity, so the draw call cannot ask for more vertices than the array holds.
    if (linePairsToRender_ < maxLinePairsToRender_) ++linePairsToRender_;
  }

  outputFramebuffer_ =
      PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(sizeOfFBO(), outputTextureOptions_, false);
  outputFramebuffer_->activateFramebuffer();
  holdForCapture(outputFramebuffer_);
  PXImageContext::setActiveShaderProgram(filterProgram_);
  setUniformsForProgramAtIndex(0);

  // Counts start from zero; leftovers in a reused framebuffer would appear as false peaks.
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // Each segment adds 0.004, about one 8-bit step (0.004 * 255 = 1.02), and an 8-bit channel
  // saturates near 255 crossings. The fetch shader has already added the old value, so blending as
  // well would count it twice.
  if (!usesFramebufferReads_) {
    glBlendEquation(GL_FUNC_ADD);
    glBlendFunc(GL_ONE, GL_ONE);
    glEnable(GL_BLEND);
  }
  // Line width is shared by the context and may have been widened elsewhere; a thicker segment
  // would raise neighbouring pixels too and blur the peaks.
  glLineWidth(1.0f);
  glVertexAttribPointer(static_cast<GLuint>(filterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        lineCoordinates_.data());
  // Only "position" feeds this program; the texture-coordinate array other
  // filters leave enabled would be read from their stale pointer.
  glDisableVertexAttribArray(1);
  if (filterProgram_ && linePairsToRender_ > 0) {
    // Two segments of two vertices make four per pair.
    glDrawArrays(GL_LINES, 0, static_cast<GLsizei>(linePairsToRender_ * 4));
  }
  glEnableVertexAttribArray(1);
  if (!usesFramebufferReads_) glDisable(GL_BLEND);

  firstInputFramebuffer_->unlock();
  signalCaptureIfArmed();
}

// Registered without setters, as this filter has no parameters of its own.
PXIMAGE_REGISTER_FILTER(PXImageParallelCoordinateLineTransformFilter);

}  // namespace tessera
