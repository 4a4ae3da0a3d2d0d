/*
 * Convolves the colour channels with a fixed 3x3 kernel whose weights add up to zero, so only
 * differences from the surroundings show. The shader takes the kernel as a uniform, which create()
 * sets once the program has been built.
 */
#include "imaging/filters/edges/PXImageLaplacianFilter.h"

#include "imaging/filters/edges/NeighbourShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// Uses the shared header but not the shared intensity samples, since those read red alone and this
// filter needs rgb.
constexpr const char* kLaplacianFragmentShaderText =
    PXIMAGE_NEIGHBOUR_FRAGMENT_HEADER "uniform mediump mat3 convolutionMatrix;\n" PXIMAGE_SHADER_TEXT(void main() {
      vec3 bottomColor = texture2D(inputImageTexture, bottomTextureCoordinate).rgb;
      vec3 bottomLeftColor = texture2D(inputImageTexture, bottomLeftTextureCoordinate).rgb;
      vec3 bottomRightColor = texture2D(inputImageTexture, bottomRightTextureCoordinate).rgb;
      // Read as vec4, unlike the neighbours, because its alpha is passed on.
      vec4 centerColor = texture2D(inputImageTexture, textureCoordinate);
      vec3 leftColor = texture2D(inputImageTexture, leftTextureCoordinate).rgb;
      vec3 rightColor = texture2D(inputImageTexture, rightTextureCoordinate).rgb;
      vec3 topColor = texture2D(inputImageTexture, topTextureCoordinate).rgb;
      vec3 topRightColor = texture2D(inputImageTexture, topRightTextureCoordinate).rgb;
      vec3 topLeftColor = texture2D(inputImageTexture, topLeftTextureCoordinate).rgb;
      // GLSL's first matrix index picks a column, here used as the weights of the top row. The
      // kernel set below is symmetric, so swapping rows and columns would not change the result;
      // for another kernel it would.
      vec3 resultColor = topLeftColor * convolutionMatrix[0][0] + topColor * convolutionMatrix[0][1] +
                         topRightColor * convolutionMatrix[0][2];
      resultColor += leftColor * convolutionMatrix[1][0] + centerColor.rgb * convolutionMatrix[1][1] +
                     rightColor * convolutionMatrix[1][2];
      resultColor += bottomLeftColor * convolutionMatrix[2][0] + bottomColor * convolutionMatrix[2][1] +
                     bottomRightColor * convolutionMatrix[2][2];
      // The offset keeps negative results visible. A centre of 0.52 among neighbours of 0.5 gives
      // 6 * 0.5 - 6 * 0.52 = -0.12, written as 0.38.
      gl_FragColor = vec4(resultColor + 0.5, centerColor.a);
    });

}  // namespace

std::shared_ptr<PXImageLaplacianFilter> PXImageLaplacianFilter::create() {
  auto filter = allocate<PXImageLaplacianFilter>();
  filter->initWithFragmentShaderFromString(kLaplacianFragmentShaderText);
  filter->setConvolutionKernel(GPUMatrix3x3{{0.5f, 1.0f, 0.5f}, {1.0f, -6.0f, 1.0f}, {0.5f, 1.0f, 0.5f}});
  return filter;
}

PXIMAGE_REGISTER_FILTER(PXImageLaplacianFilter, {"setTexelWidth:", &PXImageLaplacianFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImageLaplacianFilter::setTexelHeight});

}  // namespace tessera
