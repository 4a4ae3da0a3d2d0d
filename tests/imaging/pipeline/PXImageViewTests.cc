#include "imaging/pipeline/PXImageView.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/imaging/pipeline/PipelineTestSupport.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageVideoCamera.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureSession.h"
#include "platform/ui/Image.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace tessera {
namespace {

using Rgba = std::array<uint8_t, 4>;
constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kYellow{255, 255, 0, 255};

// A picture cut into three bands of red, green and blue: side by side from
// the left, or stacked from the top.
ui::Image bands(int width, int height, bool stacked) {
  std::vector<uint8_t> pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int band = stacked ? y * 3 / height : x * 3 / width;
      const Rgba& c = band == 0 ? kRed : band == 1 ? kGreen : kBlue;
      pixels.insert(pixels.end(), c.begin(), c.end());
    }
  }
  return ui::Image::fromRGBA(width, height, pixels);
}

// Red, green, blue and white quarters: top left, top right, bottom left,
// bottom right.
ui::Image quarters(int side) {
  std::vector<uint8_t> pixels;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const Rgba& c = y < side / 2 ? (x < side / 2 ? kRed : kGreen) : (x < side / 2 ? kBlue : kWhite);
      pixels.insert(pixels.end(), c.begin(), c.end());
    }
  }
  return ui::Image::fromRGBA(side, side, pixels);
}

bool near(const Rgba& a, const Rgba& b) {
  for (int i = 0; i < 4; ++i) {
    if (std::abs(int(a[i]) - int(b[i])) > 3) return false;
  }
  return true;
}

std::string describe(const Rgba& c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "," + std::to_string(c[3]);
}

// A visible window of the default screen (375 x 667 points, 750 x 1334
// pixels) filled by one image view.
struct Screenful {
  Screenful() {
    ui::Screen::mainScreen();
    window = ui::Window::create();
    window->makeKeyAndVisible();
    view = PXImageView::create(window->bounds());
    window->addSubview(view);
  }
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<PXImageView> view;
};

struct Probe {
  int x, y;
  Rgba expected;
};

struct FillCase {
  const char* name;
  int width, height;
  bool stacked;
  PXImageViewFillMode mode;
  std::vector<Probe> probes;
};

TEST(PXImageViewTest, FillModesPlaceLandscapeAndPortraitFramesInAPortraitView) {
  // Landscape 96 x 54 (16:9) with red, green, blue columns; portrait 36 x 96
  // with red, green, blue rows. Yellow is the view's background colour.
  const std::vector<FillCase> cases = {
      // Fit: 750 x 422 pixels centred, bands of background above and below.
      {"landscape fit", 96, 54, false, PXImageViewFillAspectFit,
       {{375, 667, kGreen}, {40, 667, kRed}, {710, 667, kBlue}, {375, 470, kGreen}, {375, 865, kGreen},
        {375, 440, kYellow}, {375, 895, kYellow}, {375, 20, kYellow}}},
      // Fill: 2372 x 1334 centred, only the middle (green) band shows.
      {"landscape fill", 96, 54, false, PXImageViewFillAspectFill,
       {{5, 667, kGreen}, {745, 667, kGreen}, {375, 5, kGreen}, {375, 1329, kGreen}}},
      // Stretch: all three columns across the whole view.
      {"landscape stretch", 96, 54, false, PXImageViewFillStretch,
       {{40, 667, kRed}, {375, 667, kGreen}, {710, 667, kBlue}, {375, 5, kGreen}, {375, 1329, kGreen}}},
      // Fit: 500 x 1334 centred, bands of background left and right.
      {"portrait fit", 36, 96, true, PXImageViewFillAspectFit,
       {{375, 100, kRed}, {375, 667, kGreen}, {375, 1234, kBlue}, {140, 667, kGreen}, {610, 667, kGreen},
        {110, 667, kYellow}, {640, 667, kYellow}}},
      // Fill: 750 x 2000, the top and bottom cut off: rows change at 333 and
      // 1000 instead of 445 and 889.
      {"portrait fill", 36, 96, true, PXImageViewFillAspectFill,
       {{375, 150, kRed}, {375, 400, kGreen}, {375, 950, kGreen}, {375, 1200, kBlue}, {5, 667, kGreen},
        {745, 667, kGreen}}},
      {"portrait stretch", 36, 96, true, PXImageViewFillStretch,
       {{375, 200, kRed}, {375, 400, kRed}, {375, 667, kGreen}, {375, 950, kBlue}, {5, 667, kGreen}}},
  };
  Screenful screen;
  screen.view->setBackgroundColorRed(1.0f, 1.0f, 0.0f, 1.0f);
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    screen.view->setFillMode(c.mode);
    auto source = test::TestImageSource::create(bands(c.width, c.height, c.stacked));
    source->addTarget(screen.view);
    source->push();
    ui::Image shot = screen.window->snapshot();
    ASSERT_EQ(shot.pixelWidth(), 750);
    ASSERT_EQ(shot.pixelHeight(), 1334);
    for (const Probe& probe : c.probes) {
      Rgba seen = shot.pixelAt(probe.x, probe.y);
      EXPECT_TRUE(near(seen, probe.expected))
          << "at " << probe.x << "," << probe.y << ": " << describe(seen) << " instead of " << describe(probe.expected);
    }
    source->removeTarget(screen.view);
  }
}

