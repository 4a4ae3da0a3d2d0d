#include "platform/dispatch/ThreadInfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"

namespace tessera::dispatch {
namespace {

char gLabelSeenByHandler[kQueueLabelCapacity];
volatile sig_atomic_t gHandlerOnAltStack = 0;

void recordLabel(int) {
  // Only what a crash handler may do: read the fixed buffer, copy bytes.
  const char* label = currentQueueLabelForSignalHandler();
  size_t i = 0;
  for (; i + 1 < sizeof gLabelSeenByHandler && label[i] != '\0'; ++i) gLabelSeenByHandler[i] = label[i];
  gLabelSeenByHandler[i] = '\0';
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0) gHandlerOnAltStack = (current.ss_flags & SS_ONSTACK) != 0;
}

TEST(ThreadInfoTest, SignalHandlerOnAWorkerReadsTheQueueLabelOnTheAltStack) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = recordLabel;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  auto queue = Queue::createSerial("test.crash-label");
  bool altStackInstalled = false;
  queue->sync([] {});  // warm the pool; sync itself runs on this thread
  Semaphore done(0);
  queue->async([&] {
    stack_t current;
    altStackInstalled = sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
                        current.ss_size >= 32 * 1024;
    pthread_kill(pthread_self(), SIGUSR1);
    done.signal();
  });
  ASSERT_TRUE(done.wait(5));
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_TRUE(altStackInstalled);
  EXPECT_STREQ(gLabelSeenByHandler, "test.crash-label");
  EXPECT_TRUE(gHandlerOnAltStack);
}

TEST(ThreadInfoTest, LabelsFollowTheQueueAndAreReadableByThreadId) {
  const std::string longLabel(kQueueLabelCapacity + 36, 'x');
  struct Case {
    std::shared_ptr<Queue> queue;
    std::string expected;
  };
  const Case cases[] = {
      {Queue::createSerial("test.first"), "test.first"},
      {Queue::createConcurrent(longLabel), std::string(kQueueLabelCapacity - 1, 'x')},
      {Queue::global(Priority::High), Queue::global(Priority::High)->label()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string own, byId;
    Semaphore done(0);
    c.queue->async([&] {
      own = currentQueueLabelForSignalHandler();
      byId = queueLabelOfThreadForSignalHandler(gettid());
      done.signal();
    });
    ASSERT_TRUE(done.wait(5));
    EXPECT_EQ(own, c.expected);
    EXPECT_EQ(byId, c.expected);
  }

  // A thread outside any queue, and a sync that borrows this thread.
  EXPECT_STREQ(currentQueueLabelForSignalHandler(), "");
  auto outer = Queue::createSerial("test.outer");
  auto inner = Queue::createSerial("test.inner");
  std::string duringInner, afterInner;
  outer->sync([&] {
    inner->sync([&] { duringInner = queueLabelOfThreadForSignalHandler(gettid()); });
    afterInner = currentQueueLabelForSignalHandler();
  });
  EXPECT_EQ(duringInner, "test.inner");
  EXPECT_EQ(afterInner, "test.outer");
  EXPECT_STREQ(currentQueueLabelForSignalHandler(), "");
  EXPECT_STREQ(queueLabelOfThreadForSignalHandler(0), "");
}

}  // namespace
}  // namespace tessera::dispatch
