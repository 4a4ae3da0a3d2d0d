// Application: the one application object of the process, its delegate and
// its life cycle, and the window system under it.
//
// Life cycle: launch() (or ApplicationMain) finishes launching and makes
// the application active. The window system then moves it between the
// states as the desktop window changes: focus lost → resign active;
// minimised → background; restored and focused → foreground, active. Closing
// the main window terminates it: its windows leave the screen at once, then
// resign active, enter background, will terminate, in that order. Each step calls the delegate's method, then
// posts the matching notification (ApplicationNotifications.h). A headless
// program or a test calls the same steps itself.
//
// The window system is SDL with OpenGL ES windows: a real window when there
// is a display, an offscreen one (SDL's offscreen video driver) when there is
// none; both are drawn the same way and can be read back. It starts with the
// first use of Screen::mainScreen(), and then makes the GL contexts of the
// whole process live on its EGL display, so that windows can draw textures of
// the image pipeline's context (see Layer.h for what happens otherwise).
//
// The orderly end: a program whose process ends with the application
// (ApplicationMain, or one that runs its own loop and says so with
// setTerminationEndsProcess) gives the quit kTerminationSeconds from
// terminate() on. After terminate() it calls finishTermination(): the
// termination steps that each part of the program added (drain what it has
// queued, stop its timers, cancel or briefly await its transfers) run on the
// main thread, the last added first; the background tasks still running are
// expired; then no dispatch block or timer of the process starts any more,
// the blocks under way are waited for, and the threads beside the queues
// (the URL sessions' transfers, the route monitor) end
// (platform/dispatch/Shutdown.h). Last, the dynamic loader's observer (the
// crash reporter's image tracking) is removed: the exit handlers' dlclose
// calls, which libraries' finalisers make, would run it. Only then may the
// process exit, so nothing of ours runs during its exit handlers. When the
// time runs out first (a wedged queue), one line names the step that held
// the quit and the process ends at once with status 1, its exit handlers
// skipped: they would tear down what that code still uses.
//
// Background tasks: work that wants to finish after the application leaves
// the foreground begins a task and ends it when done. A desktop session never
// suspends the program, so nothing here ever expires a task by itself; a test
// expires them to play the part of a platform that does.
//
// Thread-safety: main thread only, except sharedApplication(),
// applicationState(), the background-task methods, addTerminationStep() and
// terminationSecondsLeft(), which any thread may call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/Thread.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Device.h"

namespace tessera::ui {

class Application;
class Window;
namespace internal {
class Backend;
}

enum class ApplicationState : int64_t {
  Active = 0,
  Inactive = 1,
  Background = 2,
};

// What the application tells its delegate. Every method is optional.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // The first call of a launch, before the window system starts and before
  // the main storyboard's first screen is made (and with it, in the camera,
  // the camera and GL): what must be in place before any of that runs (a
  // crash reporter's handlers) goes here. The answer is not acted on.
  virtual bool applicationWillFinishLaunchingWithOptions(Application& /*application*/,
                                                         const foundation::Value& /*launchOptions*/) {
    return true;
  }
  // Returns whether launching went well (the answer is not acted on).
  virtual bool applicationDidFinishLaunchingWithOptions(Application& /*application*/,
                                                        const foundation::Value& /*launchOptions*/) {
    return true;
  }
  virtual void applicationWillResignActive(Application& /*application*/) {}
  virtual void applicationDidEnterBackground(Application& /*application*/) {}
  virtual void applicationWillEnterForeground(Application& /*application*/) {}
  virtual void applicationDidBecomeActive(Application& /*application*/) {}
  virtual void applicationWillTerminate(Application& /*application*/) {}
  virtual void applicationDidReceiveMemoryWarning(Application& /*application*/) {}
  // The window made from the main storyboard is handed over here before
  // launching finishes; a delegate that keeps it returns it from window().
  virtual std::shared_ptr<Window> window() const { return nullptr; }
  virtual void setWindow(std::shared_ptr<Window> /*window*/) {}
};

class Application {
 public:
  static std::shared_ptr<Application> sharedApplication();

