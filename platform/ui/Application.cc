#include "platform/ui/Application.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/base/Environment.h"
#include "platform/base/Clock.h"
#include "platform/base/Log.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Shutdown.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/process/DynamicLoader.h"
#include "platform/system/HomeLock.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/ui/ApplicationRuntime.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/ui/internal/Backend.h"

namespace tessera::ui {
namespace {

// How long the run loop waits for main-queue work before it looks at the
// window system's events again.
constexpr double kEventPollSeconds = 1.0 / 120.0;

}  // namespace

std::shared_ptr<Application> Application::sharedApplication() {
  static auto* application = new std::shared_ptr<Application>(new Application);
  return *application;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
  std::shared_ptr<ApplicationDelegate> old = std::exchange(delegate_, std::move(delegate));
  // A copy: an observer may add or remove observers.
  std::vector<std::pair<uint64_t, DelegateObserver>> observers = delegateObservers_;
  for (const auto& entry : observers) entry.second(old, delegate_);
}

uint64_t Application::addDelegateObserver(DelegateObserver observer) {
  uint64_t token = nextDelegateObserverToken_++;
  delegateObservers_.emplace_back(token, std::move(observer));
  return token;
}

uint64_t Application::beginBackgroundTask(const std::string& name, std::function<void()> expirationHandler) {
  base::MutexLock lock(backgroundTasksMutex_);
  const uint64_t identifier = nextBackgroundTask_++;
  backgroundTasks_.emplace(identifier, std::make_pair(name, std::move(expirationHandler)));
  return identifier;
}

void Application::endBackgroundTask(uint64_t identifier) {
  std::function<void()> handler;
  {
    base::MutexLock lock(backgroundTasksMutex_);
    auto found = backgroundTasks_.find(identifier);
    if (found == backgroundTasks_.end()) return;
    // Destroyed outside the lock: the handler may hold what ends tasks.
    handler = std::move(found->second.second);
    backgroundTasks_.erase(found);
  }
}

size_t Application::backgroundTaskCount() const {
  base::MutexLock lock(backgroundTasksMutex_);
  return backgroundTasks_.size();
}

bool Application::isBackgroundTaskRunning(uint64_t identifier) const {
  base::MutexLock lock(backgroundTasksMutex_);
  return backgroundTasks_.count(identifier) != 0;
}

void Application::expireBackgroundTasks() {
  decltype(backgroundTasks_) expired;
  {
    base::MutexLock lock(backgroundTasksMutex_);
    expired.swap(backgroundTasks_);
  }
  // Outside the lock: a handler ends its task, or begins another.
  for (auto& [identifier, task] : expired) {
    if (task.second) task.second();
  }
}

void Application::expireBackgroundTasksForTesting() { expireBackgroundTasks(); }

void Application::removeDelegateObserver(uint64_t token) {
  std::erase_if(delegateObservers_, [token](const auto& entry) { return entry.first == token; });
}

void Application::post(const char* name) { foundation::NotificationCenter::defaultCenter()->post(name, this); }

std::vector<std::shared_ptr<Window>> Application::windows() const {
  std::vector<std::shared_ptr<Window>> live;
  for (const std::weak_ptr<Window>& weak : windows_) {
    if (std::shared_ptr<Window> window = weak.lock()) live.push_back(std::move(window));
  }
  return live;
}

void Application::launch(std::shared_ptr<ApplicationDelegate> delegate, const std::string& mainStoryboardName,
                         const foundation::Value& launchOptions) {
  if (launched_) return;
  launched_ = true;
  delegate_ = std::move(delegate);
  if (delegate_) delegate_->applicationWillFinishLaunchingWithOptions(*this, launchOptions);
  Screen::mainScreen();
  if (!mainStoryboardName.empty()) {
    if (std::shared_ptr<Storyboard> storyboard = Storyboard::storyboardWithName(mainStoryboardName)) {
      if (std::shared_ptr<ViewController> initial = storyboard->instantiateInitialViewController()) {
        storyboardWindow_ = Window::create();
        storyboardWindow_->setRootViewController(initial);
        if (delegate_) delegate_->setWindow(storyboardWindow_);
      }
    }
  }
  if (delegate_) delegate_->applicationDidFinishLaunchingWithOptions(*this, launchOptions);
  post(kApplicationDidFinishLaunchingNotification);
  std::shared_ptr<Window> window = delegate_ ? delegate_->window() : nullptr;
  if (!window) window = storyboardWindow_;
  if (window && !window->isVisible()) window->makeKeyAndVisible();
  becomeActive();
}

void Application::run() {
  internal::Backend& backend = internal::Backend::shared();
  while (!terminated_) {
    backend.pumpEvents();
    if (terminated_) break;
    serveMainQueue([this] { return terminated_; }, kEventPollSeconds);
  }
}

bool Application::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
  internal::Backend& backend = internal::Backend::shared();
  const auto deadline = base::Clock::deadlineAfter(timeoutSeconds);
  for (;;) {
    backend.pumpEvents();
    if (terminated_ || done()) return done();
    const double left = dispatch::secondsUntil(deadline);
    if (left <= 0) return done();
    serveMainQueue([this, &done] { return terminated_ || done(); }, std::min(left, kEventPollSeconds));
  }
}

