// The distortion filters against their coordinate formulas computed on the
// CPU over a smooth fixture (so that sampling between texels is exact to a
// level or two), then the aspect-ratio and centre bookkeeping that follows
// the input's size and rotation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/imaging/filters/FormulaCheck.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "tests/imaging/filters/RegistrationCheck.h"
#include "imaging/filters/distortion/PXImageBulgeDistortionFilter.h"
#include "imaging/filters/distortion/PXImageGlassSphereFilter.h"
#include "imaging/filters/distortion/PXImagePinchDistortionFilter.h"
#include "imaging/filters/distortion/PXImageSphereRefractionFilter.h"
#include "imaging/filters/distortion/PXImageStretchDistortionFilter.h"
#include "imaging/filters/distortion/PXImageSwirlFilter.h"
#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

using test::Expected;
using test::ReferenceImage;
using test::Rgba;
using test::TexturePoint;

// Recomputes on the CPU where each distortion filter should read its input, and compares that with
// the rendered output pixel by pixel. cases() pairs a factory, which configures a filter, with a
// formula that uses the same numbers, so the two must be changed together. The formulas turn an
// output coordinate into a sampling position, with the vector helpers here supplying the
// refraction, and read the gradient fixture through sampled() or test::sampleLinear. Pixels close
// to a hard rim are flagged as uncertain, because rounding may put them on either side. The later
// tests leave the formulas aside and check neutral settings, the uniforms and registration.
struct V2 {
  double x, y;
};
struct V3 {
  double x, y, z;
};

// Red rises to the right, green downwards and blue along the diagonal, so a shift in either
// direction changes the colour. At 32 x 24 one column is worth about 8 levels of red and one row
// about 11 of green, well above the tolerance of 2. Both sides must be at least 2, or the
// divisions fail.
ReferenceImage gradientImage(int w, int h) {
  ReferenceImage img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      p[2] = static_cast<uint8_t>((x + y) * 255 / (w + h - 2));
      p[3] = 255;
    }
  }
  return img;
}

