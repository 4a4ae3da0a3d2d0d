// The end of the process's dispatch work, in child processes (this test
// program again), since a stop lasts for the rest of the process: blocks
// already running that wait on other queues do not hold it, and what never
// returns (a block, the main thread's wait) is named with its queue's label.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Shutdown.h"
#include "tests/common/ChildRun.h"
#include "tests/common/Wait.h"

namespace tessera::dispatch {
namespace {

constexpr const char* kModeVariable = "TESSERA_SHUTDOWN_MODE";

void sayStop(bool quiet) { test::tellParent(quiet ? "stop: quiet" : "stop: held by " + describeWorkStillRunning()); }

TEST(ShutdownChild, DISABLED_Stop) {
  const std::string mode = std::getenv(kModeVariable) ? std::getenv(kModeVariable) : "";
  RunLoop::markMainThread();
  auto entered = std::make_shared<Semaphore>(0);
  if (mode == "waits") {
    // `first` holds the serial queue until the main thread serves its sync,
    // which it does only inside the stop; `queued` is behind it, and the
    // caller's sync behind that. So the serial queue moves on only after the
    // stop began, when `queued` can no longer start.
    auto serial = Queue::createSerial("shutdown.test.serial");
    auto caller = Queue::createSerial("shutdown.test.caller");
    auto mainServed = std::make_shared<std::atomic<bool>>(false);
    auto queuedRan = std::make_shared<std::atomic<bool>>(false);
    auto syncRan = std::make_shared<std::atomic<bool>>(false);
    serial->async([entered, mainServed] {
      entered->signal();
      Queue::main()->sync([mainServed] { mainServed->store(true); });
    });
    serial->async([queuedRan] { queuedRan->store(true); });
    caller->async([entered, serial, syncRan] {
      entered->signal();
      serial->sync([syncRan] { syncRan->store(true); });
    });
    ASSERT_TRUE(entered->wait(test::kWaitDeadlineSeconds));
    ASSERT_TRUE(entered->wait(test::kWaitDeadlineSeconds));
    sayStop(stopStartingWork(test::kWaitDeadlineSeconds));
    test::tellParent(std::string("main sync: ") + (mainServed->load() ? "served" : "not served"));
    test::tellParent(std::string("sync behind a kept block: ") + (syncRan->load() ? "ran" : "did not run"));
    test::tellParent(std::string("kept block: ") + (queuedRan->load() ? "ran" : "never ran"));
    std::exit(0);
  }
  // A block that never returns.
  auto never = std::make_shared<Semaphore>(0);
  auto wedged = Queue::createSerial("shutdown.test.wedged");
  wedged->async([entered, never] {
    entered->signal();
    never->wait(kForever);
  });
  ASSERT_TRUE(entered->wait(test::kWaitDeadlineSeconds));
  if (mode == "wedged") {
    sayStop(stopStartingWork(0.1));
    std::_Exit(0);  // beside a block that still runs
  }
  // The main thread, in a main-queue block, waits to enter the wedged
  // queue; another thread tells what holds it.
  std::thread([] {
    const bool seen = test::waitUntil(
        [] { return describeWorkStillRunning().find("waiting to enter") != std::string::npos; });
    test::tellParent(seen ? describeWorkStillRunning() : "the main thread's wait was never seen");
    std::_Exit(0);
  }).detach();
  Queue::main()->async([wedged] { wedged->sync([] {}); });
  RunLoop::runUntil([] { return false; }, kForever);
}

std::vector<std::string> childLines(const std::string& mode) {
  test::ChildRun child = test::ChildRun::test("ShutdownChild.DISABLED_Stop", {std::string(kModeVariable) + "=" + mode},
                                              {.captureOutput = true, .leakCheck = false});
  std::vector<std::string> lines = child.toldLines();
  EXPECT_EQ(child.wait(), 0);
  return lines;
}

TEST(ShutdownTest, RunningBlocksThatWaitOnTheMainOrASerialQueueDoNotHoldTheStop) {
  EXPECT_EQ(childLines("waits"), (std::vector<std::string>{"stop: quiet", "main sync: served",
                                                           "sync behind a kept block: ran", "kept block: never ran"}));
}

// The main thread's own work (a window's drawing) waits while a queue's
// last blocks run; a sync of theirs onto the main queue does not.
TEST(ShutdownTest, AWaitServingOnlyAwaitedMainBlocksLeavesTheMainThreadsOwnQueued) {
  auto queue = Queue::createSerial("shutdown.test.awaited");
  auto ownRan = std::make_shared<std::atomic<bool>>(false);
  auto syncServed = std::make_shared<std::atomic<bool>>(false);
  Queue::main()->async([ownRan] { ownRan->store(true); });
  queue->async([syncServed] { Queue::main()->sync([syncServed] { syncServed->store(true); }); });
  EXPECT_TRUE(waitForEarlierBlocks(*queue, test::kWaitDeadlineSeconds, MainQueueWork::AwaitedOnly));
  EXPECT_TRUE(syncServed->load());
  EXPECT_FALSE(ownRan->load());
  EXPECT_TRUE(RunLoop::runUntil([ownRan] { return ownRan->load(); }, test::kWaitDeadlineSeconds))
      << "kept, not dropped";

  // A wedged queue: the wait gives up at its time.
  auto never = std::make_shared<Semaphore>(0);
  queue->async([never] { never->wait(kForever); });
  EXPECT_FALSE(waitForEarlierBlocks(*queue, 0.05, MainQueueWork::AwaitedOnly));
  never->signal();
}

TEST(ShutdownTest, WhatStillRunsIsNamedWithItsQueueAndHowLong) {
  const std::string seconds = "[0-9]+\\.[0-9] s";
  struct Case {
    const char* mode;
    std::string line;
  };
  for (const Case& c : {
           Case{"wedged", "stop: held by a block of \"shutdown.test.wedged\" for " + seconds},
           Case{"main waits", "the main thread in a main-queue block for " + seconds +
                                  ", waiting to enter \"shutdown.test.wedged\" for " + seconds +
                                  "; a block of \"shutdown.test.wedged\" for " + seconds},
       }) {
    SCOPED_TRACE(c.mode);
    EXPECT_THAT(childLines(c.mode), testing::ElementsAre(testing::MatchesRegex(c.line)));
  }
}

}  // namespace
}  // namespace tessera::dispatch
