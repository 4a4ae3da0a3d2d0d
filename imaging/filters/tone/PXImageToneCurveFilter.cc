/*
 * Bakes four tone curves into a small lookup texture and draws each pixel through it. Control
 * points, set directly or read from a file, go through a setter that computes the spline on the
 * calling thread, stores the result on the processing queue and asks for a rebake. The bake runs
 * only when all four curves are long enough, so the texture can exist before it holds an image.
 * The draw then just binds it, which keeps spline work out of the frame cycle.
 */
#include "imaging/filters/tone/PXImageToneCurveFilter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "imaging/filters/tone/PXImageACVFile.h"
#include "imaging/filters/tone/ToneCurveSpline.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Url.h"
#include "platform/gl/GLES.h"
#include "platform/system/Bundle.h"

namespace tessera {
namespace {

// Both the width of the lookup texture and the fewest entries a curve needs before it can be
// baked.
constexpr int kCurveLevels = 256;

constexpr const char* kToneCurveFragmentShaderText = PXIMAGE_SHADER_TEXT(
    varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture; uniform sampler2D toneCurveTexture;
    void main() {
      lowp vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
      // Each channel value serves as the x coordinate into the one-row texture, and only the
      // matching channel of the texel found is kept. The composite curve needs no step here
      // because the bake has already applied it.
      lowp float redCurveValue = texture2D(toneCurveTexture, vec2(textureColor.r, 0.0)).r;
      lowp float greenCurveValue = texture2D(toneCurveTexture, vec2(textureColor.g, 0.0)).g;
      lowp float blueCurveValue = texture2D(toneCurveTexture, vec2(textureColor.b, 0.0)).b;
      gl_FragColor = vec4(redCurveValue, greenCurveValue, blueCurveValue, textureColor.a);
    });

const std::vector<ui::Point>& identityPoints() {
  // Three points on one straight line give a spline with no curvature, so every level gains 0.
  static const std::vector<ui::Point> points = {{0.0, 0.0}, {0.5, 0.5}, {1.0, 1.0}};
  return points;
}

// A level in 0-255 from a curve value; what is not a number counts as 0.
int levelOf(float value) {
  // Written as a negated comparison so that NaN, which fails every comparison, also lands here.
  if (!(value > 0.0f)) return 0;
  // Tested before the cast, since converting a float too large for int is undefined. The result is
  // a valid index into 256 entries; fractions are cut off, so 127.9 gives 127.
  if (value >= 255.0f) return 255;
  return static_cast<int>(value);
}

std::optional<std::vector<uint8_t>> readFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return foundation::FileManager::defaultManager()->readFile(path);
}

PXImageACVFile acvFileAt(const std::string& path) {
  std::optional<std::vector<uint8_t>> data = readFile(path);
  // A file that cannot be read becomes an object with four empty curves, so callers need no
  // separate error path.
  if (!data) return PXImageACVFile(nullptr, 0);
  return PXImageACVFile(*data);
}

std::string bundlePathOfACV(const std::string& curveFilename) {
  return system::Bundle::main()->pathForResource(curveFilename, "acv");
}

}  // namespace

// Creation.

std::shared_ptr<PXImageToneCurveFilter> PXImageToneCurveFilter::create() {
  auto filter = allocate<PXImageToneCurveFilter>();
  filter->initWithToneCurveShader();
  // Each setter tries to bake, but the first three find a curve still empty and stop. The blue
  // setter completes the set and fills the texture.
  filter->setRgbCompositeControlPoints(identityPoints());
  filter->setRedControlPoints(identityPoints());
  filter->setGreenControlPoints(identityPoints());
  filter->setBlueControlPoints(identityPoints());
  return filter;
}

std::shared_ptr<PXImageToneCurveFilter> PXImageToneCurveFilter::createWithACVData(const std::vector<uint8_t>& data) {
  auto filter = allocate<PXImageToneCurveFilter>();
  filter->initWithToneCurveShader();
  // A filter is returned even when the data is refused; its curves are then empty and its lookup
  // has no image.
  filter->setCurves(PXImageACVFile(data));
  return filter;
}

std::shared_ptr<PXImageToneCurveFilter> PXImageToneCurveFilter::createWithACV(const std::string& curveFilename) {
  auto filter = allocate<PXImageToneCurveFilter>();
  filter->initWithToneCurveShader();
  filter->setCurves(acvFileAt(bundlePathOfACV(curveFilename)));
  return filter;
}

