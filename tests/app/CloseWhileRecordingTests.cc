// A close of the camera's window in video mode quits, whatever the
// recording is doing: under way, stopped a moment ago, or stopped at the same
// moment. Each close is a child process (this test program again) running the
// application's own entry in a real window on a private X server, with a
// window manager and without one; the child records as a user would with the
// buttons and sends the window the close request a window manager sends
// (WM_DELETE_WINDOW) over a connection of its own, as another client does.
// The window is gone from the server once the quit begins: a quit that saves
// a recording takes seconds, a camera started next on the same home shows
// its window only once this one ended, and a window left there meanwhile
// under the camera's name is the one a script looking for the camera's
// window finds, and closes in place of the next camera's.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/AppDelegate.h"
#include "app/CameraWrapper.h"
#include "app/ViewController.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "imaging/pipeline/PXImageView.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Window.h"
#include "tests/common/ChildRun.h"
#include "tests/common/RefusingPort.h"
#include "tests/common/TestDisplay.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

// Last: the X11 headers' macros (None, Success) would meet the names above.
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

#include "tests/common/WindowManager.h"

namespace tessera {
namespace {

constexpr const char* kCloseWhenVariable = "TESSERA_TEST_CLOSE_WHEN";
constexpr const char* kHomeVariable = "TESSERA_TEST_CLOSE_HOME";
// The pause between the stop and the close, for a close just after it.
constexpr double kCloseAfterStopSeconds = 0.3;

std::shared_ptr<ViewController> cameraScreen() {
  return cameraScreenOf(ui::Application::sharedApplication()->delegate());
}

// The application's window on the X server (the hidden probe window aside).
::Window shownX11Window() {
  for (Uint32 id = 1; id < 64; ++id) {
    SDL_Window* window = SDL_GetWindowFromID(id);
    if (window == nullptr || (SDL_GetWindowFlags(window) & SDL_WINDOW_SHOWN) == 0) continue;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
      return info.info.x11.window;
    }
  }
  return 0;
}

std::atomic<bool> quitBegan{false};
// The window the close was sent to (main thread).
::Window closedWindow = 0;

// The close a window manager sends when its user closes the window, on a
// connection of its own, as another client sends it.
void closeTheWindow() {
  const ::Window window = shownX11Window();
  closedWindow = window;
  ::Display* x = XOpenDisplay(nullptr);
  if (x == nullptr || window == 0) {
    test::tellParent("no window to close");
    std::_Exit(3);
  }
  test::sendCloseRequest(x, window);
  XCloseDisplay(x);
  test::tellParent("closed");
  // A lost close leaves the camera running for good: the child says so
  // rather than waiting for its parent's deadline.
  std::thread([] {
    if (!test::waitUntil([] { return quitBegan.load(); })) {
      test::tellParent("the close was lost");
      std::_Exit(4);
    }
  }).detach();
}

// Looks again on the main queue, every few milliseconds, until `ready`
// holds, then runs `then`; a deadline that passes first ends the child.
void whenReady(std::function<bool()> ready, std::function<void()> then, double deadline, std::string what) {
  if (ready()) return then();
  if (base::Clock::monotonicSeconds() > deadline) {
    test::tellParent(what);
    std::_Exit(3);
  }
  dispatch::Queue::main()->after(0.01, [ready = std::move(ready), then = std::move(then), deadline,
                                        what = std::move(what)]() mutable {
    whenReady(std::move(ready), std::move(then), deadline, std::move(what));
  });
}

bool previewShows() {
  auto screen = cameraScreen();
  return screen && static_cast<const ui::GLLayer&>(*screen->primaryView->layer()).presentedFrameCount() >= 3;
}

bool recordingEncodes() {
  auto screen = cameraScreen();
  auto camera = screen ? screen->camera() : nullptr;
  auto writer = camera ? camera->movieWriter() : nullptr;
  return writer && writer->isRecording() && writer->writtenVideoFrames() >= 3;
}

// Switches to video mode, records until frames reach the movie, then closes
// the window as `when` says: while it records ("during"), right after the
// stop button ("at"), or a moment after it ("after").
void recordAndClose(const std::string& when, double deadline) {
  auto screen = cameraScreen();
  screen->cameraBtnClicked(nullptr);
  screen->recordBtnClicked(nullptr);
  whenReady(recordingEncodes, [when] {
    test::tellParent("recording");
    if (when == "during") return closeTheWindow();
    cameraScreen()->recordBtnClicked(nullptr);
    if (when == "at") return closeTheWindow();
    dispatch::Queue::main()->after(kCloseAfterStopSeconds, closeTheWindow);
  }, deadline, "not recording");
}

TEST(CloseWhileRecordingChild, DISABLED_CloseInVideoMode) {
  const char* when = std::getenv(kCloseWhenVariable);
  ASSERT_TRUE(when);
  // The parent looks for the clip in the library afterwards.
  ASSERT_FALSE(test::enterParentHome(kHomeVariable).empty());
  static auto* const observer = new foundation::NotificationObserverToken(
      foundation::NotificationCenter::defaultCenter()->addObserver(
          ui::kApplicationWillTerminateNotification, nullptr, nullptr,
          [](const foundation::Notification&) {
            quitBegan = true;
            test::tellParent("quit began");
            ::Display* x = XOpenDisplay(nullptr);
            const bool gone = x != nullptr && test::waitUntil([x] { return !test::windowExists(x, closedWindow); });
            if (x != nullptr) XCloseDisplay(x);
            test::tellParent(gone ? "window gone" : "window left on the server");
          }));
  (void)observer;
  const double deadline = base::Clock::monotonicSeconds() + test::kWaitDeadlineSeconds;
  dispatch::Queue::main()->async([when = std::string(when), deadline] {
    whenReady(previewShows, [when, deadline] { recordAndClose(when, deadline); }, deadline, "no preview");
  });
  char name[] = "tessera";
  char* argv[] = {name, nullptr};
  std::exit(applicationMain(1, argv));
}

// The clips in the library.
size_t clipsInTheLibrary() {
  size_t clips = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(photos::PhotoLibrary::libraryDirectory(), ignored)) {
    if (entry.path().extension() == ".m4v" && entry.path().filename().string()[0] != '.') ++clips;
  }
  return clips;
}

