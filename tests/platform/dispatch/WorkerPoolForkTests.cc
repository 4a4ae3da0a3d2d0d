#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "tests/common/Wait.h"

namespace tessera::dispatch {
namespace {

// A child forked while the parent's workers sit idle has none of them; its
// own work must still start instead of waiting for those phantom workers.
TEST(WorkerPoolForkTest, AForkedChildRunsItsWorkOnWorkersOfItsOwn) {
  auto parentDone = std::make_shared<Semaphore>(0);
  for (int i = 0; i < 4; ++i) Queue::global()->async([parentDone] { parentDone->signal(); });
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(parentDone->wait(test::kWaitDeadlineSeconds));
  // The workers settle into waiting before the fork: one still inside the
  // allocator would leave the child's allocator locked, which is no part of
  // what this test looks at.
  ASSERT_TRUE(test::waitUntil(test::otherThreadsAreAsleep)) << "the workers never settled";

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto done = std::make_shared<Semaphore>(0);
    auto serial = Queue::createSerial("test.fork.child");
    serial->async([done] { done->signal(); });
    Queue::global()->async([done] { done->signal(); });
    int code = !done->wait(test::kWaitDeadlineSeconds) ? 1 : !done->wait(test::kWaitDeadlineSeconds) ? 2 : 0;
    std::_Exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tessera::dispatch
