/*
 * Renders small images through filters and checks the pixels, sizes, call order and captured
 * images that come out. Many tests use renderThrough() for a single frame; the others join a
 * TestImageSource, one or more filters and a TestSink by hand, then call push() to send a frame
 * down the chain. Targets have to be attached before the push that should reach them. For
 * captures, useNextFrameForImageCapture() comes first, then a frame, and the image is read from
 * the filter, sometimes while another thread does the pushing.
 */
#include "imaging/pipeline/PXImageFilter.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/imaging/pipeline/PipelineTestSupport.h"
#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/base/Clock.h"
#include "platform/ui/Device.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

using test::at;
using test::TestImageSource;
using test::TestSink;

using test::kInvertFragmentShaderText;

// Scales red by a uniform.
constexpr const char* kRedScaleFragmentShaderText = PXIMAGE_SHADER_TEXT(
    varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture; uniform highp float redScale;
    void main() {
      highp vec4 colour = texture2D(inputImageTexture, textureCoordinate);
      // Green, blue and alpha pass through untouched, so a wrong red value can be told from a
      // frame that was drawn wrongly as a whole.
      gl_FragColor = vec4(colour.r * redScale, colour.gba);
    });

using test::renderThrough;

// The image is wider than it is high, so an exchange of the two sides would fail the size checks.
// Those are asserted first because the loops index the output by the fixture's size.
TEST(PXImageFilterTest, PassthroughReproducesEveryPixel) {
  ui::Image fixture = test::numberedImage(4, 3);
  ui::Image out = renderThrough(PXImageFilter::create(), fixture);
  ASSERT_EQ(out.pixelWidth(), 4);
  ASSERT_EQ(out.pixelHeight(), 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(at(out, x, y), at(fixture, x, y)) << x << "," << y;
  }
}

TEST(PXImageFilterTest, ColourChangingFilterMatchesTheFormula) {
  ui::Image fixture = test::numberedImage(4, 3);
  ui::Image out = renderThrough(PXImageFilter::createWithFragmentShaderFromString(kInvertFragmentShaderText), fixture);
  ASSERT_FALSE(out.isNull());
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      auto in = at(fixture, x, y);
      // Subtracting bytes gives an int, so the casts are needed to fill the byte array. Alpha is
      // expected to stay as it was, since the shader inverts colour alone.
      EXPECT_EQ(at(out, x, y), (std::array<uint8_t, 4>{static_cast<uint8_t>(255 - in[0]),
                                                        static_cast<uint8_t>(255 - in[1]),
                                                        static_cast<uint8_t>(255 - in[2]), in[3]}))
          << x << "," << y;
    }
  }
}

TEST(PXImageFilterTest, EachRotationPutsTheInputPixelsWhereItSays) {
  // (x, y) of the output pixel, input width and height -> the input pixel it shows.
  using Mapping = std::function<std::pair<int, int>(int x, int y, int w, int h)>;
  // swaps marks the quarter turns, whose output is as wide as the input is high. The mapping runs
  // backwards, from an output pixel to the input pixel seen there. For Left on the 3x2 fixture,
  // output (0, 0) shows input (2, 0), as w - 1 - y is 2 and x is 0.
  struct Case {
    GPUTextureRotation rotation;
    bool swaps;
    Mapping source;
  } cases[] = {
      {GPUTextureRotationNone, false, [](int x, int y, int, int) { return std::pair{x, y}; }},
      {GPUTextureRotationLeft, true, [](int x, int y, int w, int) { return std::pair{w - 1 - y, x}; }},
      {GPUTextureRotationRight, true, [](int x, int y, int, int h) { return std::pair{y, h - 1 - x}; }},
      {GPUTextureRotationFlipVertical, false, [](int x, int y, int, int h) { return std::pair{x, h - 1 - y}; }},
      {GPUTextureRotationFlipHorizontal, false, [](int x, int y, int w, int) { return std::pair{w - 1 - x, y}; }},
      {GPUTextureRotationRightFlipVertical, true, [](int x, int y, int, int) { return std::pair{y, x}; }},
      {GPUTextureRotationRightFlipHorizontal, true,
       [](int x, int y, int w, int h) { return std::pair{w - 1 - y, h - 1 - x}; }},
      {GPUTextureRotation180, false, [](int x, int y, int w, int h) { return std::pair{w - 1 - x, h - 1 - y}; }},
  };
  // The sides differ on purpose: with a square image a rotation that forgot to swap width and
  // height would still give the right size.
  const int width = 3, height = 2;
  ui::Image fixture = test::numberedImage(width, height);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    ui::Size announced;
    ui::Image out = renderThrough(PXImageFilter::create(), fixture, c.rotation, &announced);
    int outWidth = c.swaps ? height : width, outHeight = c.swaps ? width : height;
    // The size told to the target must already be the rotated one, and it has to agree with the
    // pixels that arrive.
    EXPECT_EQ(announced, (ui::Size{static_cast<double>(outWidth), static_cast<double>(outHeight)}));
    ASSERT_EQ(out.pixelWidth(), outWidth);
    ASSERT_EQ(out.pixelHeight(), outHeight);
    for (int y = 0; y < outHeight; ++y) {
      for (int x = 0; x < outWidth; ++x) {
        // The mapping takes the input's width and height, not the output's, even when the two are
        // swapped.
        auto [sx, sy] = c.source(x, y, width, height);
        EXPECT_EQ(at(out, x, y), at(fixture, sx, sy)) << "output " << x << "," << y;
      }
    }
  }
}

