/*
 * Times a filter chain and chained plain GL draws, and reduces both to medians. FrameSource
 * uploads one picture and hands its framebuffer to its targets; at the far end FrameProbe keeps
 * the newest framebuffer locked until the next arrives or release() is called. BareDraw builds one
 * program, texture and framebuffer per pass up front, so that round() only has to draw. GL work
 * goes through synchronous blocks on the processing queue, which is why those blocks can capture
 * locals by reference. compareRotating() sees both sides only as functions returning seconds per
 * frame.
 */
#include "bench/support/BareDraw.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageInput.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Divides the elapsed time by `frames`, so that must be at least 1 for the figure to mean
// anything.
double secondsSince(Clock::time_point start, int frames) {
  return std::chrono::duration<double>(Clock::now() - start).count() / frames;
}

// Does not look at the compile status: a shader that failed to compile makes its program fail to
// link, and link() stops there.
GLuint compile(GLenum type, const char* text) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  return shader;
}

}  // namespace

std::vector<uint8_t> noiseRGBA(int width, int height) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  // The product is shifted first and then cut to a byte, which keeps bits 24 to 31: i = 1 gives
  // 0x9E (158) and i = 2 gives 0x3C (60). Alpha bytes are noise too.
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  return rgba;
}

std::shared_ptr<FrameSource> FrameSource::create(int width, int height, const std::vector<uint8_t>& rgba) {
  auto source = allocate<FrameSource>();
  source->width_ = width;
  source->height_ = height;
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    source->outputFramebuffer_ = PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(
        ui::Size{static_cast<double>(width), static_cast<double>(height)}, true);
    // The same framebuffer is handed out at every push, so the locks and unlocks of its receivers
    // must not decide when it goes back to the pool.
    source->outputFramebuffer_->disableReferenceCounting();
    glBindTexture(GL_TEXTURE_2D, source->outputFramebuffer_->texture());
    // GL copies the bytes during this call, so `rgba` need not outlive create().
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
  });
  return source;
}

uint32_t FrameSource::texture() const { return outputFramebuffer_->texture(); }

void FrameSource::pushFrame(int64_t frame) {
  performSyncOnProcessingQueue([&] {
    const media::MediaTime time = media::MediaTime::make(frame, 30);
    const ui::Size size{static_cast<double>(width_), static_cast<double>(height_)};
    // Every target gets its size and framebuffer before the first one is told of the frame. A
    // filter listed at two texture indices therefore has both inputs in place when it starts
    // drawing.
    for (size_t i = 0; i < targets_.size(); ++i) {
      targets_[i]->setInputSize(size, targetTextureIndices_[i]);
      targets_[i]->setInputFramebuffer(outputFramebuffer_, targetTextureIndices_[i]);
    }
    for (size_t i = 0; i < targets_.size(); ++i) targets_[i]->newFrameReadyAtTime(time, targetTextureIndices_[i]);
    glFinish();
  });
}

// `frame` is advanced in the caller's variable, so timestamps run on from round to round: after
// ten frames from 0, the next round starts at 10, or 10/30 s. The time includes the queue dispatch
// of each frame.
double FrameSource::round(int frames, int64_t& frame) {
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) pushFrame(frame++);
  return secondsSince(start, frames);
}

std::vector<uint8_t> FrameProbe::readMiddleRow() const {
  std::vector<uint8_t> row;
  performSyncOnProcessingQueue([&] {
    if (!last_) return;
    PXImageContext::useImageProcessingContext();
    const auto width = static_cast<int>(last_->size().width);
    const auto height = static_cast<int>(last_->size().height);
    row.resize(static_cast<size_t>(width) * 4);
    last_->activateFramebuffer();
    // Reads a single row at height / 2, so a height of 5 gives row 2. The framebuffer has to be
    // bound first, as glReadPixels reads from the current one.
    glReadPixels(0, height / 2, width, 1, GL_RGBA, GL_UNSIGNED_BYTE, row.data());
  });
  return row;
}

std::vector<uint8_t> FrameProbe::readPixels() const {
  std::vector<uint8_t> pixels;
  performSyncOnProcessingQueue([&] {
    if (!last_) return;
    PXImageContext::useImageProcessingContext();
    const auto width = static_cast<int>(last_->size().width);
    const auto height = static_cast<int>(last_->size().height);
    // Sized from the framebuffer itself, not from size_, since the two can differ. RGBA rows are a
    // multiple of four bytes, so GL's default pack alignment adds no padding between them.
    pixels.resize(static_cast<size_t>(width) * height * 4);
    last_->activateFramebuffer();
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  });
  return pixels;
}

