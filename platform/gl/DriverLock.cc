#include "platform/gl/DriverLock.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tessera::gl {
namespace {

// A ticket lock: each thread that asks draws the next number and waits
// until it is served, so the lock goes round in the order it was asked for.
struct Turns {
  std::mutex mutex;
  std::condition_variable served;
  uint64_t nextTicket = 0;
  uint64_t serving = 0;
};

// Never destroyed: GL work may still run on other threads while the process
// exits.
Turns& turns() {
  static auto* state = new Turns;
  return *state;
}

// How deeply the calling thread holds the lock (0: not at all).
thread_local int heldDepth = 0;

#ifndef NDEBUG
// How many DriverInnerMutex locks the calling thread holds.
thread_local int innerHeld = 0;

[[noreturn]] void orderBroken(const char* what) {
  std::fprintf(stderr, "GL driver lock order broken: %s\n", what);
  std::abort();
}

void checkNoInnerLockHeld(const char* what) {
  if (innerHeld != 0) orderBroken(what);
}
#else
void checkNoInnerLockHeld(const char*) {}
#endif

void waitForTurn() {
  Turns& state = turns();
  std::unique_lock<std::mutex> lock(state.mutex);
  const uint64_t ticket = state.nextTicket++;
  state.served.wait(lock, [&] { return state.serving == ticket; });
}

void passTurn() {
  Turns& state = turns();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.serving;
  }
  state.served.notify_all();
}

}  // namespace

DriverCapability driverCapability;

// The analysis cannot follow a hold kept in a thread-local counter.
DriverLock::DriverLock() NO_THREAD_SAFETY_ANALYSIS {
  if (heldDepth == 0) {
    checkNoInnerLockHeld("the driver lock was asked for while a lock taken inside it was held");
    waitForTurn();
  }
  ++heldDepth;
}

DriverLock::~DriverLock() NO_THREAD_SAFETY_ANALYSIS {
  if (--heldDepth == 0) {
    checkNoInnerLockHeld("the driver lock was let go before a lock taken inside it");
    passTurn();
  }
}

bool DriverLock::isHeld() { return heldDepth > 0; }

void DriverLock::assertHeld() {
#ifndef NDEBUG
  if (heldDepth == 0) {
    std::fprintf(stderr, "GL driver lock not held where it must be\n");
    std::abort();
  }
#endif
}

DriverLock::Released::Released() : depth_(heldDepth) {
  if (depth_ == 0) return;
  checkNoInnerLockHeld("the driver lock was let go for a wait while a lock taken inside it was held");
  heldDepth = 0;
  passTurn();
}

DriverLock::Released::~Released() {
  if (depth_ == 0) return;
  waitForTurn();
  heldDepth = depth_;
}

// The analysis cannot see the standard mutex underneath as the capability.
void DriverInnerMutex::lock() NO_THREAD_SAFETY_ANALYSIS {
#ifndef NDEBUG
  if (heldDepth == 0) orderBroken("a lock that is taken inside the driver lock was taken without it");
  ++innerHeld;
#endif
  mutex_.lock();
}

void DriverInnerMutex::unlock() NO_THREAD_SAFETY_ANALYSIS {
  mutex_.unlock();
#ifndef NDEBUG
  --innerHeld;
#endif
}

}  // namespace tessera::gl
