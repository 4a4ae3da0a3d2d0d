#include "platform/dispatch/ThreadInfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"

namespace tessera::dispatch {
namespace {

std::string label() {
  char copied[kQueueLabelCapacity];
  currentQueueLabelForSignalHandler(copied);
  return copied;
}

std::string labelOf(long threadId) {
  char copied[kQueueLabelCapacity];
  queueLabelOfThreadForSignalHandler(threadId, copied);
  return copied;
}

char gLabelSeenByHandler[kQueueLabelCapacity];
volatile sig_atomic_t gHandlerOnAltStack = 0;

void recordLabel(int) {
  // Only what a crash handler may do: read the fixed buffer, copy bytes.
  currentQueueLabelForSignalHandler(gLabelSeenByHandler);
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
      own = label();
      byId = labelOf(gettid());
      done.signal();
    });
    ASSERT_TRUE(done.wait(5));
    EXPECT_EQ(own, c.expected);
    EXPECT_EQ(byId, c.expected);
  }

  // A thread outside any queue, and a sync that borrows this thread.
  EXPECT_EQ(label(), "");
  auto outer = Queue::createSerial("test.outer");
  auto inner = Queue::createSerial("test.inner");
  std::string duringInner, afterInner;
  outer->sync([&] {
    inner->sync([&] { duringInner = labelOf(gettid()); });
    afterInner = label();
  });
  EXPECT_EQ(duringInner, "test.inner");
  EXPECT_EQ(afterInner, "test.outer");
  EXPECT_EQ(label(), "");
  EXPECT_EQ(labelOf(0), "");
}

// The crash capture reads every thread's label while threads start, take up
// queues and end, claiming and giving back their slots: under the thread
// sanitizer a plain byte read against a slot being claimed is a race.
TEST(ThreadInfoTest, LabelsAreReadWhileThreadsClaimAndReleaseTheirSlots) {
  auto queue = Queue::createSerial("test.claimed");
  std::atomic<long> latest{0};
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    char copied[kQueueLabelCapacity];
    while (!done.load()) {
      const size_t length = queueLabelOfThreadForSignalHandler(latest.load(), copied);
      ASSERT_EQ(length, std::strlen(copied));
      ASSERT_TRUE(length == 0 || std::string(copied) == "test.claimed") << copied;
      seen += length > 0;
    }
  });
  for (int i = 0; i < 300; ++i) {
    // A thread the layer did not start claims a slot at its first block and
    // gives it back as it ends.
    std::thread([&] {
      latest = gettid();
      for (int j = 0; j < 20; ++j) queue->sync([] {});
    }).join();
  }
  done = true;
  reader.join();
  std::printf("labels read while claimed: %d\n", seen.load());
}

}  // namespace
}  // namespace tessera::dispatch