std::shared_ptr<PXImageToneCurveFilter> PXImageToneCurveFilter::createWithACVURL(const foundation::Url& curveFileURL) {
  auto filter = allocate<PXImageToneCurveFilter>();
  filter->initWithToneCurveShader();
  filter->setCurves(acvFileAt(curveFileURL.path()));
  return filter;
}

void PXImageToneCurveFilter::initWithToneCurveShader() {
  initWithFragmentShaderFromString(kToneCurveFragmentShaderText);
  // Looked up after the shader is set, since the index belongs to that program.
  toneCurveTextureUniform_ = uniformIndex("toneCurveTexture");
}

PXImageToneCurveFilter::~PXImageToneCurveFilter() {
  // Waits for the queue, so the object outlives the deletion and the texture goes away with the
  // right GL context current. A name of 0 means that no texture was ever made.
  performSyncOnProcessingQueue([this] {
    if (toneCurveTexture_ == 0) return;
    PXImageContext::useImageProcessingContext();
    glDeleteTextures(1, &toneCurveTexture_);
    toneCurveTexture_ = 0;
    toneCurveByteArray_.clear();
  });
}

void PXImageToneCurveFilter::setPointsWithACV(const std::string& curveFilename) {
  setCurves(acvFileAt(bundlePathOfACV(curveFilename)));
}

void PXImageToneCurveFilter::setPointsWithACVURL(const foundation::Url& curveFileURL) {
  setCurves(acvFileAt(curveFileURL.path()));
}

void PXImageToneCurveFilter::setCurves(const PXImageACVFile& file) {
  // Each call rebakes on its own, so on a filter already in use the lookup mixes new and old
  // curves until the last call returns.
  setRgbCompositeControlPoints(file.rgbCompositeCurvePoints());
  setRedControlPoints(file.redCurvePoints());
  setGreenControlPoints(file.greenCurvePoints());
  setBlueControlPoints(file.blueCurvePoints());
}

// Control points.

void PXImageToneCurveFilter::setRgbCompositeControlPoints(std::vector<ui::Point> newValue) {
  // Computed before newValue is moved from, and outside the queue so that the spline does not hold
  // up frames. The block below can capture locals by reference because the call waits for it to
  // finish.
  std::vector<float> curve = getPreparedSplineCurve(newValue);
  performSyncOnProcessingQueue([&] {
    rgbCompositeControlPoints_ = std::move(newValue);
    rgbCompositeCurve_ = std::move(curve);
  });
  // Must follow the store above, because the bake reads the member curves.
  updateToneCurveTexture();
}

void PXImageToneCurveFilter::setRedControlPoints(std::vector<ui::Point> newValue) {
  std::vector<float> curve = getPreparedSplineCurve(newValue);
  performSyncOnProcessingQueue([&] {
    redControlPoints_ = std::move(newValue);
    redCurve_ = std::move(curve);
  });
  updateToneCurveTexture();
}

void PXImageToneCurveFilter::setGreenControlPoints(std::vector<ui::Point> newValue) {
  std::vector<float> curve = getPreparedSplineCurve(newValue);
  performSyncOnProcessingQueue([&] {
    greenControlPoints_ = std::move(newValue);
    greenCurve_ = std::move(curve);
  });
  updateToneCurveTexture();
}

void PXImageToneCurveFilter::setBlueControlPoints(std::vector<ui::Point> newValue) {
  std::vector<float> curve = getPreparedSplineCurve(newValue);
  performSyncOnProcessingQueue([&] {
    blueControlPoints_ = std::move(newValue);
    blueCurve_ = std::move(curve);
  });
  updateToneCurveTexture();
}

void PXImageToneCurveFilter::setRGBControlPoints(const std::vector<ui::Point>& points) {
  // One spline serves all three channels. Calling the three setters instead would compute it three
  // times and bake three times. The points and the curve are copied, not moved, because each is
  // used more than once.
  std::vector<float> curve = getPreparedSplineCurve(points);
  performSyncOnProcessingQueue([&] {
    redControlPoints_ = points;
    greenControlPoints_ = points;
    blueControlPoints_ = points;
    redCurve_ = curve;
    greenCurve_ = curve;
    blueCurve_ = curve;
  });
  updateToneCurveTexture();
}

