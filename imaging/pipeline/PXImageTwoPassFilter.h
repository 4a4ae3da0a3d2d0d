// PXImageTwoPassFilter: a filter that draws each frame twice with two
// programs, the second reading the first's result: separable blurs, edge
// detectors with a luminance pre-pass. The first pass applies the input's
// rotation; the second draws the first's result unrotated. Targets receive
// the second pass's result, and image capture takes it.
//
// Uniform values follow the program they were set for: values set with
// secondFilterProgram() are replayed before the second pass only. When both
// stages are built from the same texts they share one program, and every
// value lands in the first pass's record (replayed before the first pass and
// still in the program for the second).
//
// Thread-safety: as PXImageFilter.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageTwoPassFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  static std::shared_ptr<PXImageTwoPassFilter> createWithFirstStageVertexShaderFromString(
      const std::string& firstStageVertexShaderString, const std::string& firstStageFragmentShaderString,
      const std::string& secondStageVertexShaderString, const std::string& secondStageFragmentShaderString);
  // Both stages over defaultVertexShaderText.
  static std::shared_ptr<PXImageTwoPassFilter> createWithFirstStageFragmentShaderFromString(
      const std::string& firstStageFragmentShaderString, const std::string& secondStageFragmentShaderString);

  // The second pass's result.
  std::shared_ptr<PXImageFramebuffer> framebufferForOutput() override;
  void removeOutputFramebuffer() override;

  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;

  // Records into the first pass's set when `shaderProgram` is filterProgram(),
  // otherwise into the second pass's, then runs the action.
  void setAndExecuteUniformStateCallbackAtIndex(int32_t uniform, const std::shared_ptr<GLProgram>& shaderProgram,
                                                std::function<void()> action) override;
  // 0 replays the first pass's set, anything else the second's.
  void setUniformsForProgramAtIndex(uint32_t programIndex) override;

  // The second stage's program; null when it failed to link.
  const std::shared_ptr<GLProgram>& secondFilterProgram() const { return secondFilterProgram_; }
  // The location of a uniform in secondFilterProgram() (-1 when it has none).
  int32_t secondUniformIndex(const std::string& uniformName) const;

 protected:
  // The designated set-up: the single-pass set-up with the first stage's
  // texts, then the second stage's program, linked when new.
  virtual void initWithFirstStageVertexShaderFromString(const std::string& firstStageVertexShaderString,
                                                        const std::string& firstStageFragmentShaderString,
                                                        const std::string& secondStageVertexShaderString,
                                                        const std::string& secondStageFragmentShaderString);
  // Adds "position", then "inputTextureCoordinate" to the second program.
  virtual void initializeSecondaryAttributes();
  // Takes the context's program for the two texts as the second stage's,
  // links it when new (logging and dropping it on failure) and looks up its
  // attributes and input textures. REQUIRES: on the processing queue.
  void setUpSecondFilterProgram(const std::string& vertexShaderString, const std::string& fragmentShaderString);

  std::shared_ptr<PXImageFramebuffer> secondOutputFramebuffer_;
  std::shared_ptr<GLProgram> secondFilterProgram_;
  int32_t secondFilterPositionAttribute_ = 0;
  int32_t secondFilterTextureCoordinateAttribute_ = 1;
  int32_t secondFilterInputTextureUniform_ = -1;
  int32_t secondFilterInputTextureUniform2_ = -1;
  std::unordered_map<int32_t, std::function<void()>> secondProgramUniformStateRestorationBlocks_;
};

}  // namespace tessera
