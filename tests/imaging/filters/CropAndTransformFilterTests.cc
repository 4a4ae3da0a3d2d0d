// Crop and transform: the crop against the input's sub-rectangle for
// straight and turned inputs, the transform against the inverse mapping of
// each output pixel back into the input, and the projection matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/imaging/filters/FormulaCheck.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "tests/imaging/filters/RegistrationCheck.h"
#include "imaging/filters/transform/PXImageCropFilter.h"
#include "imaging/filters/transform/PXImageTransformFilter.h"
#include "imaging/pipeline/PXImageContext.h"

namespace tessera {
namespace {

using test::Expected;
using test::ReferenceImage;
using test::Rgba;
using test::TexturePoint;

// Pushes `image` through `filter` with the source announcing `rotation`.
ReferenceImage renderTurned(const std::shared_ptr<PXImageFilter>& filter, const ReferenceImage& image,
                            GPUTextureRotation rotation) {
  auto source = test::PixelSource::create(image);
  auto sink = std::make_shared<test::PixelSink>();
  source->addTarget(filter);
  filter->addTarget(sink);
  performSyncOnProcessingQueue([&] { filter->setInputRotation(rotation, 0); });
  source->push();
  filter->removeTarget(sink);
  source->removeTarget(filter);
  return sink->lastFrame;
}

TEST(CropFilterTest, CropsTheRegionOfTheUprightImage) {
  const ReferenceImage input = test::noiseImage(64, 48, 21);
  auto crop = PXImageCropFilter::createWithCropRegion(ui::Rect{ui::Point{0.25, 0.25}, ui::Size{0.5, 0.5}});
  const ReferenceImage out = test::renderThrough(crop, input);
  ASSERT_EQ(out.width, 32);
  ASSERT_EQ(out.height, 24);
  test::expectMatchesFormula("crop", out, 32, 24,
                             [&](const TexturePoint& p) { return Expected{test::texel(input, p.x + 16, p.y + 12)}; });
}

TEST(CropFilterTest, TurnedInputIsCroppedAfterTurning) {
  // 48 x 64 turned left is 64 x 48 upright; the crop's quarter is 32 x 24.
  const ReferenceImage input = test::noiseImage(48, 64, 22);
  auto crop = PXImageCropFilter::createWithCropRegion(ui::Rect{ui::Point{0.25, 0.25}, ui::Size{0.5, 0.5}});
  const ReferenceImage out = renderTurned(crop, input, GPUTextureRotationLeft);
  ASSERT_EQ(out.width, 32);
  ASSERT_EQ(out.height, 24);
  // The full image turned left, then its middle: output (x, y) shows the
  // upright pixel (x + 16, y + 12), which is input (48 - 1 - (y + 12), x + 16)
  // for the left turn's coordinates (s = 1 - t', t = s').
  auto uncropped = PXImageCropFilter::create();
  const ReferenceImage upright = renderTurned(uncropped, input, GPUTextureRotationLeft);
  ASSERT_EQ(upright.width, 64);
  ASSERT_EQ(upright.height, 48);
  test::expectMatchesFormula("turned crop", out, 32, 24,
                             [&](const TexturePoint& p) { return Expected{test::texel(upright, p.x + 16, p.y + 12)}; });
  // And the uncropped turn agrees with the pipeline's own rotation table.
  test::expectMatchesFormula("turn", upright, 64, 48,
                             [&](const TexturePoint& p) { return Expected{test::texel(input, 47 - p.y, p.x)}; });
}

TEST(CropFilterTest, EveryRotationUsesItsOwnCoordinates) {
  auto crop = PXImageCropFilter::createWithCropRegion(ui::Rect{ui::Point{0.1, 0.2}, ui::Size{0.3, 0.4}});
  const float x0 = 0.1f, y0 = 0.2f, x1 = 0.4f, y1 = 0.6f;
  struct Case {
    GPUTextureRotation rotation;
    std::array<float, 8> want;
  };
  const std::vector<Case> cases = {
      {GPUTextureRotationNone, {x0, y0, x1, y0, x0, y1, x1, y1}},
      {GPUTextureRotationLeft, {y1, 1 - x1, y1, 1 - x0, y0, 1 - x1, y0, 1 - x0}},
      {GPUTextureRotationRight, {y0, 1 - x0, y0, 1 - x1, y1, 1 - x0, y1, 1 - x1}},
      {GPUTextureRotationFlipVertical, {x0, y1, x1, y1, x0, y0, x1, y0}},
      {GPUTextureRotationFlipHorizontal, {x1, y0, x0, y0, x1, y1, x0, y1}},
      {GPUTextureRotationRightFlipVertical, {y0, 1 - x1, y0, 1 - x0, y1, 1 - x1, y1, 1 - x0}},
      {GPUTextureRotationRightFlipHorizontal, {y1, 1 - x0, y1, 1 - x1, y0, 1 - x0, y0, 1 - x1}},
      {GPUTextureRotation180, {x1, y1, x0, y1, x1, y0, x0, y0}},
  };
  for (const Case& c : cases) {
    crop->setInputRotation(c.rotation, 0);
    for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(crop->cropTextureCoordinates()[i], c.want[i], 1e-6) << c.rotation;
  }
  // An unknown rotation keeps what was there.
  crop->setInputRotation(static_cast<GPUTextureRotation>(42), 0);
  for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(crop->cropTextureCoordinates()[i], cases.back().want[i], 1e-6);
}

// The output pixel's texture coordinate in the input, found by undoing the
// projection and the transform's x/y part; none when it falls outside.
struct Inverse {
  ui::Transform3D t;
  double n;  // height / width
  bool ignoreAspect = false;

