// PXImageTwoInputFilter: a single-pass filter that combines two images, for
// blends, masks and colour lookups. It draws only once both inputs have
// delivered a frame, so a live video on one input can be paired with a still
// picture, or with a second video, without drawing twice per pair. A frame
// that arrives while the other input's last frame was a still picture draws
// at once, reusing the picture.
//
// The output follows input 0's size; input 1's size is not used. A frame's
// time is input 0's (input 1's when input 0 carries a still picture).
//
// PXImageTwoInputCrossTextureSamplingFilter also hands the fragment shader
// the four direct neighbours of each texel in both inputs.
//
// Thread-safety: as PXImageFilter. The frame cycle runs on the processing
// queue; nextAvailableTextureIndex() may be asked from the thread that adds a
// source; the frame-check switches are meant for setting the graph up.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "imaging/pipeline/PXImageTexelStep.h"

namespace tessera {

inline constexpr const char* twoInputVertexShaderText = PXIMAGE_SHADER_TEXT(
    attribute vec4 position; attribute vec4 inputTextureCoordinate; attribute vec4 inputTextureCoordinate2;
    varying vec2 textureCoordinate; varying vec2 textureCoordinate2;
    void main() {
      gl_Position = position;
      textureCoordinate = inputTextureCoordinate.xy;
      textureCoordinate2 = inputTextureCoordinate2.xy;
    });

// Each input's coordinate with its left, right, top and bottom neighbours,
// one texel (texelWidth, texelHeight) apart.
inline constexpr const char* twoInputCrossSamplingVertexShaderText = PXIMAGE_SHADER_TEXT(
    attribute vec4 position; attribute vec4 inputTextureCoordinate; attribute vec4 inputTextureCoordinate2;
    uniform float texelWidth; uniform float texelHeight;
    varying vec2 textureCoordinate; varying vec2 leftTextureCoordinate; varying vec2 rightTextureCoordinate;
    varying vec2 topTextureCoordinate; varying vec2 bottomTextureCoordinate;
    varying vec2 textureCoordinate2; varying vec2 leftTextureCoordinate2; varying vec2 rightTextureCoordinate2;
    varying vec2 topTextureCoordinate2; varying vec2 bottomTextureCoordinate2;
    void main() {
      gl_Position = position;
      vec2 widthStep = vec2(texelWidth, 0.0);
      vec2 heightStep = vec2(0.0, texelHeight);
      textureCoordinate = inputTextureCoordinate.xy;
      leftTextureCoordinate = inputTextureCoordinate.xy - widthStep;
      rightTextureCoordinate = inputTextureCoordinate.xy + widthStep;
      topTextureCoordinate = inputTextureCoordinate.xy - heightStep;
      bottomTextureCoordinate = inputTextureCoordinate.xy + heightStep;
      textureCoordinate2 = inputTextureCoordinate2.xy;
      leftTextureCoordinate2 = inputTextureCoordinate2.xy - widthStep;
      rightTextureCoordinate2 = inputTextureCoordinate2.xy + widthStep;
      topTextureCoordinate2 = inputTextureCoordinate2.xy - heightStep;
      bottomTextureCoordinate2 = inputTextureCoordinate2.xy + heightStep;
    });

class PXImageTwoInputFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // A filter drawing `fragmentShaderString` over twoInputVertexShaderText,
  // or over the given vertex shader.
  static std::shared_ptr<PXImageTwoInputFilter> createWithFragmentShaderFromString(
      const std::string& fragmentShaderString);
  static std::shared_ptr<PXImageTwoInputFilter> createWithVertexShaderFromString(
      const std::string& vertexShaderString, const std::string& fragmentShaderString);

  // From now on the input counts as always received: every frame at the
  // other input draws at once with whatever this input last delivered.
  void disableFirstFrameCheck() { firstFrameCheckDisabled_ = true; }
  void disableSecondFrameCheck() { secondFrameCheckDisabled_ = true; }

  // 1 once input 0 has a source, else 0.
  int64_t nextAvailableTextureIndex() const override { return hasSetFirstTexture_ ? 1 : 0; }
  void setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer,
                           int64_t textureIndex) override;
  void setInputSize(ui::Size newSize, int64_t textureIndex) override;
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;
  ui::Size rotatedSize(ui::Size sizeToRotate, int64_t textureIndex) const override;
  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t textureIndex) override;

 protected:
  void initWithVertexShaderFromString(const std::string& vertexShaderString,
                                      const std::string& fragmentShaderString) override;
  void initWithFragmentShaderFromString(const std::string& fragmentShaderString) override;
  // The single-input attributes, then "inputTextureCoordinate2" (location 2).
  void initializeAttributes() override;

  // The rotation of an input: 0 -> inputRotation_, 1 -> inputRotation2_;
  // further inputs are the three-input filter's.
  virtual GPUTextureRotation rotationForIndex(int64_t textureIndex) const;
  // Binds the second input to unit 3 with its coordinates; with nearest
  // filtering where samplesSecondInputAtTexelCentres() and the second input
  // has the output's size once turned.
  void bindAdditionalInputs() override;
  // Unlocks every input framebuffer this filter still holds a lock on (and
  // gives the second input its filtering back).
  void unlockInputs() override;
  // As samplesInputAtTexelCentres(), for the second input: whether the draw
  // reads it only at each pixel's own position. False here.
  virtual bool samplesSecondInputAtTexelCentres() const { return false; }
  // Unlocks `framebuffer` when `locked` says this filter holds its lock.
  static void releaseInput(const std::shared_ptr<PXImageFramebuffer>& framebuffer, bool& locked);

  std::shared_ptr<PXImageFramebuffer> secondInputFramebuffer_;
  int32_t filterSecondTextureCoordinateAttribute_ = 2;
  int32_t filterInputTextureUniform2_ = -1;
  GPUTextureRotation inputRotation2_ = GPUTextureRotationNone;
  media::MediaTime firstFrameTime_;
  media::MediaTime secondFrameTime_;
  std::atomic<bool> hasSetFirstTexture_{false};
  bool hasReceivedFirstFrame_ = false;
  bool hasReceivedSecondFrame_ = false;
  bool firstFrameWasVideo_ = false;
  bool secondFrameWasVideo_ = false;
  bool firstFrameCheckDisabled_ = false;
  bool secondFrameCheckDisabled_ = false;
  // Whether this filter still holds the lock it took on each input. A
  // framebuffer kept for reuse (a still picture, or an input whose frame
  // check is disabled) is drawn again later but unlocked only once, so a
  // pooled framebuffer another stage has since fetched never loses a lock
  // that is not ours.
  bool firstInputLocked_ = false;
  bool secondInputLocked_ = false;
  NearestSampling secondInputNearest_;
};

class PXImageTwoInputCrossTextureSamplingFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageTwoInputCrossTextureSamplingFilter> createWithFragmentShaderFromString(
      const std::string& fragmentShaderString);

  // Texel sizes of one pixel of the input (exchanged for turned inputs),
  // unless one was set explicitly.
  void setupFilterForSize(ui::Size filterFrameSize) override;

  double texelWidth() const { return texelStep_.width(); }
  void setTexelWidth(double newValue);
  double texelHeight() const { return texelStep_.height(); }
  void setTexelHeight(double newValue);

 protected:
  void initWithFragmentShaderFromString(const std::string& fragmentShaderString) override;

  int32_t texelWidthUniform_ = -1;
  int32_t texelHeightUniform_ = -1;
  PXImageTexelStep texelStep_;
};

}  // namespace tessera