TEST(PXImageFilterTest, RotatedPointFollowsTheRotation) {
  auto filter = PXImageFilter::create();
  // The two coordinates and their distances from one (0.25, 0.125, 0.75, 0.875) are four different
  // numbers, so the eight rotations give eight different points. They are exact in binary, which
  // lets the test compare without a tolerance.
  ui::Point p{0.25, 0.125};
  struct Case {
    GPUTextureRotation rotation;
    ui::Point expected;
  } cases[] = {
      {GPUTextureRotationNone, {0.25, 0.125}},       {GPUTextureRotationLeft, {0.875, 0.25}},
      {GPUTextureRotationRight, {0.125, 0.75}},      {GPUTextureRotationFlipVertical, {0.25, 0.875}},
      {GPUTextureRotationFlipHorizontal, {0.75, 0.125}}, {GPUTextureRotationRightFlipVertical, {0.125, 0.25}},
      {GPUTextureRotationRightFlipHorizontal, {0.875, 0.75}}, {GPUTextureRotation180, {0.75, 0.875}},
  };
  for (const Case& c : cases) EXPECT_EQ(filter->rotatedPoint(p, c.rotation), c.expected) << c.rotation;
  // A value outside the enumeration falls back to the unrotated coordinates instead of reading
  // past the known ones.
  EXPECT_EQ(PXImageFilter::textureCoordinatesForRotation(static_cast<GPUTextureRotation>(9)),
            PXImageFilter::textureCoordinatesForRotation(GPUTextureRotationNone));
}

// Forcing a fixed size stretches the frame to it, while the other call treats the size as a box to
// fit into. A 640x480 frame in a 100x100 box is limited by its width, and its height becomes 100 *
// 480 / 640 = 75.
TEST(PXImageFilterTest, ForcedSizesFixOrBoundTheOutput) {
  ui::Image frame = test::solidImage(640, 480, {10, 20, 30, 255});
  struct Case {
    const char* name;
    std::function<void(PXImageFilter&)> force;
    ui::Size expected;
  } cases[] = {
      {"fixed", [](PXImageFilter& f) { f.forceProcessingAtSize({100, 100}); }, {100, 100}},
      {"aspect", [](PXImageFilter& f) { f.forceProcessingAtSizeRespectingAspectRatio({100, 100}); }, {100, 75}},
      {"fixed then cleared",
       [](PXImageFilter& f) {
         f.forceProcessingAtSize({100, 100});
         // An empty size lifts the limit, so the output follows the input's 640x480 again.
         f.forceProcessingAtSize({});
       },
       {640, 480}},
      {"aspect then cleared",
       [](PXImageFilter& f) {
         f.forceProcessingAtSizeRespectingAspectRatio({100, 100});
         f.forceProcessingAtSizeRespectingAspectRatio({});
       },
       {640, 480}},
  };
  for (const Case& c : cases) {
    // A new filter for each case, so that no forced size carries over from the one before.
    auto filter = PXImageFilter::create();
    c.force(*filter);
    ui::Size announced;
    ui::Image out = renderThrough(filter, frame, GPUTextureRotationNone, &announced);
    EXPECT_EQ(announced, c.expected) << c.name;
    EXPECT_EQ(out.pixelWidth(), static_cast<int>(c.expected.width)) << c.name;
    EXPECT_EQ(out.pixelHeight(), static_cast<int>(c.expected.height)) << c.name;
    // The frame has a single colour, so scaling cannot change it and the exact comparison holds at
    // each size.
    EXPECT_EQ(at(out, 0, 0), (std::array<uint8_t, 4>{10, 20, 30, 255})) << c.name;
  }
}