// Gives up the lock that setInputFramebuffer() took. A framebuffer still waiting in incoming_ is
// left alone.
void FrameProbe::release() {
  performSyncOnProcessingQueue([&] {
    if (last_) last_->unlock();
    last_.reset();
  });
}

// Takes the lock that keeps the framebuffer from being reused while the probe holds it. One that
// was delivered but never followed by a new frame is unlocked here, so its lock is not lost.
void FrameProbe::setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& framebuffer, int64_t) {
  if (incoming_) incoming_->unlock();
  incoming_ = framebuffer;
  if (incoming_) incoming_->lock();
}

void FrameProbe::newFrameReadyAtTime(const media::MediaTime&, int64_t) {
  if (last_) last_->unlock();
  // The lock moves along with the pointer, so there is no second lock() here. last_ is replaced
  // before the count goes up, so a waiter woken by the count finds the frame already stored. The
  // mutex guards only frames_; the framebuffers are read back on the processing queue.
  last_ = std::move(incoming_);
  incoming_.reset();
  std::lock_guard lock(mutex_);
  ++frames_;
  arrived_.notify_all();
}

bool FrameProbe::waitForFrames(int64_t count, double seconds) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait and after each wake-up, so a count already
  // reached returns at once and a spurious wake-up does no harm. The mutex is released while
  // waiting, which lets newFrameReadyAtTime() count.
  return arrived_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return frames_ >= count; });
}

// Alpha is left out because a cleared pixel is opaque black (0, 0, 0, 1) and would otherwise count
// as drawn. Writing the bound as i + 3 < size() keeps an empty row from wrapping below zero; it
// returns false.
bool rowHasColour(const std::vector<uint8_t>& rgba) {
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    if (rgba[i] || rgba[i + 1] || rgba[i + 2]) return true;
  }
  return false;
}

std::vector<FloorPass> fullFramePasses(int width, int height, int passes) {
  return std::vector<FloorPass>(static_cast<size_t>(passes), FloorPass{width, height});
}

// Size, quad and read-back stay as they were, so the copy floor covers the same pixels as the pass
// it stands for.
std::vector<FloorPass> copiesOf(std::vector<FloorPass> passes) {
  for (FloorPass& pass : passes) {
    pass.taps = 1;
    pass.linear = true;
  }
  return passes;
}

bool readsSeveralTaps(const std::vector<FloorPass>& passes) {
  return std::any_of(passes.begin(), passes.end(), [](const FloorPass& pass) { return pass.taps > 1; });
}

std::string describeReads(const std::vector<FloorPass>& passes) {
  std::string text;
  for (const FloorPass& pass : passes) {
    if (!text.empty()) text += " + ";
    text += std::to_string(pass.taps) + (pass.linear ? " linear" : " nearest");
  }
  return text;
}

namespace {

// A bare shader reading `taps` texels in a square around the pixel,
// "texelStep" apart, and averaging them; one tap is the pipeline's own copy.
std::string tapsFragmentShaderText(int taps) {
  if (taps <= 1) return passthroughFragmentShaderText;
  // Lays the reads out in the smallest near-square grid that holds them: 9 taps give 3 x 3, while
  // 5 taps give 3 columns and 2 rows with the last row part filled.
  const int columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(taps))));
  const int rows = (taps + columns - 1) / columns;
  std::string text =
      "precision highp float;\nvarying highp vec2 textureCoordinate;\nuniform sampler2D inputImageTexture;\n"
      "uniform highp vec2 texelStep;\nvoid main() {\n  highp vec4 sum = vec4(0.0);\n";
  for (int tap = 0; tap < taps; ++tap) {
    // Centres the grid on the pixel; an even side leans one step to the positive. With 5 taps, dx
    // runs from -1 to 1 and dy is 0 or 1.
    const int dx = tap % columns - (columns - 1) / 2, dy = tap / columns - (rows - 1) / 2;
    text += "  sum += texture2D(inputImageTexture, textureCoordinate + texelStep * vec2(" + std::to_string(dx) +
            ".0, " + std::to_string(dy) + ".0));\n";
  }
  // to_string() writes six decimals, so 9 taps are weighted by 0.111111: close enough to an
  // average for a timing.
  text += "  gl_FragColor = sum * " + std::to_string(1.0 / taps) + ";\n}\n";
  return text;
}

