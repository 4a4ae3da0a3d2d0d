/*
 * Drives the application through launch, activation changes, window close and background tasks,
 * and checks the order of what it reports. A journal shared by the delegate, the view controller
 * and the notification recorder collects their calls as strings in one sequence, so the order
 * between the three can be compared directly. Tests launch through one helper, then empty the
 * journal before the step they examine. The background task test needs no launch and uses counters
 * instead.
 */
#include "platform/ui/Application.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace tessera::ui {
namespace {

using Journal = std::shared_ptr<std::vector<std::string>>;

// Writes every life-cycle notification into the journal, for the life of
// the test.
class NotificationRecorder {
 public:
  explicit NotificationRecorder(Journal journal) {
    for (const char* name : {kApplicationDidFinishLaunchingNotification, kApplicationDidBecomeActiveNotification,
                             kApplicationWillResignActiveNotification, kApplicationDidEnterBackgroundNotification,
                             kApplicationWillEnterForegroundNotification, kApplicationWillTerminateNotification}) {
      // The observer holds its own share of the journal, so the vector stays valid for as long as
      // the observer is registered.
      tokens_.push_back(foundation::NotificationCenter::defaultCenter()->addObserver(
          name, nullptr, nullptr, [journal](const foundation::Notification& n) { journal->push_back(n.name); }));
    }
  }
  // The default centre is shared by the whole process, so an observer left registered would go on
  // recording after its test.
  ~NotificationRecorder() {
    for (auto& token : tokens_) foundation::NotificationCenter::defaultCenter()->removeObserver(token);
  }

 private:
  std::vector<foundation::NotificationObserverToken> tokens_;
};

class RecordingDelegate : public ApplicationDelegate {
 public:
  explicit RecordingDelegate(Journal journal) : journal_(std::move(journal)) {}
  bool applicationWillFinishLaunchingWithOptions(Application&, const foundation::Value&) override {
    // Records whether setWindow() has run yet. The launch test expects none here and given in the
    // next callback, which places the arrival of the window between the two.
    journal_->push_back("delegate will launch, window " + std::string(window_ ? "given" : "none"));
    return true;
  }
  bool applicationDidFinishLaunchingWithOptions(Application&, const foundation::Value&) override {
    journal_->push_back("delegate launched, window " + std::string(window_ ? "given" : "none"));
    return true;
  }
  void applicationWillResignActive(Application&) override { journal_->push_back("delegate will resign"); }
  void applicationDidEnterBackground(Application&) override { journal_->push_back("delegate background"); }
  void applicationWillEnterForeground(Application&) override { journal_->push_back("delegate will foreground"); }
  void applicationDidBecomeActive(Application&) override { journal_->push_back("delegate active"); }
  void applicationWillTerminate(Application&) override { journal_->push_back("delegate will terminate"); }
  std::shared_ptr<Window> window() const override { return window_; }
  void setWindow(std::shared_ptr<Window> window) override { window_ = std::move(window); }

 private:
  Journal journal_;
  std::shared_ptr<Window> window_;
};

class RecordingController : public ViewController {
 public:
  explicit RecordingController(Journal journal) : journal_(std::move(journal)) {}
  void viewDidLoad() override { journal_->push_back("view loaded"); }
  void viewWillAppear(bool) override { journal_->push_back("will appear"); }
  void viewDidAppear(bool) override { journal_->push_back("did appear"); }

