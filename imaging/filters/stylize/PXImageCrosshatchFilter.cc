/*
 * Draws an image as black line families on white, deciding each fragment from its own luminance
 * and its position in texture space. The four tests are cumulative, so a darker fragment is
 * checked against more families, and a hit in one is enough to make it black. init() builds the
 * shader and looks up the uniforms before calling the setters, which keep a copy of each value and
 * send it to the shader.
 */
#include "imaging/filters/stylize/PXImageCrosshatchFilter.h"

#include <algorithm>

#include "imaging/filters/pixellate/PXImagePixellateFilter.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// The weights add up to 1.0 only in exact arithmetic: white's luminance
// comes out a hair below 1.0 in single precision, which would hatch white.
// So "below 1.0" means below 1.0 by more than that rounding.
constexpr const char* kCrosshatchFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture;
    uniform highp float crossHatchSpacing; uniform highp float lineWidth;
    const highp vec3 W = vec3(0.2125, 0.7154, 0.0721);
    void main() {
      highp float luminance = dot(texture2D(inputImageTexture, textureCoordinate).rgb, W);
      lowp vec4 colorToDisplay = vec4(1.0, 1.0, 1.0, 1.0);
      if (luminance < 1.0 - 1.0e-5) {
        // The remainder tells how far the fragment lies into the current period: with spacing 0.03
        // and width 0.003, x + y = 0.062 leaves 0.002 and is black, while 0.070 leaves 0.010 and
        // stays as it was.
        if (mod(textureCoordinate.x + textureCoordinate.y, crossHatchSpacing) <= lineWidth) {
          colorToDisplay = vec4(0.0, 0.0, 0.0, 1.0);
        }
      }
      if (luminance < 0.75) {
        // x - y can be negative, but GLSL's mod takes the sign of the divisor, so -0.028 gives
        // 0.002 and the pattern continues unbroken across the diagonal.
        if (mod(textureCoordinate.x - textureCoordinate.y, crossHatchSpacing) <= lineWidth) {
          colorToDisplay = vec4(0.0, 0.0, 0.0, 1.0);
        }
      }
      // A luminance of 0.4 gets here after passing the two tests above, so this family is added to
      // theirs. The half-period shift puts its lines midway between those of the first: x + y =
      // 0.047 becomes 0.032, leaving 0.002, a hit.
      if (luminance < 0.50) {
        if (mod(textureCoordinate.x + textureCoordinate.y - (crossHatchSpacing / 2.0), crossHatchSpacing) <=
            lineWidth) {
          colorToDisplay = vec4(0.0, 0.0, 0.0, 1.0);
        }
      }
      if (luminance < 0.3) {
        if (mod(textureCoordinate.x - textureCoordinate.y - (crossHatchSpacing / 2.0), crossHatchSpacing) <=
            lineWidth) {
          colorToDisplay = vec4(0.0, 0.0, 0.0, 1.0);
        }
      }
      gl_FragColor = colorToDisplay;
    });

}  // namespace

std::shared_ptr<PXImageCrosshatchFilter> PXImageCrosshatchFilter::create() {
  auto filter = allocate<PXImageCrosshatchFilter>();
  filter->init();
  return filter;
}

void PXImageCrosshatchFilter::init() {
  initWithFragmentShaderFromString(kCrosshatchFragmentShaderText);
  // The setters below pass these indices on, so the lookups have to come first, and they need the
  // shader that was just set.
  crossHatchSpacingUniform_ = uniformIndex("crossHatchSpacing");
  lineWidthUniform_ = uniformIndex("lineWidth");
  setCrossHatchSpacing(0.03);
  setLineWidth(0.003);
}

void PXImageCrosshatchFilter::setCrossHatchSpacing(double newValue) {
  // The input size belongs to the processing queue.
  performSyncOnProcessingQueue([&] {
    // The lower limit comes from the input width known at this call: at 1000 pixels wide, 0.0005
    // is raised to 0.001. The block runs synchronously, which is why capturing newValue by
    // reference works.
    crossHatchSpacing_ = std::max(newValue, singlePixelFraction(inputTextureSize_.width));
    setFloat(static_cast<float>(crossHatchSpacing_), crossHatchSpacingUniform_, filterProgram_);
  });
}

// Unlike the spacing, the width is stored as given. A width equal to or above the spacing makes
// every test that is reached succeed, leaving only white unhatched.
void PXImageCrosshatchFilter::setLineWidth(double newValue) {
  lineWidth_ = newValue;
  setFloat(static_cast<float>(newValue), lineWidthUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageCrosshatchFilter,
                        {"setCrossHatchSpacing:", &PXImageCrosshatchFilter::setCrossHatchSpacing},
                        {"setLineWidth:", &PXImageCrosshatchFilter::setLineWidth});

}  // namespace tessera