GLuint link(const std::string& fragmentShaderText) {
  const GLuint program = glCreateProgram();
  const GLuint vertexShader = compile(GL_VERTEX_SHADER, defaultVertexShaderText);
  const GLuint fragmentShader = compile(GL_FRAGMENT_SHADER, fragmentShaderText.c_str());
  glAttachShader(program, vertexShader);
  glAttachShader(program, fragmentShader);
  // Locations take effect only at link time, so they are bound before glLinkProgram. The numbers 0
  // and 1 must match the attribute arrays that round() sets up.
  glBindAttribLocation(program, 0, "position");
  glBindAttribLocation(program, 1, "inputTextureCoordinate");
  glLinkProgram(program);
  // The shaders stay attached, so GL keeps them until the program itself is deleted.
  glDeleteShader(vertexShader);
  glDeleteShader(fragmentShader);
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  // Also catches a failed compile. Going on would time draws that do nothing, so the run ends with
  // the shader text printed.
  if (!linked) {
    std::fprintf(stderr, "bench: a floor program failed to link:\n%s\n", fragmentShaderText.c_str());
    std::abort();
  }
  return program;
}

GLint filterFor(bool linear) { return linear ? GL_LINEAR : GL_NEAREST; }

}  // namespace

BareDraw::BareDraw(int width, int height, int passes) : BareDraw(fullFramePasses(width, height, passes)) {}

// The vectors are sized from the member passes_, not the parameter, which has been moved from by
// then. This relies on passes_ being declared first in the class.
BareDraw::BareDraw(std::vector<FloorPass> passes)
    : passes_(std::move(passes)),
      programs_(passes_.size()),
      framebuffers_(passes_.size()),
      textures_(passes_.size()) {
  const auto count = static_cast<GLsizei>(passes_.size());
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    glGenTextures(count, textures_.data());
    glGenFramebuffers(count, framebuffers_.data());
    for (size_t pass = 0; pass < passes_.size(); ++pass) {
      const FloorPass& floorPass = passes_[pass];
      programs_[pass] = link(tapsFragmentShaderText(floorPass.taps));
      glUseProgram(programs_[pass]);
      // Texture unit 2 is the one round() binds each pass's input to; the two have to change
      // together.
      glUniform1i(glGetUniformLocation(programs_[pass], "inputImageTexture"), 2);
      const GLint step = glGetUniformLocation(programs_[pass], "texelStep");
      // The location is -1 for a program without this uniform.
      if (step >= 0) {
        // Turns a spacing in the pass's own texels into texture coordinates. For a 320-wide pass
        // over a 640-wide input, a spacing of 0.5 gives 0.5 / 320 = 1 / 640, exactly one input
        // texel.
        glUniform2f(step, floorPass.readSpacing / floorPass.width, floorPass.readSpacing / floorPass.height);
      }
      // Each texture is read by the next pass only, with that pass's filtering.
      const bool nextLinear = pass + 1 < passes_.size() ? passes_[pass + 1].linear : true;
      glBindTexture(GL_TEXTURE_2D, textures_[pass]);
      // Filtering belongs to the texture, not the program, so it is chosen here for the reader. It
      // must also be a filter without mipmaps, since only level 0 exists.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filterFor(nextLinear));
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filterFor(nextLinear));
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, floorPass.width, floorPass.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                   nullptr);
      glBindFramebuffer(GL_FRAMEBUFFER, framebuffers_[pass]);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures_[pass], 0);
      if (floorPass.readBack) {
        // One buffer serves all passes read back, so it grows to the largest: 640 x 360 needs
        // 921600 bytes, and a later 320 x 180 pass leaves it that size. Each read overwrites the
        // one before.
        readBackPixels_.resize(std::max(readBackPixels_.size(),
                                        static_cast<size_t>(floorPass.width) * floorPass.height * 4));
      }
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    PXImageContext::sharedImageProcessingContext()->setCurrentShaderProgram(nullptr);
  });
}

// The names belong to the image processing context, so it must be current when they are deleted.
BareDraw::~BareDraw() {
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    const auto count = static_cast<GLsizei>(passes_.size());
    glDeleteFramebuffers(count, framebuffers_.data());
    glDeleteTextures(count, textures_.data());
    for (const uint32_t program : programs_) glDeleteProgram(program);
  });
}