TEST(PXImageFilterTest, TwinFiltersKeepTheirOwnUniformValuesAcrossFrames) {
  // Both filters share one program; each frame must still draw with each
  // filter's own value.
  auto half = PXImageFilter::createWithFragmentShaderFromString(kRedScaleFragmentShaderText);
  auto quarter = PXImageFilter::createWithFragmentShaderFromString(kRedScaleFragmentShaderText);
  // In OpenGL ES a uniform's value belongs to the program, not to the object that set it. With one
  // shared program, the second setFloat() below would replace the first unless each filter puts
  // its own value back before drawing.
  ASSERT_EQ(half->filterProgram(), quarter->filterProgram());
  half->setFloat(0.5f, "redScale");
  quarter->setFloat(0.25f, "redScale");

  auto source = TestImageSource::create(test::solidImage(2, 2, {200, 40, 60, 255}));
  auto sink = std::make_shared<TestSink>();
  source->addTarget(half);
  half->addTarget(quarter);
  quarter->addTarget(sink);
  // More than one frame is needed: from the second frame on, the first filter draws right after
  // the other one has left its value in the program.
  for (int frame = 0; frame < 3; ++frame) {
    source->push(media::MediaTime::make(frame, 30));
    ASSERT_FALSE(sink->lastFrame.isNull());
    // Red is 200 * 0.5 * 0.25 = 25. If both filters drew with 0.25 it would be about 12, and with
    // 0.5 it would be 50.
    EXPECT_EQ(at(sink->lastFrame, 1, 1), (std::array<uint8_t, 4>{25, 40, 60, 255})) << "frame " << frame;
  }
  EXPECT_EQ(sink->frames, 3);
}