void Application::serveMainQueue(const std::function<bool()>& done, double seconds) {
  // The slice ends at its time even while the main queue never empties (each
  // frame's drawing posting the next): the window system's events, the
  // window's close and the quit among them, wait for no longer.
  dispatch::RunLoop::runUntil(done, seconds);
}

void Application::resignActive() {
  if (terminated_ || state_ != ApplicationState::Active) return;
  if (delegate_) delegate_->applicationWillResignActive(*this);
  state_ = ApplicationState::Inactive;
  post(kApplicationWillResignActiveNotification);
}

void Application::enterBackground() {
  if (terminated_ || state_ == ApplicationState::Background) return;
  resignActive();
  state_ = ApplicationState::Background;
  if (delegate_) delegate_->applicationDidEnterBackground(*this);
  post(kApplicationDidEnterBackgroundNotification);
}

void Application::enterForeground() {
  if (terminated_ || state_ != ApplicationState::Background) return;
  if (delegate_) delegate_->applicationWillEnterForeground(*this);
  post(kApplicationWillEnterForegroundNotification);
  state_ = ApplicationState::Inactive;
}

void Application::becomeActive() {
  if (terminated_ || !launched_ || state_ == ApplicationState::Active) return;
  enterForeground();
  state_ = ApplicationState::Active;
  if (delegate_) delegate_->applicationDidBecomeActive(*this);
  post(kApplicationDidBecomeActiveNotification);
}

void Application::terminate() {
  if (terminated_) return;
  startTerminationDeadline();
  // The user is done with the windows: they leave the screen now, however
  // long the rest of the quit takes (a recording's save, the services'
  // writes), so that nobody closes them a second time.
  for (const std::shared_ptr<Window>& window : windows()) window->destroyForQuit();
  resignActive();
  enterBackground();
  if (delegate_) delegate_->applicationWillTerminate(*this);
  post(kApplicationWillTerminateNotification);
  terminated_ = true;
  dispatch::RunLoop::wakeUp();
}

namespace {

// The quit ran out of time: what still runs would meet the exit handlers.
// The line names the step and what of ours still runs, so that a wedge can
// be told from a slow step.
[[noreturn]] void endWithoutExitHandlers(const std::string& stage) {
  std::string running = dispatch::describeWorkStillRunning();
  if (running.empty()) running = "no block of a queue";
  base::Log::writef(base::LogLevel::Error,
                    "The quit did not finish within %.0f s (held by %s; still running: %s); ending at once",
                    Application::kTerminationSeconds, stage.c_str(), running.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

// Where a quit's time goes, for one that comes close to its deadline on a
// loaded machine. The system log's level decides whether it is seen.
void logStepTime(const std::string& step, std::chrono::steady_clock::time_point started) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char text[256];
  std::snprintf(text, sizeof text, "quit: %s took %.2f s", step.c_str(), seconds);
  base::Log::write(base::LogLevel::Debug, text, base::kLogToSystemLog);
}

}  // namespace

void Application::setTerminationEndsProcess() {
  base::MutexLock lock(terminationMutex_);
  terminationEndsProcess_ = true;
}

void Application::addTerminationStep(std::string name, std::function<void(double secondsLeft)> step) {
  base::MutexLock lock(terminationMutex_);
  terminationSteps_.emplace_back(std::move(name), std::move(step));
}

double Application::terminationSecondsLeft() const {
  base::MutexLock lock(terminationMutex_);
  if (!terminationStarted_) return kTerminationSeconds;
  return std::max(0.0, std::chrono::duration<double>(terminationDeadline_ - std::chrono::steady_clock::now()).count());
}

void Application::startTerminationDeadline() {
  base::MutexLock lock(terminationMutex_);
  if (!terminationEndsProcess_ || terminationStarted_) return;
  terminationStarted_ = true;
  // A launch on this home from now on waits for this process to end
  // rather than turning away.
  system::markHomeQuitting();
  // Real time: a manual clock must not hold the end of the process.
  terminationDeadline_ = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(kTerminationSeconds));
  terminationStage_ = "the application's resign-active and will-terminate observers";
  terminationWatchdog_ = base::Thread("quit watchdog", [this] {
    base::MutexLock lock(terminationMutex_);
    if (lock.waitUntil(terminationDone_, terminationDeadline_, [this] {
          terminationMutex_.assertHeld();
          return terminationFinished_;
        })) {
      return;
    }
    const std::string stage = terminationStage_;
    lock.unlock();
    endWithoutExitHandlers(stage);
  });
}

