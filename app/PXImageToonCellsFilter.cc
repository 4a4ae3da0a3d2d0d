#include "app/PXImageToonCellsFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "imaging/filters/blur/BlurKernel.h"
#include "imaging/filters/color/PXImageLookupFilter.h"
#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImagePicture.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "imaging/pipeline/PXImageView.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

// The toon blocks: 4 x 4 blurred texels around the 2 x 2 toon texels a
// sample point lies between, whose 3x3 neighbourhoods they cover.
constexpr int kBlurredBlock = 4;
constexpr int kToonBlock = 2;

// What every small pass shares. Each output texel belongs to one sample
// point (its block) and stands at `sub` inside the block. Sample points are
// the lattice points the cell shader reads, cell * d with
// cell = block * scale + offset: the cell shader's own arithmetic, on the
// same uniforms, so that both agree on every point. `first` is the texel the
// point lies right of and below, as the texture unit finds it for a linear
// fetch, kept within a texel of the image: past that, clamping makes every
// texel the edge's.
constexpr const char* kSampleHeader = PXIMAGE_SHADER_TEXT(
    precision highp float;
    varying highp vec2 textureCoordinate;
    uniform sampler2D inputImageTexture;
    uniform highp float fractionalWidthOfPixel;
    uniform highp float aspectRatio;
    uniform int shapeMode;
    uniform highp vec2 blockCount;
    uniform highp vec2 blockSize;
    uniform highp vec2 imageSize;
    vec2 cellStep() {
      highp float w = fractionalWidthOfPixel;
      if (shapeMode == 1) return vec2(w, w / aspectRatio);
      return vec2(0.5 * w, 0.866025403784439 * w / aspectRatio);
    }
    vec2 latticeOffset() {
      if (shapeMode == 1) return vec2(0.5, 0.5);
      if (shapeMode == 0) return vec2(0.0, 0.5);
      return vec2(0.0, 0.0);
    }
    vec2 latticeScale() { return shapeMode == 2 ? vec2(3.0, 1.0) : vec2(1.0, 1.0); }
    vec2 samplePoint(vec2 block) { return (block * latticeScale() + latticeOffset()) * cellStep() * imageSize; }
    vec2 firstTexel(vec2 block) { return clamp(floor(samplePoint(block) - 0.5), vec2(-1.0), imageSize - 1.0); }
    void locate(out vec2 block, out vec2 sub) {
      vec2 texel = floor(textureCoordinate * blockCount * blockSize);
      block = floor(texel / blockSize);
      sub = texel - block * blockSize;
    }
    vec2 clampTexel(vec2 texel) { return clamp(texel, vec2(0.0), imageSize - 1.0); });

// The cell shader, reading the sample texture (one texel per lattice point,
// nearest) instead of the full-size image at cell * d.
constexpr const char* kCellFetch = "gl_FragColor = texture2D(inputImageTexture, cell * d);";
constexpr const char* kLatticeFetch =
    "highp vec2 offset = shapeMode == 1 ? vec2(0.5, 0.5) : (shapeMode == 0 ? vec2(0.0, 0.5) : vec2(0.0, 0.0));"
    "highp vec2 scale = shapeMode == 2 ? vec2(3.0, 1.0) : vec2(1.0, 1.0);"
    "gl_FragColor = texture2D(inputImageTexture, ((cell - offset) / scale + 0.5) / latticeCount);";
constexpr const char* kCellUniforms = "uniform int shapeMode;";

std::string latticeCellsFragmentShaderText() {
  std::string text = PXImageTrianglesFilter::cellsFragmentShaderText();
  const size_t fetch = text.find(kCellFetch);
  const size_t uniforms = text.find(kCellUniforms);
  if (fetch == std::string::npos || uniforms == std::string::npos) return text;
  text.replace(fetch, std::char_traits<char>::length(kCellFetch), kLatticeFetch);
  text.insert(uniforms + std::char_traits<char>::length(kCellUniforms), " uniform highp vec2 latticeCount;");
  return text;
}

void appendFormat(std::string& text, const char* format, double value) {
  char number[256];
  std::snprintf(number, sizeof number, format, value);
  text += number;
}

// How the vertical blur reads its input at upright coordinate u, through
// the input's rotation (u reads inputOrigin + u.x * inputAxisX + u.y *
// inputAxisY): an RGB texture, or a camera frame's two planes converted as
// the camera's conversion pass converts them, clamped and rounded to 8 bits
// as its output texels are: the blur then reads the values it read there.
constexpr const char* kRGBInput = PXIMAGE_SHADER_TEXT(
    uniform highp vec2 inputOrigin; uniform highp vec2 inputAxisX; uniform highp vec2 inputAxisY;
    vec4 inputAt(vec2 u) { return texture2D(inputImageTexture, inputOrigin + u.x * inputAxisX + u.y * inputAxisY); });