// A filled frame's excess is cut off at the view's edges: a 100 x 100 point
// view inside the window (pixels 200-400 across, 400-600 down) shows only
// the middle of the frame, and the window's yellow stays all around it.
TEST(PXImageViewTest, AFilledFrameStaysInsideItsView) {
  const std::vector<FillCase> cases = {
      // 200 x 533 pixels centred: rows change at 411 and 589.
      {"portrait", 36, 96, true, PXImageViewFillAspectFill,
       {{300, 405, kRed}, {300, 500, kGreen}, {300, 595, kBlue}, {300, 395, kYellow}, {300, 605, kYellow},
        {195, 500, kYellow}, {405, 500, kYellow}}},
      // 356 x 200 pixels centred: columns change at 241 and 359.
      {"landscape", 96, 54, false, PXImageViewFillAspectFill,
       {{205, 500, kRed}, {300, 500, kGreen}, {395, 500, kBlue}, {195, 500, kYellow}, {405, 500, kYellow},
        {300, 395, kYellow}, {300, 605, kYellow}}},
  };
  ui::Screen::mainScreen();
  auto window = ui::Window::create();
  window->makeKeyAndVisible();
  window->setBackgroundColor(ui::Color::colorWithRed(1, 1, 0, 1));
  auto view = PXImageView::create(ui::Rect{ui::Point{100, 200}, ui::Size{100, 100}});
  window->addSubview(view);
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    view->setFillMode(c.mode);
    auto source = test::TestImageSource::create(bands(c.width, c.height, c.stacked));
    source->addTarget(view);
    source->push();
    ui::Image shot = window->snapshot();
    for (const Probe& probe : c.probes) {
      Rgba seen = shot.pixelAt(probe.x, probe.y);
      EXPECT_TRUE(near(seen, probe.expected))
          << "at " << probe.x << "," << probe.y << ": " << describe(seen) << " instead of " << describe(probe.expected);
    }
    source->removeTarget(view);
  }
}

TEST(PXImageViewTest, RotationsTurnTheFrame) {
  struct Case {
    int32_t rotation;
    Rgba topLeft, topRight, bottomLeft, bottomRight;
  };
  const std::vector<Case> cases = {
      {0, kRed, kGreen, kBlue, kWhite},
      {GPUTextureRotationLeft, kGreen, kWhite, kRed, kBlue},
      {GPUTextureRotationRight, kBlue, kRed, kWhite, kGreen},
      // Mirrored left to right, then turned clockwise: the picture flipped
      // about its rising diagonal, unlike rotation 2.
      {GPUTextureRotationRightFlipHorizontal, kWhite, kGreen, kBlue, kRed},
      {GPUTextureRotation180, kWhite, kBlue, kGreen, kRed},
      // Values outside 0-7 draw as 0.
      {8, kRed, kGreen, kBlue, kWhite},
      {-1, kRed, kGreen, kBlue, kWhite},
  };
  Screenful screen;
  // Drawn once before any frame arrives: the window's context then joins
  // the pipeline's share group when the first frame comes.
  EXPECT_EQ(describe(screen.window->snapshot().pixelAt(375, 667)), "0,0,0,255");
  screen.view->setFillMode(PXImageViewFillStretch);
  auto source = test::TestImageSource::create(quarters(8));
  source->addTarget(screen.view);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    source->setRotation(static_cast<GPUTextureRotation>(c.rotation));
    source->push();
    ui::Image shot = screen.window->snapshot();
    EXPECT_EQ(describe(shot.pixelAt(187, 333)), describe(c.topLeft));
    EXPECT_EQ(describe(shot.pixelAt(562, 333)), describe(c.topRight));
    EXPECT_EQ(describe(shot.pixelAt(187, 1000)), describe(c.bottomLeft));
    EXPECT_EQ(describe(shot.pixelAt(562, 1000)), describe(c.bottomRight));
  }
}

