#include "platform/process/ThreadParking.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/process/SignalSafeIO.h"
#include "platform/process/ThreadTracer.h"
#include "tests/common/ChildRun.h"
#include "tests/common/ThreadSanitizer.h"
#include "tests/common/Wait.h"

namespace tessera::process {
namespace {

// Threads that report their id and a stack address, then wait to be let go.
class Waiters {
 public:
  explicit Waiters(int count, bool blockSignals = false) : ids_(count), stackAddresses_(count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i, blockSignals] {
        if (blockSignals) {
          sigset_t all;
          sigfillset(&all);
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
        volatile int local = 0;
        stackAddresses_[i] = reinterpret_cast<uintptr_t>(&local);
        ids_[i] = ::syscall(SYS_gettid);
        ++ready_;
        // Blocked in the kernel until the end, as /proc must see them.
        stop_.wait(false);
      });
    }
    EXPECT_TRUE(test::waitUntil([&] { return ready_.load() == count; })) << "the threads started";
  }
  ~Waiters() {
    stop_ = true;
    stop_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  const std::vector<long>& ids() const { return ids_; }
  uintptr_t stackAddress(int i) const { return stackAddresses_[i]; }

 private:
  std::vector<long> ids_;
  std::vector<uintptr_t> stackAddresses_;
  std::atomic<int> ready_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

constexpr size_t kRspIndex = 15;  // in the kernel's order: r8..r15, rdi, rsi, rbp, rbx, rdx, rax, rcx, rsp

TEST(ThreadParkingTest, FiveHundredThreadsAreListedAndParkedInOneCapture) {
  if (test::kUnderThreadSanitizer) GTEST_SKIP() << test::kCrashTimeCodeUnderThreadSanitizer;
  ASSERT_TRUE(installParkingHandler());
  Waiters waiters(500);
  std::vector<long> listed(2048);
  const int total = listThreads(listed.data(), static_cast<int>(listed.size()));
  ASSERT_GE(total, 501);
  listed.resize(total);
  for (long id : waiters.ids()) EXPECT_NE(std::find(listed.begin(), listed.end(), id), listed.end());

  auto slots = std::make_unique<ParkedThread[]>(waiters.ids().size() + 1);
  for (size_t i = 0; i < waiters.ids().size(); ++i) slots[i].threadId = waiters.ids()[i];
  slots[500].threadId = ::syscall(SYS_gettid);  // the capturing thread itself is skipped
  // The deadline only needs to outlast a busy machine: the call returns as
  // soon as every thread has parked.
  const int parked = parkThreads(slots.get(), 501, monotonicNanoseconds() + 60'000'000'000);
  EXPECT_EQ(parked, 500);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(slots[i].state.load(), 2) << i;
    const uint64_t rsp = slots[i].registers[kRspIndex];
    EXPECT_LT(rsp, waiters.stackAddress(i) + 1) << "the interrupted stack, below the thread's first frame";
    EXPECT_GT(rsp + 1024 * 1024, waiters.stackAddress(i));
  }
  EXPECT_EQ(slots[500].state.load(), 0);
  releaseParkedThreads();
}

TEST(ThreadParkingTest, AThreadBlockingSignalsOrGoneKeepsEmptyRegisters) {
  ASSERT_TRUE(installParkingHandler());
  Waiters blocking(1, true);
  Waiters answering(1);
  // A thread listed before the capture that has exited since.
  long gone = 0;
  std::thread([&] { gone = ::syscall(SYS_gettid); }).join();
  ParkedThread slots[3];
  slots[0].threadId = blocking.ids()[0];
  slots[1].threadId = answering.ids()[0];
  slots[2].threadId = gone;
  // The answering thread parks within the bound on any machine; the others
  // never can.
  EXPECT_LE(parkThreads(slots, 3, monotonicNanoseconds() + 200'000'000), 1);
  for (int i : {0, 2}) {
    EXPECT_EQ(slots[i].state.load(), kSlotUnanswered) << i;
    EXPECT_EQ(slots[i].source, RegisterSource::none) << i;
    EXPECT_EQ(slots[i].registers[kRspIndex], 0u) << i;
  }
  releaseParkedThreads();
  char name[16];
  EXPECT_FALSE(readThreadName(gone, name, sizeof(name)));
  EXPECT_STREQ(name, "");
  // Unblocking delivers the pending signal to a closed capture: the thread
  // goes on.
}

TEST(ThreadParkingTest, WhoCannotTakeTheSignalIsReadFromProc) {
  ASSERT_TRUE(installParkingHandler());
  Waiters blocking(2, true);
  Waiters answering(1);
  // Blocked alone is not enough: the one asked holds the signal pending.
  ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), blocking.ids()[0], parkingSignal()), 0);
  ASSERT_TRUE(test::waitUntil([&] { return threadCannotTakeSignal(blocking.ids()[0], parkingSignal()); }));
  long gone = 0;
  std::thread([&] { gone = ::syscall(SYS_gettid); }).join();
  const struct {
    long thread;
    bool cannot;
  } cases[] = {{blocking.ids()[0], true}, {blocking.ids()[1], false}, {answering.ids()[0], false}, {gone, true},
               {-3, true}};
  for (const auto& row : cases) EXPECT_EQ(threadCannotTakeSignal(row.thread, parkingSignal()), row.cannot) << row.thread;
  EXPECT_FALSE(threadCannotTakeSignal(blocking.ids()[0], 0)) << "no signal is blocked as 0";
}

