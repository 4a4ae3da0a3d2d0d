// The camera screen in a real desktop window on displays of several sizes:
// the window fits the display, keeps the screen's portrait points, and a
// click at the centre of every control reaches that control; the settings
// panel keeps its captions clear of its controls and its colour-mode
// previews inside their frames.
//
// Each display runs in a child process of this program (see TestDisplay.h),
// in the DISABLED_ helper below.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/CameraWrapper.h"
#include "app/MainStoryboard.h"
#include "app/ViewController.h"
#include "imaging/pipeline/PXImageVideoCamera.h"
#include "imaging/pipeline/PXImageView.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Device.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Screen.h"
#include "platform/ui/SegmentedControl.h"
#include "platform/ui/Slider.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/Window.h"
#include "platform/ui/internal/Backend.h"
#include "tests/common/TestDisplay.h"
#include "tests/common/Wait.h"
#include "tests/common/WindowInput.h"

namespace tessera {
namespace {

using ui::Point;
using ui::Rect;

constexpr const char* kResizeVariable = "TESSERA_TEST_WINDOW_RESIZE";

// The main queue's blocks and the window system's events, for a moment.
void pumpOnce() {
  ui::internal::Backend::shared().pumpEvents();
  dispatch::RunLoop::runUntil([] { return false; }, 0);
  test::pauseBetweenChecks();
}

bool pumpWindowUntil(const std::function<bool()>& condition) {
  return test::waitUntil(condition, test::kWaitDeadline, pumpOnce);
}

using test::onlyWindow;
using test::pushButton;

Rect inWindow(const std::shared_ptr<ui::View>& view) { return view->convertRectToView(view->bounds(), nullptr); }

bool inside(Rect inner, Rect outer) {
  return inner.origin.x >= outer.origin.x && inner.origin.y >= outer.origin.y &&
         inner.origin.x + inner.size.width <= outer.origin.x + outer.size.width &&
         inner.origin.y + inner.size.height <= outer.origin.y + outer.size.height;
}

bool overlap(Rect a, Rect b) {
  return a.origin.x < b.origin.x + b.size.width && b.origin.x < a.origin.x + a.size.width &&
         a.origin.y < b.origin.y + b.size.height && b.origin.y < a.origin.y + a.size.height;
}

std::string describe(Rect r) {
  return std::to_string(r.origin.x) + "," + std::to_string(r.origin.y) + " " + std::to_string(r.size.width) + "x" +
         std::to_string(r.size.height);
}

class CameraScreenOnDisplay : public testing::Test {
 protected:
  void SetUp() override {
    dispatch::RunLoop::markMainThread();
    foundation::UserDefaults::resetForTesting();
    photos::PhotoLibrary::setAuthorizationStatus(photos::AuthorizationStatus::Authorized);
    registerMainStoryboard();
  }
  void TearDown() override {
    if (screen) screen->shutDown();
    window.reset();
    screen.reset();
  }

  void show() {
    auto controller = ui::Storyboard::storyboardWithName(kMainStoryboardName)->instantiateInitialViewController();
    screen = std::dynamic_pointer_cast<ViewController>(controller);
    ASSERT_NE(screen, nullptr);
    window = ui::Window::create();
    window->setRootViewController(screen);
    window->makeKeyAndVisible();
    native = onlyWindow();
    ASSERT_NE(native, nullptr);
  }

  // Where the window shows its points, worked out from the desktop window's
  // size alone: the largest portrait screen that fits, centred.
  struct Mapping {
    double scale, x, y;
  };
  Mapping mapping() const {
    int width = 0, height = 0;
    SDL_GetWindowSize(native, &width, &height);
    const ui::Size points = window->bounds().size;
    const double scale = std::min(width / points.width, height / points.height);
    return Mapping{scale, (width - points.width * scale) / 2, (height - points.height * scale) / 2};
  }

  // Presses the mouse at the centre of `control` and lifts it far outside,
  // so the press reaches the control and no action runs. Returns whether
  // the control saw the touch come down.
  bool pressReaches(const std::shared_ptr<ui::Control>& control) {
    auto down = std::make_shared<bool>(false);
    control->addTarget(nullptr, [down](const std::shared_ptr<ui::Control>&) { *down = true; },
                       ui::kControlEventTouchDown);
    const Rect r = inWindow(control);
    const Mapping m = mapping();
    const int x = static_cast<int>(std::lround(m.x + (r.origin.x + r.size.width / 2) * m.scale));
    const int y = static_cast<int>(std::lround(m.y + (r.origin.y + r.size.height / 2) * m.scale));
    pushButton(native, true, x, y);
    pumpOnce();
    pushButton(native, false, -1000, -1000);
    pumpOnce();
    return *down;
  }