constexpr const char* kYUVInput = PXIMAGE_SHADER_TEXT(
    uniform highp vec2 inputOrigin; uniform highp vec2 inputAxisX; uniform highp vec2 inputAxisY;
    uniform sampler2D luminanceTexture; uniform sampler2D chrominanceTexture;
    uniform mediump mat3 colorConversionMatrix; uniform highp float luminanceOffset;
    vec4 inputAt(vec2 u) {
      highp vec2 at = inputOrigin + u.x * inputAxisX + u.y * inputAxisY;
      mediump vec3 yuv;
      yuv.x = texture2D(luminanceTexture, at).r - luminanceOffset;
      yuv.yz = texture2D(chrominanceTexture, at).ra - vec2(0.5, 0.5);
      return vec4(floor(clamp(colorConversionMatrix * yuv, 0.0, 1.0) * 255.0 + 0.5) / 255.0, 1.0);
    });

// The vertical blur at texels of the rows the blurred block needs, read
// from the input as the blur's first pass reads it: the centre and each tap
// at +- its offset, in the blur's order.
std::string verticalBlurText(const BlurKernel& kernel, int margin, bool yuv) {
  std::string text = kSampleHeader;
  text += yuv ? kYUVInput : kRGBInput;
  text += PXIMAGE_SHADER_TEXT(
      void main() {
        vec2 block;
        vec2 sub;
        locate(block, sub););
  appendFormat(text, "vec2 texel = clampTexel(firstTexel(block) - vec2(%.1f, 1.0) + sub);", 1.0 + margin);
  text += "vec2 centre = (texel + 0.5) / imageSize; vec2 step = vec2(0.0, 1.0 / imageSize.y);";
  appendFormat(text, "lowp vec4 sum = inputAt(centre) * %f;", kernel.centreWeight);
  for (unsigned k = 0; k < kernel.pairCount(); ++k) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "sum += inputAt(centre + step * %f) * %f; sum += inputAt(centre - step * %f) * %f;",
                  kernel.pairOffsets[k], kernel.pairWeights[k], kernel.pairOffsets[k], kernel.pairWeights[k]);
    text += line;
  }
  text += "gl_FragColor = sum; }";
  return text;
}

// The horizontal blur at the blurred block's texels, read from the vertical
// blocks as the blur's second pass reads its first pass's result.
std::string horizontalBlurText(const BlurKernel& kernel, int margin) {
  std::string text = kSampleHeader;
  text += "void main() { vec2 block; vec2 sub; locate(block, sub); vec2 first = firstTexel(block);"
          "vec2 texel = clampTexel(first - 1.0 + sub);";
  appendFormat(text, "vec2 verticalBlock = vec2(%.1f, 4.0);", 4.0 + 2.0 * margin);
  appendFormat(text, "vec2 at = block * verticalBlock + texel - first + vec2(%.1f, 1.0) + 0.5;", 1.0 + margin);
  text += "vec2 extent = blockCount * verticalBlock; vec2 centre = at / extent;"
          "vec2 step = vec2(1.0 / extent.x, 0.0);";
  appendFormat(text, "lowp vec4 sum = texture2D(inputImageTexture, centre) * %f;", kernel.centreWeight);
  for (unsigned k = 0; k < kernel.pairCount(); ++k) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "sum += texture2D(inputImageTexture, centre + step * %f) * %f;"
                  "sum += texture2D(inputImageTexture, centre - step * %f) * %f;",
                  kernel.pairOffsets[k], kernel.pairWeights[k], kernel.pairOffsets[k], kernel.pairWeights[k]);
    text += line;
  }
  text += "gl_FragColor = sum; }";
  return text;
}