// Whatever moment of the recording the close comes at, the quit ends with
// the clip in the library, or says where it waits for the next launch (a
// close just after the stop included: its save is still under way).
TEST(CloseWhileRecordingTest, AWindowCloseInVideoModeQuitsAtEveryMomentOfARecording) {
  test::RefusingPort services;
  for (const bool manager : {false, true}) {
    test::PrivateDisplay display(720, 900);
    ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
    std::optional<test::WindowManager> windowManager;
    if (manager) {
      windowManager.emplace(display.name());
      ASSERT_TRUE(windowManager->started()) << "openbox could not be started (packages.txt installs it)";
      ASSERT_TRUE(test::waitUntil([&] { return test::WindowManager::running(display.name()); }))
          << "the window manager never ran";
    }
    for (const char* when : {"during", "at", "after"}) {
      SCOPED_TRACE(std::string("closed ") + when + " the stop" + (manager ? ", with a window manager" : ""));
      const size_t clipsBefore = clipsInTheLibrary();
      test::ChildRun child(test::ChildRun::test(
          "CloseWhileRecordingChild.DISABLED_CloseInVideoMode",
          {"DISPLAY=" + display.name(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=", std::string(kCloseWhenVariable) + "=" + when,
           "TESSERA_SERVICES_BASE=" + services.baseUrl(), std::string(kHomeVariable) + "=" + test::homePath()},
          {.captureOutput = true, .leakCheck = false}));
      ASSERT_TRUE(child.waitForLine("> recording")) << child.errorOutput();
      ASSERT_TRUE(child.waitForLine("> closed")) << child.errorOutput();
      EXPECT_TRUE(child.waitForLine("> quit began")) << "the close was lost: " << child.errorOutput();
      EXPECT_TRUE(child.waitForLine("> window gone"))
          << "the window stayed on the server through the quit: " << child.errorOutput();
      EXPECT_EQ(child.wait(), 0) << child.errorOutput();
      const bool waits = child.errorOutput().find(", and the next launch saves it there") != std::string::npos;
      EXPECT_TRUE(clipsInTheLibrary() == clipsBefore + 1 || waits)
          << "the clip is not in the library, and no line says where it is: " << child.errorOutput();
    }
  }
}

}  // namespace
}  // namespace tessera