// Curves.

std::vector<float> PXImageToneCurveFilter::getPreparedSplineCurve(const std::vector<ui::Point>& points) {
  return preparedToneCurve(points);
}

std::vector<ui::Point> PXImageToneCurveFilter::splineCurve(const std::vector<ui::Point>& points) {
  return toneCurveSpline(points);
}

std::vector<double> PXImageToneCurveFilter::secondDerivative(const std::vector<ui::Point>& points) {
  return toneCurveSecondDerivatives(points);
}

// The lookup texture.

void PXImageToneCurveFilter::updateToneCurveTexture() {
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    // The same unit as the draw uses, so that textures bound to the other units stay bound.
    glActiveTexture(GL_TEXTURE3);
    if (toneCurveTexture_ == 0) {
      glGenTextures(1, &toneCurveTexture_);
      glBindTexture(GL_TEXTURE_2D, toneCurveTexture_);
      // Without this the default minifying filter expects mipmaps, which are never made here, and
      // the texture would be incomplete.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      // Level 0 samples at the very edge of the row. With repeat wrapping, linear filtering would
      // blend in the texel of level 255 there.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      toneCurveByteArray_.assign(kCurveLevels * 4, 0);
    } else {
      glBindTexture(GL_TEXTURE_2D, toneCurveTexture_);
    }
    for (const std::vector<float>* curve : {&redCurve_, &greenCurve_, &blueCurve_, &rgbCompositeCurve_}) {
      // The loops below index 256 entries of every curve, so a shorter one ends the bake here.
      // Neither the byte array nor the texture image has been touched yet, so the previous lookup
      // stays in use.
      if (curve->size() < kCurveLevels) return;
    }
    for (int i = 0; i < kCurveLevels; ++i) {
      // Blue, green, red: the bytes of a B, G, R, A texel.
      const std::vector<float>* channels[3] = {&blueCurve_, &greenCurve_, &redCurve_};
      for (int c = 0; c < 3; ++c) {
        // Curves hold gains, so the level itself is added back. If red gains 20 at level 100, v is
        // 120; if the composite gains -10 at level 120, the stored byte is 110. Clamping v to
        // 0-255 also keeps the composite index in range.
        const int v = levelOf((*channels[c])[static_cast<size_t>(i)] + static_cast<float>(i));
        toneCurveByteArray_[static_cast<size_t>(i * 4 + c)] =
            static_cast<uint8_t>(levelOf(rgbCompositeCurve_[static_cast<size_t>(v)] + static_cast<float>(v)));
      }
      // Opaque filler: the shader takes alpha from the image, not from the lookup.
      toneCurveByteArray_[static_cast<size_t>(i * 4 + 3)] = 255;
    }
    // OpenGL ES takes the storage format from the bytes' format.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_BGRA_EXT, kCurveLevels, 1, 0, GL_BGRA_EXT, GL_UNSIGNED_BYTE,
                 toneCurveByteArray_.data());
  });
}

void PXImageToneCurveFilter::setUniformsForProgramAtIndex(uint32_t) {
  // Binds the texture for every draw, since unit 3 may have been given another one in between. The
  // sampler uniform takes the unit number 3, not the texture name.
  glActiveTexture(GL_TEXTURE3);
  glBindTexture(GL_TEXTURE_2D, toneCurveTexture_);
  glUniform1i(toneCurveTextureUniform_, 3);
}

// setPointsWithACV takes a bundle file name; the URL variant is not in this table.
PXIMAGE_REGISTER_FILTER(PXImageToneCurveFilter,
                        {"setRgbCompositeControlPoints:", &PXImageToneCurveFilter::setRgbCompositeControlPoints},
                        {"setRedControlPoints:", &PXImageToneCurveFilter::setRedControlPoints},
                        {"setGreenControlPoints:", &PXImageToneCurveFilter::setGreenControlPoints},
                        {"setBlueControlPoints:", &PXImageToneCurveFilter::setBlueControlPoints},
                        {"setRGBControlPoints:", &PXImageToneCurveFilter::setRGBControlPoints},
                        {"setPointsWithACV:", &PXImageToneCurveFilter::setPointsWithACV});

}  // namespace tessera