  Expected operator()(const ReferenceImage& in, const TexturePoint& p) const {
    const double X = 2 * p.u - 1, Y = 2 * p.v - 1;
    const double yScale = ignoreAspect ? 1.0 : n;
    // Projection: x' = X, y' = Y * n (the quad spans -n..n vertically).
    const double xp = X - t.m41, yp = Y * yScale - t.m42;
    const double det = t.m11 * t.m22 - t.m21 * t.m12;
    const double x = (t.m22 * xp - t.m21 * yp) / det, y = (-t.m12 * xp + t.m11 * yp) / det;
    const double u = (x + 1) / 2, v = (y / yScale + 1) / 2;
    const double pu = 1.0 / in.width, pv = 1.0 / in.height;
    const bool edge = std::abs(u) < pu || std::abs(u - 1) < pu || std::abs(v) < pv || std::abs(v - 1) < pv;
    if (u < 0 || u > 1 || v < 0 || v > 1) return Expected{Rgba{}, edge};
    return Expected{test::sampleLinear(in, u, v), edge};
  }
};

ReferenceImage smoothImage(int w, int h) {
  ReferenceImage img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* q = img.at(x, y);
      q[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      q[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      q[2] = static_cast<uint8_t>(128 + (x - y) * 2);
      q[3] = 255;
    }
  }
  return img;
}

TEST(TransformFilterTest, MapsEachPixelThroughTheTransform) {
  const ReferenceImage input = smoothImage(32, 24);
  const double n = 24.0 / 32.0;
  const double quarter = std::numbers::pi / 6;
  // A turn about the vertical axis by 60 degrees: z = 0 points keep their
  // height and come half as wide.
  ui::Transform3D turned;
  turned.m11 = std::cos(quarter * 2);
  turned.m13 = -std::sin(quarter * 2);
  turned.m31 = std::sin(quarter * 2);
  turned.m33 = std::cos(quarter * 2);
  struct Case {
    const char* label;
    ui::Transform3D transform;
    bool ignoreAspect;
  };
  const std::vector<Case> cases = {
      {"identity", ui::Transform3D::identity(), false},
      {"half size", ui::Transform3D::makeAffineTransform(ui::AffineTransform::makeScale(0.5, 0.5)), false},
      {"shifted", ui::Transform3D::makeAffineTransform(ui::AffineTransform::makeTranslation(0.5, -0.25)), false},
      {"turned 30 degrees", ui::Transform3D::makeAffineTransform(ui::AffineTransform::makeRotation(quarter)), false},
      {"turned, stretched square", ui::Transform3D::makeAffineTransform(ui::AffineTransform::makeRotation(quarter)),
       true},
      {"3-D turn", turned, false},
  };
  for (const Case& c : cases) {
    auto filter = PXImageTransformFilter::create();
    filter->setTransform3D(c.transform);
    filter->setIgnoreAspectRatio(c.ignoreAspect);
    const ReferenceImage out = test::renderThrough(filter, input);
    const Inverse inverse{c.transform, n, c.ignoreAspect};
    const int compared = test::expectMatchesFormula(
        c.label, out, 32, 24, [&](const TexturePoint& p) { return inverse(input, p); }, 2);
    EXPECT_GT(compared, 32 * 24 / 2) << c.label;
  }
  // The identity with the aspect ratio kept shows the image unchanged.
  EXPECT_LE(test::renderThrough(PXImageTransformFilter::create(), input).maximumDifference(input), 1);
}

TEST(TransformFilterTest, AffineTransformRoundTripsThrough3D) {
  auto filter = PXImageTransformFilter::create();
  const ui::AffineTransform t{0.5, 0.25, -0.25, 2.0, 0.1, -0.3};
  filter->setAffineTransform(t);
  const ui::AffineTransform back = filter->affineTransform();
  EXPECT_DOUBLE_EQ(back.a, 0.5);
  EXPECT_DOUBLE_EQ(back.b, 0.25);
  EXPECT_DOUBLE_EQ(back.c, -0.25);
  EXPECT_DOUBLE_EQ(back.d, 2.0);
  EXPECT_DOUBLE_EQ(back.tx, 0.1);
  EXPECT_DOUBLE_EQ(back.ty, -0.3);
  EXPECT_DOUBLE_EQ(filter->transform3D().m33, 1.0);
  EXPECT_DOUBLE_EQ(filter->transform3D().m44, 1.0);
}

void expectRows(const GPUMatrix4x4& m, const std::array<std::array<float, 4>, 4>& rows) {
  const GPUVector4* got[4] = {&m.one, &m.two, &m.three, &m.four};
  for (size_t r = 0; r < 4; ++r) {
    const float values[4] = {got[r]->one, got[r]->two, got[r]->three, got[r]->four};
    for (size_t c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(values[c], rows[r][c]) << "row " << r << " column " << c;
  }
}

TEST(TransformFilterTest, ProjectionFollowsSizeAspectAndAnchor) {
  auto filter = PXImageTransformFilter::create();
  performSyncOnProcessingQueue([&] { filter->setInputSize(ui::Size{200, 100}, 0); });
  // Kept aspect: the box is -0.5..0.5 high.
  expectRows(filter->orthographicMatrix(), {{{1, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}});
  filter->setIgnoreAspectRatio(true);
  expectRows(filter->orthographicMatrix(), {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}});
  filter->setAnchorTopLeft(true);
  expectRows(filter->orthographicMatrix(), {{{2, 0, 0, -1}, {0, 2, 0, -1}, {0, 0, 2, 0}, {0, 0, 0, 1}}});
  // Back to the kept aspect, still anchored: the size's box again.
  filter->setIgnoreAspectRatio(false);
  expectRows(filter->orthographicMatrix(), {{{2, 0, 0, -1}, {0, 4, 0, -1}, {0, 0, 2, 0}, {0, 0, 0, 1}}});
}

TEST(TransformFilterTest, AnchoredIdentityStillFillsTheOutput) {
  const ReferenceImage input = test::noiseImage(16, 12, 5);
  for (bool ignore : {false, true}) {
    auto filter = PXImageTransformFilter::create();
    filter->setIgnoreAspectRatio(ignore);
    filter->setAnchorTopLeft(true);
    EXPECT_LE(test::renderThrough(filter, input).maximumDifference(input), 1) << ignore;
  }
}

TEST(CropAndTransformFilterTest, BothAreFoundByName) {
  test::expectRegisteredFilter<PXImageCropFilter>("PXImageCropFilter");
  test::expectRegisteredFilter<PXImageTransformFilter>("PXImageTransformFilter",
                                                       {"setIgnoreAspectRatio:", "setAnchorTopLeft:"});
}

}  // namespace
}  // namespace tessera
