/*
 * Floods seed positions across an image by drawing the same shader repeatedly with a shrinking
 * sample step. setSizeInPixels() derives the pass count from the side length, and must accept a
 * size before the flooding can reach single-pixel steps on larger images. Each frame takes an
 * output framebuffer from the shared cache and pairs it with a privately owned scratch target that
 * is kept between frames. The passes read one and write the other, and the destructor frees the
 * scratch objects on the processing queue.
 */
#include "imaging/filters/generators/PXImageJFAVoronoiFilter.h"

#include <cmath>

#include "imaging/filters/generators/VoronoiShaderText.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

// sampleStep is a fraction of the side, not a pixel count: 0.5 reaches half the image away. The
// same value serves both axes, which is an equal pixel distance only on a square image.
constexpr const char* kVertexShaderText = PXIMAGE_SHADER_TEXT(
    attribute vec4 position; attribute vec4 inputTextureCoordinate; uniform float sampleStep;
    varying vec2 textureCoordinate; varying vec2 leftTextureCoordinate; varying vec2 rightTextureCoordinate;
    varying vec2 topTextureCoordinate; varying vec2 topLeftTextureCoordinate; varying vec2 topRightTextureCoordinate;
    varying vec2 bottomTextureCoordinate; varying vec2 bottomLeftTextureCoordinate;
    varying vec2 bottomRightTextureCoordinate;
    void main() {
      gl_Position = position;
      vec2 widthStep = vec2(sampleStep, 0.0);
      vec2 heightStep = vec2(0.0, sampleStep);
      vec2 widthHeightStep = vec2(sampleStep);
      vec2 widthNegativeHeightStep = vec2(sampleStep, -sampleStep);
      textureCoordinate = inputTextureCoordinate.xy;
      leftTextureCoordinate = inputTextureCoordinate.xy - widthStep;
      rightTextureCoordinate = inputTextureCoordinate.xy + widthStep;
      topTextureCoordinate = inputTextureCoordinate.xy - heightStep;
      topLeftTextureCoordinate = inputTextureCoordinate.xy - widthHeightStep;
      topRightTextureCoordinate = inputTextureCoordinate.xy + widthNegativeHeightStep;
      bottomTextureCoordinate = inputTextureCoordinate.xy + heightStep;
      bottomLeftTextureCoordinate = inputTextureCoordinate.xy - widthNegativeHeightStep;
      bottomRightTextureCoordinate = inputTextureCoordinate.xy + widthHeightStep;
    });

// Tests one neighbour. Only alpha 1.0 marks a texel that carries a seed, and the distance runs
// from this pixel to the seed's decoded position, not to the texel sampled. The strict comparison
// keeps the earlier candidate on a tie.
#define PXIMAGE_JFA_TRY(coordinate)                                \
  "sam = texture2D(inputImageTexture, " coordinate ");\n"          \
  "if (sam.a == 1.0) {\n"                                          \
  "  sub = getCoordFromColor(sam) - textureCoordinate;\n"          \
  "  l = dot(sub, sub);\n"                                         \
  "  if (l < smallestDist) { smallestDist = l; dst = sam; }\n"     \
  "}\n"