  std::shared_ptr<ApplicationDelegate> delegate() const { return delegate_; }
  // Replaces the delegate, then calls every delegate observer.
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);

  // Observation of the delegate property: after every setDelegate() each
  // observer is called with the delegate before and after the change (which
  // may be the same object). Observers added or removed while observers run
  // count from the next change. Returns the token for removal.
  using DelegateObserver = std::function<void(const std::shared_ptr<ApplicationDelegate>& oldDelegate,
                                              const std::shared_ptr<ApplicationDelegate>& newDelegate)>;
  uint64_t addDelegateObserver(DelegateObserver observer);
  // An unknown token is ignored.
  void removeDelegateObserver(uint64_t token);
  ApplicationState applicationState() const { return state_.load(); }
  bool isLaunched() const { return launched_; }
  bool isTerminated() const { return terminated_; }

  std::shared_ptr<Window> keyWindow() const { return keyWindow_.lock(); }
  // Visible windows, in the order they were shown.
  std::vector<std::shared_ptr<Window>> windows() const;
  InterfaceOrientation statusBarOrientation() const { return interfaceOrientation_; }

  // Finishes launching with `delegate`: the delegate's will-finish method
  // runs first, then the window system starts; when a storyboard of that
  // name is registered, a window with its initial controller is made and
  // handed to
  // the delegate; then the delegate's launch method runs, the launch
  // notification is posted, the delegate's window is made key and visible
  // (when not already) and the application becomes active. Only the first
  // call does anything.
  void launch(std::shared_ptr<ApplicationDelegate> delegate, const std::string& mainStoryboardName = "",
              const foundation::Value& launchOptions = foundation::Value());
  // Runs the main run loop, with the window system's events, until
  // terminate().
  void run();
  // The same until done() is true, terminate() or the timeout (seconds);
  // returns done(). For a program that runs its own script.
  bool runUntil(const std::function<bool()>& done, double timeoutSeconds);

  // The life-cycle steps. Each does nothing when the application is already
  // there; a step that needs an earlier one takes it first (entering the
  // background from active resigns first, becoming active from the
  // background enters the foreground first).
  void resignActive();
  void enterBackground();
  void enterForeground();
  void becomeActive();
  // Hides every window (and the pages placed over them) from the desktop at
  // once, then resigns, enters the background, tells the delegate and posts
  // that the application will terminate, and ends run(). Only the first call
  // counts.
  void terminate();
  // Tells the delegate and posts the memory-warning notification.
  void didReceiveMemoryWarning();

  // The orderly end (see the top of this file). How long the whole quit may
  // take, from terminate() to the moment the process may exit.
  static constexpr double kTerminationSeconds = 20.0;
  // From now on terminate() starts the quit's clock. Before terminate().
  void setTerminationEndsProcess();
  // Adds a step of the orderly end. `step` runs on the main thread, is
  // given the seconds left before the quit's deadline and should return
  // well before it. Any thread.
  void addTerminationStep(std::string name, std::function<void(double secondsLeft)> step);
  // After terminate(): runs the termination steps (the last added first),
  // expires the background tasks still running and stops all dispatch work,
  // as the top of this file says. Returns once the process may exit; only
  // the first call does anything. Main thread.
  // REQUIRES: setTerminationEndsProcess() was called (else nothing bounds
  // the wait, and nothing is done).
  void finishTermination();
  // The seconds left before the quit's deadline (kTerminationSeconds when
  // the quit has not started).
  double terminationSecondsLeft() const;

  // Hands `url` to the desktop to open outside the application (a browser or
  // store client, through the URL handler), then calls `completion`, when
  // given, on the main queue with whether it was opened. `options` are
  // accepted for callers that pass them and change nothing.
  //
  // By default xdg-open opens it, not waited for: the completion runs once
  // it has ended (which may be when the browser it started ends), and when
  // it failed one line at error level says why (no browser on the desktop,
  // and what the user can do). What xdg-open itself prints is kept off the
  // application's terminal.
  void openURL(const std::string& url, const foundation::Value& options,
               std::function<void(bool success)> completion);
  // What openURL runs instead of xdg-open: returns whether it handed the
  // address on, which the completion then gets. Tests install their own
  // (null restores xdg-open). Any thread.
  using URLHandler = std::function<bool(const std::string& url)>;
  static void setURLHandler(URLHandler handler);

  // Background tasks. An identifier is never 0, which stands for "no task"
  // (kInvalidBackgroundTask).
  static constexpr uint64_t kInvalidBackgroundTask = 0;
  // Begins a task; expirationHandler (may be empty) runs if the task is
  // expired before it ends, on the thread that expires it, and the task is
  // then over (its owner may still end it: that does nothing).
  uint64_t beginBackgroundTask(const std::string& name, std::function<void()> expirationHandler);
  // Ends the task; an unknown, already ended or invalid identifier does
  // nothing.
  void endBackgroundTask(uint64_t identifier);
  // The tasks begun and not yet ended or expired.
  size_t backgroundTaskCount() const;
  bool isBackgroundTaskRunning(uint64_t identifier) const;
  // Expires every running task, as a platform that suspends the program
  // would: each handler runs once, outside the application's lock. For
  // tests.
  void expireBackgroundTasksForTesting();

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

 private:
  friend class Device;
  friend class Window;
  friend class internal::Backend;
  Application() = default;
  void post(const char* name);
  void windowBecameVisible(const std::shared_ptr<Window>& window);
  void windowClosed(Window* window);
  void expireBackgroundTasks();
  // Runs main-queue blocks until done() or `seconds` passed, also when the
  // main queue never empties meanwhile.
  void serveMainQueue(const std::function<bool()>& done, double seconds);
  void setInterfaceOrientation(InterfaceOrientation orientation);

  std::shared_ptr<ApplicationDelegate> delegate_;
  std::vector<std::pair<uint64_t, DelegateObserver>> delegateObservers_;
  uint64_t nextDelegateObserverToken_ = 1;
  std::atomic<ApplicationState> state_{ApplicationState::Inactive};
  bool launched_ = false;
  bool terminated_ = false;
  std::weak_ptr<Window> keyWindow_;
  std::shared_ptr<Window> storyboardWindow_;  // kept like the delegate would
  std::vector<std::weak_ptr<Window>> windows_;
  InterfaceOrientation interfaceOrientation_ = InterfaceOrientation::Portrait;
  void startTerminationDeadline();
  // The orderly end. The watchdog thread ends the process at the deadline
  // unless finishTermination() is done first.
  mutable base::Mutex terminationMutex_;
  std::condition_variable terminationDone_;
  bool terminationEndsProcess_ GUARDED_BY(terminationMutex_) = false;
  bool terminationFinishing_ GUARDED_BY(terminationMutex_) = false;
  bool terminationFinished_ GUARDED_BY(terminationMutex_) = false;
  bool terminationStarted_ GUARDED_BY(terminationMutex_) = false;
  std::chrono::steady_clock::time_point terminationDeadline_ GUARDED_BY(terminationMutex_){};
  // What runs now, for the line at the deadline.
  std::string terminationStage_ GUARDED_BY(terminationMutex_);
  std::vector<std::pair<std::string, std::function<void(double)>>> terminationSteps_ GUARDED_BY(terminationMutex_);
  // Started under the mutex by the first terminate(); joined by
  // finishTermination() on the main thread, the one that started it.
  base::Thread terminationWatchdog_;
  mutable base::Mutex backgroundTasksMutex_;
  uint64_t nextBackgroundTask_ GUARDED_BY(backgroundTasksMutex_) = 1;
  // Running tasks: identifier -> (name, expiration handler).
  std::map<uint64_t, std::pair<std::string, std::function<void()>>> backgroundTasks_
      GUARDED_BY(backgroundTasksMutex_);
};

// The program's entry into the application: launches with the delegate that
// `makeDelegate` makes and runs until the application terminates. Returns
// the process's exit status: 0, or 1 when the window system could not start
// (no display could be opened), after an orderly end of the launch.
int ApplicationMain(int argc, char** argv, const std::function<std::shared_ptr<ApplicationDelegate>()>& makeDelegate,
                    const std::string& mainStoryboardName = "");

// True when there is a desktop to open windows on (an X11 or Wayland display).
bool displayAvailable();
// Shows message in a small window of the desktop's, titled with the
// application's name, and returns once the user closes it: for what a
// launch says as it ends before it has a window, which would otherwise
// reach only a terminal nobody may look at. False (nothing shown) when no
// display can show it. Does not start the window system.
bool showMessageWindow(const std::string& message);
// Makes the window system draw offscreen even when a display is there.
// REQUIRES: called before the window system starts (the first use of
// Screen::mainScreen()).
void useOffscreenWindowSystem();

}  // namespace tessera::ui