TEST(PXImageFilterTest, EveryUniformSetterReachesTheShader) {
  using Setter = std::function<void(PXImageFilter&, int32_t location)>;
  struct Case {
    const char* name;
    std::string declaration;  // of the uniform `u`
    std::string colour;       // expression of u
    Setter set;
    std::array<uint8_t, 4> expected;
  };
  const std::shared_ptr<GLProgram> none;
  std::vector<Case> cases = {
      {"float", "float u", "vec4(u, 0.0, 0.0, 1.0)",
       [](PXImageFilter& f, int32_t u) { f.setFloat(0.2f, u, f.filterProgram()); }, {51, 0, 0, 255}},
      {"integer", "int u", "vec4(float(u) / 5.0, 0.0, 0.0, 1.0)",
       [](PXImageFilter& f, int32_t u) { f.setInteger(3, u, f.filterProgram()); }, {153, 0, 0, 255}},
      {"point", "vec2 u", "vec4(u, 0.0, 1.0)",
       [](PXImageFilter& f, int32_t u) { f.setPoint({0.2, 0.4}, u, f.filterProgram()); }, {51, 102, 0, 255}},
      {"size", "vec2 u", "vec4(u, 0.0, 1.0)",
       [](PXImageFilter& f, int32_t u) { f.setSize({0.6, 0.8}, u, f.filterProgram()); }, {153, 204, 0, 255}},
      {"vec3", "vec3 u", "vec4(u, 1.0)",
       [](PXImageFilter& f, int32_t u) { f.setVec3({0.2f, 0.4f, 0.6f}, u, f.filterProgram()); }, {51, 102, 153, 255}},
      {"vec4", "vec4 u", "u",
       [](PXImageFilter& f, int32_t u) { f.setVec4({0.2f, 0.4f, 0.6f, 0.8f}, u, f.filterProgram()); },
       {51, 102, 153, 204}},
      // Rows are uploaded one after another, untransposed: u[i] is row i.
      {"matrix3", "mat3 u", "vec4(u[1], 1.0)",
       [](PXImageFilter& f, int32_t u) {
         // Just the middle row is filled, so a transposed upload would show up: u[1] would then be
         // (0, 0.4, 0) instead of (0.2, 0.4, 0.6).
         f.setMatrix3f({{0, 0, 0}, {0.2f, 0.4f, 0.6f}, {0, 0, 0}}, u, f.filterProgram());
       },
       {51, 102, 153, 255}},
      {"matrix4", "mat4 u", "u[2]",
       [](PXImageFilter& f, int32_t u) {
         // The same check for four rows: transposed, u[2] would be (0, 0, 0.6, 0).
         f.setMatrix4f({{}, {}, {0.2f, 0.4f, 0.6f, 0.8f}, {}}, u, f.filterProgram());
       },
       {51, 102, 153, 204}},
      {"float array", "float u[3]", "vec4(u[0], u[1], u[2], 1.0)",
       [](PXImageFilter& f, int32_t u) {
         float values[3] = {0.2f, 0.4f, 0.6f};
         f.setFloatArray(values, 3, u, f.filterProgram());
         values[0] = values[1] = values[2] = 1.0f;  // the setter took its copy already
       },
       {51, 102, 153, 255}},
      {"float by name", "float u", "vec4(0.0, u, 0.0, 1.0)", [](PXImageFilter& f, int32_t) { f.setFloat(0.6f, "u"); },
       {0, 153, 0, 255}},
      {"integer by name", "int u", "vec4(0.0, float(u) / 5.0, 0.0, 1.0)",
       [](PXImageFilter& f, int32_t) { f.setInteger(1, "u"); }, {0, 51, 0, 255}},
      {"size by name", "vec2 u", "vec4(u, 0.0, 1.0)", [](PXImageFilter& f, int32_t) { f.setSize({0.2, 0.6}, "u"); },
       {51, 153, 0, 255}},
      {"point by name", "vec2 u", "vec4(u, 0.0, 1.0)", [](PXImageFilter& f, int32_t) { f.setPoint({0.8, 0.2}, "u"); },
       {204, 51, 0, 255}},
      {"vec3 by name", "vec3 u", "vec4(u, 1.0)",
       [](PXImageFilter& f, int32_t) { f.setFloatVec3({0.8f, 0.6f, 0.4f}, "u"); }, {204, 153, 102, 255}},
      {"vec4 by name", "vec4 u", "u",
       [](PXImageFilter& f, int32_t) { f.setFloatVec4({0.8f, 0.6f, 0.4f, 1.0f}, "u"); }, {204, 153, 102, 255}},
      {"float array by name", "float u[2]", "vec4(u[1], u[0], 0.0, 1.0)",
       [](PXImageFilter& f, int32_t) {
         // The shader reads the elements in reverse, so 0.8 must appear as red 204 and 0.4 as
         // green 102. An upload that kept just the first element would fail.
         float values[2] = {0.4f, 0.8f};
         f.setFloatArray(values, 2, "u");
       },
       {204, 102, 0, 255}},
  };
  // The shaders below never sample their input, so the white pixel serves only to set off a draw
  // of size 1x1.
  ui::Image frame = test::solidImage(1, 1, {255, 255, 255, 255});
  for (const Case& c : cases) {
    std::string shader = "varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture; uniform highp " +
                         c.declaration + "; void main() { gl_FragColor = " + c.colour + "; }";
    auto filter = PXImageFilter::createWithFragmentShaderFromString(shader);
    ASSERT_NE(filter->filterProgram(), nullptr) << c.name;
    // The location is handed to every case; the setters that go by name ignore it and look the
    // uniform up themselves. The value is set before the filter has a source, so it has to last
    // until the first draw.
    c.set(*filter, filter->uniformIndex("u"));
    ui::Image out = renderThrough(filter, frame);
    ASSERT_FALSE(out.isNull()) << c.name;
    auto pixel = at(out, 0, 0);
    for (int channel = 0; channel < 4; ++channel) EXPECT_NEAR(pixel[channel], c.expected[channel], 1) << c.name;
  }
}