 private:
  Journal journal_;
};

// Copies the entries and then clears the same vector, which the recorder, delegate and controller
// still point to. Each comparison thus sees only what came after the previous take().
std::vector<std::string> take(const Journal& journal) {
  std::vector<std::string> taken = *journal;
  journal->clear();
  return taken;
}

// Launches with a main storyboard whose initial screen records its calls.
std::shared_ptr<Application> launched(const Journal& journal) {
  // The storyboard is registered as Main before launch() is given that name. Its factory captures
  // this test's journal, so the controller writes into the same sequence as the delegate.
  auto storyboard = Storyboard::create();
  storyboard->registerViewController("Camera", [journal] { return std::make_shared<RecordingController>(journal); });
  storyboard->setInitialViewControllerIdentifier("Camera");
  Storyboard::registerStoryboard("Main", storyboard);
  std::shared_ptr<Application> application = Application::sharedApplication();
  application->launch(std::make_shared<RecordingDelegate>(journal), "Main");
  return application;
}

TEST(ApplicationTest, LaunchAndTerminatePostTheLifeCycleInOrder) {
  auto journal = std::make_shared<std::vector<std::string>>();
  // Here the recorder is made before the launch, so that the launch's own notifications are
  // recorded too; the tests below make it afterwards.
  NotificationRecorder recorder(journal);
  std::shared_ptr<Application> application = launched(journal);
  // Each delegate call comes before its notification. The view is loaded before the delegate hears
  // that the launch is done, but appears only after that notification.
  EXPECT_EQ(take(journal),
            (std::vector<std::string>{"delegate will launch, window none", "view loaded",
                                      "delegate launched, window given",
                                      kApplicationDidFinishLaunchingNotification, "will appear", "did appear",
                                      "delegate active", kApplicationDidBecomeActiveNotification}));
  EXPECT_EQ(application->applicationState(), ApplicationState::Active);
  ASSERT_TRUE(application->keyWindow());
  EXPECT_TRUE(application->keyWindow()->isVisible());

  application->terminate();
  // An active application does not end directly: it resigns, enters the background and only then
  // terminates, which gives three pairs of entries.
  EXPECT_EQ(take(journal),
            (std::vector<std::string>{"delegate will resign", kApplicationWillResignActiveNotification,
                                      "delegate background", kApplicationDidEnterBackgroundNotification,
                                      "delegate will terminate", kApplicationWillTerminateNotification}));
  EXPECT_TRUE(application->isTerminated());
  // Once ended, nothing more happens and the run loop does not start.
  application->becomeActive();
  application->terminate();
  application->run();
  EXPECT_TRUE(journal->empty());
}

TEST(ApplicationTest, StepsTakeTheStepsTheyNeedFirst) {
  auto journal = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<Application> application = launched(journal);
  NotificationRecorder recorder(journal);
  journal->clear();
  struct Step {
    void (Application::*step)();
    ApplicationState state;
    std::vector<std::string> posted;
  };
  // Each row starts in the state the row before left, so the order matters. From Active,
  // enterBackground resigns first; from Background, becomeActive enters the foreground first; from
  // Inactive, it goes straight to active. A step whose state is already reached posts nothing.
  const std::vector<Step> steps = {
      {&Application::enterBackground, ApplicationState::Background,
       {"delegate will resign", kApplicationWillResignActiveNotification, "delegate background",
        kApplicationDidEnterBackgroundNotification}},
      {&Application::enterBackground, ApplicationState::Background, {}},
      {&Application::becomeActive, ApplicationState::Active,
       {"delegate will foreground", kApplicationWillEnterForegroundNotification, "delegate active",
        kApplicationDidBecomeActiveNotification}},
      {&Application::resignActive, ApplicationState::Inactive,
       {"delegate will resign", kApplicationWillResignActiveNotification}},
      {&Application::resignActive, ApplicationState::Inactive, {}},
      {&Application::becomeActive, ApplicationState::Active,
       {"delegate active", kApplicationDidBecomeActiveNotification}},
      {&Application::enterForeground, ApplicationState::Active, {}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    (application.get()->*steps[i].step)();
    EXPECT_EQ(take(journal), steps[i].posted);
    EXPECT_EQ(application->applicationState(), steps[i].state);
  }
}

// The window system's close event ends the run loop through terminate().
TEST(ApplicationTest, ClosingTheWindowTerminates) {
  auto journal = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<Application> application = launched(journal);
  NotificationRecorder recorder(journal);
  journal->clear();
  // The one window on screen is the application's.
  SDL_Window* shown = nullptr;
  // SDL returns null for an id without a window, so the search stops at the first live window, or
  // at 64, where the assertion below fails.
  for (Uint32 id = 1; id < 64 && shown == nullptr; ++id) shown = SDL_GetWindowFromID(id);
  ASSERT_NE(shown, nullptr);
  SDL_Event close{};
  close.type = SDL_WINDOWEVENT;
  close.window.event = SDL_WINDOWEVENT_CLOSE;
  close.window.windowID = SDL_GetWindowID(shown);
  // The close comes while the main queue never empties: each block posts
  // the next and takes a millisecond of the clock. It must not wait for the
  // end of the chain.
  base::ManualClockScope clock;
  // The whole chain takes 1000 times 0.001 s, one second of the manual clock; the close is pushed
  // in the tenth link, at 0.010 s.
  constexpr int kChain = 1000;
  int ran = 0;
  // The block refers to itself and to other locals of this test, so a queued link has to run
  // before the test returns.
  std::function<void()> link = [&] {
    clock.advance(0.001);
    if (++ran == 10) {
      EXPECT_EQ(SDL_PushEvent(&close), 1);
    }
    // The next link is posted before this one returns, so the queue has work waiting until the
    // application is terminated or the chain reaches its end.
    if (ran < kChain && !application->isTerminated()) dispatch::Queue::main()->async(link);
  };
  dispatch::Queue::main()->async(link);
  application->run();
  EXPECT_TRUE(application->isTerminated());
  EXPECT_LT(ran, kChain) << "the close waited until the main queue emptied";
  EXPECT_EQ(journal->back(), kApplicationWillTerminateNotification);
  // Six entries are the three delegate calls and three notifications of a single termination; a
  // second one would add to them.
  EXPECT_EQ(journal->size(), 6u);
  // The leftover link runs while the locals it refers to still exist, and posts no other because
  // the application is terminated.
  dispatch::RunLoop::runUntil([] { return false; }, 0);  // a link still queued
}

TEST(ApplicationBackgroundTaskTest, TasksRunUntilEndedOrExpiredAndExpiryRunsEachHandlerOnce) {
  auto application = Application::sharedApplication();
  // The counts are compared with this starting value, so tasks already running on the shared
  // application do not matter.
  const size_t before = application->backgroundTaskCount();
  int expiredA = 0;
  int expiredB = 0;
  const uint64_t a = application->beginBackgroundTask("a", [&] { ++expiredA; });
  // Declared before the task begins because the handler reads it by reference: the id is known
  // only once beginBackgroundTask() returns.
  uint64_t b = 0;
  // A handler that ends its own task, as owners do, while expiry runs.
  b = application->beginBackgroundTask("b", [&] {
    ++expiredB;
    application->endBackgroundTask(b);
  });
  ASSERT_NE(a, Application::kInvalidBackgroundTask);
  ASSERT_NE(b, a);
  EXPECT_EQ(application->backgroundTaskCount(), before + 2);

  application->endBackgroundTask(a);
  EXPECT_FALSE(application->isBackgroundTaskRunning(a));
  application->endBackgroundTask(a);  // twice: nothing
  application->endBackgroundTask(Application::kInvalidBackgroundTask);

  // Only b is still running, so the first expiry calls its handler once. The second finds it gone
  // and must leave expiredB at 1.
  application->expireBackgroundTasksForTesting();
  application->expireBackgroundTasksForTesting();
  EXPECT_EQ(expiredA, 0) << "an ended task never expires";
  EXPECT_EQ(expiredB, 1);
  EXPECT_FALSE(application->isBackgroundTaskRunning(b));
  EXPECT_EQ(application->backgroundTaskCount(), before);
}

}  // namespace
}  // namespace tessera::ui
