// The camera chain's one-filter form against the two filters it stands for
// (smooth toon, then cell shape), on frames of the built-in camera scene at
// the camera's size: three cell widths (the smallest, the first-launch
// default, the largest) times three shapes, at the colour precisions at
// both ends of the slider. The two differ where a blurred value rounds a
// level apart: mostly by a level or two, and by a whole posterising step
// where that value sits on a step's edge. The table printed shows how often
// and by how much.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "app/MainStoryboard.h"
#include "app/OlivetoneFilter.h"
#include "app/PXImageToonCellsFilter.h"
#include "app/PXImageTrianglesFilter.h"
#include "app/ViewController.h"
#include "imaging/filters/color/LookupImage.h"
#include "imaging/filters/stylize/PXImageSmoothToonFilter.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImagePicture.h"
#include "imaging/pipeline/PXImageVideoCamera.h"
#include "imaging/pipeline/PXImageView.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/internal/CameraScene.h"
#include "platform/ui/Button.h"
#include "platform/ui/Image.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/common/imaging/ReferenceImage.h"

namespace tessera {
namespace {

using test::ReferenceImage;

constexpr int kWidth = 720;
constexpr int kHeight = 1280;

ReferenceImage sceneFrame(double seconds) {
  media::CameraScene scene(media::CameraScene::Variant::kFront);
  auto buffer = media::PixelBuffer::create(media::PixelFormat::kBGRA32, kWidth, kHeight);
  scene.render(seconds, *buffer);
  ReferenceImage image(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    const uint8_t* row = buffer->baseAddress() + static_cast<size_t>(y) * buffer->bytesPerRow();
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* out = image.at(x, y);
      out[0] = row[x * 4 + 2], out[1] = row[x * 4 + 1], out[2] = row[x * 4], out[3] = 255;
    }
  }
  return image;
}

struct Difference {
  double identical = 0;  // share of pixels equal in all four channels
  double beyondFour = 0;  // share of pixels more than 4 levels apart
  int largest = 0;       // largest difference of a channel, in levels
};

Difference compare(const ReferenceImage& a, const ReferenceImage& b) {
  Difference d;
  size_t same = 0, far = 0;
  const size_t pixels = a.rgba.size() / 4;
  for (size_t i = 0; i < pixels; ++i) {
    int worst = 0;
    for (size_t c = 0; c < 4; ++c) worst = std::max(worst, std::abs(int(a.rgba[i * 4 + c]) - int(b.rgba[i * 4 + c])));
    if (worst == 0) ++same;
    if (worst > 4) ++far;
    d.largest = std::max(d.largest, worst);
  }
  d.identical = static_cast<double>(same) / static_cast<double>(pixels);
  d.beyondFour = static_cast<double>(far) / static_cast<double>(pixels);
  return d;
}

TEST(PXImageToonCellsFilterTest, DrawsWhatSmoothToonThenCellShapeDrawAtEveryWidthAndShape) {
  const ReferenceImage frame = sceneFrame(1.0);
  ASSERT_EQ(frame.width, kWidth);
  struct Precision {
    double blur, levels;
  };
  // Colour precision 0 and 1 as the camera applies them.
  const Precision precisions[] = {{0.5, 20.5}, {7.5, 0.5}};
  const double widths[] = {0.02, 0.08, 0.3};
  const char* shapes[] = {"triangles", "squares", "hexagons"};
  std::printf("precision  width  shape      identical  >4 levels  largest\n");
  for (const Precision& precision : precisions) {
    for (double width : widths) {
      for (int64_t shape = 0; shape < 3; ++shape) {
        auto toon = PXImageSmoothToonFilter::create();
        auto cells = PXImageTrianglesFilter::create();
        toon->addTarget(cells);
        auto toonCells = PXImageToonCellsFilter::create();
        for (auto* f : {static_cast<PXImageTrianglesFilter*>(cells.get()),
                        static_cast<PXImageTrianglesFilter*>(toonCells.get())}) {
          f->setShapeMode(shape);
        }
        toon->setBlurRadiusInPixels(precision.blur);
        toon->setQuantizationLevels(precision.levels);
        toon->setThreshold(1.0);
        toonCells->setBlurRadiusInPixels(precision.blur);
        toonCells->setQuantizationLevels(precision.levels);
        toonCells->setThreshold(1.0);

        // The width is set once the size is known, as the camera does.
        test::renderThrough(toon, frame);
        test::renderThrough(toonCells, frame);
        cells->setFractionalWidthOfAPixel(width);
        toonCells->setFractionalWidthOfAPixel(width);
        auto source = test::PixelSource::create(frame);
        auto sink = std::make_shared<test::PixelSink>();
        source->addTarget(toon);
        cells->addTarget(sink);
        source->push();
        const ReferenceImage expected = sink->lastFrame;
        cells->removeTarget(sink);
        const ReferenceImage actual = test::renderThrough(toonCells, frame);
        ASSERT_EQ(actual.width, kWidth);
        ASSERT_EQ(actual.height, kHeight);
        ASSERT_EQ(expected.width, kWidth);

        const Difference d = compare(expected, actual);
        std::printf("%9.0f  %5.2f  %-9s  %8.2f%%  %8.2f%%  %7d\n", precision.blur > 1 ? 1.0 : 0.0, width,
                    shapes[shape], d.identical * 100.0, d.beyondFour * 100.0, d.largest);
        EXPECT_GE(d.identical, 0.90) << "width " << width << " shape " << shape;
        EXPECT_LE(d.beyondFour, 0.05) << "width " << width << " shape " << shape;
      }
    }
  }
}

// The palette colour mode: the chain's cells recoloured at the sample points
// by a filter that follows the plain chain's settings. Every pixel of a cell
// is its sample point's colour, so this must be exactly the plain chain's
// frame recoloured by the palette filter, at every width and shape, and
// after the followed filter's settings change. Against the two filters and
// the palette it stands for, the difference table is printed as above.
TEST(PXImageToonCellsFilterTest, PaletteAtTheSamplePointsIsThePaletteOfTheDrawnCells) {
  const ReferenceImage frame = sceneFrame(1.0);
  const double widths[] = {0.02, 0.08, 0.3};
  const char* shapes[] = {"triangles", "squares", "hexagons"};
  auto plain = PXImageToonCellsFilter::create();
  auto palette = OlivetoneFilter::create();
  plain->addTarget(palette);
  auto recoloured = PXImageToonCellsFilter::create();
  recoloured->setPalette(PXImagePicture::createWithImage(lookupImageNamed("lookup_olivetone.png")));
  recoloured->followSettingsOf(plain);
  auto toon = PXImageSmoothToonFilter::create();
  auto cells = PXImageTrianglesFilter::create();
  auto oldPalette = OlivetoneFilter::create();
  toon->addTarget(cells);
  cells->addTarget(oldPalette);
  for (const auto& filter : {plain, recoloured}) test::renderThrough(filter, frame);
  test::renderThrough(toon, frame);

  std::printf("palette  width  shape      identical  >4 levels  largest (against smooth toon, cells, palette)\n");
  for (double precision : {0.0, 1.0}) {
    const double blur = precision * 7.0 + 0.5, levels = (1.0 - precision) * 20.0 + 0.5;
    plain->setBlurRadiusInPixels(blur);
    plain->setQuantizationLevels(levels);
    plain->setThreshold(1.0);
    toon->setBlurRadiusInPixels(blur);
    toon->setQuantizationLevels(levels);
    toon->setThreshold(1.0);
    for (double width : widths) {
      for (int64_t shape = 0; shape < 3; ++shape) {
        plain->setFractionalWidthOfAPixel(width);
        plain->setShapeMode(shape);
        cells->setFractionalWidthOfAPixel(width);
        cells->setShapeMode(shape);

        auto source = test::PixelSource::create(frame);
        auto sink = std::make_shared<test::PixelSink>();
        source->addTarget(plain);
        palette->addTarget(sink);
        source->push();
        const ReferenceImage expected = sink->lastFrame;
        palette->removeTarget(sink);

        const ReferenceImage actual = test::renderThrough(recoloured, frame);
        ASSERT_EQ(actual.width, kWidth);
        ASSERT_EQ(actual.height, kHeight);
        ASSERT_EQ(expected.width, kWidth);
        const Difference exact = compare(expected, actual);
        EXPECT_EQ(exact.identical, 1.0) << "width " << width << " shape " << shape << ": largest " << exact.largest;

        auto oldSource = test::PixelSource::create(frame);
        auto oldSink = std::make_shared<test::PixelSink>();
        oldSource->addTarget(toon);
        oldPalette->addTarget(oldSink);
        oldSource->push();
        oldPalette->removeTarget(oldSink);
        const Difference d = compare(oldSink->lastFrame, actual);
        std::printf("%7.0f  %5.2f  %-9s  %8.2f%%  %8.2f%%  %7d\n", precision, width, shapes[shape],
                    d.identical * 100.0, d.beyondFour * 100.0, d.largest);
        EXPECT_GE(d.identical, 0.90) << "width " << width << " shape " << shape;
        EXPECT_LE(d.beyondFour, 0.05) << "width " << width << " shape " << shape;
      }
    }
  }
}

// The camera as the application turns it (portrait, front, mirrored),
// with its frame path open to the test.
class CameraUnderTest : public PXImageVideoCamera {
 public:
  using PXImageVideoCamera::PXImageVideoCamera;
  static std::shared_ptr<CameraUnderTest> make() {
    auto camera = allocate<CameraUnderTest>();
    if (!camera->initWithSessionPreset(media::kCaptureSessionPreset1280x720, media::kCaptureDevicePositionFront)) {
      return nullptr;
    }
    camera->setOutputImageOrientation(kInterfaceOrientationPortrait);
    camera->setHorizontallyMirrorFrontFacingCamera(true);
    return camera;
  }
  void push(const std::shared_ptr<media::PixelBuffer>& frame) {
    performSyncOnProcessingQueue([&] {
      processVideoSampleBuffer(media::SampleBuffer::createVideo(frame, media::MediaTime::make(++frames_, 30)));
    });
  }