// The toon filter's formula on the 2 x 2 texels around each sample point,
// with its 3x3 neighbourhood read from the blurred block.
std::string toonText() {
  std::string text = kSampleHeader;
  text += PXIMAGE_SHADER_TEXT(
      uniform highp float threshold; uniform highp float quantizationLevels;
      vec2 blurredBlock; vec2 first; vec2 texel;
      vec4 blurred(float dx, float dy) {
        vec2 at = blurredBlock * 4.0 + clampTexel(texel + vec2(dx, dy)) - first + 1.0 + 0.5;
        return texture2D(inputImageTexture, at / (blockCount * 4.0));
      }
      void main() {
        vec2 sub;
        locate(blurredBlock, sub);
        first = firstTexel(blurredBlock);
        texel = clampTexel(first + sub);
        vec4 textureColor = blurred(0.0, 0.0);
        float bottomLeftIntensity = blurred(-1.0, 1.0).r;
        float topRightIntensity = blurred(1.0, -1.0).r;
        float topLeftIntensity = blurred(-1.0, -1.0).r;
        float bottomRightIntensity = blurred(1.0, 1.0).r;
        float leftIntensity = blurred(-1.0, 0.0).r;
        float rightIntensity = blurred(1.0, 0.0).r;
        float bottomIntensity = blurred(0.0, 1.0).r;
        float topIntensity = blurred(0.0, -1.0).r;
        float h = -topLeftIntensity - 2.0 * topIntensity - topRightIntensity + bottomLeftIntensity +
                  2.0 * bottomIntensity + bottomRightIntensity;
        float v = -bottomLeftIntensity - 2.0 * leftIntensity - topLeftIntensity + bottomRightIntensity +
                  2.0 * rightIntensity + topRightIntensity;
        float mag = length(vec2(h, v));
        vec3 posterizedImageColor = floor((textureColor.rgb * quantizationLevels) + 0.5) / quantizationLevels;
        float thresholdTest = 1.0 - step(threshold, mag);
        gl_FragColor = vec4(posterizedImageColor * thresholdTest, textureColor.a);
      });
  return text;
}

// The sample point's colour: a linear fetch between its 2 x 2 toon texels at
// the point's own fraction, as the cell shader's fetch of the full-size toon
// image makes it.
std::string sampleText() {
  std::string text = kSampleHeader;
  text += PXIMAGE_SHADER_TEXT(void main() {
    vec2 block = floor(textureCoordinate * blockCount);
    vec2 u = samplePoint(block) - 0.5;
    vec2 f = u - floor(u);
    gl_FragColor = texture2D(inputImageTexture, (block * 2.0 + 0.5 + f) / (blockCount * 2.0));
  });
  return text;
}

// The cells as geometry: each triangle carries its sample point's texel
// coordinate and takes the colour there in the vertex shader.
constexpr const char* kCellGeometryVertexShaderText = PXIMAGE_SHADER_TEXT(
    attribute vec4 position;
    attribute vec2 latticeCoordinate;
    uniform sampler2D inputImageTexture;
    varying lowp vec4 cellColour;
    void main() {
      gl_Position = position;
      cellColour = texture2DLod(inputImageTexture, latticeCoordinate, 0.0);
    });
constexpr const char* kCellGeometryFragmentShaderText = PXIMAGE_SHADER_TEXT(
    varying lowp vec4 cellColour;
    void main() { gl_FragColor = cellColour; });

// Past this many grid rectangles the geometry costs more than the cell
// shader: the software rasteriser pays for every small triangle's set-up,
// and at the camera's narrowest cells (10,300 rectangles at width 0.02 on a
// portrait frame) the triangles took over ten times the shader's time. The
// first-launch width (0.08, 650 rectangles) and the wrapper's starting one
// (0.05, 1,640) stay well inside.
constexpr long kMaximumGeometryRectangles = 4096;

