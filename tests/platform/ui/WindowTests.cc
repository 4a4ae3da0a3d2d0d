#include "platform/ui/Window.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/gl/DriverLock.h"
#include "platform/ui/BitmapContext.h"
#include "platform/ui/DrawContext.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/ui/Button.h"
#include "platform/ui/Device.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewController.h"

namespace tessera::ui {
namespace {

using Rgba = std::array<uint8_t, 4>;

std::string describe(const Rgba& c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "," + std::to_string(c[3]);
}

Image solid(int width, int height, Rgba rgba, double scale = 1.0) {
  std::vector<uint8_t> pixels;
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
  return Image::fromRGBA(width, height, pixels, ImageAlpha::Straight, scale);
}

std::shared_ptr<View> coloured(Rect frame, Color color) {
  auto view = View::create(frame);
  view->setBackgroundColor(color);
  return view;
}

// A 100 x 100 point window (200 x 200 pixels) with a tree that uses every
// kind of drawing; each probe names a pixel and what must be drawn there.
TEST(WindowTest, TheViewTreeIsDrawnAsLaidOut) {
  auto window = Window::create(Rect{Point{}, Size{100, 100}});
  window->makeKeyAndVisible();
  window->setBackgroundColor(Color::colorWithRed(0, 0, 1, 1));

  // Half-transparent white over blue; its red child, clipped to it, sticks
  // out to the right.
  auto veil = coloured(Rect{Point{0, 0}, Size{50, 50}}, Color::colorWithWhite(1, 1));
  veil->setAlpha(0.5);
  veil->setClipsToBounds(true);
  veil->addSubview(coloured(Rect{Point{25, 10}, Size{50, 10}}, Color::colorWithRed(1, 0, 0, 1)));
  window->addSubview(veil);
  // A rounded green square with a thick white border.
  auto rounded = coloured(Rect{Point{50, 50}, Size{50, 50}}, Color::colorWithRed(0, 1, 0, 1));
  rounded->layer()->setCornerRadius(20);
  rounded->layer()->setBorderWidth(5);
  rounded->layer()->setBorderColor(Color::white());
  window->addSubview(rounded);
  // A hidden view draws nothing; a layer's image fills its view.
  auto hidden = coloured(Rect{Point{0, 50}, Size{50, 50}}, Color::colorWithRed(1, 0, 0, 1));
  hidden->setHidden(true);
  window->addSubview(hidden);
  auto picture = View::create(Rect{Point{60, 30}, Size{30, 15}});
  picture->layer()->setContents(solid(2, 2, {255, 255, 0, 255}));
  window->addSubview(picture);

  Image shot = window->snapshot();
  ASSERT_EQ(shot.pixelWidth(), 200);
  ASSERT_EQ(shot.pixelHeight(), 200);
  EXPECT_EQ(shot.scale(), 2.0);
  struct Probe {
    int x, y;
    Rgba expected;
    const char* what;
  };
  const std::vector<Probe> probes = {
      {20, 20, {128, 128, 255, 255}, "white at half alpha over blue"},
      {80, 30, {191, 64, 128, 255}, "red child at the parent's half alpha, over the parent"},
      {120, 30, {0, 0, 255, 255}, "child clipped away: the window's blue"},
      {102, 102, {0, 0, 255, 255}, "rounded corner left out"},
      {150, 150, {0, 255, 0, 255}, "inside the rounded square"},
      {150, 103, {255, 255, 255, 255}, "border along the top edge"},
      {50, 150, {0, 0, 255, 255}, "hidden view not drawn"},
      {150, 75, {255, 255, 0, 255}, "layer image"},
  };
  for (const Probe& p : probes) {
    Rgba seen = shot.pixelAt(p.x, p.y);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(seen[i], p.expected[i], 2) << p.what << ": " << describe(seen);
  }
  EXPECT_GT(window->renderCount(), 0u);
}

// A view whose drawing spills 10 points past each edge of its bounds.
class Spilling : public View {
 public:
  using View::View;
  void drawRect(DrawContext& context, Rect) override {
    const Rect b = bounds();
    context.fillRect(Rect{Point{b.origin.x - 10, b.origin.y - 10}, Size{b.size.width + 20, b.size.height + 20}},
                     Color::colorWithRed(1, 0, 0, 1), 0.0);
  }
};

// Clipping to bounds cuts a view's own drawing too, in the window and when
// its layer is rendered off screen; without it the drawing spills over.
TEST(WindowTest, AViewThatClipsToBoundsClipsItsOwnDrawing) {
  for (bool clips : {true, false}) {
    SCOPED_TRACE(clips ? "clips" : "does not clip");
    auto window = Window::create(Rect{Point{}, Size{100, 100}});
    window->makeKeyAndVisible();
    window->setBackgroundColor(Color::colorWithRed(0, 0, 1, 1));
    auto holder = coloured(Rect{Point{20, 20}, Size{60, 60}}, Color::colorWithRed(0, 0, 1, 1));
    auto spilling = std::make_shared<Spilling>(Rect{Point{20, 20}, Size{20, 20}});
    spilling->setClipsToBounds(clips);
    holder->addSubview(spilling);
    window->addSubview(holder);
    const Rgba outside = clips ? Rgba{0, 0, 255, 255} : Rgba{255, 0, 0, 255};

    // Window pixels (2 per point): the view covers 80-120; 75 and 125 lie
    // in the spill.
    Image shot = window->snapshot();
    for (auto [x, y] : {std::pair{100, 75}, std::pair{100, 125}, std::pair{75, 100}, std::pair{125, 100}}) {
      EXPECT_EQ(describe(shot.pixelAt(x, y)), describe(outside)) << x << "," << y;
    }
    EXPECT_EQ(describe(shot.pixelAt(100, 100)), describe(Rgba{255, 0, 0, 255}));

    // The holder's layer off screen, one pixel per point: the view covers
    // 20-40 (B, G, R, A in memory).
    std::vector<uint8_t> bytes(60 * 60 * 4, 0);
    BitmapContext context(bytes.data(), 60, 60, 60 * 4);
    context.translateCTM(0, 60);
    context.scaleCTM(1, -1);
    renderLayerInContext(*holder->layer(), context);
    auto at = [&](int x, int y) {
      const uint8_t* p = bytes.data() + (static_cast<size_t>(y) * 60 + x) * 4;
      return Rgba{p[2], p[1], p[0], p[3]};
    };
    EXPECT_EQ(describe(at(30, 15)), describe(outside));
    EXPECT_EQ(describe(at(45, 30)), describe(outside));
    EXPECT_EQ(describe(at(30, 30)), describe(Rgba{255, 0, 0, 255}));
  }
}

TEST(WindowTest, ButtonsDrawTheirStatesImage) {
  auto window = Window::create(Rect{Point{}, Size{100, 100}});
  window->makeKeyAndVisible();
  auto button = Button::create(Rect{Point{0, 0}, Size{100, 100}});
  window->addSubview(button);
  // 40 x 40 pixels at scale 2 is 20 x 20 points, drawn centred.
  button->setImage(solid(40, 40, {255, 0, 0, 255}, 2.0), kControlStateNormal);
  Image shot = window->snapshot();
  EXPECT_EQ(describe(shot.pixelAt(100, 100)), "255,0,0,255");
  EXPECT_EQ(describe(shot.pixelAt(79, 100)), "0,0,0,255");
  EXPECT_EQ(describe(shot.pixelAt(81, 100)), "255,0,0,255");
  // A disabled button without an image of its own fades the normal one; with
  // one, it shows that.
  button->setEnabled(false);
  Rgba faded = window->snapshot().pixelAt(100, 100);
  EXPECT_NEAR(faded[0], 102, 2);
  button->setImage(solid(40, 40, {0, 255, 0, 255}, 2.0), kControlStateDisabled);
  EXPECT_EQ(describe(window->snapshot().pixelAt(100, 100)), "0,255,0,255");
}

// A view that notes whether the driver lock is held while it is drawn.
class LockProbe : public View {
 public:
  using View::View;
  void drawRect(DrawContext&, Rect) override {
    drawn = true;
    heldWhileDrawn = gl::DriverLock::isHeld();
  }
  bool drawn = false;
  bool heldWhileDrawn = false;
};

// Drawing the window is GL work beside the image pipeline's: it holds the
// driver lock throughout, and gives it back when done.
TEST(WindowTest, DrawingHoldsTheDriverLock) {
  auto window = Window::create(Rect{Point{}, Size{100, 100}});
  window->makeKeyAndVisible();
  auto probe = std::make_shared<LockProbe>(Rect{Point{10, 10}, Size{20, 20}});
  window->addSubview(probe);
  EXPECT_FALSE(window->snapshot().isNull());
  EXPECT_TRUE(probe->drawn);
  EXPECT_TRUE(probe->heldWhileDrawn);
  EXPECT_FALSE(gl::DriverLock::isHeld());
}

TEST(WindowTest, TurningTheDeviceTurnsTheInterface) {
  auto window = Window::create();
  window->makeKeyAndVisible();
  std::vector<std::string> posted;
  auto center = foundation::NotificationCenter::defaultCenter();
  auto deviceToken = center->addObserver(kDeviceOrientationDidChangeNotification, nullptr, nullptr,
                                         [&](const foundation::Notification& n) { posted.push_back(n.name); });
  auto interfaceToken = center->addObserver(kApplicationDidChangeStatusBarOrientationNotification, nullptr, nullptr,
                                            [&](const foundation::Notification& n) { posted.push_back(n.name); });
  std::shared_ptr<Device> device = Device::currentDevice();
  std::shared_ptr<Application> application = Application::sharedApplication();
  EXPECT_EQ(device->orientation(), DeviceOrientation::Portrait);

  struct Case {
    DeviceOrientation device;
    InterfaceOrientation interface;
    int width, height;  // the screen in points and the window in pixels at scale 2
    size_t notifications;
  };
  const std::vector<Case> cases = {
      {DeviceOrientation::LandscapeLeft, InterfaceOrientation::LandscapeRight, 667, 375, 2},
      {DeviceOrientation::FaceUp, InterfaceOrientation::LandscapeRight, 667, 375, 1},
      {DeviceOrientation::PortraitUpsideDown, InterfaceOrientation::PortraitUpsideDown, 375, 667, 2},
      {DeviceOrientation::PortraitUpsideDown, InterfaceOrientation::PortraitUpsideDown, 375, 667, 0},
      {DeviceOrientation::LandscapeRight, InterfaceOrientation::LandscapeLeft, 667, 375, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.device));
    posted.clear();
    device->setOrientation(c.device);
    EXPECT_EQ(posted.size(), c.notifications);
    if (!posted.empty()) {
      EXPECT_EQ(posted.front(), kDeviceOrientationDidChangeNotification);
    }
    EXPECT_EQ(application->statusBarOrientation(), c.interface);
    EXPECT_EQ(Screen::mainScreen()->bounds().size, (Size{double(c.width), double(c.height)}));
    Image shot = window->snapshot();
    EXPECT_EQ(shot.pixelWidth(), c.width * 2);
    EXPECT_EQ(shot.pixelHeight(), c.height * 2);
  }
  // A quarter turn clockwise from landscape right is upside down.
  device->turn(true);
  EXPECT_EQ(device->orientation(), DeviceOrientation::PortraitUpsideDown);
  center->removeObserver(deviceToken);
  center->removeObserver(interfaceToken);
}

// A root controller that supports portrait alone keeps the interface upright
// however the device turns; the device itself still turns.
TEST(WindowTest, TheInterfaceTurnsOnlyIntoOrientationsTheRootSupports) {
  class PortraitOnly : public ViewController {
   public:
    InterfaceOrientationMask supportedInterfaceOrientations() const override {
      return kInterfaceOrientationMaskPortrait;
    }
  };
  auto window = Window::create();
  window->setRootViewController(std::make_shared<PortraitOnly>());
  window->makeKeyAndVisible();
  std::shared_ptr<Device> device = Device::currentDevice();
  device->setOrientation(DeviceOrientation::Portrait);
  for (DeviceOrientation turned : {DeviceOrientation::LandscapeLeft, DeviceOrientation::PortraitUpsideDown,
                                   DeviceOrientation::LandscapeRight}) {
    device->setOrientation(turned);
    EXPECT_EQ(device->orientation(), turned);
    EXPECT_EQ(Application::sharedApplication()->statusBarOrientation(), InterfaceOrientation::Portrait);
    EXPECT_EQ(Screen::mainScreen()->bounds().size, (Size{375, 667}));
    EXPECT_EQ(window->snapshot().pixelHeight(), 1334);
  }
  device->setOrientation(DeviceOrientation::Portrait);
}

}  // namespace
}  // namespace tessera::ui