 private:
  int64_t frames_ = 0;
};

// The chain's filter, counting the frames that came to it as planes.
class PlaneCountingCells : public PXImageToonCellsFilter {
 public:
  using PXImageToonCellsFilter::PXImageToonCellsFilter;
  static std::shared_ptr<PlaneCountingCells> create() {
    auto filter = allocate<PlaneCountingCells>();
    filter->init();
    return filter;
  }
  void setInputYUVFrame(const PXImageYUVFrame& frame) override {
    ++planeFrames;
    PXImageToonCellsFilter::setInputYUVFrame(frame);
  }
  int planeFrames = 0;
};

// Fed by the camera alone, the chain takes the frame's planes and converts
// at its sample blocks: it draws what it draws from the camera's converted
// frame (which the camera makes as soon as any other target reads the
// camera), but for rounding: the texture unit mixes the chrominance with
// weights of a few bits, which a coordinate computed another way can tip
// by one step, and a blurred value on a posterising step's edge then lands
// a level apart. Held to the same bounds as the table above.
TEST(PXImageToonCellsFilterTest, CameraPlanesDrawWhatTheConvertedFrameDraws) {
  auto camera = CameraUnderTest::make();
  ASSERT_TRUE(camera);
  media::CameraScene scene(media::CameraScene::Variant::kFront);
  auto frame = media::PixelBuffer::create(media::PixelFormat::kYUV420BiPlanarFullRange, 1280, 720);
  scene.render(1.0, *frame);
  auto cells = PlaneCountingCells::create();
  auto sink = std::make_shared<test::PixelSink>();
  auto converted = std::make_shared<test::PixelSink>();  // a target that reads RGB only
  camera->addTarget(cells);
  cells->addTarget(sink);
  camera->push(frame);  // sizes set up
  cells->setThreshold(1.0);
  cells->setFractionalWidthOfAPixel(0.08);  // the first launch's

  std::printf("precision  shape      identical  >4 levels  largest (planes against the converted frame)\n");
  for (double precision : {0.0, 1.0}) {
    cells->setBlurRadiusInPixels(precision * 7.0 + 0.5);
    cells->setQuantizationLevels((1.0 - precision) * 20.0 + 0.5);
    for (int64_t shape = 0; shape < 3; ++shape) {
      cells->setShapeMode(shape);
      camera->addTarget(converted);
      const int before = cells->planeFrames;
      camera->push(frame);
      EXPECT_EQ(cells->planeFrames, before) << "a second target reads RGB: the camera converts";
      const ReferenceImage expected = sink->lastFrame;
      camera->removeTarget(converted);
      camera->push(frame);
      EXPECT_EQ(cells->planeFrames, before + 1) << "the chain alone takes the planes";
      const ReferenceImage actual = sink->lastFrame;
      ASSERT_EQ(actual.width, kWidth);
      ASSERT_EQ(actual.height, kHeight);
      ASSERT_EQ(expected.width, kWidth);
      const Difference d = compare(expected, actual);
      std::printf("%9.0f  %-9s  %8.2f%%  %8.2f%%  %7d\n", precision, shape == 0 ? "triangles" : shape == 1 ? "squares" : "hexagons",
                  d.identical * 100.0, d.beyondFour * 100.0, d.largest);
      EXPECT_GE(d.identical, 0.90) << "shape " << shape;
      EXPECT_LE(d.beyondFour, 0.05) << "shape " << shape;
    }
  }
  // At the narrowest cells the blocks would cover much of the frame: the
  // camera's one conversion pass is cheaper, and the chain says so.
  cells->setFractionalWidthOfAPixel(0.02);
  const int before = cells->planeFrames;
  camera->push(frame);
  EXPECT_EQ(cells->planeFrames, before);
  EXPECT_EQ(sink->lastFrame.width, kWidth);
  camera->removeAllTargets();
}

// The window's picture as an image of its pixels.
ReferenceImage shot(ui::Window& window) {
  const ui::Image image = window.snapshot();
  ReferenceImage out(image.pixelWidth(), image.pixelHeight());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const auto pixel = image.pixelAt(x, y);
      std::copy(pixel.begin(), pixel.end(), out.at(x, y));
    }
  }
  return out;
}