// The triangles of the cell shader's grid: rectangles of d = (dx, dy)
// texture units, cut along one diagonal, each half coloured from one
// lattice point. The cuts and lattice points are the cell shader's (see
// PXImageTrianglesFilter), per rectangle c with m = c mod its period:
// a rectangle is cut along (0,0)-(1,1), giving the halves "below" (the
// corner (0,1): f.x < f.y) and "above", or along (1,0)-(0,1), giving the
// halves "near" the origin (f.x + f.y < 1) and "far". Vertices are shared
// bit for bit between neighbours, so the rasteriser leaves neither gaps nor
// overlaps. Appends x, y (clip space), s, t (sample texel) per vertex.
void appendCellTriangles(std::vector<float>& out, int shape, float width, float aspect, int blocksX,
                         int blocksY) {
  const bool squares = shape == PXImageTrianglesFilter::kShapeSquares;
  const float dx = squares ? width : 0.5f * width;
  const float dy = squares ? width / aspect : 0.866025403784439f * width / aspect;
  const int columns = static_cast<int>(std::ceil(1.0f / dx));
  const int rows = static_cast<int>(std::ceil(1.0f / dy));
  std::vector<float> xs(columns + 1), ys(rows + 1);
  for (int i = 0; i <= columns; ++i) xs[i] = 2.0f * (static_cast<float>(i) * dx) - 1.0f;
  for (int j = 0; j <= rows; ++j) ys[j] = 2.0f * (static_cast<float>(j) * dy) - 1.0f;
  out.clear();
  out.reserve(static_cast<size_t>(columns) * rows * 24);
  // A half: three corners of the rectangle (0/1 each), coloured from block b.
  auto half = [&](int cx, int cy, const int (&corners)[6], int bx, int by) {
    const float s = (static_cast<float>(bx) + 0.5f) / static_cast<float>(blocksX);
    const float t = (static_cast<float>(by) + 0.5f) / static_cast<float>(blocksY);
    for (int v = 0; v < 3; ++v) {
      out.push_back(xs[cx + corners[2 * v]]);
      out.push_back(ys[cy + corners[2 * v + 1]]);
      out.push_back(s);
      out.push_back(t);
    }
  };
  static constexpr int kBelow[6] = {0, 0, 0, 1, 1, 1};
  static constexpr int kAbove[6] = {0, 0, 1, 0, 1, 1};
  static constexpr int kNear[6] = {0, 0, 1, 0, 0, 1};
  static constexpr int kFar[6] = {1, 0, 1, 1, 0, 1};
  for (int cy = 0; cy < rows; ++cy) {
    for (int cx = 0; cx < columns; ++cx) {
      if (squares) {
        half(cx, cy, kBelow, cx, cy);
        half(cx, cy, kAbove, cx, cy);
      } else if (shape == PXImageTrianglesFilter::kShapeTriangles) {
        // The left half takes the lattice point c + (0, 0.5), the right one
        // c + (1, 0.5): blocks c and c + (1, 0).
        if ((cx + cy) % 2 == 0) {
          half(cx, cy, kBelow, cx, cy);
          half(cx, cy, kAbove, cx + 1, cy);
        } else {
          half(cx, cy, kNear, cx, cy);
          half(cx, cy, kFar, cx + 1, cy);
        }
      } else {
        // Hexagons: lattice points c - m + p with p among (0,1), (3,0),
        // (3,2), (6,1); lattice x in steps of 3 makes block x = x / 3.
        const int mx = cx % 6, my = cy % 2;
        auto block = [&](int px, int py, int& bx, int& by) {
          bx = (cx - mx + px) / 3;
          by = cy - my + py;
        };
        int ax = 0, ay = 0, bx = 0, by = 0;
        const int(*first)[6] = &kBelow;
        const int(*second)[6] = &kAbove;
        if (mx == 0 || mx == 5 || mx == 2 || mx == 3) {
          const int px = mx == 0 ? 0 : (mx == 5 ? 6 : 3);
          const int py = mx == 0 || mx == 5 ? 1 : (my == 0 ? 0 : 2);
          block(px, py, ax, ay);
          bx = ax, by = ay;
        } else if (mx == 1 && my == 0) {
          block(0, 1, ax, ay);  // below the diagonal
          block(3, 0, bx, by);
        } else if (mx == 1) {
          first = &kNear, second = &kFar;
          block(0, 1, ax, ay);
          block(3, 2, bx, by);
        } else if (my == 0) {  // mx == 4
          first = &kNear, second = &kFar;
          block(3, 0, ax, ay);
          block(6, 1, bx, by);
        } else {
          block(3, 2, ax, ay);  // below: f.x <= f.y
          block(6, 1, bx, by);
        }
        half(cx, cy, *first, ax, ay);
        half(cx, cy, *second, bx, by);
      }
    }
  }
}

GPUTextureOptions nearestOptions() {
  GPUTextureOptions options;
  options.minFilter = GL_NEAREST;
  options.magFilter = GL_NEAREST;
  return options;
}

}  // namespace

std::shared_ptr<PXImageToonCellsFilter> PXImageToonCellsFilter::create() {
  auto filter = allocate<PXImageToonCellsFilter>();
  filter->init();
  return filter;
}

void PXImageToonCellsFilter::init() {
  initWithFragmentShaderFromString(latticeCellsFragmentShaderText());
  setBlurRadiusInPixels(2.0);
  setThreshold(0.2);
  setQuantizationLevels(10.0);
}

void PXImageToonCellsFilter::setBlurRadiusInPixels(double newValue) { blurRadiusInPixels_ = std::round(newValue); }
void PXImageToonCellsFilter::setThreshold(double newValue) { threshold_ = newValue; }
void PXImageToonCellsFilter::setQuantizationLevels(double newValue) { quantizationLevels_ = newValue; }