TEST(PXImageFilterTest, TargetsGetFramebufferSizeAndFrameAtTheirIndicesInOrder) {
  // Both sinks write to one journal, which is what makes the order of calls between them visible.
  auto journal = std::make_shared<std::vector<std::string>>();
  auto first = std::make_shared<TestSink>("first", journal);
  auto second = std::make_shared<TestSink>("second", journal);
  auto filter = PXImageFilter::create();
  auto source = TestImageSource::create(test::solidImage(3, 2, {1, 2, 3, 255}));
  source->addTarget(filter);
  filter->addTarget(first);
  filter->addTarget(second, 1);
  // Drops anything noted while the chain was being joined, so the comparison below covers the push
  // alone.
  journal->clear();
  source->push();
  // Framebuffer then size for each target in order (each lock adds one to the
  // fetch's), then the filter's own lock goes, then the new-frame calls; each
  // target unlocks after drawing.
  EXPECT_EQ(*journal, (std::vector<std::string>{"first framebuffer 0 locks 2", "first size 0 3x2",
                                                "second framebuffer 1 locks 3", "second size 1 3x2",
                                                "first frame 0 locks 2", "second frame 1 locks 1"}));
}

TEST(PXImageFilterTest, AnnouncedSizeFollowsTheInputRotation) {
  auto filter = PXImageFilter::create();
  ui::Size announced;
  // A quarter turn exchanges the sides, so 640x480 is announced as 480x640. The pixels do not
  // matter here and the returned image is ignored.
  renderThrough(filter, test::solidImage(640, 480, {9, 9, 9, 255}), GPUTextureRotationRight, &announced);
  EXPECT_EQ(announced, (ui::Size{480, 640}));
}

TEST(PXImageFilterTest, PreventRenderingReleasesInputsAndDrawsNothing) {
  auto filter = PXImageFilter::create();
  filter->setPreventRendering(true);
  auto source = TestImageSource::create(test::solidImage(4, 4, {50, 60, 70, 255}));
  auto sink = std::make_shared<TestSink>();
  source->addTarget(filter);
  filter->addTarget(sink);
  source->push();
  // A count of zero after the push shows that the filter gave up its hold on the input even though
  // it drew nothing. A hold left behind would keep the framebuffer out of the pool, and a new one
  // would be needed for each frame.
  auto firstInput = source->lastFramebuffer();
  EXPECT_EQ(firstInput->framebufferReferenceCount(), 0u);
  source->push();
  EXPECT_EQ(source->lastFramebuffer(), firstInput);  // released, so the pool handed it out again
  EXPECT_EQ(sink->frames, 2);                        // still told about each frame...
  EXPECT_TRUE(sink->receivedNullFramebuffer);        // ...with nothing to draw from
  EXPECT_TRUE(sink->lastFrame.isNull());
}

TEST(PXImageFilterTest, EndProcessingReachesTargetsOnce) {
  auto filter = PXImageFilter::create();
  auto sink = std::make_shared<TestSink>();
  filter->addTarget(sink);
  // Both calls run on the processing queue, and the outer call returns after they are done, so the
  // count can be read straight away. The second call must not be passed on to the target.
  performSyncOnProcessingQueue([&] {
    filter->endProcessing();
    filter->endProcessing();
  });
  EXPECT_EQ(sink->endProcessingCalls, 1);
}

TEST(PXImageFilterTest, CompletionBlockSeesEachFrameBeforeTheTargets) {
  auto filter = PXImageFilter::create();
  auto journal = std::make_shared<std::vector<std::string>>();
  auto sink = std::make_shared<TestSink>("sink", journal);
  filter->addTarget(sink);
  filter->setFrameProcessingCompletionBlock([&](PXImageOutput& output, const media::MediaTime& time) {
    // The block is given the filter itself, compared by address, so it can read the output of the
    // frame just drawn.
    EXPECT_EQ(&output, filter.get());
    journal->push_back("completion " + std::to_string(time.value));
  });
  auto source = TestImageSource::create(test::solidImage(1, 1, {1, 1, 1, 255}));
  source->addTarget(filter);
  // The journal must start empty for front() to be the first entry of this push.
  journal->clear();
  source->push(media::MediaTime::make(7, 30));
  ASSERT_FALSE(journal->empty());
  EXPECT_EQ(journal->front(), "completion 7");
  // The frame time goes through the filter unchanged to the target.
  EXPECT_EQ(sink->lastTime, media::MediaTime::make(7, 30));
}

