// The application's orderly end, in child processes (this test program
// again), since it stops the process's dispatch work for good: the steps run
// on the main thread, the last added first, each given the time left; the
// background tasks still running are expired after them; and a step that
// never returns cannot hold the quit: the process ends with status 1. After
// the end the dynamic loader's observer is gone: the exit handlers' dlclose
// calls run none of our code. A program on a display that cannot be opened
// does not run on unseen: it ends in order with status 1.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Shutdown.h"
#include "platform/process/DynamicLoader.h"
#include "platform/ui/Application.h"
#include "tests/common/ChildRun.h"
#include "tests/common/TestDisplay.h"

namespace tessera::ui {
namespace {

constexpr const char* kModeVariable = "TESSERA_TERMINATION_MODE";

std::atomic<int> loaderCalls{0};

// Opens and closes a library already loaded, as a finaliser's dlclose would,
// and says whether the loader's observer heard of it.
void tellWhetherLoaderObserverRuns() {
  loaderCalls = 0;
  void* handle = ::dlopen("libc.so.6", RTLD_NOW);
  if (handle) ::dlclose(handle);
  test::tellParent(std::string("loader observer: ") + (loaderCalls > 0 ? "runs" : "silent"));
}

TEST(ApplicationTerminationChild, DISABLED_Quit) {
  const std::string mode = std::getenv(kModeVariable) ? std::getenv(kModeVariable) : "";
  dispatch::RunLoop::markMainThread();
  auto application = Application::sharedApplication();
  application->setTerminationEndsProcess();
  application->launch(nullptr);
  process::LoaderObserver observer;
  observer.willClose = [](uintptr_t, void*) { ++loaderCalls; };
  observer.loaderChanged = [](void*) { ++loaderCalls; };
  process::setLoaderObserver(&observer);
  tellWhetherLoaderObserverRuns();
  application->beginBackgroundTask("upload", [] { test::tellParent("task expired"); });
  // A queue whose last block needs the main queue: a step that waits for it
  // must let the main queue run.
  auto queue = dispatch::Queue::createSerial("termination.test");
  application->addTerminationStep("the first step added", [queue](double secondsLeft) {
    auto reached = std::make_shared<std::atomic<bool>>(false);
    queue->async([reached] { dispatch::Queue::main()->sync([reached] { reached->store(true); }); });
    const bool drained = dispatch::waitForEarlierBlocks(*queue, secondsLeft) && reached->load();
    test::tellParent(std::string("first step: ") + (drained ? "drained" : "not"));
  });
  application->addTerminationStep("the last step added", [&](double secondsLeft) {
    const bool timeGiven = secondsLeft > 0 && secondsLeft <= Application::kTerminationSeconds;
    test::tellParent(timeGiven ? "last step: time given" : "last step");
    if (mode == "wedged") {
      for (;;) ::pause();
    }
  });
  application->terminate();
  application->finishTermination();
  test::tellParent("finished");
  tellWhetherLoaderObserverRuns();
  std::exit(0);
}

TEST(ApplicationTerminationChild, DISABLED_MainOnAClosedDisplay) {
  // Were the windows made where nobody sees them, the program would run on:
  // its first block quits it, and it reports status 0.
  dispatch::Queue::main()->async([] { Application::sharedApplication()->terminate(); });
  char name[] = "program";
  char* argv[] = {name, nullptr};
  const int status = ApplicationMain(1, argv, nullptr);
  test::tellParent("status " + std::to_string(status));
  std::exit(0);
}

// A display number nothing serves: no socket, no lock of a server.
std::string closedDisplay() {
  for (int number = 6000;; ++number) {
    const std::string n = std::to_string(number);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + n) && !std::filesystem::exists("/tmp/.X" + n + "-lock")) {
      return ":" + n;
    }
  }
}

TEST(ApplicationMainTest, ADisplayThatCannotBeOpenedEndsTheProgramWithStatus1) {
  // No driver asked for, as a user's start asks for none (these replace the
  // test program's own).
  std::string output;
  const int status = test::runTestInChild("ApplicationTerminationChild.DISABLED_MainOnAClosedDisplay",
                                          {"SDL_VIDEODRIVER=", "WAYLAND_DISPLAY=", "DISPLAY=" + closedDisplay()},
                                          &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("> status 1\n"), std::string::npos) << output;
  EXPECT_NE(output.find("No window system: the display cannot be opened"), std::string::npos) << output;
}

struct TerminationCase {
  const char* label;
  const char* mode;
  std::vector<std::string> lines;
  int status;
};

void PrintTo(const TerminationCase& c, std::ostream* os) { *os << c.label; }

class ApplicationTerminationTest : public testing::TestWithParam<TerminationCase> {};

TEST_P(ApplicationTerminationTest, StepsRunLastAddedFirstWithinTheDeadline) {
  const TerminationCase& c = GetParam();
  test::ChildRun child = test::ChildRun::test("ApplicationTerminationChild.DISABLED_Quit",
                                              {std::string(kModeVariable) + "=" + c.mode},
                                              {.captureOutput = true, .leakCheck = false});
  EXPECT_EQ(child.toldLines(), c.lines);
  EXPECT_EQ(child.wait(), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ApplicationTerminationTest,
    testing::Values(TerminationCase{"Orderly",
                                    "orderly",
                                    {"loader observer: runs", "last step: time given", "first step: drained",
                                     "task expired", "finished", "loader observer: silent"},
                                    0},
                    // Held by a step that never returns: cut at the deadline,
                    // no exit handlers, status 1.
                    TerminationCase{"Wedged", "wedged", {"loader observer: runs", "last step: time given"}, 1}),
    [](const testing::TestParamInfo<TerminationCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tessera::ui