void Application::finishTermination() {
  {
    base::MutexLock lock(terminationMutex_);
    if (!terminationEndsProcess_ || terminationFinishing_) return;
    terminationFinishing_ = true;
  }
  terminate();
  {
    base::MutexLock lock(terminationMutex_);
    if (terminationStarted_) {
      logStepTime("the resign-active and will-terminate observers",
                  terminationDeadline_ - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(kTerminationSeconds)));
    }
  }
  const auto stage = [this](std::string name) {
    base::MutexLock lock(terminationMutex_);
    terminationStage_ = std::move(name);
  };
  for (;;) {
    // Steps added by a step run too, before the ones added earlier.
    std::pair<std::string, std::function<void(double)>> step;
    {
      base::MutexLock lock(terminationMutex_);
      if (terminationSteps_.empty()) break;
      step = std::move(terminationSteps_.back());
      terminationSteps_.pop_back();
      terminationStage_ = step.first;
    }
    const auto started = std::chrono::steady_clock::now();
    step.second(terminationSecondsLeft());
    logStepTime(step.first, started);
  }
  stage("the background tasks' expiration handlers");
  expireBackgroundTasks();
  stage("the dispatch queues and URL sessions");
  const auto started = std::chrono::steady_clock::now();
  if (!dispatch::stopStartingWork(terminationSecondsLeft())) {
    endWithoutExitHandlers("the dispatch queues and URL sessions");
  }
  logStepTime("the dispatch queues and URL sessions", started);
  process::setLoaderObserver(nullptr);
  {
    base::MutexLock lock(terminationMutex_);
    terminationFinished_ = true;
  }
  terminationDone_.notify_all();
  terminationWatchdog_.join();
}

void Application::didReceiveMemoryWarning() {
  if (delegate_) delegate_->applicationDidReceiveMemoryWarning(*this);
  for (const std::shared_ptr<Window>& window : windows()) {
    for (std::shared_ptr<ViewController> controller = window->rootViewController(); controller;
         controller = controller->presentedViewController()) {
      controller->didReceiveMemoryWarning();
    }
  }
  post(kApplicationDidReceiveMemoryWarningNotification);
}

void Application::windowBecameVisible(const std::shared_ptr<Window>& window) {
  std::shared_ptr<Window> previous = keyWindow_.lock();
  keyWindow_ = window;
  if (previous && previous != window) {
    foundation::NotificationCenter::defaultCenter()->post(kWindowDidResignKeyNotification, previous.get());
  }
  bool known = std::any_of(windows_.begin(), windows_.end(),
                           [&](const std::weak_ptr<Window>& weak) { return weak.lock() == window; });
  if (!known) windows_.push_back(window);
}

void Application::windowClosed(Window*) { terminate(); }

void Application::setInterfaceOrientation(InterfaceOrientation orientation) {
  if (orientation == interfaceOrientation_) return;
  if (std::shared_ptr<Window> key = keyWindow()) {
    std::shared_ptr<ViewController> root = key->rootViewController();
    if (root && (root->supportedInterfaceOrientations() & interfaceOrientationMask(orientation)) == 0) return;
  }
  bool swap = isLandscape(orientation) != isLandscape(interfaceOrientation_);
  interfaceOrientation_ = orientation;
  std::shared_ptr<Screen> screen = Screen::mainScreen();
  if (swap) {
    Size size = screen->bounds().size;
    screen->setSize(Size{size.height, size.width});
  }
  for (const std::shared_ptr<Window>& window : windows()) window->resizeToScreen();
  post(kApplicationDidChangeStatusBarOrientationNotification);
}

int ApplicationMain(int argc, char** argv, const std::function<std::shared_ptr<ApplicationDelegate>()>& makeDelegate,
                    const std::string& mainStoryboardName) {
  (void)argc;
  (void)argv;
  dispatch::RunLoop::markMainThread();
  // Code that reaches the application by name finds it from the first
  // delegate call on.
  registerApplicationRuntimeClass();
  std::shared_ptr<Application> application = Application::sharedApplication();
  application->setTerminationEndsProcess();
  application->launch(makeDelegate ? makeDelegate() : nullptr, mainStoryboardName);
  // Without a window system nothing of the program can be seen or touched
  // (the window system said why): what the launch started ends in order,
  // and the status says the program did not run.
  if (!internal::Backend::shared().hasVideo()) {
    application->finishTermination();
    return 1;
  }
  application->run();
  application->finishTermination();
  return 0;
}

bool displayAvailable() {
  return base::nonEmptyEnvironmentVariable("DISPLAY") || base::nonEmptyEnvironmentVariable("WAYLAND_DISPLAY");
}

bool showMessageWindow(const std::string& message) {
  return internal::Backend::showMessageBoxWithoutWindows(message);
}

void useOffscreenWindowSystem() { base::setEnvironmentVariable("SDL_VIDEODRIVER", "offscreen"); }

}  // namespace tessera::ui