// A filter without a program has to accept frames and uniform calls all the same, so a chain that
// holds one keeps running.
TEST(PXImageFilterTest, ShaderThatDoesNotCompileIsLoggedAndTheFilterStaysUsable) {
  test::LogCapture log;
  auto broken = PXImageFilter::createWithFragmentShaderFromString(
      "varying highp vec2 textureCoordinate; void main() { gl_FragColor = undefinedThing; }");
  EXPECT_EQ(broken->filterProgram(), nullptr);
  EXPECT_TRUE(log.contains("Failed to compile fragment shader"));
  EXPECT_TRUE(log.contains("Program link log: "));
  EXPECT_TRUE(log.contains("Fragment shader compile log: "));
  EXPECT_TRUE(log.contains("undefinedThing"));  // the compiler's own words
  EXPECT_TRUE(log.contains("Vertex shader compile log: "));

  // Frames still pass through; the output is just the background colour.
  broken->setBackgroundColorRed(0.0f, 0.0f, 1.0f, 1.0f);
  // There is no program in which to look the name up, so this call must simply have no effect.
  broken->setFloat(1.0f, "anything");
  ui::Image out = renderThrough(broken, test::solidImage(2, 2, {200, 100, 50, 255}));
  ASSERT_FALSE(out.isNull());
  // The input is orange and the background blue, so pure blue proves that the frame was cleared
  // and nothing of the input was drawn.
  EXPECT_EQ(at(out, 0, 0), (std::array<uint8_t, 4>{0, 0, 255, 255}));
}

// Capture of the next rendered frame.

TEST(PXImageFilterTest, CaptureReturnsTheNextFrameAndHoldsItsFramebuffer) {
  // The capture's timed wait reads the clock: standing still, it ends only
  // when the frame comes, however loaded the machine.
  base::ManualClockScope clock;
  auto filter = PXImageFilter::createWithFragmentShaderFromString(kInvertFragmentShaderText);
  auto source = TestImageSource::create(test::numberedImage(3, 2));
  source->addTarget(filter);
  source->push();
  // Arming comes before the thread starts. The pushed frame therefore counts for the capture
  // whether it is drawn before or after the call below begins to wait.
  filter->useNextFrameForImageCapture();
  std::thread later([&] { source->push(); });
  ui::Image captured = filter->imageFromCurrentFramebufferWithOrientation(ui::ImageOrientation::Right);
  // Joined before any ASSERT can return, since destroying a thread that is still joinable ends the
  // whole program.
  later.join();
  ASSERT_FALSE(captured.isNull());
  EXPECT_EQ(captured.orientation(), ui::ImageOrientation::Right);
  EXPECT_EQ(captured.scale(), 1.0);
  EXPECT_EQ(captured.alpha(), ui::ImageAlpha::Premultiplied);
  ASSERT_EQ(captured.pixelWidth(), 3);
  // The fixture's pixel at (2, 1) is 100, 90, 6, written here as its inverse.
  EXPECT_EQ(at(captured, 2, 1), (std::array<uint8_t, 4>{255 - 100, 255 - 90, 255 - 6, 255}));

  // The next frames go on without disturbing the image's pixels.
  source->setImage(test::solidImage(3, 2, {0, 0, 0, 255}));
  // Black comes out of this filter as white. If the image's framebuffer had gone back to the pool,
  // these two frames could have drawn over it and the pixel would now read 255.
  source->push();
  source->push();
  EXPECT_EQ(at(captured, 2, 1), (std::array<uint8_t, 4>{255 - 100, 255 - 90, 255 - 6, 255}));
}

