/*
 * Brings the whole application up inside the benchmark's process with an offscreen window system,
 * and lets the benchmark run its event loop for a time or until enough frames are presented. The
 * remaining calls look at the result: whether the window shows a picture, whether the services
 * came up, and how many threads the process has.
 */
#include "bench/support/LiveApp.h"

#include <dirent.h>
#include <stdlib.h>

#include <cstdio>

#include "app/AppDelegate.h"
#include "app/ServiceLibraries.h"
#include "app/ViewController.h"
#include "core/RUDApp.h"
#include "crash/capture/CRSContext.h"
#include "imaging/pipeline/PXImageView.h"
#include "installations/RUDInstallations.h"
#include "measurement/engine/APMMeasurement.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Window.h"
#include "remoteconfig/RCNConfigDBManager.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera::bench {

LiveApp::LiveApp(std::shared_ptr<AppDelegate> delegate) : delegate_(std::move(delegate)) {}

LiveApp::~LiveApp() = default;

std::unique_ptr<LiveApp> LiveApp::launch() {
  // The table of service libraries is what links them in.
  if (!serviceLibrariesRegistered()) {
    std::fprintf(stderr, "the service libraries are not registered\n");
    return nullptr;
  }
  // Both variables are set before the launch so the application finds them; the final 0 keeps a
  // value already in the environment.
  setenv(RULServicesBaseEnvironmentVariable, "http://127.0.0.1:1", 0);
  setenv("TESSERA_CAMERA", "builtin", 0);
  ui::useOffscreenWindowSystem();
  auto delegate = launchApplicationInProcess();
  auto screen = cameraScreenOf(delegate);
  if (!screen || !screen->primaryView || !screen->camera()) {
    std::fprintf(stderr, "the camera screen did not come up\n");
    return nullptr;
  }
  return std::unique_ptr<LiveApp>(new LiveApp(std::move(delegate)));
}

uint64_t LiveApp::presentedFrames() const {
  auto screen = cameraScreenOf(delegate_);
  if (!screen || !screen->primaryView) return 0;
  // The cast is unchecked: it relies on the camera view's layer being a GLLayer.
  return static_cast<const ui::GLLayer&>(*screen->primaryView->layer()).presentedFrameCount();
}

bool LiveApp::waitForFrames(uint64_t count, double seconds) const {
  return ui::Application::sharedApplication()->runUntil([&] { return presentedFrames() >= count; }, seconds);
}

void LiveApp::run(double seconds) const {
  // The condition is never true, so the loop runs for the full time.
  ui::Application::sharedApplication()->runUntil([] { return false; }, seconds);
}

bool LiveApp::windowShowsPicture() const {
  auto window = delegate_->window();
  const ui::Image shot = window ? window->snapshot() : ui::Image();
  // Two pixels are the least that can differ.
  if (!shot || shot.pixelWidth() < 2) return false;
  const uint8_t* row = shot.pixels() + static_cast<size_t>(shot.pixelHeight() / 2) * shot.pixelWidth() * 4;
  for (int x = 1; x < shot.pixelWidth(); ++x) {
    for (int c = 0; c < 3; ++c) {
      // Compares the middle row with its own first pixel, alpha ignored. A row of one flat colour,
      // black or not, counts as no picture.
      if (row[x * 4 + c] != row[c]) return true;
    }
  }
  return false;
}

// Stops at the first service found missing, so the message names one even if several are down.
bool LiveApp::servicesStarted() const {
  const char* missing = nullptr;
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  if (!RUDApp::defaultAppIfConfigured()) {
    missing = "the core (no default app)";
  } else if (_crsContext == nullptr) {
    missing = "the crash reporter (no context)";
  } else if (!engine || !engine->database()) {
    missing = "the measurement engine (no database)";
  } else if (!RCNConfigDBManager::sharedInstance()) {
    missing = "the configuration database";
  } else if (!RUDInstallations::installations()) {
    missing = "installations";
  }
  if (missing) std::fprintf(stderr, "a service did not start: %s\n", missing);
  return missing == nullptr;
}

void LiveApp::quit() {
  auto application = ui::Application::sharedApplication();
  application->terminate();
  application->finishTermination();
}

// Counts the entries of the task directory, one per thread, the caller included; "." and ".." are
// skipped by their leading dot. Gives -1 when the directory cannot be opened.
int threadCount() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
  ::closedir(tasks);
  return count;
}

}  // namespace tessera::bench
