#include "app/AppDelegate.h"

#include <algorithm>

#include "app/LaunchCleanup.h"
#include "app/MainStoryboard.h"
#include "app/ServiceLibraries.h"
#include "app/VQRemoteConfiguration.h"
#include "app/ViewController.h"
#include "core/RUDApp.h"
#include "imaging/pipeline/PXImageContext.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Shutdown.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/system/Bundle.h"
#include "platform/ui/ApplicationRuntime.h"
#include "platform/ui/Window.h"

namespace tessera {

runtime::Class* AppDelegate::runtimeClass() {
  // The camera handles no links or activities itself: it answers them with
  // "not handled", and the delegate proxy hands them to the service clients
  // first.
  static runtime::Class* const cls =
      runtime::ClassBuilder<AppDelegate>("AppDelegate")
          .protocol(ui::applicationDelegateProtocol())
          .method(ui::kApplicationOpenURLOptionsMessage,
                  [](AppDelegate&, ui::Application&, const foundation::Url&, const foundation::Value&) { return false; })
          .method(ui::kApplicationOpenURLSourceApplicationMessage,
                  [](AppDelegate&, ui::Application&, const foundation::Url&, const std::string&,
                     const foundation::Value&) { return false; })
          .method(ui::kApplicationContinueUserActivityMessage,
                  [](AppDelegate&, ui::Application&, const ui::UserActivity&, ui::RestorationHandler) {
                    return false;
                  })
          .registerClass();
  return cls;
}

AppDelegate::AppDelegate() : runtime::RuntimeObject(runtimeClass()) {}

namespace {

// Of the quit's time, what is kept for the rest of it (the services'
// drain, the camera's stop, the queues' end) while a recording is saved.
constexpr double kQuitSecondsKeptFromTheRecording = 8.0;

std::shared_ptr<ViewController> cameraScreen() {
  return cameraScreenOf(ui::Application::sharedApplication()->delegate());
}

// The camera screen's threads stop, and the frames already handed to the
// image pipeline are drawn, so no GL work of ours remains. The window does
// not draw again meanwhile: its drawing would meet the pipeline's last
// blocks inside the driver, and no frame of it is seen at a quit anyway.
void stopCameraScreen(double seconds) {
  if (auto screen = cameraScreen()) screen->shutDown();
  dispatch::waitForEarlierBlocks(*PXImageContext::sharedImageProcessingContext()->contextQueue(), seconds,
                                 dispatch::MainQueueWork::AwaitedOnly);
}

}  // namespace

void AppDelegate::configureServices(ui::Application& application) {
  if (servicesConfigured_) return;
  servicesConfigured_ = true;
  // Before anything of this run writes: what is older was left by an
  // earlier run that was killed.
  cleanUpAfterEarlierRuns(foundation::Date::now(), nullptr);
  // Added before the service clients add theirs, so it runs after them:
  // the services drain first, then the camera and the pipeline stop.
  application.addTerminationStep("the camera screen and the image pipeline", stopCameraScreen);
  RUDApp::configure();
}

bool AppDelegate::applicationWillFinishLaunchingWithOptions(ui::Application& application, const foundation::Value&) {
  // The crash reporter's handlers go in with the core, before the window
  // system and the camera screen (and with them the GL driver) start.
  configureServices(application);
  return true;
}

bool AppDelegate::applicationDidFinishLaunchingWithOptions(ui::Application& application, const foundation::Value&) {
  configureServices(application);
  VQRemoteConfiguration::refreshConfiguration();
  const foundation::Value version = system::Bundle::main()->objectForInfoDictionaryKey("CFBundleVersion");
  auto defaults = foundation::UserDefaults::standard();
  // A bundle without a version clears what an earlier launch stored.
  if (version.isNull()) {
    defaults->removeObject("versionString");
  } else {
    defaults->setObject(version, "versionString");
  }
  defaults->synchronize();
  return true;
}

void AppDelegate::applicationWillTerminate(ui::Application& application) {
  std::shared_ptr<ViewController> screen = cameraScreen();
  // Stopped now, so that its "TookVideo_Ended" is among the events the
  // services store as they drain.
  if (!screen || !screen->stopRecordingAtQuit()) return;
  // Added last, so the first step of the orderly end: the save goes before
  // the services drain and the camera stops.
  application.addTerminationStep("the recording under way", [screen](double secondsLeft) {
    screen->awaitRecordingSavedAtQuit(std::max(0.0, secondsLeft - kQuitSecondsKeptFromTheRecording));
  });
}

std::shared_ptr<ViewController> cameraScreenOf(const std::shared_ptr<ui::ApplicationDelegate>& delegate) {
  auto window = delegate ? delegate->window() : nullptr;
  return window ? std::dynamic_pointer_cast<ViewController>(window->rootViewController()) : nullptr;
}

std::shared_ptr<AppDelegate> launchApplicationInProcess() {
  dispatch::RunLoop::markMainThread();
  registerMainStoryboard();
  ui::registerApplicationRuntimeClass();
  auto application = ui::Application::sharedApplication();
  application->setTerminationEndsProcess();
  auto delegate = std::make_shared<AppDelegate>();
  application->launch(delegate, kMainStoryboardName);
  return delegate;
}

int applicationMain(int argc, char** argv) {
  // The service libraries must be known to the core before it is configured.
  if (!serviceLibrariesRegistered()) return 1;
  registerMainStoryboard();
  // Returns after the orderly end: the services drained and stopped, the
  // camera and the pipeline stopped, no block of ours left to run.
  const int status =
      ui::ApplicationMain(argc, argv, [] { return std::make_shared<AppDelegate>(); }, kMainStoryboardName);
  // Preferences whose owners write them back a moment after a change (no
  // queue runs that write-back any more) go to disk now.
  foundation::UserDefaults::synchronizeAll();
  return status;
}

}  // namespace tessera