void PXImageToonCellsFilter::setPalette(std::shared_ptr<PXImagePicture> lookupImage) {
  base::MutexLock lock(settingsMutex_);
  palette_ = std::move(lookupImage);
}

void PXImageToonCellsFilter::followSettingsOf(const std::shared_ptr<PXImageToonCellsFilter>& source) {
  base::MutexLock lock(settingsMutex_);
  settingsSource_ = source;
}

void PXImageToonCellsFilter::takeFollowedSettings() {
  std::shared_ptr<PXImageToonCellsFilter> source;
  {
    base::MutexLock lock(settingsMutex_);
    source = settingsSource_.lock();
  }
  if (!source || source.get() == this) return;
  // The setters push uniforms; only a change needs them.
  if (source->fractionalWidthOfAPixel() != fractionalWidthOfAPixel()) {
    setFractionalWidthOfAPixel(source->fractionalWidthOfAPixel());
  }
  if (source->shapeMode() != shapeMode()) setShapeMode(source->shapeMode());
  blurRadiusInPixels_ = source->blurRadiusInPixels();
  threshold_ = source->threshold();
  quantizationLevels_ = source->quantizationLevels();
}

void PXImageToonCellsFilter::uprightAspectRatio() {
  performSyncOnProcessingQueue([&] {
    const ui::Size size = sizeOfFBO();
    if (size.width == 0.0 || size.height == 0.0) return;
    setAspectRatio(size.height / size.width);
  });
}

void PXImageToonCellsFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  PXImageTrianglesFilter::setInputRotation(newInputRotation, textureIndex);
  uprightAspectRatio();
}

void PXImageToonCellsFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  PXImageTrianglesFilter::setInputSize(newSize, textureIndex);
  uprightAspectRatio();
}

void PXImageToonCellsFilter::forceProcessingAtSize(ui::Size frameSize) {
  PXImageTrianglesFilter::forceProcessingAtSize(frameSize);
  uprightAspectRatio();
}

std::shared_ptr<GLProgram> PXImageToonCellsFilter::linkProgram(const std::string& fragmentShaderText) {
  return tessera::linkedProgram(
      PXImageContext::sharedImageProcessingContext()->programForVertexShaderString(defaultVertexShaderText,
                                                                                   fragmentShaderText),
      addTexturedQuadAttributes);
}

void PXImageToonCellsFilter::prepareSamplePrograms() {
  const double radius = blurRadiusInPixels_;
  if (radius == programsBlurRadius_ && sampleProgram_) return;
  programsBlurRadius_ = radius;
  // The blur filter's kernel for this radius: below one pixel, or where the
  // radius has no sample radius, a copy.
  const unsigned sampleRadius = blurSampleRadiusForSigma(radius);
  // One tap per texel, as the blur filter takes them: every tap on a texel
  // centre, read with nearest filtering.
  const BlurKernel kernel =
      sampleRadius < 1 ? BlurKernel{} : BlurKernel::texelTaps(BlurKernel::gaussianWeights(sampleRadius, radius));
  float reach = 0.0f;
  for (float offset : kernel.pairOffsets) reach = std::max(reach, offset);
  blurMargin_ = static_cast<int>(std::ceil(reach)) + 1;
  verticalBlurProgram_ = linkProgram(verticalBlurText(kernel, blurMargin_, false));
  verticalYUVBlurProgram_ = linkProgram(verticalBlurText(kernel, blurMargin_, true));
  horizontalBlurProgram_ = linkProgram(horizontalBlurText(kernel, blurMargin_));
  toonProgram_ = linkProgram(toonText());
  sampleProgram_ = linkProgram(sampleText());
  if (!paletteProgram_) paletteProgram_ = linkProgram(PXImageLookupFilter::fragmentShaderText());
}

bool PXImageToonCellsFilter::acceptsYUVPlanes() const {
  if (overrideInputSize_) return false;
  // Converting at the blocks pays only while they are a small part of the
  // frame: at the narrowest cells the first pass's blocks cover about two
  // thirds of it, each texel converted once per tap, and the camera's one
  // conversion pass costs less.
  const double width = fractionalWidthOfAPixel_.load(), aspect = aspectRatio_.load();
  const ui::Size image = sizeOfFBO();
  if (!(width > 0.0 && aspect > 0.0 && image.width > 0.0 && image.height > 0.0)) return true;
  const int shape = static_cast<int>(shapeMode_.load());
  const double stepX = shape == kShapeSquares ? width : 0.5 * width;
  const double stepY = shape == kShapeSquares ? width / aspect : 0.866025403784439 * width / aspect;
  const double blocks = (std::floor(1.0 / stepX / (shape == kShapeHexagons ? 3.0 : 1.0)) + 4.0) *
                        (std::floor(1.0 / stepY) + 4.0);
  const double convertedTexels = blocks * (kBlurredBlock + 2.0 * blurMargin_) * kBlurredBlock;
  return convertedTexels <= 0.25 * image.width * image.height;
}

