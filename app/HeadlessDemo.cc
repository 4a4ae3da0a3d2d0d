#include "app/HeadlessDemo.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/CameraPreview.h"
#include "app/CameraWrapper.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/system/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace tessera {
namespace {

constexpr double kWarmUpSeconds = 1.0;
constexpr uint64_t kWarmUpFrames = 3;
constexpr double kFirstFramesSeconds = 20.0;
// The recording starts half a second after startVideo().
constexpr double kRecordingSeconds = 2.5;
constexpr double kSaveTimeoutSeconds = 30.0;

void pump(double seconds) {
  dispatch::RunLoop::runUntil([] { return false; }, seconds);
}

bool pumpUntil(const std::function<bool()>& done, double seconds) { return dispatch::RunLoop::runUntil(done, seconds); }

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
  std::fprintf(stderr, "headless demo: %s failed: %s\n", step, why.c_str());
  return 1;
}

}  // namespace

int runHeadlessDemo() {
  dispatch::RunLoop::markMainThread();
  auto application = ui::Application::sharedApplication();
  auto delegate = std::make_shared<CameraPreviewDelegate>();
  application->launch(delegate);
  struct Closer {
    std::shared_ptr<CameraPreviewDelegate> delegate;
    ~Closer() { delegate->close(); }
  } closer{delegate};

  auto window = delegate->window();
  auto controller = delegate->controller();
  auto camera = controller ? controller->camera() : nullptr;
  if (!window || !camera || camera->cameraPosition() == 0) return fail("starting the camera", "no camera");
  std::printf("camera: %s, running for %.0f s\n", camera->cameraPosition() == 1 ? "back" : "front", kWarmUpSeconds);
  pump(kWarmUpSeconds);
  // A slow machine may not have drawn the chain's first frames yet; the
  // screenshot is to show them, not the black window before them.
  if (!pumpUntil([controller] { return controller->presentedFrameCount() >= kWarmUpFrames; }, kFirstFramesSeconds)) {
    return fail("starting the camera", "no picture reached the window");
  }

  const std::string screenshotPath = foundation::appendingPathComponent(system::documentsDirectory(), "Screenshot.png");
  std::string error;
  const ui::Image shot = window->snapshot();
  if (!shot) return fail("the screenshot", "the window could not be read back");
  if (!shot.writePNG(screenshotPath, &error)) return fail("the screenshot", error);
  std::printf("screenshot: %s (%d x %d)\n", screenshotPath.c_str(), shot.pixelWidth(), shot.pixelHeight());

  auto photo = std::make_shared<std::optional<ui::Image>>();
  const auto beforePhoto = libraryNames();
  camera->capturePhotoWithCompletionBlock([photo](const ui::Image& image) { *photo = image; });
  if (!pumpUntil([photo] { return photo->has_value(); }, kSaveTimeoutSeconds)) {
    return fail("the photo", "no answer from the photo library");
  }
  if (!**photo) return fail("the photo", "nothing was saved");
  std::printf("photo: %s (%d x %d)\n", newAssets(beforePhoto).c_str(), (*photo)->pixelWidth(),
              (*photo)->pixelHeight());

  struct Saved {
    bool done = false;
    std::optional<foundation::Url> url;
    std::optional<foundation::Error> error;
  };
  auto movie = std::make_shared<Saved>();
  camera->startVideo();
  std::printf("recording for %.1f s\n", kRecordingSeconds);
  pump(kRecordingSeconds);
  camera->stopVideoWithCompletionBlock(
      [movie](const std::optional<foundation::Url>& url, const std::optional<foundation::Error>& saveError) {
        movie->done = true;
        movie->url = url;
        movie->error = saveError;
      });
  if (!pumpUntil([movie] { return movie->done; }, kSaveTimeoutSeconds)) {
    return fail("the movie", "no answer from the photo library");
  }
  if (!movie->url) return fail("the movie", movie->error ? movie->error->description() : "nothing was saved");
  std::printf("movie: %s (recorded as %s)\n", movie->url->path().c_str(),
              camera->movieURL() ? camera->movieURL()->path().c_str() : "?");
  return 0;
}

}  // namespace tessera
