// Waiting in tests for something real to happen: a frame, a page load, a
// server's answer, a completion on another queue. A test never asserts how
// much real time passed; it waits on the condition with a deadline generous
// enough for a loaded two-core machine, and fails with its own message when
// the deadline expires instead of hanging until CTest's timeout.
//
//   ASSERT_TRUE(waitUntil([&] { return server.requestCount() == 2; }))
//       << "the second request never reached the server";
//
// Time-driven behaviour (timers, back-off, animations) is not waited for: the
// test advances the manual clock instead.
//
// Thread-safety: waitUntil() runs the condition (and the step) on the calling
// thread only; Signal may be set from any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/Clock.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/RunLoop.h"

namespace tessera::test {

// Long enough that only a lost event, never a slow machine, reaches it.
inline constexpr std::chrono::milliseconds kWaitDeadline{60'000};
// The same deadline for waits that turn the main run loop
// (dispatch::RunLoop::runUntil takes seconds).
inline constexpr double kWaitDeadlineSeconds = std::chrono::duration<double>(kWaitDeadline).count();

// The pause between two checks of a condition that nothing signals.
inline void pauseBetweenChecks() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
// The same for a condition that costs much to check (it reads a home's files
// and scans its folders), so the checks do not take the machine from the
// work they wait for.
inline void pauseBetweenCostlyChecks() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Checks condition until it holds or deadline passes, calling step between
// checks (by default a 2 ms sleep; a UI test passes a step that pumps its run
// loop). Returns whether the condition held.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = kWaitDeadline,
                      const std::function<void()>& step = {}) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return condition();
    if (step) {
      step();
    } else {
      pauseBetweenChecks();
    }
  }
}

// waitUntil for work that arrives on the main queue (network answers,
// reachability reports): between checks the main queue's blocks are run. The
// run loop is drained, not waited on, so that a manual clock standing still
// cannot hold the wait.
inline bool waitUntilDrainingMainQueue(const std::function<bool()>& condition,
                                       std::chrono::milliseconds deadline = kWaitDeadline) {
  return waitUntil(condition, deadline, [&] {
    dispatch::RunLoop::runUntil(condition, 0);
    pauseBetweenChecks();
  });
}

// Whether thread `tid` of this process sleeps in the kernel (blocked on a
// lock, a condition variable or I/O), as /proc tells: how a test learns that
// another thread has reached a wait nothing else shows. A thread that has
// ended counts as asleep.
inline bool threadIsAsleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t nameEnd = stat.rfind(')');  // the name may hold spaces and parentheses
  if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size()) return false;
  const char state = stat[nameEnd + 2];
  return state == 'S' || state == 'Z' || state == 'X';
}

// Whether every thread of this process but the calling one sleeps.
inline bool otherThreadsAreAsleep() {
  const pid_t self = ::gettid();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (tid != self && !threadIsAsleep(tid)) return false;
  }
  return !error;
}

// Runs `work` on a thread of its own and moves `clock` on by `step` seconds
// each time that thread is seen asleep, until `work` returns: how a test
// drives a timed wait that blocks its caller (a capture that gives up after
// a few seconds) without waiting in real time. Time moves only while the
// thread sleeps, so however late it reaches its wait, the clock has moved at
// least the wait's length when it gives up. Returns false when `work` had not
// returned by the deadline; it is then let go by one long jump of the clock.
inline bool runWhileTheClockMovesOn(base::ManualClock& clock, double step, const std::function<void()>& work) {
  std::atomic<pid_t> worker{0};
  std::atomic<bool> done{false};
  std::thread thread([&] {
    worker = ::gettid();
    work();
    done = true;
  });
  const bool returned = waitUntil([&] { return done.load(); }, kWaitDeadline, [&] {
    if (worker != 0 && threadIsAsleep(worker)) clock.advance(step);
    pauseBetweenChecks();
  });
  while (!done) {
    clock.advance(1e6);
    pauseBetweenChecks();
  }
  thread.join();
  return returned;
}

// A one-shot event for completions: set() from any thread, wait() for it with
// the deadline. Returns whether it was set.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Notifies under the lock: a waiter that wakes on set_ may destroy the
  // Signal at once, so the broadcast must be over before it can see set_.
  void set() {
    base::MutexLock lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }

  bool isSet() const {
    base::MutexLock lock(mutex_);
    return set_;
  }

  bool wait(std::chrono::milliseconds deadline = kWaitDeadline) const {
    base::MutexLock lock(mutex_);
    return lock.waitFor(changed_, deadline, [this] {
      mutex_.assertHeld();  // the wait runs its predicate locked
      return set_;
    });
  }

 private:
  mutable base::Mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ GUARDED_BY(mutex_) = false;
};

}  // namespace tessera::test