void PXImageToonCellsFilter::setInputYUVFrame(const PXImageYUVFrame& frame) {
  yuvFrame_ = frame;
  hasYUVFrame_ = frame.luminanceTexture != 0 && frame.chrominanceTexture != 0 && frame.conversionMatrix != nullptr;
}

bool PXImageToonCellsFilter::drawCellGeometry(const std::shared_ptr<PXImageFramebuffer>& samples, int blocksX,
                                              int blocksY) {
  if (vertexTextureUnits_ < 0) {
    GLint units = 0;
    glGetIntegerv(GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS, &units);
    vertexTextureUnits_ = units;
  }
  if (vertexTextureUnits_ < 1) return false;
  const Grid grid{static_cast<float>(fractionalWidthOfAPixel_.load()), static_cast<float>(aspectRatio_.load()),
                  static_cast<int>(shapeMode_.load()), blocksX, blocksY};
  if (!(grid == cellGrid_)) {
    cellGrid_ = grid;
    cellVertices_.clear();
    const bool squares = grid.shape == kShapeSquares;
    const double dx = squares ? grid.width : 0.5 * grid.width;
    const double dy = squares ? grid.width / grid.aspect : 0.866025403784439 * grid.width / grid.aspect;
    const double rectangles = std::ceil(1.0 / dx) * std::ceil(1.0 / dy);
    if (rectangles > 0.0 && rectangles <= static_cast<double>(kMaximumGeometryRectangles)) {
      appendCellTriangles(cellVertices_, grid.shape, grid.width, grid.aspect, blocksX, blocksY);
    }
  }
  if (cellVertices_.empty()) return false;
  if (!cellGeometryProgram_) {
    cellGeometryProgram_ =
        tessera::linkedProgram(PXImageContext::sharedImageProcessingContext()->programForVertexShaderString(
                                   kCellGeometryVertexShaderText, kCellGeometryFragmentShaderText),
                               [](GLProgram& program) {
                                 program.addAttribute("position");
                                 program.addAttribute("latticeCoordinate");
                               });
    if (!cellGeometryProgram_) return false;
  }

  // Straight into the window when a view showing the frame fills it; into a
  // framebuffer as well when anything else reads the frame (a movie writer,
  // another stage): drawing the cells twice costs less than drawing them
  // once and having the window copy the frame over. A frame taken for a
  // photo or handed to a completion block goes through the framebuffer.
  std::shared_ptr<PXImageView> view;
  bool othersRead = false;
  if (!usingNextFrameForImageCapture_ && !frameProcessingCompletionBlock_) {
    const std::shared_ptr<PXImageInput> ignored = targetToIgnoreForUpdates_.lock();
    for (const auto& target : targets_) {
      if (target == ignored) continue;
      auto candidate = std::dynamic_pointer_cast<PXImageView>(target);
      if (candidate && !view) {
        view = std::move(candidate);
      } else {
        othersRead = true;
      }
    }
  }
  PXImageContext::setActiveShaderProgram(cellGeometryProgram_);
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, samples->texture());
  glUniform1i(cellGeometryProgram_->uniformIndex("inputImageTexture"), 2);
  const auto position = static_cast<GLuint>(cellGeometryProgram_->attributeIndex("position"));
  const auto lattice = static_cast<GLuint>(cellGeometryProgram_->attributeIndex("latticeCoordinate"));
  glEnableVertexAttribArray(position);
  glEnableVertexAttribArray(lattice);
  auto drawCells = [&](const float* vertices) {
    constexpr GLsizei kStride = 4 * sizeof(float);
    glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, kStride, vertices);
    glVertexAttribPointer(lattice, 2, GL_FLOAT, GL_FALSE, kStride, vertices + 2);
    // The triangles tile the whole frame: no clear.
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(cellVertices_.size() / 4));
  };
  bool intoFramebuffer = false;
  auto drawIntoFramebuffer = [&] {
    intoFramebuffer = true;
    outputFramebuffer_ =
        PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(sizeOfFBO(), outputTextureOptions_, false);
    outputFramebuffer_->activateFramebuffer();
    holdForCapture(outputFramebuffer_);
    drawCells(cellVertices_.data());
  };
  if (othersRead || !view) drawIntoFramebuffer();
  float scale[2] = {1.0f, 1.0f};
  if (view && view->beginDirectFrame(sizeOfFBO(), scale)) {
    directCellVertices_ = cellVertices_;
    for (size_t i = 0; i + 1 < directCellVertices_.size(); i += 4) {
      directCellVertices_[i] *= scale[0];
      directCellVertices_[i + 1] *= scale[1];
    }
    drawCells(directCellVertices_.data());
    view->endDirectFrame();
  } else if (!intoFramebuffer) {
    drawIntoFramebuffer();
  }
  // Only what was drawn this frame goes to the targets.
  if (!intoFramebuffer) outputFramebuffer_.reset();
  samples->unlock();
  signalCaptureIfArmed();
  return true;
}

void PXImageToonCellsFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  const bool planes = hasYUVFrame_;
  hasYUVFrame_ = false;
  if (preventRendering_ || (!firstInputFramebuffer_ && !planes)) {
    PXImageTrianglesFilter::renderToTextureWithVertices(vertices, textureCoordinates);
    return;
  }
  takeFollowedSettings();
  prepareSamplePrograms();
  std::shared_ptr<PXImagePicture> palette;
  {
    base::MutexLock lock(settingsMutex_);
    palette = palette_;
  }
  const std::shared_ptr<PXImageFramebuffer> paletteImage = palette ? palette->framebufferForOutput() : nullptr;
  const ui::Size image = sizeOfFBO();
  const float width = static_cast<float>(fractionalWidthOfAPixel_.load());
  const float aspect = static_cast<float>(aspectRatio_.load());
  const int shape = static_cast<int>(shapeMode_.load());
  const std::shared_ptr<GLProgram>& verticalProgram = planes ? verticalYUVBlurProgram_ : verticalBlurProgram_;
  if (!(image.width > 0 && image.height > 0) || !(aspect > 0.0f) || !verticalProgram || !horizontalBlurProgram_ ||
      !toonProgram_ || !sampleProgram_ || (paletteImage && !paletteProgram_)) {
    PXImageTrianglesFilter::renderToTextureWithVertices(vertices, textureCoordinates);
    return;
  }

  // Lattice points per row and column, with a spare one on each side for
  // the cells the last pixels fall in and for rounding.
  const double stepX = shape == kShapeSquares ? width : 0.5 * width;
  const double stepY = shape == kShapeSquares ? width / aspect : 0.866025403784439 * width / aspect;
  const double scaleX = shape == kShapeHexagons ? 3.0 : 1.0;
  const int blocksX = static_cast<int>(std::floor(1.0 / stepX / scaleX)) + 4;
  const int blocksY = static_cast<int>(std::floor(1.0 / stepY)) + 4;

  // The input as each upright coordinate reads it: the rotation's corner
  // coordinates for (0,0), (1,0) and (0,1).
  const float* corners = textureCoordinatesForRotation(planes ? yuvFrame_.rotation : inputRotation_);
  const GLfloat origin[2] = {corners[0], corners[1]};
  const GLfloat axisX[2] = {corners[2] - corners[0], corners[3] - corners[1]};
  const GLfloat axisY[2] = {corners[4] - corners[0], corners[5] - corners[1]};

  const auto cache = PXImageContext::sharedFramebufferCache();
  static const GPUTextureOptions linear;
  static const GPUTextureOptions nearest = nearestOptions();
  const GLfloat* quad = fullScreenQuadVertices();
  const GLfloat* upright = textureCoordinatesForRotation(GPUTextureRotationNone);

  // One small pass: `program` over blocks of blockW x blockH texels,
  // reading `input`.
  auto pass = [&](const std::shared_ptr<GLProgram>& program, const GPUTextureOptions& options, int blockW, int blockH,
                  uint32_t input) {
    auto output = cache->fetchFramebufferForSize(ui::Size{static_cast<double>(blocksX * blockW),
                                                          static_cast<double>(blocksY * blockH)},
                                                 options, false);
    output->activateFramebuffer();
    PXImageContext::setActiveShaderProgram(program);
    glUniform1f(program->uniformIndex("fractionalWidthOfPixel"), width);
    glUniform1f(program->uniformIndex("aspectRatio"), aspect);
    glUniform1i(program->uniformIndex("shapeMode"), shape);
    glUniform2f(program->uniformIndex("blockCount"), static_cast<GLfloat>(blocksX), static_cast<GLfloat>(blocksY));
    glUniform2f(program->uniformIndex("blockSize"), static_cast<GLfloat>(blockW), static_cast<GLfloat>(blockH));
    glUniform2f(program->uniformIndex("imageSize"), static_cast<GLfloat>(image.width),
                static_cast<GLfloat>(image.height));
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, input);
    glUniform1i(program->uniformIndex("inputImageTexture"), 2);
    glVertexAttribPointer(program->attributeIndex("position"), 2, GL_FLOAT, GL_FALSE, 0, quad);
    glVertexAttribPointer(program->attributeIndex("inputTextureCoordinate"), 2, GL_FLOAT, GL_FALSE, 0, upright);
    return output;
  };
  auto draw = [] { glDrawArrays(GL_TRIANGLE_STRIP, 0, 4); };

  // Every blur tap reads a texel centre: nearest filtering throughout, the
  // input's included when its texels are the image's.
  const int verticalBlockW = kBlurredBlock + 2 * blurMargin_;
  auto vertical = pass(verticalProgram, nearest, verticalBlockW, kBlurredBlock,
                       planes ? yuvFrame_.luminanceTexture : firstInputFramebuffer_->texture());
  NearestSampling nearestInput;
  if (planes) {
    glActiveTexture(GL_TEXTURE4);
    glBindTexture(GL_TEXTURE_2D, yuvFrame_.luminanceTexture);
    glUniform1i(verticalProgram->uniformIndex("luminanceTexture"), 4);
    glActiveTexture(GL_TEXTURE5);
    glBindTexture(GL_TEXTURE_2D, yuvFrame_.chrominanceTexture);
    glUniform1i(verticalProgram->uniformIndex("chrominanceTexture"), 5);
    glUniformMatrix3fv(verticalProgram->uniformIndex("colorConversionMatrix"), 1, GL_FALSE,
                       yuvFrame_.conversionMatrix);
    glUniform1f(verticalProgram->uniformIndex("luminanceOffset"), yuvFrame_.luminanceOffset);
  } else {
    const ui::Size inputSize = firstInputFramebuffer_->size();
    const ui::Size turned = GPUTextureRotationSwapsWidthAndHeight(inputRotation_)
                                ? ui::Size{inputSize.height, inputSize.width}
                                : inputSize;
    if (turned == image) nearestInput.begin();
  }
  glUniform2fv(verticalProgram->uniformIndex("inputOrigin"), 1, origin);
  glUniform2fv(verticalProgram->uniformIndex("inputAxisX"), 1, axisX);
  glUniform2fv(verticalProgram->uniformIndex("inputAxisY"), 1, axisY);
  draw();
  nearestInput.end(GL_TEXTURE2);
  if (!planes) firstInputFramebuffer_->unlock();

  auto blurred = pass(horizontalBlurProgram_, nearest, kBlurredBlock, kBlurredBlock, vertical->texture());
  draw();
  vertical->unlock();

  auto toon = pass(toonProgram_, linear, kToonBlock, kToonBlock, blurred->texture());
  glUniform1f(toonProgram_->uniformIndex("threshold"), static_cast<GLfloat>(threshold_.load()));
  glUniform1f(toonProgram_->uniformIndex("quantizationLevels"), static_cast<GLfloat>(quantizationLevels_.load()));
  draw();
  blurred->unlock();

  auto samples = pass(sampleProgram_, nearest, 1, 1, toon->texture());
  draw();
  toon->unlock();

  // The palette on the sample points: the lookup filter's shader, reading
  // each texel at its centre as it reads a frame's pixels.
  if (paletteImage) {
    auto recoloured = pass(paletteProgram_, nearest, 1, 1, samples->texture());
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D, paletteImage->texture());
    glUniform1i(paletteProgram_->uniformIndex("inputImageTexture2"), 3);
    glUniform1f(paletteProgram_->uniformIndex("intensity"), 1.0f);
    draw();
    samples->unlock();
    samples = recoloured;
  }

  // The cells, full size, from the sample texture: as geometry, or else the
  // base's draw with the sample texture as its input (either gives back the
  // texture's lock).
  firstInputFramebuffer_.reset();
  if (drawCellGeometry(samples, blocksX, blocksY)) return;
  setSize(ui::Size{static_cast<double>(blocksX), static_cast<double>(blocksY)}, uniformIndex("latticeCount"),
          filterProgram_);
  firstInputFramebuffer_ = samples;
  const GPUTextureRotation rotation = inputRotation_;
  inputRotation_ = GPUTextureRotationNone;
  PXImageTrianglesFilter::renderToTextureWithVertices(vertices, textureCoordinatesForRotation(GPUTextureRotationNone));
  inputRotation_ = rotation;
  firstInputFramebuffer_.reset();
}

}  // namespace tessera