// The pixel's own seed is the first candidate, and the eight neighbours then compete with it. The
// winning texel is copied unchanged, so the encoded position survives every pass exactly. A pixel
// that finds no seed keeps its own value and can still be filled by a later pass.
constexpr const char* kJFAVoronoiFragmentShaderText =
    "precision highp float;\n"
    "varying vec2 textureCoordinate; varying vec2 leftTextureCoordinate; varying vec2 rightTextureCoordinate;\n"
    "varying vec2 topTextureCoordinate; varying vec2 topLeftTextureCoordinate;\n"
    "varying vec2 topRightTextureCoordinate; varying vec2 bottomTextureCoordinate;\n"
    "varying vec2 bottomLeftTextureCoordinate; varying vec2 bottomRightTextureCoordinate;\n"
    "uniform sampler2D inputImageTexture; uniform vec2 size;\n" PXIMAGE_VORONOI_DECODE
    "void main() {\n"
    "  vec2 sub; vec4 dst; vec4 sam; float l; float smallestDist;\n"
    "  vec4 local = texture2D(inputImageTexture, textureCoordinate);\n"
    "  if (local.a == 0.0) {\n"
    "    smallestDist = 1.0;\n"
    "  } else {\n"
    "    sub = getCoordFromColor(local) - textureCoordinate;\n"
    "    smallestDist = dot(sub, sub);\n"
    "  }\n"
    "  dst = local;\n" PXIMAGE_JFA_TRY("topRightTextureCoordinate") PXIMAGE_JFA_TRY("topTextureCoordinate")
        PXIMAGE_JFA_TRY("topLeftTextureCoordinate") PXIMAGE_JFA_TRY("bottomRightTextureCoordinate")
            PXIMAGE_JFA_TRY("bottomTextureCoordinate") PXIMAGE_JFA_TRY("bottomLeftTextureCoordinate")
                PXIMAGE_JFA_TRY("leftTextureCoordinate") PXIMAGE_JFA_TRY("rightTextureCoordinate")
    "  gl_FragColor = dst;\n"
    "}\n";

#undef PXIMAGE_JFA_TRY

}  // namespace

std::shared_ptr<PXImageJFAVoronoiFilter> PXImageJFAVoronoiFilter::create() {
  auto filter = allocate<PXImageJFAVoronoiFilter>();
  filter->initWithVertexShaderFromString(kVertexShaderText, kJFAVoronoiFragmentShaderText);
  filter->sampleStepUniform_ = filter->uniformIndex("sampleStep");
  filter->sizeUniform_ = filter->uniformIndex("size");
  return filter;
}

// The GL names can only be deleted with the context current, hence the hop to the processing
// queue. A filter that never rendered owns neither object and returns without it. The call is
// synchronous, so the captured locals outlive the block.
PXImageJFAVoronoiFilter::~PXImageJFAVoronoiFilter() {
  const GLuint framebuffer = secondFilterFramebuffer_, texture = secondFilterOutputTexture_;
  if (framebuffer == 0 && texture == 0) return;
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    if (framebuffer != 0) glDeleteFramebuffers(1, &framebuffer);
    if (texture != 0) glDeleteTextures(1, &texture);
  });
}

// Doubles from 1, so (300, 200) gives 512, an exact 256 stays 256, and coordinates of 1 or less
// give 1.
double PXImageJFAVoronoiFilter::nextPowerOfTwo(ui::Point input) {
  const double larger = std::max(input.x, input.y);
  double power = 1.0;
  while (power < larger) power *= 2.0;
  return power;
}

// Works on base-2 logarithms: equal logs mean a square, a whole log means a power of two. Side 256
// has log 8, which makes numPasses_ 7. A rejected size returns early and leaves numPasses_ as it
// was.
void PXImageJFAVoronoiFilter::setSizeInPixels(ui::Size newValue) {
  sizeInPixels_ = newValue;
  const float widthLog = std::log2(static_cast<float>(newValue.width));
  const float heightLog = std::log2(static_cast<float>(newValue.height));
  if (widthLog != heightLog) {
    pxImageLog("Voronoi point texture must be square");
    return;
  }
  // A 0 by 0 size has logs of minus infinity, which pass the equality and floor() tests, so the
  // range test is what stops it. It also stops a side such as 0.5, whose log is the whole number
  // -1.
  if (widthLog != std::floor(widthLog) || !(widthLog >= 0.0f)) {
    pxImageLog("Voronoi point texture must be a power of 2.  Texture size: %f, %f", newValue.width, newValue.height);
    return;
  }
  // Halving steps from half the side down to one pixel.
  numPasses_ = widthLog >= 1.0f ? static_cast<uint64_t>(widthLog) - 1 : 0;
  setSize(newValue, sizeUniform_, filterProgram_);
}