TEST(PXImageFilterTest, CaptureWithoutAFrameGivesNothingAfterThreeSeconds) {
  auto filter = PXImageFilter::create();
  filter->useNextFrameForImageCapture();
  // The wait runs on this clock, moved while the capturing thread sleeps.
  ui::Image captured;
  {
    // The manual clock lasts for this block only; the late capture further down runs after it has
    // gone.
    base::ManualClockScope clock;
    ASSERT_TRUE(test::runWhileTheClockMovesOn(clock.clock(), 0.1, [&] { captured = filter->imageFromCurrentFramebuffer(); }))
        << "the capture never gave up";
    // The small allowance is for rounding in floating-point time, so that a wait of exactly three
    // seconds still passes.
    EXPECT_GE(clock.clock().elapsed(), 3.0 - 1e-6) << "gave up before three seconds";
  }
  EXPECT_TRUE(captured.isNull());
  // The capture stays armed: the next frame is still taken.
  auto source = TestImageSource::create(test::solidImage(2, 2, {9, 8, 7, 255}));
  source->addTarget(filter);
  source->push();
  // The frame was drawn while the capture was still armed from the start of the test, so it can be
  // taken without arming again.
  ui::Image late = filter->newCGImageFromCurrentlyProcessedOutput();
  ASSERT_FALSE(late.isNull());
  EXPECT_EQ(at(late, 0, 0), (std::array<uint8_t, 4>{9, 8, 7, 255}));
}

TEST(PXImageFilterTest, CapturedImageIsOrientedAsTheDeviceIsHeld) {
  // The landscape cases keep their side, Left to Left and Right to Right. Lying flat says nothing
  // about which way is up, so both flat cases give Up.
  struct Case {
    ui::DeviceOrientation device;
    ui::ImageOrientation image;
  } cases[] = {
      {ui::DeviceOrientation::Portrait, ui::ImageOrientation::Up},
      {ui::DeviceOrientation::PortraitUpsideDown, ui::ImageOrientation::Down},
      {ui::DeviceOrientation::LandscapeLeft, ui::ImageOrientation::Left},
      {ui::DeviceOrientation::LandscapeRight, ui::ImageOrientation::Right},
      {ui::DeviceOrientation::FaceUp, ui::ImageOrientation::Up},
      {ui::DeviceOrientation::FaceDown, ui::ImageOrientation::Up},
  };
  auto filter = PXImageFilter::create();
  auto source = TestImageSource::create(test::solidImage(2, 2, {5, 5, 5, 255}));
  source->addTarget(filter);
  for (const Case& c : cases) {
    ui::Device::currentDevice()->setOrientation(c.device);
    // A capture uses up its arming, so one filter can serve all the cases only if it is armed
    // again for each.
    filter->useNextFrameForImageCapture();
    source->push();
    ui::Image captured = filter->imageFromCurrentFramebuffer();
    ASSERT_FALSE(captured.isNull());
    EXPECT_EQ(captured.orientation(), c.image) << static_cast<int>(c.device);
  }
  // The current device is shared, so the orientation is put back for the tests that run later.
  ui::Device::currentDevice()->setOrientation(ui::DeviceOrientation::Portrait);
}

TEST(PXImageFilterTest, ASecondCaptureWaitsForItsOwnFrame) {
  base::ManualClockScope clock;  // the captures wait for frames, never for time
  auto filter = PXImageFilter::create();
  auto source = TestImageSource::create(test::solidImage(2, 2, {10, 10, 10, 255}));
  source->addTarget(filter);

  // Several frames drawn while armed: the capture takes the latest, and the
  // ones before it go back to the pool.
  filter->useNextFrameForImageCapture();
  source->push();
  source->setImage(test::solidImage(2, 2, {20, 20, 20, 255}));
  source->push();
  // Frames of 10 and 20 were both drawn since arming, and 20 is the later one.
  ui::Image first = filter->newCGImageFromCurrentlyProcessedOutput();
  ASSERT_FALSE(first.isNull());
  EXPECT_EQ(at(first, 0, 0)[0], 20);

  // Armed again with no frame yet: the capture must wait for the next draw,
  // not hand back an old frame or nothing.
  filter->useNextFrameForImageCapture();
  source->setImage(test::solidImage(2, 2, {30, 30, 30, 255}));
  // The value tells the outcomes apart: 30 means the capture waited for this push, while 20 would
  // mean it handed back the frame of the first capture.
  std::thread later([&] { source->push(); });
  ui::Image second = filter->newCGImageFromCurrentlyProcessedOutput();
  later.join();
  ASSERT_FALSE(second.isNull());
  EXPECT_EQ(at(second, 0, 0)[0], 30);
  // Checked again after the second capture, which must not have reused the pixels that the first
  // image still holds.
  EXPECT_EQ(at(first, 0, 0)[0], 20);
}

}  // namespace
}  // namespace tessera