// Follows the GLSL function of the same name: 0 below e0, 1 above e1 and a smooth curve between,
// so smoothstep(0.25, 0.5, 0.375) is 0.5. The two edges must differ.
double smoothstep(double e0, double e1, double x) {
  const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// The vector must not be zero. The sphere normals meet this: at the centre z is the radius, and at
// the rim x and y are not both zero.
V3 normalized(V3 v) {
  const double l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return V3{v.x / l, v.y / l, v.z / l};
}

// Follows GLSL's refract and expects unit vectors, with n facing against i. A ray (0, 0, -1) that
// meets the normal (0, 0, 1) goes straight on: d = -1, k = 1, f = 1 - eta, and z comes out as -1.
V3 refract(V3 i, V3 n, double eta) {
  const double d = n.x * i.x + n.y * i.y + n.z * i.z;
  const double k = 1.0 - eta * eta * (1.0 - d * d);
  // Total internal reflection gives a zero vector, as in GLSL. With eta = 0.71, k is at least 1 -
  // 0.71² = 0.4959, so the cases here never get this far.
  if (k < 0.0) return V3{0, 0, 0};
  const double f = eta * d + std::sqrt(k);
  return V3{eta * i.x - f * n.x, eta * i.y - f * n.y, eta * i.z - f * n.z};
}

constexpr double kAspect = 24.0 / 32.0;  // the fixture's height / width

// The aspect-corrected coordinate that keeps circles round.
V2 corrected(const TexturePoint& p) { return V2{p.u, p.v * kAspect + 0.5 - 0.5 * kAspect}; }

// The factory returns a newly configured filter each time, and the formula receives the input
// along with the output pixel's coordinate.
struct Case {
  const char* label;
  std::function<std::shared_ptr<PXImageFilter>()> make;
  std::function<Expected(const ReferenceImage&, const TexturePoint&)> formula;
};

Expected sampled(const ReferenceImage& in, V2 at, bool uncertain = false) {
  return Expected{test::sampleLinear(in, at.x, at.y), uncertain};
}

std::vector<Case> cases() {
  // The centre lies off the middle and differs in x and y, so swapped axes or an ignored
  // setCenter() show up. The formulas must capture it by value, since they outlive this function.
  const V2 c{0.45, 0.55};
  return {
      {"bulge",
       [] {
         auto f = PXImageBulgeDistortionFilter::create();
         f->setCenter(ui::Point{0.45, 0.55});
         f->setRadius(0.3);
         f->setScale(0.6);
         return f;
       },
       [=](const ReferenceImage& in, const TexturePoint& p) {
         const V2 q = corrected(p);
         // The distance uses the aspect-corrected point, which makes the area round, but the
         // displacement below is applied to the uncorrected coordinate.
         const double d = std::hypot(q.x - c.x, q.y - c.y);
         if (d >= 0.3) return sampled(in, V2{p.u, p.v}, d < 0.31);
         // The offset from the centre shrinks by k squared, which magnifies. At the centre that is
         // (1 - 0.6)² = 0.16, at d = 0.15 it is 0.7² = 0.49, and at the rim it is 1, where it
         // meets the untouched surroundings.
         double k = 1 - ((0.3 - d) / 0.3) * 0.6;
         k *= k;
         return sampled(in, V2{(p.u - c.x) * k + c.x, (p.v - c.y) * k + c.y}, d > 0.29);
       }},
      {"pinch",
       [] {
         auto f = PXImagePinchDistortionFilter::create();
         f->setCenter(ui::Point{0.45, 0.55});
         f->setRadius(0.4);
         f->setScale(0.5);
         return f;
       },
       [=](const ReferenceImage& in, const TexturePoint& p) {
         const V2 q = corrected(p);
         const double d = std::hypot(q.x - c.x, q.y - c.y);
         if (d >= 0.4) return sampled(in, V2{p.u, p.v}, d < 0.41);
         // The factor falls off over 0.5, not over the radius of 0.4: it is 1.5 at the centre, 1.3
         // at d = 0.2 and still 1.1 at the rim. The picture therefore jumps at the rim, and the
         // pixels on both sides of it are flagged.
         const double k = 1 + ((0.5 - d) / 0.5) * 0.5;
         return sampled(in, V2{(p.u - c.x) * k + c.x, (p.v - c.y) * k + c.y}, d > 0.39);
       }},
      {"stretch",
       [] {
         auto f = PXImageStretchDistortionFilter::create();
         f->setCenter(ui::Point{0.45, 0.55});
         return f;
       },
       [=](const ReferenceImage& in, const TexturePoint& p) {
         auto axis = [](double t, double centre) {
           // Works on -1..1 measured from the centre, with the sign set aside so that smoothstep
           // sees a distance. Offsets up to 0.25 are halved, those from 0.5 on are kept, and the
           // ones between are blended. For a centre of 0.55, t = 0.6 has the offset 0.1, which
           // becomes 0.05 and gives 0.575.
           double n = (2 * t - 1) - (2 * centre - 1);
           const double s = n > 0 ? 1 : n < 0 ? -1 : 0;
           n = std::abs(n);
           n = 0.5 * n + 0.5 * smoothstep(0.25, 0.5, n) * n;
           return (s * n + (2 * centre - 1)) / 2 + 0.5;
         };
         return sampled(in, V2{axis(p.u, c.x), axis(p.v, c.y)});
       }},
      {"swirl",
       [] {
         auto f = PXImageSwirlFilter::create();
         f->setCenter(ui::Point{0.45, 0.55});
         f->setRadius(0.35);
         f->setAngle(0.4);
         return f;
       },
       [=](const ReferenceImage& in, const TexturePoint& p) {
         // Unlike the bulge and the pinch, the swirl measures distance in plain texture
         // coordinates, so on this 32 x 24 fixture its area is an ellipse.
         const double d = std::hypot(p.u - c.x, p.v - c.y);
         if (d >= 0.35) return sampled(in, V2{p.u, p.v}, d < 0.36);
         // The turn is 0.4 * 8 = 3.2 radians at the centre, 0.8 halfway out and 0 at the rim, so
         // the picture stays continuous there.
         const double k = (0.35 - d) / 0.35, theta = k * k * 0.4 * 8.0;
         const double vx = p.u - c.x, vy = p.v - c.y;
         const double s = std::sin(theta), co = std::cos(theta);
         return sampled(in, V2{vx * co - vy * s + c.x, vx * s + vy * co + c.y}, d > 0.34);
       }},
      {"sphere refraction",
       [] {
         auto f = PXImageSphereRefractionFilter::create();
         f->setCenter(ui::Point{0.45, 0.55});
         f->setRadius(0.3);
         return f;
       },
       [=](const ReferenceImage& in, const TexturePoint& p) {
         const V2 q = corrected(p);
         const double d = std::hypot(q.x - c.x, q.y - c.y);
         const bool edge = std::abs(d - 0.3) < 0.02;
         // Outside the sphere the expected colour is a default Rgba, not the input. This return
         // also keeps r at or below 1, so the square root below never sees a negative number.
         if (d > 0.3) return Expected{Rgba{}, edge};
         const double r = d / 0.3;
         const V3 n = normalized(V3{q.x - c.x, q.y - c.y, 0.3 * std::sqrt(1 - r * r)});
         // The factory sets no refractive index, so 0.71 has to be the filter's default.
         const V3 ray = refract(V3{0, 0, -1}, n, 0.71);
         // Maps the ray's x and y from -1..1 to 0..1. The ray through the sphere's centre is not
         // bent and reads the middle of the image (0.5, 0.5), wherever the sphere lies.
         return sampled(in, V2{(ray.x + 1) * 0.5, (ray.y + 1) * 0.5}, edge);
       }},
      {"glass sphere",
       [] {
         auto f = PXImageGlassSphereFilter::create();
         f->setCenter(ui::Point{0.45, 0.55});
         f->setRadius(0.3);
         return f;
       },
       [=](const ReferenceImage& in, const TexturePoint& p) {
         const V2 q = corrected(p);
         const double d = std::hypot(q.x - c.x, q.y - c.y);
         const bool edge = std::abs(d - 0.3) < 0.02;
         if (d > 0.3) return Expected{Rgba{}, edge};
         const double r = d / 0.3;
         const V3 n = normalized(V3{q.x - c.x, q.y - c.y, 0.3 * std::sqrt(1 - r * r)});
         V3 ray = refract(V3{0, 0, -1}, n, 0.71);
         // The negated x and y turn the picture upside down and left to right, and the factor 2
         // spreads the lookup further out. The lookup does not use z.
         ray = V3{-2 * ray.x, -2 * ray.y, 2 * ray.z};
         Rgba colour = test::sampleLinear(in, (ray.x + 1) * 0.5, (ray.y + 1) * 0.5);
         // Adds nothing where the normal faces the viewer, about 0.4 at n.z = 0.5 and the full 2.5
         // at the rim. The clamp keeps the base of the power from going negative.
         const double rim = 2.5 * (1 - std::pow(std::clamp(n.z, 0.0, 1.0), 0.25));
         const V3 light = normalized(V3{-0.5, 0.5, 1.0});
         const double highlight =
             0.8 * std::pow(std::clamp(light.x * n.x + light.y * n.y + light.z * n.z, 0.0, 1.0), 15.0);
         // The same amount goes to all three colours and can push them past 1; alpha is fixed at
         // 1.
         const auto add = static_cast<float>(rim + highlight);
         return Expected{Rgba{colour.r + add, colour.g + add, colour.b + add, 1.0f}, edge};
       }},
  };
}

TEST(DistortionFilterTest, EveryFilterSamplesWhereItsFormulaSays) {
  // The size has to match kAspect, which the formulas use in place of the input's own proportions.
  const ReferenceImage input = gradientImage(32, 24);
  for (const Case& c : cases()) {
    const ReferenceImage out = test::renderThrough(c.make(), input);
    const int compared = test::expectMatchesFormula(
        c.label, out, 32, 24, [&](const TexturePoint& p) { return c.formula(input, p); }, 2);
    // More than 576 of the 768 pixels must have been compared, so a formula that flagged too many
    // as uncertain could not pass unnoticed.
    EXPECT_GT(compared, 32 * 24 * 3 / 4) << c.label;
  }
}

TEST(DistortionFilterTest, NeutralSettingsLeaveTheImageAlone) {
  // Noise instead of the gradient: neighbouring pixels are unrelated, so even a small shift of the
  // lookup would show. With a scale or angle of 0 the formulas above give a factor of 1 or no
  // turn.
  const ReferenceImage input = test::noiseImage(20, 16, 8);
  auto bulge = PXImageBulgeDistortionFilter::create();
  bulge->setScale(0.0);
  auto pinch = PXImagePinchDistortionFilter::create();
  pinch->setScale(0.0);
  auto swirl = PXImageSwirlFilter::create();
  swirl->setAngle(0.0);
  for (const std::shared_ptr<PXImageFilter>& f : std::vector<std::shared_ptr<PXImageFilter>>{bulge, pinch, swirl}) {
    EXPECT_LE(test::renderThrough(f, input).maximumDifference(input), 1);
  }
}

// The "center" uniform as the filter's program holds it after a replay.
ui::Point centerUniform(PXImageFilter& filter) {
  // Starts outside the 0..1 range of the centres used here, so a uniform that was never read back
  // is noticed.
  float value[2] = {-1, -1};
  performSyncOnProcessingQueue([&] {
    // The program must be current before the replay, because glUniform calls write to the current
    // program. Everything runs on the processing queue, where the GL work belongs.
    PXImageContext::setActiveShaderProgram(filter.filterProgram());
    filter.setUniformsForProgramAtIndex(0);
    glGetUniformfv(filter.filterProgram()->program(), filter.uniformIndex("center"), value);
  });
  return ui::Point{value[0], value[1]};
}

TEST(DistortionFilterTest, AspectRatioAndCentreFollowSizeAndRotation) {
  auto bulge = PXImageBulgeDistortionFilter::create();
  auto sphere = PXImageGlassSphereFilter::create();
  for (const std::shared_ptr<PXImageFilter>& f : std::vector<std::shared_ptr<PXImageFilter>>{bulge, sphere}) {
    performSyncOnProcessingQueue([&] {
      f->setInputRotation(GPUTextureRotationNone, 0);
      f->setInputSize(ui::Size{640, 480}, 0);
    });
  }
  // The ratio is height / width, 480 / 640, and it follows from the announced size alone, without
  // a frame being rendered.
  EXPECT_DOUBLE_EQ(bulge->aspectRatio(), 0.75);
  EXPECT_DOUBLE_EQ(sphere->aspectRatio(), 0.75);

  bulge->setCenter(ui::Point{0.25, 0.1});
  EXPECT_NEAR(centerUniform(*bulge).x, 0.25, 1e-6);
  EXPECT_NEAR(centerUniform(*bulge).y, 0.1, 1e-6);
  // Turning the input moves the uniform to the turned point, without a new
  // setCenter(), and the aspect ratio swaps.
  performSyncOnProcessingQueue([&] { bulge->setInputRotation(GPUTextureRotationLeft, 0); });
  EXPECT_DOUBLE_EQ(bulge->aspectRatio(), 640.0 / 480.0);
  // A left turn maps (x, y) to (1 - y, x), so (0.25, 0.1) becomes (0.9, 0.25). The center()
  // property still returns the point as the caller set it.
  EXPECT_NEAR(centerUniform(*bulge).x, 0.9, 1e-6);
  EXPECT_NEAR(centerUniform(*bulge).y, 0.25, 1e-6);
  EXPECT_DOUBLE_EQ(bulge->center().x, 0.25);

  // A forced size is measured too.
  sphere->forceProcessingAtSize(ui::Size{300, 600});
  EXPECT_DOUBLE_EQ(sphere->aspectRatio(), 2.0);
}

TEST(DistortionFilterTest, EveryFilterIsFoundByName) {
  test::expectRegisteredFilter<PXImageBulgeDistortionFilter>("PXImageBulgeDistortionFilter",
                                                             {"setCenter:", "setRadius:", "setScale:"});
  test::expectRegisteredFilter<PXImagePinchDistortionFilter>("PXImagePinchDistortionFilter",
                                                             {"setCenter:", "setRadius:", "setScale:"});
  test::expectRegisteredFilter<PXImageStretchDistortionFilter>("PXImageStretchDistortionFilter", {"setCenter:"});
  test::expectRegisteredFilter<PXImageSwirlFilter>("PXImageSwirlFilter", {"setCenter:", "setRadius:", "setAngle:"});
  test::expectRegisteredFilter<PXImageSphereRefractionFilter>("PXImageSphereRefractionFilter",
                                                              {"setCenter:", "setRadius:", "setRefractiveIndex:"});
  test::expectRegisteredFilter<PXImageGlassSphereFilter>("PXImageGlassSphereFilter", {"setRefractiveIndex:"});
}

}  // namespace
}  // namespace tessera