void PXImageJFAVoronoiFilter::prepareSecondFramebuffer(ui::Size size) {
  // The scratch target is reused from frame to frame and rebuilt only when the output size
  // changes.
  if (secondFilterFramebuffer_ != 0 && secondFramebufferSize_ == size) return;
  if (secondFilterFramebuffer_ != 0) glDeleteFramebuffers(1, &secondFilterFramebuffer_);
  if (secondFilterOutputTexture_ != 0) glDeleteTextures(1, &secondFilterOutputTexture_);
  glActiveTexture(GL_TEXTURE1);
  glGenTextures(1, &secondFilterOutputTexture_);
  glBindTexture(GL_TEXTURE_2D, secondFilterOutputTexture_);
  // Texels hold encoded positions, so linear filtering would blend two seeds into a position that
  // belongs to neither. Nearest filtering also needs no mipmaps, which this texture does not have.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // Steps near the border sample outside the image; clamping makes them repeat an edge texel,
  // which is still a valid candidate since its seed position is decoded from the colour.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height), 0,
               GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &secondFilterFramebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, secondFilterFramebuffer_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, secondFilterOutputTexture_, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  secondFramebufferSize_ = size;
}

void PXImageJFAVoronoiFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  if (preventRendering_) {
    // The input is unlocked on this path as well, so a skipped frame does not leave it locked.
    if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
    return;
  }
  PXImageContext::setActiveShaderProgram(filterProgram_);
  currentPass_ = 0;
  const ui::Size size = sizeOfFBO();
  outputFramebuffer_ = PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(size, outputTextureOptions_, false);
  prepareSecondFramebuffer(size);
  holdForCapture(outputFramebuffer_);

  const GLuint framebuffers[2] = {outputFramebuffer_->framebuffer(), secondFilterFramebuffer_};
  const GLuint textures[2] = {outputFramebuffer_->texture(), secondFilterOutputTexture_};
  // The passes alternate between the two targets; the seed pass goes where
  // the count of passes makes the last one land in the output.
  const uint64_t passes = numPasses_ + 1;
  // With side 256 there are 8 flooding passes: the seed pass draws to target 0, the output, and
  // eight flips return there. With an odd count it starts at 1, the scratch texture, and still
  // ends at 0.
  int target = passes % 2 == 0 ? 0 : 1;
  const GLfloat sizeValue[2] = {static_cast<GLfloat>(sizeInPixels_.width), static_cast<GLfloat>(sizeInPixels_.height)};
  // Captures `target` by reference, so each call draws into whichever side the loop has just
  // selected. The source goes on texture unit 2, matching the sampler uniform set below.
  auto draw = [&](GLuint sourceTexture, float sampleStep) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[target]);
    glViewport(0, 0, static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height));
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, sourceTexture);
    glUniform1i(filterInputTextureUniform_, 2);
    glUniform1f(sampleStepUniform_, sampleStep);
    glUniform2fv(sizeUniform_, 1, sizeValue);
    glVertexAttribPointer(static_cast<GLuint>(filterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0, vertices);
    glVertexAttribPointer(static_cast<GLuint>(filterTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                          textureCoordinates);
    if (filterProgram_) glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  };

  setUniformsForProgramAtIndex(0);
  // The seed pass runs the flooding shader too, so seeds already spread by half the side here. It
  // is the only pass that reads the input framebuffer.
  draw(firstInputFramebuffer_ ? firstInputFramebuffer_->texture() : 0, 0.5f);
  for (uint64_t pass = 1; pass <= passes; ++pass) {
    currentPass_ = static_cast<int>(pass);
    // The source must be taken before the flip: it is the texture just drawn. Swapping the two
    // lines would sample the texture being rendered to, whose result OpenGL leaves undefined.
    const GLuint source = textures[target];
    target = 1 - target;
    // The step is 0.5 to the power of the pass: 1/2, 1/4 and so on. For side 256, pass 8 uses
    // 1/256, exactly one pixel.
    draw(source, static_cast<float>(std::pow(0.5, static_cast<double>(pass))));
  }
  glBindTexture(GL_TEXTURE_2D, 0);

  // Released only after the seed pass has sampled it.
  if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
  signalCaptureIfArmed();
}

PXIMAGE_REGISTER_FILTER(PXImageJFAVoronoiFilter, {"setSizeInPixels:", &PXImageJFAVoronoiFilter::setSizeInPixels});

}  // namespace tessera