  void click(const std::shared_ptr<ui::Control>& control) {
    const Rect r = inWindow(control);
    const Mapping m = mapping();
    const int x = static_cast<int>(std::lround(m.x + (r.origin.x + r.size.width / 2) * m.scale));
    const int y = static_cast<int>(std::lround(m.y + (r.origin.y + r.size.height / 2) * m.scale));
    pushButton(native, true, x, y);
    pushButton(native, false, x, y);
    pumpOnce();
  }

  void expectControlsFitAndTakeClicks(const std::vector<std::pair<const char*, std::shared_ptr<ui::Control>>>& table) {
    const Rect bounds = window->bounds();
    for (const auto& [name, control] : table) {
      SCOPED_TRACE(name);
      ASSERT_NE(control, nullptr);
      EXPECT_FALSE(control->isHidden());
      EXPECT_TRUE(inside(inWindow(control), bounds)) << describe(inWindow(control));
      EXPECT_TRUE(pressReaches(control)) << "a click at the centre of " << describe(inWindow(control));
    }
  }

  // The colour-mode previews, drawn, stay inside their square frames: a
  // screenshot with the previews and one without them differ only inside
  // the frames. The rest of the panel lets a little of the live picture
  // through, hence the tolerance.
  void expectPreviewsInsideTheirFrames() {
    const std::vector<std::shared_ptr<PXImageView>> previews = {screen->imgView1, screen->imgView3,
                                                                screen->imgView4};
    for (const auto& preview : previews) {
      auto& layer = static_cast<ui::GLLayer&>(*preview->layer());
      ASSERT_TRUE(pumpWindowUntil([&] { return layer.presentedFrameCount() >= 2; })) << "a preview shows no frame";
    }
    for (const auto& preview : previews) preview->setHidden(true);
    const ui::Image without = window->snapshot();
    for (const auto& preview : previews) preview->setHidden(false);
    const ui::Image with = window->snapshot();
    ASSERT_EQ(with.pixelWidth(), without.pixelWidth());
    ASSERT_EQ(with.pixelHeight(), without.pixelHeight());
    const double scale = mapping().scale;
    std::vector<Rect> frames;
    for (const auto& preview : previews) frames.push_back(inWindow(preview));
    std::vector<int> inside(frames.size(), 0);
    int outside = 0;
    std::string firstOutside;
    // Every pixel of the panel but its smoothed edges (the live picture
    // shows through them): one that changed lies in one of the frames.
    const Rect panel = inWindow(screen->previewContainer);
    const int top = std::max(0, static_cast<int>(std::ceil(panel.origin.y * scale)) + 1);
    const int bottom =
        std::min(with.pixelHeight(), static_cast<int>(std::floor((panel.origin.y + panel.size.height) * scale)) - 1);
    const int left = std::max(0, static_cast<int>(std::ceil(panel.origin.x * scale)) + 1);
    const int right =
        std::min(with.pixelWidth(), static_cast<int>(std::floor((panel.origin.x + panel.size.width) * scale)) - 1);
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) {
        const auto a = with.pixelAt(x, y), b = without.pixelAt(x, y);
        int difference = 0;
        for (int c = 0; c < 3; ++c) difference = std::max(difference, std::abs(int(a[c]) - int(b[c])));
        if (difference <= 48) continue;
        const double px = (x + 0.5) / scale, py = (y + 0.5) / scale, slack = 1.0 / scale;
        bool found = false;
        for (size_t i = 0; i < frames.size() && !found; ++i) {
          const Rect& f = frames[i];
          found = px >= f.origin.x - slack && px <= f.origin.x + f.size.width + slack && py >= f.origin.y - slack &&
                  py <= f.origin.y + f.size.height + slack;
          if (found) ++inside[i];
        }
        if (!found && outside++ == 0) {
          firstOutside = std::to_string(px) + "," + std::to_string(py) + " (" + std::to_string(a[0]) + "," +
                         std::to_string(a[1]) + "," + std::to_string(a[2]) + " instead of " + std::to_string(b[0]) +
                         "," + std::to_string(b[1]) + "," + std::to_string(b[2]) + ")";
        }
      }
    }
    EXPECT_EQ(outside, 0) << "pixels drawn outside the previews' frames, the first at " << firstOutside;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_GT(inside[i], frames[i].size.width * frames[i].size.height * scale * scale / 4)
          << "the preview at " << describe(frames[i]) << " is not drawn";
    }
  }

  std::shared_ptr<ViewController> screen;
  std::shared_ptr<ui::Window> window;
  SDL_Window* native = nullptr;
};

