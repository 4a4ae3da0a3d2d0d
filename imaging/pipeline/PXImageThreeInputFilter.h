// PXImageThreeInputFilter: a two-input filter with a third input image. It
// draws once all three inputs have delivered a frame (or at once for a timed
// frame against a still picture), and stamps the output with the time of the
// frame that completed the set.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

inline constexpr const char* threeInputVertexShaderText = PXIMAGE_SHADER_TEXT(
    attribute vec4 position; attribute vec4 inputTextureCoordinate; attribute vec4 inputTextureCoordinate2;
    attribute vec4 inputTextureCoordinate3;
    varying vec2 textureCoordinate; varying vec2 textureCoordinate2; varying vec2 textureCoordinate3;
    void main() {
      gl_Position = position;
      textureCoordinate = inputTextureCoordinate.xy;
      textureCoordinate2 = inputTextureCoordinate2.xy;
      textureCoordinate3 = inputTextureCoordinate3.xy;
    });

class PXImageThreeInputFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  // A filter drawing `fragmentShaderString` over threeInputVertexShaderText.
  static std::shared_ptr<PXImageThreeInputFilter> createWithFragmentShaderFromString(
      const std::string& fragmentShaderString);

  void disableThirdFrameCheck() { thirdFrameCheckDisabled_ = true; }

  // 2 once input 1 has a source, else 1 once input 0 has one, else 0.
  int64_t nextAvailableTextureIndex() const override;
  void setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer,
                           int64_t textureIndex) override;
  void setInputSize(ui::Size newSize, int64_t textureIndex) override;
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;
  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t textureIndex) override;

 protected:
  void initWithVertexShaderFromString(const std::string& vertexShaderString,
                                      const std::string& fragmentShaderString) override;
  void initWithFragmentShaderFromString(const std::string& fragmentShaderString) override;
  // The two-input attributes, then "inputTextureCoordinate3" (location 3).
  void initializeAttributes() override;
  GPUTextureRotation rotationForIndex(int64_t textureIndex) const override;
  void bindAdditionalInputs() override;
  void unlockInputs() override;

  std::shared_ptr<PXImageFramebuffer> thirdInputFramebuffer_;
  int32_t filterThirdTextureCoordinateAttribute_ = 3;
  int32_t filterInputTextureUniform3_ = -1;
  GPUTextureRotation inputRotation3_ = GPUTextureRotationNone;
  uint32_t filterSourceTexture3_ = 0;
  media::MediaTime thirdFrameTime_;
  std::atomic<bool> hasSetSecondTexture_{false};
  bool hasReceivedThirdFrame_ = false;
  bool thirdFrameWasVideo_ = false;
  bool thirdFrameCheckDisabled_ = false;
  bool thirdInputLocked_ = false;
};

}  // namespace tessera