TEST(PXImageViewTest, GeometryOfA720x1280FrameInA375x667View) {
  Screenful screen;
  auto x = [&] { return screen.view->imageVertices()[2]; };
  auto y = [&] { return screen.view->imageVertices()[5]; };
  screen.view->setInputSize(ui::Size{720, 1280}, 0);
  screen.view->setFillMode(PXImageViewFillAspectFill);
  EXPECT_NEAR(x(), 1.0005, 1e-4);
  EXPECT_FLOAT_EQ(y(), 1.0f);
  screen.view->setFillMode(PXImageViewFillAspectFit);
  EXPECT_FLOAT_EQ(x(), 1.0f);
  EXPECT_NEAR(y(), 0.9995, 1e-4);
  const float* v = screen.view->imageVertices();
  EXPECT_EQ(std::vector<float>(v, v + 8), (std::vector<float>{-x(), -y(), x(), -y(), -x(), y(), x(), y()}));

  // A frame turned a quarter arrives with its sides swapped.
  screen.view->setInputSize(ui::Size{}, 0);
  screen.view->setInputRotation(GPUTextureRotationRight, 0);
  screen.view->setInputSize(ui::Size{1280, 720}, 0);
  EXPECT_EQ(screen.view->inputImageSize(), (ui::Size{720, 1280}));
  EXPECT_NEAR(y(), 0.9995, 1e-4);

  // A source that went away (zero size) leaves an empty quad, not an
  // infinite one, in every mode.
  screen.view->setFillMode(PXImageViewFillAspectFill);
  screen.view->setInputSize(ui::Size{}, 0);
  EXPECT_EQ(x(), 0.0f);
  EXPECT_EQ(y(), 0.0f);
}

TEST(PXImageViewTest, LayoutRebuildsTheDisplayFramebufferOnlyForANewRealSize) {
  Screenful screen;
  EXPECT_EQ(screen.view->sizeInPixels(), (ui::Size{750, 1334}));
  EXPECT_EQ(screen.view->maximumOutputSize(), (ui::Size{750, 1334}));
  // A zero size keeps the old framebuffer.
  screen.view->setFrame(ui::Rect{});
  screen.view->layoutIfNeeded();
  EXPECT_EQ(screen.view->sizeInPixels(), (ui::Size{750, 1334}));
  screen.view->setFrame(ui::Rect{ui::Point{10, 20}, ui::Size{100, 50}});
  screen.view->layoutIfNeeded();
  EXPECT_EQ(screen.view->sizeInPixels(), (ui::Size{200, 100}));

  // The rebuilt framebuffer is drawn where the view now is: a solid frame
  // inside the 100 x 50 point rectangle, nothing outside.
  screen.view->setFillMode(PXImageViewFillStretch);
  auto source = test::TestImageSource::create(test::solidImage(4, 4, {0, 0, 255, 255}));
  source->addTarget(screen.view);
  source->push();
  ui::Image shot = screen.window->snapshot();
  EXPECT_EQ(describe(shot.pixelAt(25, 45)), describe(kBlue));
  EXPECT_EQ(describe(shot.pixelAt(215, 135)), describe(kBlue));
  EXPECT_EQ(describe(shot.pixelAt(15, 45)), describe(Rgba{0, 0, 0, 255}));
  EXPECT_EQ(describe(shot.pixelAt(225, 135)), describe(Rgba{0, 0, 0, 255}));
}

TEST(PXImageViewTest, FramebuffersHandedOverGiveTheirLocksBack) {
  Screenful screen;
  auto first = PXImageFramebuffer::create(ui::Size{4, 4});
  auto second = PXImageFramebuffer::create(ui::Size{4, 4});
  first->lock();
  second->lock();
  screen.view->setInputFramebuffer(first, 0);
  EXPECT_EQ(first->framebufferReferenceCount(), 2u);
  // The same framebuffer again holds one lock, not two.
  screen.view->setInputFramebuffer(first, 0);
  EXPECT_EQ(first->framebufferReferenceCount(), 2u);
  // Another one before the first was drawn: the first lock comes back.
  screen.view->setInputFramebuffer(second, 0);
  EXPECT_EQ(first->framebufferReferenceCount(), 1u);
  EXPECT_EQ(second->framebufferReferenceCount(), 2u);
  // Drawing gives the held one back.
  screen.view->newFrameReadyAtTime(media::MediaTime::make(1, 30), 0);
  EXPECT_EQ(second->framebufferReferenceCount(), 1u);
  // So does a view that goes away before drawing.
  screen.view->setInputFramebuffer(first, 0);
  screen.view->removeFromSuperview();
  screen.view.reset();
  EXPECT_EQ(first->framebufferReferenceCount(), 1u);
}