double BareDraw::round(uint32_t inputTexture, int frames) const {
  double seconds = 0;
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    // Corners and coordinates are in the same strip order, so the whole input is stretched over
    // whatever quad is drawn. They are passed as plain memory pointers, which GL accepts as such
    // only while no buffer is bound to GL_ARRAY_BUFFER.
    static const GLfloat fullQuad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    static const GLfloat coordinates[] = {0, 0, 1, 0, 0, 1, 1, 1};
    // The input is the pipeline's texture: its filtering goes back as found.
    GLint inputMin = GL_LINEAR, inputMag = GL_LINEAR;
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, inputTexture);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &inputMin);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &inputMag);
    // The empty test comes first because front() on an empty vector is undefined.
    const GLint firstFilter = filterFor(passes_.empty() || passes_.front().linear);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, firstFilter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, firstFilter);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    // Started after the set-up and read again before the clean-up, so neither is in the figure.
    const auto start = Clock::now();
    for (int frame = 0; frame < frames; ++frame) {
      for (size_t pass = 0; pass < passes_.size(); ++pass) {
        const FloorPass& floorPass = passes_[pass];
        glUseProgram(programs_[pass]);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffers_[pass]);
        glViewport(0, 0, floorPass.width, floorPass.height);
        // A full-frame opaque draw covers every pixel: only a smaller quad
        // needs the rest cleared.
        if (!floorPass.quad.empty()) {
          glClearColor(0, 0, 0, 1);
          glClear(GL_COLOR_BUFFER_BIT);
        }
        glActiveTexture(GL_TEXTURE2);
        // Pass 0 reads the input, pass 1 reads textures_[0], pass 2 reads textures_[1], and so on.
        glBindTexture(GL_TEXTURE_2D, pass == 0 ? inputTexture : textures_[pass - 1]);
        // Four corners of two floats are read, so a quad that is not empty must hold eight values.
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, floorPass.quad.empty() ? fullQuad : floorPass.quad.data());
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, coordinates);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        if (floorPass.readBack) {
          // Inside the timed loop on purpose: the read-back counts as part of the pass's cost.
          glReadPixels(0, 0, floorPass.width, floorPass.height, GL_RGBA, GL_UNSIGNED_BYTE, readBackPixels_.data());
        }
      }
      glFinish();
    }
    seconds = secondsSince(start, frames);
    glActiveTexture(GL_TEXTURE2);
    // After several passes unit 2 holds an intermediate texture, so the input is bound again;
    // otherwise its old filtering would be written to the wrong texture.
    glBindTexture(GL_TEXTURE_2D, inputTexture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, inputMin);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, inputMag);
    glBindTexture(GL_TEXTURE_2D, 0);
    // The pipeline's record of the bound program no longer holds.
    PXImageContext::sharedImageProcessingContext()->setCurrentShaderProgram(nullptr);
  });
  return seconds;
}

std::vector<uint8_t> BareDraw::readLastRow() const {
  std::vector<uint8_t> row;
  // Without passes there is no framebuffer to bind. With passes but no round yet, the row is
  // undefined, because the textures were allocated without contents.
  if (passes_.empty()) return row;
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    const FloorPass& last = passes_.back();
    row.resize(static_cast<size_t>(last.width) * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffers_.back());
    glReadPixels(0, last.height / 2, last.width, 1, GL_RGBA, GL_UNSIGNED_BYTE, row.data());
  });
  return row;
}

Comparisons compareRotating(const std::function<double()>& ours, const std::vector<std::function<double()>>& floors,
                            int rounds) {
  std::vector<std::function<double()>> sides{ours};
  sides.insert(sides.end(), floors.begin(), floors.end());
  // Warm-up: the returned times are dropped.
  for (const auto& side : sides) side();
  std::vector<std::vector<double>> seconds(sides.size()), ratios(floors.size());
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> times(sides.size());
    for (size_t k = 0; k < sides.size(); ++k) {
      // With three sides, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0, and round 3 starts over.
      // Times are stored by side, not by running order, so index 0 is always ours.
      const size_t side = (static_cast<size_t>(round) + k) % sides.size();
      times[side] = sides[side]();
    }
    for (size_t side = 0; side < sides.size(); ++side) seconds[side].push_back(times[side]);
    // Above 1 means ours is slower. The median is taken over these per-round ratios, so it can
    // differ from the ratio of the medians: ours 2, 4, 9 against 1, 4, 3 gives ratios 2, 1, 3 and
    // median 2, not 4 / 3.
    for (size_t floor = 0; floor < floors.size(); ++floor) ratios[floor].push_back(times[0] / times[floor + 1]);
  }
  Comparisons result;
  result.seconds = median(seconds[0]);
  for (size_t floor = 0; floor < floors.size(); ++floor) {
    result.floorSeconds.push_back(median(seconds[floor + 1]));
    result.ratios.push_back(median(ratios[floor]));
  }
  return result;
}

Comparison compareAlternately(const std::function<double()>& ours, const std::function<double()>& floor,
                              int rounds) {
  const Comparisons result = compareRotating(ours, {floor}, rounds);
  return Comparison{result.seconds, result.floorSeconds[0], result.ratios[0]};
}

}  // namespace tessera::bench
