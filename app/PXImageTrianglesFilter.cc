#include "app/PXImageTrianglesFilter.h"

#include <algorithm>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

constexpr double kDefaultFractionalWidth = 0.05;
// Before any input size is known, a cell may be no narrower than one pixel
// of the widest texture we expect.
constexpr double kFractionalWidthFloorWithoutInput = 1.0 / 2048.0;

// Cells are laid on a grid of rectangles d (texture units). c is the grid
// rectangle of the pixel and f its position inside, as a fraction of the
// rectangle; every sample point is a whole-or-half lattice point of the grid
// times d, computed from c alone, so all pixels of a cell read the same
// texel position exactly.
//
// Triangles: rectangles half a side wide and one triangle tall, cut corner
// to corner along a diagonal that alternates with the parity of the
// rectangle; each half takes the middle of its outer edge, which the
// neighbouring rectangle's half shares. Hexagons (flat-topped, side w):
// blocks of 6 x 2 rectangles with the four hexagon centres P(0,1), P(3,0),
// P(3,2), P(6,1) on the block's edges, shared with the neighbouring blocks.
// The cuts are taken in the rectangle's own proportions: in raw texture
// units a diagonal would run corner to corner only for one aspect ratio,
// and on other frames the triangles and hexagons would come out as
// chevrons and octagons.
constexpr const char* kTrianglesFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    varying highp vec2 textureCoordinate;
    uniform sampler2D inputImageTexture;
    uniform highp float fractionalWidthOfPixel;
    uniform highp float aspectRatio;
    uniform int shapeMode;
    void main() {
      highp vec2 t = textureCoordinate;
      highp float w = fractionalWidthOfPixel;
      highp vec2 cell;
      highp vec2 d;
      if (shapeMode == 1) {
        d = vec2(w, w / aspectRatio);
        cell = floor(t / d) + 0.5;
      } else {
        d = vec2(0.5 * w, 0.866025403784439 * w / aspectRatio);
        highp vec2 c = floor(t / d);
        highp vec2 f = (t - c * d) / d;
        bool diagonal = f.x < f.y;
        bool antiDiagonal = (1.0 - f.x) - f.y > 0.0;
        if (shapeMode == 0) {
          highp vec2 m = mod(c, 2.0);
          bool left = (m.x == m.y) ? diagonal : antiDiagonal;
          cell = c + vec2(left ? 0.0 : 1.0, 0.5);
        } else {
          highp vec2 m = mod(c, vec2(6.0, 2.0));
          highp vec2 p;
          if (m.x == 0.0) {
            p = vec2(0.0, 1.0);
          } else if (m.x == 1.0) {
            if (m.y == 0.0) {
              p = diagonal ? vec2(0.0, 1.0) : vec2(3.0, 0.0);
            } else {
              p = antiDiagonal ? vec2(0.0, 1.0) : vec2(3.0, 2.0);
            }
          } else if (m.x < 3.5) {
            p = (m.y == 0.0) ? vec2(3.0, 0.0) : vec2(3.0, 2.0);
          } else if (m.x == 4.0) {
            if (m.y == 0.0) {
              p = antiDiagonal ? vec2(3.0, 0.0) : vec2(6.0, 1.0);
            } else {
              p = (f.x > f.y) ? vec2(6.0, 1.0) : vec2(3.0, 2.0);
            }
          } else {
            p = vec2(6.0, 1.0);
          }
          cell = c - m + p;
        }
      }
      gl_FragColor = texture2D(inputImageTexture, cell * d);
    });

}  // namespace

const char* PXImageTrianglesFilter::cellsFragmentShaderText() { return kTrianglesFragmentShaderText; }

std::shared_ptr<PXImageTrianglesFilter> PXImageTrianglesFilter::create() {
  auto filter = allocate<PXImageTrianglesFilter>();
  filter->initWithFragmentShaderFromString(kTrianglesFragmentShaderText);
  return filter;
}

void PXImageTrianglesFilter::initWithFragmentShaderFromString(const std::string& fragmentShaderString) {
  PXImageFilter::initWithFragmentShaderFromString(fragmentShaderString);
  if (!filterProgram_) return;
  fractionalWidthOfAPixelUniform_ = uniformIndex("fractionalWidthOfPixel");
  aspectRatioUniform_ = uniformIndex("aspectRatio");
  shapeModeUniform_ = uniformIndex("shapeMode");
  setFractionalWidthOfAPixel(kDefaultFractionalWidth);
  setShapeMode(kShapeTriangles);
}

void PXImageTrianglesFilter::setFractionalWidthOfAPixel(double newValue) {
  // The stored input size belongs to the processing queue.
  performSyncOnProcessingQueue([&] {
    const double floor =
        inputTextureSize_.width != 0.0 ? 1.0 / inputTextureSize_.width : kFractionalWidthFloorWithoutInput;
    const double width = std::max(newValue, floor);
    fractionalWidthOfAPixel_ = width;
    setFloat(static_cast<float>(width), fractionalWidthOfAPixelUniform_, filterProgram_);
  });
}

void PXImageTrianglesFilter::setShapeMode(int64_t newValue) {
  const int64_t shape = std::clamp(newValue, kShapeTriangles, kShapeHexagons);
  shapeMode_ = shape;
  setInteger(static_cast<int32_t>(shape), shapeModeUniform_, filterProgram_);
}

void PXImageTrianglesFilter::setAspectRatio(double newValue) {
  aspectRatio_ = newValue;
  setFloat(static_cast<float>(newValue), aspectRatioUniform_, filterProgram_);
}

void PXImageTrianglesFilter::adjustAspectRatio() {
  performSyncOnProcessingQueue([&] {
    const double width = inputTextureSize_.width, height = inputTextureSize_.height;
    // A zero side would make the ratio 0, infinite or NaN and spoil every
    // later frame's grid; keep the last valid one until a real size comes.
    if (width == 0.0 || height == 0.0) return;
    setAspectRatio(GPUTextureRotationSwapsWidthAndHeight(inputRotation_) ? width / height : height / width);
  });
}

void PXImageTrianglesFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  PXImageFilter::setInputRotation(newInputRotation, textureIndex);
  adjustAspectRatio();
}

void PXImageTrianglesFilter::forceProcessingAtSize(ui::Size frameSize) {
  PXImageFilter::forceProcessingAtSize(frameSize);
  adjustAspectRatio();
}

void PXImageTrianglesFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  const ui::Size oldInputSize = inputTextureSize_;
  PXImageFilter::setInputSize(newSize, textureIndex);
  if (!(inputTextureSize_ == oldInputSize) && !newSize.isZero()) adjustAspectRatio();
}

}  // namespace tessera