// A release waits until every parked thread has left the handler, so the
// capture that follows at once (an abort after a recorded exception) parks
// them all again.
TEST(ThreadParkingTest, ASecondCaptureRightAfterTheFirstParksTheSameThreads) {
  if (test::kUnderThreadSanitizer) GTEST_SKIP() << test::kCrashTimeCodeUnderThreadSanitizer;
  ASSERT_TRUE(installParkingHandler());
  Waiters waiters(20);
  for (int capture = 0; capture < 3; ++capture) {
    ParkedThread slots[20];
    for (int i = 0; i < 20; ++i) slots[i].threadId = waiters.ids()[i];
    EXPECT_EQ(parkThreads(slots, 20, monotonicNanoseconds() + 60'000'000'000), 20) << "capture " << capture;
    releaseParkedThreads();
  }
}

// The threads that could not park are read from outside: by the tracing
// helper (all registers, the thread held still), or, with tracing refused,
// the stack and instruction pointers of /proc alone.
TEST(ThreadParkingTest, ThreadsBlockingSignalsAreReadByTheTracerOrFromProc) {
  if (test::kUnderThreadSanitizer) GTEST_SKIP() << test::kCrashTimeCodeUnderThreadSanitizer;
  ASSERT_TRUE(installParkingHandler());
  Waiters blocking(3, true);
  // Refused first: the traced case is skipped where the machine refuses
  // tracing, and the capture then reads /proc as in the first case.
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "tracing refused" : "tracing");
    refuseTracingForTesting(refused);
    if (!refused) {
      if (const auto refusal = test::tracingRefusal()) GTEST_SKIP() << *refusal;
    }
    // /proc shows a thread's pointers only while it waits in the kernel; a
    // thread the last helper holds, or has just let go, is not there yet.
    ASSERT_TRUE(test::waitUntil([&] {
      uint64_t sp = 0, pc = 0;
      char status[2048];
      return std::all_of(blocking.ids().begin(), blocking.ids().end(), [&](long id) {
        return readTaskFile(id, "status", status, sizeof(status)) > 0 &&
               std::strstr(status, "\nTracerPid:\t0\n") != nullptr && readBlockedThreadPointers(id, &sp, &pc);
      });
    })) << "the threads wait in the kernel, untraced";
    ParkedThread slots[3];
    for (int i = 0; i < 3; ++i) slots[i].threadId = blocking.ids()[i];
    EXPECT_EQ(parkThreads(slots, 3, monotonicNanoseconds() + 60'000'000'000), 0);
    EXPECT_EQ(captureUnansweredThreads(slots, 3, monotonicNanoseconds() + 60'000'000'000), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(slots[i].state.load(), kSlotStored) << i;
      EXPECT_EQ(slots[i].source, refused ? RegisterSource::stackAndPC : RegisterSource::traced) << i;
      const uint64_t rsp = slots[i].registers[kRspIndex];
      EXPECT_LT(rsp, blocking.stackAddress(i) + 1) << "the thread's own stack, below its first frame";
      EXPECT_GT(rsp + 1024 * 1024, blocking.stackAddress(i));
      EXPECT_NE(slots[i].registers[16], 0u) << "rip";
    }
    if (!refused) {
      // The helper, holding the threads until released, keeps no descriptor
      // of ours: one that outlived us would hold our pipes open.
      char status[2048];
      ASSERT_GT(readTaskFile(blocking.ids()[0], "status", status, sizeof(status)), 0);
      const char* tracer = std::strstr(status, "\nTracerPid:\t");
      ASSERT_NE(tracer, nullptr);
      const long helper = std::strtol(tracer + 12, nullptr, 10);
      ASSERT_GT(helper, 0) << "the helper holds the threads";
      EXPECT_TRUE(std::filesystem::is_empty("/proc/" + std::to_string(helper) + "/fd"));
    }
    releaseTracedThreads();
    releaseParkedThreads();
  }
  refuseTracingForTesting(false);
}

std::atomic<bool> faultHandlerRan{false};

// A helper that faults ends at once by itself: it runs none of the process's
// handlers (the crash handler, in a crashed process) and holds nothing up;
// the capture reads the threads from /proc instead.
TEST(ThreadParkingTest, AFaultingTracingHelperEndsWithoutRunningOurHandlers) {
  if (test::kUnderThreadSanitizer) GTEST_SKIP() << test::kCrashTimeCodeUnderThreadSanitizer;
  ASSERT_TRUE(installParkingHandler());
  struct sigaction ours{}, previous{};
  ours.sa_handler = [](int) {
    faultHandlerRan = true;
    ::syscall(SYS_exit_group, 3);  // only ever reached in the helper: ends it
  };
  ASSERT_EQ(::sigaction(SIGSEGV, &ours, &previous), 0);
  Waiters blocking(2, true);
  ASSERT_TRUE(test::waitUntil([&] {
    uint64_t sp = 0, pc = 0;
    return readBlockedThreadPointers(blocking.ids()[0], &sp, &pc) &&
           readBlockedThreadPointers(blocking.ids()[1], &sp, &pc);
  })) << "the threads wait in the kernel";
  faultTracingHelperForTesting(true);
  ParkedThread slots[2];
  for (int i = 0; i < 2; ++i) slots[i].threadId = blocking.ids()[i];
  EXPECT_EQ(parkThreads(slots, 2, monotonicNanoseconds() + 60'000'000'000), 0);
  EXPECT_EQ(captureUnansweredThreads(slots, 2, monotonicNanoseconds() + 60'000'000'000), 2);
  for (const auto& slot : slots) EXPECT_EQ(slot.source, RegisterSource::stackAndPC);
  releaseTracedThreads();
  releaseParkedThreads();
  faultTracingHelperForTesting(false);
  ::sigaction(SIGSEGV, &previous, nullptr);
  EXPECT_FALSE(faultHandlerRan.load());
}

TEST(ThreadParkingTest, ThreadNamesComeFromComm) {
  std::atomic<bool> named{false}, stop{false};
  std::atomic<long> id{0};
  std::thread thread([&] {
    pthread_setname_np(pthread_self(), "capture-worker");
    id = ::syscall(SYS_gettid);
    named = true;
    stop.wait(false);
  });
  ASSERT_TRUE(test::waitUntil([&] { return named.load(); })) << "the thread named itself";
  char name[16];
  EXPECT_TRUE(readThreadName(id, name, sizeof(name)));
  EXPECT_STREQ(name, "capture-worker");
  char small[6];
  EXPECT_TRUE(readThreadName(id, small, sizeof(small)));
  EXPECT_STREQ(small, "captu");
  // A parked thread reads its own name for the capture (crash-time code: see
  // kCrashTimeCodeUnderThreadSanitizer).
  if (!test::kUnderThreadSanitizer) {
    ASSERT_TRUE(installParkingHandler());
    ParkedThread slot;
    slot.threadId = id;
    EXPECT_EQ(parkThreads(&slot, 1, monotonicNanoseconds() + 60'000'000'000), 1);
    EXPECT_STREQ(slot.name, "capture-worker");
    releaseParkedThreads();
  }
  EXPECT_FALSE(readThreadName(-5, name, sizeof(name)));
  EXPECT_STREQ(name, "");
  stop = true;
  stop.notify_all();
  thread.join();
}

}  // namespace
}  // namespace tessera::process