size_t distinctColours(const ReferenceImage& image) {
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    colours.insert(uint32_t(image.rgba[i]) << 16 | uint32_t(image.rgba[i + 1]) << 8 | image.rgba[i + 2]);
  }
  return colours.size();
}

// `frame` through `cells` into the window: composed ({first}: a completion
// block on the chain keeps its frame in a framebuffer, which the window
// draws), then straight into the window's surface ({second}; the window
// offers its surface after the first draw). `sink`, a second reader of the
// output, gets the frame drawn into a framebuffer beside the window's: the
// same cells as the composed picture's source.
std::pair<ReferenceImage, ReferenceImage> composedAndDirect(ui::Window& window,
                                                            const std::shared_ptr<PXImageToonCellsFilter>& cells,
                                                            const std::shared_ptr<test::PixelSink>& sink,
                                                            const ReferenceImage& frame) {
  auto source = test::PixelSource::create(frame);
  source->addTarget(cells);
  cells->setFrameProcessingCompletionBlock([](PXImageOutput&, const media::MediaTime&) {});
  source->push();
  const ReferenceImage composed = shot(window);
  cells->setFrameProcessingCompletionBlock(nullptr);
  source->push();
  shot(window);
  cells->addTarget(sink);
  const int sunk = sink->frames;
  source->push();
  const ReferenceImage direct = shot(window);
  EXPECT_EQ(sink->frames, sunk + 1) << "the second reader got no frame";
  EXPECT_EQ(sink->lastSize, cells->sizeOfFBO());
  cells->removeTarget(sink);
  source->removeAllTargets();
  return {composed, direct};
}

