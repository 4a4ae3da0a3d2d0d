// AppDelegate: the camera application's delegate and the process's entry
// into it. At launch it first puts right what a killed earlier run left
// (app/LaunchCleanup.h), then configures the service-client core from the
// bundle's options file (first, before any service client is touched; done
// in the will-finish call, so that the crash reporter's handlers are in
// before the window system, the camera and GL start, and not again when
// launching finishes), starts the refresh of the remote settings without
// waiting for it, and
// stores the bundle version under "versionString" in the standard user
// defaults. The window with the camera screen comes from the storyboard
// "Main". Activation and backgrounding need no work: the camera screen
// keeps its own state. At termination a recording under way is saved. At launch it adds its step to the application's
// orderly end, before the service clients add theirs: once they have
// drained, the camera screen's threads and the image pipeline stop.
//
// The delegate is a runtime object of the class "AppDelegate", adopting
// "UIApplicationDelegate" and answering its URL and user-activity messages
// with "not handled", so that the service clients' delegate proxy can stand
// in front of it: what the platform delivers to the delegate (opened URLs,
// user activities) reaches the measurement engine.
//
// Thread-safety: main thread only.
#pragma once

#include <memory>

#include "platform/runtime/Runtime.h"
#include "platform/ui/Application.h"

namespace tessera {

class ViewController;

class AppDelegate : public ui::ApplicationDelegate, public runtime::RuntimeObject {
 public:
  AppDelegate();
  // "AppDelegate", registered on first use.
  static runtime::Class* runtimeClass();

  // Configures the core (which throws on a missing or invalid options file:
  // the launch does not catch it). Returns true.
  bool applicationWillFinishLaunchingWithOptions(ui::Application& application,
                                                 const foundation::Value& launchOptions) override;
  // Configures the core unless the will-finish call did, refreshes the
  // remote settings and stores "versionString". Returns true.
  bool applicationDidFinishLaunchingWithOptions(ui::Application& application,
                                                const foundation::Value& launchOptions) override;

  // A recording under way is the user's: the camera screen stops it and
  // saves it to the photo library as its stop button does, and the quit
  // waits for the save first, within the quit's deadline (what is left
  // after the time kept for the rest of the quit).
  void applicationWillTerminate(ui::Application& application) override;

  std::shared_ptr<ui::Window> window() const override { return window_; }
  void setWindow(std::shared_ptr<ui::Window> window) override { window_ = std::move(window); }

 private:
  // The clean-up of earlier runs, the termination step and the core's
  // configuration, once.
  void configureServices(ui::Application& application);

  std::shared_ptr<ui::Window> window_;
  bool servicesConfigured_ = false;
};

// The camera screen at the root of the delegate's window, or null (no
// window yet, or another screen at its root).
std::shared_ptr<ViewController> cameraScreenOf(const std::shared_ptr<ui::ApplicationDelegate>& delegate);

// Launches the application inside this process, as the headless demo and
// the benchmarks run it: the calling thread becomes the main thread, the
// storyboard "Main" and the application's runtime class are registered
// (code that reaches the application by name, such as the service clients'
// delegate proxy, finds it from the first delegate call on), termination
// ends the process, and an AppDelegate is launched. Returns that delegate.
std::shared_ptr<AppDelegate> launchApplicationInProcess();

// The process entry: registers the storyboard "Main", launches the
// application with an AppDelegate and runs until it terminates and its
// orderly end is done (ui::Application). Returns the exit status.
int applicationMain(int argc, char** argv);

}  // namespace tessera