TEST_F(CameraScreenOnDisplay, DISABLED_FitsTheDisplayAndTakesClicks) {
  base::ManualClockScope clock;
  show();
  // The window is under test here, not the camera: a few frames a second
  // keep the picture and the previews live, and leave the cores to the
  // window's own drawing and clicks (at the full rate, on a busy machine,
  // the camera's filter draws took most of them and the test crawled).
  screen->camera()->videoCamera()->setFrameRate(5);
  SDL_Rect display{};
  ASSERT_EQ(SDL_GetDisplayBounds(0, &display), 0);
  const char* resize = std::getenv(kResizeVariable);
  int wantedWidth = 0, wantedHeight = 0;
  if (resize != nullptr && std::sscanf(resize, "%dx%d", &wantedWidth, &wantedHeight) == 2) {
    SDL_SetWindowSize(native, wantedWidth, wantedHeight);
    ASSERT_TRUE(pumpWindowUntil([&] {
      int width = 0, height = 0;
      SDL_GL_GetDrawableSize(native, &width, &height);
      return width == wantedWidth && height == wantedHeight;
    }));
    pumpOnce();
  }

  // The window lies on the display, touches two of its edges, and shows the
  // screen's points in portrait.
  int x = 0, y = 0, width = 0, height = 0;
  SDL_GetWindowPosition(native, &x, &y);
  SDL_GetWindowSize(native, &width, &height);
  if (wantedWidth > 0) {
    EXPECT_EQ(width, wantedWidth);
    EXPECT_EQ(height, wantedHeight);
  } else {
    EXPECT_GE(x, display.x);
    EXPECT_GE(y, display.y);
    EXPECT_LE(x + width, display.x + display.w);
    EXPECT_LE(y + height, display.y + display.h);
    EXPECT_TRUE(width >= display.w - 1 || height >= display.h - 1) << width << "x" << height;
    EXPECT_NEAR(static_cast<double>(width) / height, 375.0 / 667.0, 0.005);
  }
  EXPECT_EQ(window->bounds().size, (ui::Size{375, 667}));
  EXPECT_EQ(ui::Screen::mainScreen()->bounds().size, (ui::Size{375, 667}));

  // Drawn at the same scale: the whole screen, its shutter where it belongs.
  const Mapping m = mapping();
  ui::Image shot = window->snapshot();
  EXPECT_NEAR(shot.pixelWidth(), 375 * m.scale, 1.0);
  EXPECT_NEAR(shot.pixelHeight(), 667 * m.scale, 1.0);
  const Rect shutter = inWindow(screen->shutterButton);
  auto centre = shot.pixelAt(static_cast<int>((shutter.origin.x + shutter.size.width / 2) * m.scale),
                             static_cast<int>((shutter.origin.y + shutter.size.height / 2) * m.scale));
  EXPECT_GT(centre[0], 230);
  EXPECT_GT(centre[1], 230);
  EXPECT_GT(centre[2], 230);

  expectControlsFitAndTakeClicks({{"help", screen->helpButton},
                                  {"flip", screen->flipCameraButton},
                                  {"mode", screen->cameraTypeButton},
                                  {"shutter", screen->shutterButton},
                                  {"settings", screen->settingsButton}});

  // Ctrl+Left turns the device; the camera screen stays upright and whole.
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.windowID = SDL_GetWindowID(native);
  key.key.keysym.sym = SDLK_LEFT;
  key.key.keysym.mod = KMOD_LCTRL;
  ASSERT_EQ(SDL_PushEvent(&key), 1);
  pumpOnce();
  EXPECT_EQ(ui::Device::currentDevice()->orientation(), ui::DeviceOrientation::LandscapeLeft);
  EXPECT_EQ(ui::Application::sharedApplication()->statusBarOrientation(), ui::InterfaceOrientation::Portrait);
  EXPECT_EQ(window->bounds().size, (ui::Size{375, 667}));
  expectControlsFitAndTakeClicks({{"shutter after a turn", screen->shutterButton}});

  // The settings panel, open; each slider's thumb in its middle.
  click(screen->settingsButton);
  clock.clock().advance(0.5);
  ASSERT_TRUE(pumpWindowUntil([&] { return screen->previewContainer->frame().origin.y < 667 - 100; }));
  pumpOnce();
  screen->settingsSlider->setValue(0.5f);
  screen->colorPrecisionSlider->setValue(0.5f);
  expectPreviewsInsideTheirFrames();
  expectControlsFitAndTakeClicks({{"plain preview", screen->previewButton1},
                                  {"grayscale preview", screen->previewButton3},
                                  {"palette preview", screen->previewButton4},
                                  {"pixel size", screen->settingsSlider},
                                  {"cell shape", screen->shapePicker},
                                  {"colour precision", screen->colorPrecisionSlider},
                                  {"close", screen->closeSettingsButton}});
}