// The cells filter as the camera starts with it.
std::shared_ptr<PXImageToonCellsFilter> firstLaunchCells() {
  auto cells = PXImageToonCellsFilter::create();
  cells->setBlurRadiusInPixels(0.5);
  cells->setQuantizationLevels(20.5);
  cells->setThreshold(1.0);
  cells->setFractionalWidthOfAPixel(0.08);
  return cells;
}

// A window shares GL objects with the image pipeline only when no GL context
// of the process lives on another display before it: the cases that draw the
// cells straight into a window have a suite of their own, whose windows come
// before any other context.

// The chain into a view that alone fills the window, as the camera screen
// shows it. The window's first draw offers its surface; the frames after
// it are drawn there by the chain's last pass, at the window's own pixels
// (so every pixel is a cell's flat colour, where the composed picture
// blends the cells' edges), in the same place and the same way up as the
// composed picture. A view put over it later finds the frame kept under it,
// and the frames drawn once it is gone show again.
TEST(PXImageToonCellsWindowTest, AViewAloneInItsWindowTakesTheCellsStraightIntoTheWindow) {
  ui::Screen::mainScreen();
  auto window = ui::Window::create();
  window->makeKeyAndVisible();
  auto view = PXImageView::create(window->bounds());
  view->setFillMode(PXImageViewFillAspectFill);
  window->addSubview(view);
  auto cells = firstLaunchCells();
  auto sink = std::make_shared<test::PixelSink>();  // a second reader of the output, beside the window
  cells->addTarget(view);

  auto showFrame = [&](double seconds) {
    const auto [composed, direct] = composedAndDirect(*window, cells, sink, sceneFrame(seconds));
    EXPECT_EQ(direct.width, composed.width);
    EXPECT_EQ(direct.height, composed.height);
    const Difference d = ::tessera::compare(composed, direct);
    std::printf("direct against composed at %.0f s: %.2f%% identical, %.2f%% beyond 4 levels; colours %zu against %zu\n",
                seconds, d.identical * 100.0, d.beyondFour * 100.0, distinctColours(direct), distinctColours(composed));
    EXPECT_LE(d.beyondFour, 0.1) << "the frame sits where the composed one does";
    EXPECT_LT(distinctColours(direct) * 4, distinctColours(composed)) << "cells drawn at the window's pixels";
    return direct;
  };
  const ReferenceImage first = showFrame(1.0);

  // A view over the frame, with no new frame: the frame stays under it.
  auto overlay = ui::View::create(ui::Rect{ui::Point{100, 100}, ui::Size{50, 50}});
  overlay->setBackgroundColor(ui::Color{0, 1, 0, 1});
  window->addSubview(overlay);
  for (int draw = 0; draw < 2; ++draw) {
    const ReferenceImage covered = shot(*window);
    ASSERT_EQ(covered.width, first.width);
    const uint8_t* green = covered.at(250, 250);
    EXPECT_TRUE(green[0] == 0 && green[1] == 255 && green[2] == 0) << "draw " << draw;
    ReferenceImage outside = covered;
    outside.fill(200, 200, 300, 300, 0, 0, 0, 0);
    ReferenceImage expected = first;
    expected.fill(200, 200, 300, 300, 0, 0, 0, 0);
    EXPECT_EQ(outside.maximumDifference(expected), 0) << "draw " << draw;
  }
  overlay->removeFromSuperview();
  const ReferenceImage second = showFrame(2.0);
  EXPECT_GT(second.maximumDifference(first), 0) << "the later frames show";
}

