#include "app/HeadlessDemo.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "app/AppDelegate.h"
#include "app/CameraWrapper.h"
#include "app/UserSettings.h"
#include "app/hud/HDProgressHUD.h"
#include "app/ViewController.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "imaging/pipeline/PXImageView.h"
#include "platform/base/Log.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/StateFile.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/system/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Layer.h"
#include "platform/ui/SegmentedControl.h"
#include "platform/ui/Slider.h"
#include "platform/ui/Touch.h"
#include "platform/ui/Window.h"

namespace tessera {
namespace {

constexpr uint64_t kWarmUpFrames = 3;
constexpr double kFirstFramesSeconds = 20.0;
// Seconds of pictures the movie holds before the stop. The recording starts
// half a second after the shutter, and then waits for the microphone and the
// encoder: on a busy machine that alone can take longer than the recording.
constexpr double kRecordingSeconds = 2.5;
constexpr double kRecordingStartSeconds = 60.0;
constexpr double kSaveTimeoutSeconds = 30.0;

// The run loop with the window system's events, so that a quit asked for
// meanwhile (SIGTERM, Ctrl+C) ends the waiting.
void pump(double seconds) {
  ui::Application::sharedApplication()->runUntil([] { return false; }, seconds);
}

bool pumpUntil(const std::function<bool()>& done, double seconds) {
  return ui::Application::sharedApplication()->runUntil(done, seconds);
}

bool quitAsked() { return ui::Application::sharedApplication()->isTerminated(); }

std::set<std::string> libraryNames() {
  auto names = foundation::FileManager::defaultManager()->contentsOfDirectory(photos::PhotoLibrary::libraryDirectory());
  return names ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>();
}

// The visible files that appeared in the library since `before`.
std::string newAssets(const std::set<std::string>& before) {
  std::string found;
  for (const std::string& name : libraryNames()) {
    if (before.count(name) || name.empty() || name[0] == '.') continue;
    if (!found.empty()) found += ", ";
    found += foundation::appendingPathComponent(photos::PhotoLibrary::libraryDirectory(), name);
  }
  return found;
}

int fail(const char* step, const std::string& why) {
  if (quitAsked()) {
    base::Log::writef(base::LogLevel::Error, "headless demo: stopped by a quit (SIGTERM or Ctrl+C) during %s", step);
    return 1;
  }
  base::Log::writef(base::LogLevel::Error, "headless demo: %s failed: %s", step, why.c_str());
  return 1;
}

// A finger down and up at `point` (window coordinates).
void tap(ui::Window& window, ui::Point point) {
  window.injectTouch(1, ui::TouchPhase::Began, point);
  window.injectTouch(1, ui::TouchPhase::Ended, point);
  pump(0.05);
}

ui::Point centreOf(const std::shared_ptr<ui::View>& view) {
  const ui::Rect frame = view->convertRectToView(view->bounds(), nullptr);
  return ui::Point{frame.origin.x + frame.size.width / 2, frame.origin.y + frame.size.height / 2};
}

uint64_t presentedFrames(const std::shared_ptr<PXImageView>& view) {
  return static_cast<const ui::GLLayer&>(*view->layer()).presentedFrameCount();
}

std::function<bool()> savedHUDShown(const std::shared_ptr<ViewController>& screen) {
  return [screen] { return HDProgressHUD::HUDForView(screen->view()) != nullptr; };
}

// What the HUD says, for a failure message: a failed save names its cause.
std::string hudText(const std::shared_ptr<ViewController>& screen) {
  auto hud = HDProgressHUD::HUDForView(screen->view());
  return hud ? "the HUD says \"" + hud->labelText() + "\"" : "no HUD";
}

int runScript(const std::shared_ptr<AppDelegate>& delegate) {
  auto window = delegate->window();
  auto screen = cameraScreenOf(delegate);
  auto camera = screen ? screen->camera() : nullptr;
  if (!camera || camera->cameraPosition() == 0) return fail("starting the camera", "no camera");
  std::printf("camera: %s\n", camera->cameraPosition() == 1 ? "back" : "front");
  if (!pumpUntil([screen] { return presentedFrames(screen->primaryView) >= kWarmUpFrames; }, kFirstFramesSeconds)) {
    return fail("starting the camera", "no picture reached the screen");
  }

  // Settings, through the screen's own controls.
  tap(*window, ui::Point{window->bounds().size.width / 2, window->bounds().size.height / 3});
  tap(*window, centreOf(screen->settingsButton));
  pump(0.4);
  screen->settingsSlider->setValue(0.15f);
  screen->settingsSlider->sendActionsForControlEvents(ui::kControlEventValueChanged);
  screen->shapePicker->setSelectedSegmentIndex(2);
  screen->shapePicker->sendActionsForControlEvents(ui::kControlEventValueChanged);
  pump(0.3);
  tap(*window, centreOf(screen->closeSettingsButton));
  pump(0.4);
  std::printf("settings: colour mode %d, cell width %.3f, shape %lld\n", UserSettings::colorMode(),
              camera->pixelSizeFactor(), static_cast<long long>(camera->pixelShape()));

  if (quitAsked()) return fail("the settings", "");
  const auto beforePhoto = libraryNames();
  tap(*window, centreOf(screen->shutterButton));
  // The confirmation shows once the library has the photo.
  if (!pumpUntil(savedHUDShown(screen), kSaveTimeoutSeconds) || newAssets(beforePhoto).empty()) {
    return fail("the photo", "nothing reached the photo library; " + hudText(screen));
  }
  std::printf("photo: %s\n", newAssets(beforePhoto).c_str());
  // The confirmation goes (and leaves the screen) before the next one.
  if (!pumpUntil([screen] { return !savedHUDShown(screen)(); }, 5.0)) return fail("the photo", "the HUD stayed");

  tap(*window, centreOf(screen->cameraTypeButton));
  const auto beforeMovie = libraryNames();
  tap(*window, centreOf(screen->shutterButton));
  std::printf("recording for %.1f s\n", kRecordingSeconds);
  // The seconds are counted in the movie's pictures, not from the press: a
  // stop timed from the press alone found a movie with sound only on a busy
  // machine, where the start had not drawn a picture by then.
  const auto writer = camera->movieWriter();
  if (!writer || !pumpUntil([writer] { return writer->writtenVideoFrames() > 0; }, kRecordingStartSeconds)) {
    return fail("the recording", "no picture reached the movie");
  }
  if (!pumpUntil([writer] { return writer->videoDuration().seconds() >= kRecordingSeconds; },
                 kRecordingStartSeconds)) {
    return fail("the recording", "the movie stopped taking pictures");
  }
  if (quitAsked()) return fail("the recording", "");

  const std::string screenshotPath = foundation::appendingPathComponent(system::documentsDirectory(), "Screenshot.png");
  std::string error;
  const ui::Image shot = window->snapshot();
  if (!shot) return fail("the screenshot", "the window could not be read back");
  // Written in place of the last one: anything but a file there is put out
  // of the way first.
  foundation::clearFilePlace(screenshotPath, "The screenshot file", "the screenshot is written there anew");
  if (!shot.writePNG(screenshotPath, &error)) return fail("the screenshot", error);

  tap(*window, centreOf(screen->shutterButton));
  if (!pumpUntil(savedHUDShown(screen), kSaveTimeoutSeconds) || newAssets(beforeMovie).empty()) {
    return fail("the movie", "nothing reached the photo library; " + hudText(screen));
  }
  std::printf("movie: %s (recorded as %s)\n", newAssets(beforeMovie).c_str(),
              camera->movieURL() ? camera->movieURL()->path().c_str() : "?");
  {
    // Frames over the span they cover: n frames span n - 1 frame intervals.
    const double span = writer->videoDuration().seconds();
    const uint64_t frames = writer->writtenVideoFrames();
    std::printf("recording: %llu frames over %.2f s, %.1f frames/s\n", static_cast<unsigned long long>(frames), span,
                span > 0 && frames > 1 ? static_cast<double>(frames - 1) / span : 0.0);
  }
  std::printf("screenshot: %s (%d x %d)\n", screenshotPath.c_str(), shot.pixelWidth(), shot.pixelHeight());
  return 0;
}

}  // namespace

int runHeadlessDemo() {
  auto delegate = launchApplicationInProcess();
  auto application = ui::Application::sharedApplication();
  int status = runScript(delegate);
  // The same end as a closed window: the application resigns and
  // terminates, the services drain (the engine gets its chance to upload
  // what the demo logged), the camera and the pipeline stop.
  application->terminate();
  application->finishTermination();
  return status;
}

}  // namespace tessera
