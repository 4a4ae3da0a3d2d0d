#include "bench/support/BareDraw.h"

#include <algorithm>
#include <chrono>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageInput.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera::bench {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start, int frames) {
  return std::chrono::duration<double>(Clock::now() - start).count() / frames;
}

GLuint compile(GLenum type, const char* text) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  return shader;
}

}  // namespace

std::vector<uint8_t> noiseRGBA(int width, int height) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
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
    source->outputFramebuffer_->disableReferenceCounting();
    glBindTexture(GL_TEXTURE_2D, source->outputFramebuffer_->texture());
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
    for (size_t i = 0; i < targets_.size(); ++i) {
      targets_[i]->setInputSize(size, targetTextureIndices_[i]);
      targets_[i]->setInputFramebuffer(outputFramebuffer_, targetTextureIndices_[i]);
    }
    for (size_t i = 0; i < targets_.size(); ++i) targets_[i]->newFrameReadyAtTime(time, targetTextureIndices_[i]);
    glFinish();
  });
}

double FrameSource::round(int frames, int64_t& frame) {
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) pushFrame(frame++);
  return secondsSince(start, frames);
}

BareDraw::BareDraw(int width, int height, int passes)
    : width_(width), height_(height), passes_(passes), framebuffers_(passes), textures_(passes) {
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    program_ = glCreateProgram();
    const GLuint vertexShader = compile(GL_VERTEX_SHADER, defaultVertexShaderText);
    const GLuint fragmentShader = compile(GL_FRAGMENT_SHADER, passthroughFragmentShaderText);
    glAttachShader(program_, vertexShader);
    glAttachShader(program_, fragmentShader);
    glBindAttribLocation(program_, 0, "position");
    glBindAttribLocation(program_, 1, "inputTextureCoordinate");
    glLinkProgram(program_);
    glDeleteShader(vertexShader);
    glDeleteShader(fragmentShader);
    glGenTextures(passes_, textures_.data());
    glGenFramebuffers(passes_, framebuffers_.data());
    for (int pass = 0; pass < passes_; ++pass) {
      glBindTexture(GL_TEXTURE_2D, textures_[pass]);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width_, height_, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
      glBindFramebuffer(GL_FRAMEBUFFER, framebuffers_[pass]);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures_[pass], 0);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
  });
}

BareDraw::~BareDraw() {
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    glDeleteFramebuffers(passes_, framebuffers_.data());
    glDeleteTextures(passes_, textures_.data());
    glDeleteProgram(program_);
  });
}

double BareDraw::round(uint32_t inputTexture, int frames) const {
  double seconds = 0;
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    static const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    static const GLfloat coordinates[] = {0, 0, 1, 0, 0, 1, 1, 1};
    glUseProgram(program_);
    glUniform1i(glGetUniformLocation(program_, "inputImageTexture"), 2);
    const auto start = Clock::now();
    for (int frame = 0; frame < frames; ++frame) {
      for (int pass = 0; pass < passes_; ++pass) {
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffers_[pass]);
        glViewport(0, 0, width_, height_);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glActiveTexture(GL_TEXTURE2);
        glBindTexture(GL_TEXTURE_2D, pass == 0 ? inputTexture : textures_[pass - 1]);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, coordinates);
        glEnableVertexAttribArray(0);
        glEnableVertexAttribArray(1);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
      }
      glFinish();
    }
    seconds = secondsSince(start, frames);
    // The pipeline's record of the bound program no longer holds.
    PXImageContext::sharedImageProcessingContext()->setCurrentShaderProgram(nullptr);
  });
  return seconds;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Comparison compareAlternately(const std::function<double()>& ours, const std::function<double()>& floor,
                              int rounds) {
  ours();
  floor();
  std::vector<double> oursSeconds, floorSeconds, ratios;
  for (int round = 0; round < rounds; ++round) {
    double a = 0, b = 0;
    if (round % 2 == 0) {
      a = ours();
      b = floor();
    } else {
      b = floor();
      a = ours();
    }
    oursSeconds.push_back(a);
    floorSeconds.push_back(b);
    ratios.push_back(a / b);
  }
  return Comparison{median(oursSeconds), median(floorSeconds), median(ratios)};
}

}  // namespace tessera::bench