// Offscreen will do: the panel's layout is the same at every scale.
TEST_F(CameraScreenOnDisplay, SettingsPanelCaptionsStayClearOfItsControls) {
  show();
  std::vector<std::shared_ptr<ui::Label>> captions;
  for (const auto& view : screen->previewContainer->subviews()) {
    if (auto label = std::dynamic_pointer_cast<ui::Label>(view)) captions.push_back(label);
  }
  ASSERT_EQ(captions.size(), 4u);  // the colour modes' and one per control row
  const std::vector<std::shared_ptr<ui::View>> controls = {
      screen->previewButton1, screen->previewButton3,         screen->previewButton4,       screen->settingsSlider,
      screen->shapePicker,    screen->colorPrecisionSlider, screen->closeSettingsButton};
  for (const auto& label : captions) {
    SCOPED_TRACE(label->text());
    EXPECT_LE(label->sizeThatFits(ui::Size{}).width, label->frame().size.width) << "the caption is cut";
    for (const auto& control : controls) {
      EXPECT_FALSE(overlap(label->frame(), control->frame())) << describe(label->frame()) << " and "
                                                              << describe(control->frame());
    }
    // A thumb at either end of its slider stays off every caption.
    for (const auto& slider : {screen->settingsSlider, screen->colorPrecisionSlider}) {
      for (float value : {slider->minimumValue(), slider->maximumValue()}) {
        slider->setValue(value);
        const Rect thumb = slider->convertRectToView(slider->thumbRect(), screen->previewContainer.get());
        EXPECT_FALSE(overlap(label->frame(), thumb)) << value << ": " << describe(thumb);
      }
    }
  }
}

// One test per display, each in a child of its own: a display's run is long
// (a real window, drawn by the software renderer), and apart they run side by
// side under CTest, each within its own time limit.
struct DisplayCase {
  const char* name;
  int width, height;
  const char* resize;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class CameraScreenDisplayTest : public testing::TestWithParam<DisplayCase> {};

TEST_P(CameraScreenDisplayTest, WindowFitsTheDisplayAndEveryControlTakesAClick) {
  const DisplayCase& c = GetParam();
  test::PrivateDisplay display(c.width, c.height);
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
  std::string output;
  const int status = test::runTestInChild("CameraScreenOnDisplay.DISABLED_FitsTheDisplayAndTakesClicks",
                                          {"DISPLAY=" + display.name(), "SDL_VIDEODRIVER=x11",
                                           std::string(kResizeVariable) + "=" + c.resize},
                                          &output);
  EXPECT_EQ(status, 0) << output;
}

INSTANTIATE_TEST_SUITE_P(Displays, CameraScreenDisplayTest,
                         testing::Values(DisplayCase{"FullHD", 1920, 1080, ""}, DisplayCase{"HD", 1280, 720, ""},
                                         // Resized to a narrow portrait window.
                                         DisplayCase{"FullHDResizedNarrow", 1920, 1080, "540x960"},
                                         // Resized wider than the screen: bars on both sides.
                                         DisplayCase{"FullHDResizedWide", 1920, 1080, "800x700"}),
                         [](const testing::TestParamInfo<DisplayCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessera
