// PXImage3x3TextureSamplingFilter: a single-pass filter whose vertex shader
// hands the fragment shader the coordinates of the eight neighbours of each
// texel, for filters that look at a 3x3 neighbourhood (toon, median, edge
// thinning). The texel size follows the input size until one is set
// explicitly; from then on it stays fixed.
//
// PXImage3x3ConvolutionFilter, on top of it, weighs the neighbourhood with a
// 3x3 kernel (the identity at first).
//
// Thread-safety: as PXImageFilter. Creation, setupFilterForSize() and drawing
// run on the processing queue; the texel and kernel setters may be called from
// any thread.
#pragma once

#include <memory>
#include <string>

#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "imaging/pipeline/PXImageTexelStep.h"

namespace tessera {

// Coordinates of the centre and its eight neighbours, one texel
// (texelWidth, texelHeight) apart; "top" is the row before, at t - texelHeight.
inline constexpr const char* neighbourSamplingVertexShaderText = PXIMAGE_SHADER_TEXT(
    attribute vec4 position; attribute vec4 inputTextureCoordinate;
    uniform float texelWidth; uniform float texelHeight;
    varying vec2 textureCoordinate; varying vec2 leftTextureCoordinate; varying vec2 rightTextureCoordinate;
    varying vec2 topTextureCoordinate; varying vec2 topLeftTextureCoordinate; varying vec2 topRightTextureCoordinate;
    varying vec2 bottomTextureCoordinate; varying vec2 bottomLeftTextureCoordinate;
    varying vec2 bottomRightTextureCoordinate;
    void main() {
      gl_Position = position;
      vec2 widthStep = vec2(texelWidth, 0.0);
      vec2 heightStep = vec2(0.0, texelHeight);
      vec2 widthHeightStep = vec2(texelWidth, texelHeight);
      vec2 widthNegativeHeightStep = vec2(texelWidth, -texelHeight);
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

// RGB = the neighbourhood weighed by convolutionMatrix (row 0 the top row,
// column 0 the left texel); alpha = the centre's.
inline constexpr const char* convolution3x3FragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    uniform sampler2D inputImageTexture; uniform mediump mat3 convolutionMatrix;
    varying vec2 textureCoordinate; varying vec2 leftTextureCoordinate; varying vec2 rightTextureCoordinate;
    varying vec2 topTextureCoordinate; varying vec2 topLeftTextureCoordinate; varying vec2 topRightTextureCoordinate;
    varying vec2 bottomTextureCoordinate; varying vec2 bottomLeftTextureCoordinate;
    varying vec2 bottomRightTextureCoordinate;
    void main() {
      mediump vec3 bottomColor = texture2D(inputImageTexture, bottomTextureCoordinate).rgb;
      mediump vec3 bottomLeftColor = texture2D(inputImageTexture, bottomLeftTextureCoordinate).rgb;
      mediump vec3 bottomRightColor = texture2D(inputImageTexture, bottomRightTextureCoordinate).rgb;
      mediump vec4 centerColor = texture2D(inputImageTexture, textureCoordinate);
      mediump vec3 leftColor = texture2D(inputImageTexture, leftTextureCoordinate).rgb;
      mediump vec3 rightColor = texture2D(inputImageTexture, rightTextureCoordinate).rgb;
      mediump vec3 topColor = texture2D(inputImageTexture, topTextureCoordinate).rgb;
      mediump vec3 topRightColor = texture2D(inputImageTexture, topRightTextureCoordinate).rgb;
      mediump vec3 topLeftColor = texture2D(inputImageTexture, topLeftTextureCoordinate).rgb;
      mediump vec3 resultColor = topLeftColor * convolutionMatrix[0][0] + topColor * convolutionMatrix[0][1] +
                                 topRightColor * convolutionMatrix[0][2];
      resultColor += leftColor * convolutionMatrix[1][0] + centerColor.rgb * convolutionMatrix[1][1] +
                     rightColor * convolutionMatrix[1][2];
      resultColor += bottomLeftColor * convolutionMatrix[2][0] + bottomColor * convolutionMatrix[2][1] +
                     bottomRightColor * convolutionMatrix[2][2];
      gl_FragColor = vec4(resultColor, centerColor.a);
    });

class PXImage3x3TextureSamplingFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // A filter drawing `fragmentShaderString` over the neighbour-sampling
  // vertex shader.
  static std::shared_ptr<PXImage3x3TextureSamplingFilter> createWithFragmentShaderFromString(
      const std::string& fragmentShaderString);

  // Follows the size with texel sizes of one pixel (width and height
  // exchanged for rotations that turn the input on its side), unless a texel
  // size was set explicitly.
  void setupFilterForSize(ui::Size filterFrameSize) override;

  // True while the texel size follows the input: the neighbours are then
  // texel centres of an input of the output's size.
  bool samplesInputAtTexelCentres() const override { return !texelStep_.isFixed(); }

  // Texel sizes in normalised texture units. Setting one fixes both for good.
  double texelWidth() const { return texelStep_.width(); }
  void setTexelWidth(double newValue);
  double texelHeight() const { return texelStep_.height(); }
  void setTexelHeight(double newValue);

 protected:
  void initWithVertexShaderFromString(const std::string& vertexShaderString,
                                      const std::string& fragmentShaderString) override;
  void initWithFragmentShaderFromString(const std::string& fragmentShaderString) override;

  int32_t texelWidthUniform_ = -1;
  int32_t texelHeightUniform_ = -1;
  PXImageTexelStep texelStep_;
};

class PXImage3x3ConvolutionFilter : public PXImage3x3TextureSamplingFilter {
 public:
  using PXImage3x3TextureSamplingFilter::PXImage3x3TextureSamplingFilter;

  // Convolves with the identity kernel until another one is set.
  static std::shared_ptr<PXImage3x3ConvolutionFilter> create();

  // Rows one, two, three weigh the top, middle and bottom row of the
  // neighbourhood; within a row the left, centre and right texel.
  const GPUMatrix3x3& convolutionKernel() const { return convolutionKernel_; }
  void setConvolutionKernel(const GPUMatrix3x3& newValue);

 protected:
  void initWithFragmentShaderFromString(const std::string& fragmentShaderString) override;

  int32_t convolutionMatrixUniform_ = -1;
  GPUMatrix3x3 convolutionKernel_;
};

}  // namespace tessera
