#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/internal/WorkerPool.h"
#include "tests/common/Wait.h"

namespace tessera::dispatch {
namespace {

// A wait for the running work hears when the last task ends, not only at its
// deadline: the test harness waits this way after every test, and a wait
// that ran to its deadline held each test whose work was still running.
TEST(WorkerPoolTest, AWaitForRunningWorkEndsWhenTheLastTaskEnds) {
  auto& pool = internal::WorkerPool::shared();
  test::Signal started;
  test::Signal release;
  Queue::global()->async([&] {
    started.set();
    release.wait();
  });
  ASSERT_TRUE(started.wait()) << "the task never started";
  ASSERT_TRUE(pool.isRunningTasks());

  // A deadline past the test's own wait: only the task's end can end it in time.
  std::atomic<bool> returned{false};
  std::atomic<bool> noneRuns{false};
  std::thread waiter([&] {
    noneRuns = pool.waitUntilNoTaskRuns(std::chrono::steady_clock::now() + 2 * test::kWaitDeadline);
    returned = true;
  });
  release.set();
  const bool heard = test::waitUntil([&] { return returned.load(); });
  waiter.join();
  EXPECT_TRUE(heard) << "the wait ran on after the last running task had ended";
  EXPECT_TRUE(noneRuns);
}

}  // namespace
}  // namespace tessera::dispatch