// The window shows a frame's own pooled texture: while it is on screen the
// pool must not hand it to the next upload of that size, and once another
// frame replaced it, it goes back to the pool.
TEST(PXImageViewTest, AShownFrameKeepsItsPooledTextureUntilReplaced) {
  Screenful screen;
  screen.view->setFillMode(PXImageViewFillStretch);
  auto red = test::TestImageSource::create(test::solidImage(8, 8, kRed));
  red->addTarget(screen.view);
  red->push();
  const std::shared_ptr<PXImageFramebuffer> shown = red->lastFramebuffer();
  auto blue = test::TestImageSource::create(test::solidImage(8, 8, kBlue));
  blue->push();
  EXPECT_NE(blue->lastFramebuffer(), shown);
  EXPECT_EQ(describe(screen.window->snapshot().pixelAt(375, 667)), describe(kRed));

  blue->addTarget(screen.view);
  blue->push();
  EXPECT_EQ(describe(screen.window->snapshot().pixelAt(375, 667)), describe(kBlue));
  // The end of the hold and the filing run on the processing queue.
  performSyncOnProcessingQueue([] {});
  performSyncOnProcessingQueue([] {});
  auto green = test::TestImageSource::create(test::solidImage(8, 8, kGreen));
  green->push();
  EXPECT_EQ(green->lastFramebuffer(), shown);
  EXPECT_EQ(describe(screen.window->snapshot().pixelAt(375, 667)), describe(kBlue));
}

// The pipeline made its context before the window system started, so the
// window cannot share its textures: frames reach the window through memory.
TEST(PXImageViewTest, FramesShowWhenTheWindowCannotShareTextures) {
  performSyncOnProcessingQueue([] { PXImageContext::useImageProcessingContext(); });
  Screenful screen;
  screen.view->setFillMode(PXImageViewFillStretch);
  auto source = test::TestImageSource::create(quarters(8));
  source->addTarget(screen.view);
  source->push();
  ui::Image shot = screen.window->snapshot();
  EXPECT_EQ(describe(shot.pixelAt(187, 333)), describe(kRed));
  EXPECT_EQ(describe(shot.pixelAt(562, 1000)), describe(kWhite));
}

// The live path end to end: camera, passthrough filter, image view in a
// window; the drawn screen saved as a PNG in the home folder.
TEST(PXImageViewTest, LiveCameraFrameReachesTheSavedScreen) {
  Screenful screen;
  screen.view->setFillMode(PXImageViewFillAspectFill);
  auto camera = PXImageVideoCamera::create(media::kCaptureSessionPreset640x480, media::kCaptureDevicePositionBack);
  ASSERT_TRUE(camera);
  camera->setOutputImageOrientation(kInterfaceOrientationPortrait);
  auto filter = PXImageFilter::create();
  camera->addTarget(filter);
  filter->addTarget(screen.view);
  auto& layer = static_cast<ui::GLLayer&>(*screen.view->layer());
  camera->startCameraCapture();
  bool shown = dispatch::RunLoop::runUntil([&] { return layer.presentedFrameCount() >= 3; }, 20.0);
  camera->stopCameraCapture();
  ASSERT_TRUE(shown);
  ui::Image shot = screen.window->snapshot();
  ASSERT_FALSE(shot.isNull());
  const char* home = std::getenv("TESSERA_HOME");
  ASSERT_NE(home, nullptr);
  std::string path = std::string(home) + "/screen.png";
  ASSERT_TRUE(shot.writePNG(path));

  ui::Image saved = ui::Image::load(path);
  ASSERT_EQ(saved.pixelWidth(), 750);
  ASSERT_EQ(saved.pixelHeight(), 1334);
  // A camera picture, not a blank or single-coloured screen.
  Rgba first = saved.pixelAt(0, 0);
  int differing = 0;
  for (int y = 0; y < 1334; y += 23) {
    for (int x = 0; x < 750; x += 17) {
      if (!near(saved.pixelAt(x, y), first)) ++differing;
    }
  }
  EXPECT_GT(differing, 100);
}

}  // namespace
}  // namespace tessera