// The camera screen as the app builds it, its view fed by the cells chain:
// drawn straight into the window under its controls, the picture is the
// composed one. On a flat frame (flat cells both ways) the two screenshots
// match everywhere, the controls included; a control hidden with no new
// frame leaves the frame behind it as it was, and shown again looks as
// before; so does the view hidden and shown again; the scene's frames show at the window's own pixels, where the
// composed ones sit.
TEST(PXImageToonCellsWindowTest, TheCameraScreenTakesTheCellsStraightIntoTheWindowUnderItsControls) {
  ui::Screen::mainScreen();
  auto window = ui::Window::create();
  window->makeKeyAndVisible();
  auto screen = std::make_shared<ViewController>();
  buildCameraScreen(*screen);
  screen->primaryView->setFillMode(PXImageViewFillAspectFill);  // as the screen's controller sets it
  window->addSubview(screen->view());
  auto cells = firstLaunchCells();
  auto sink = std::make_shared<test::PixelSink>();  // a second reader of the output, beside the window
  cells->addTarget(screen->primaryView);
  auto shots = [&](const ReferenceImage& frame) { return composedAndDirect(*window, cells, sink, frame); };

  ReferenceImage flat(kWidth, kHeight);
  flat.fill(0, 0, kWidth, kHeight, 200, 120, 40, 255);
  const auto [flatComposed, flatDirect] = shots(flat);
  ASSERT_EQ(flatDirect.width, flatComposed.width);
  ASSERT_EQ(flatDirect.height, flatComposed.height);
  EXPECT_LE(flatComposed.maximumDifference(flatDirect), 1);
  const double scale = flatDirect.width / window->bounds().size.width;
  const ui::Rect box = screen->shutterButton->convertRectToView(screen->shutterButton->bounds(), nullptr);
  const int left = static_cast<int>(box.origin.x * scale), top = static_cast<int>(box.origin.y * scale);
  const int right = static_cast<int>(std::ceil((box.origin.x + box.size.width) * scale));
  const int bottom = static_cast<int>(std::ceil((box.origin.y + box.size.height) * scale));
  const uint8_t* cell = flatDirect.at(flatDirect.width / 2, flatDirect.height / 2);
  const uint8_t* shutter = flatDirect.at((left + right) / 2, (top + bottom) / 2);
  ASSERT_FALSE(std::equal(cell, cell + 4, shutter)) << "the shutter button shows over the frame";

  screen->shutterButton->setHidden(true);
  ReferenceImage expected = flatDirect;
  expected.fill(left, top, right, bottom, cell[0], cell[1], cell[2], cell[3]);
  EXPECT_EQ(shot(*window).maximumDifference(expected), 0) << "the frame behind the hidden button";
  screen->shutterButton->setHidden(false);
  for (int draw = 0; draw < 2; ++draw) EXPECT_EQ(shot(*window).maximumDifference(flatDirect), 0) << "draw " << draw;
  // The view hidden, then shown again with no new frame: its frame is back.
  screen->primaryView->setHidden(true);
  shot(*window);
  screen->primaryView->setHidden(false);
  EXPECT_LE(shot(*window).maximumDifference(flatDirect), 1) << "the frame kept while the view was hidden";

  const auto [composed, direct] = shots(sceneFrame(1.0));
  const Difference d = ::tessera::compare(composed, direct);
  std::printf("camera screen, direct against composed: %.2f%% identical, %.2f%% beyond 4 levels; colours %zu against %zu\n",
              d.identical * 100.0, d.beyondFour * 100.0, distinctColours(direct), distinctColours(composed));
  EXPECT_LE(d.beyondFour, 0.1) << "the frame sits where the composed one does";
  EXPECT_LT(distinctColours(direct) * 4, distinctColours(composed)) << "cells drawn at the window's pixels";
}

}  // namespace
}  // namespace tessera
