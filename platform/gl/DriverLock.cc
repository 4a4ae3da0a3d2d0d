#include "platform/gl/DriverLock.h"

#include <condition_variable>
#include <cstdint>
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

DriverLock::DriverLock() {
  if (heldDepth == 0) waitForTurn();
  ++heldDepth;
}

DriverLock::~DriverLock() {
  if (--heldDepth == 0) passTurn();
}

bool DriverLock::isHeld() { return heldDepth > 0; }

DriverLock::Released::Released() : depth_(heldDepth) {
  if (depth_ == 0) return;
  heldDepth = 0;
  passTurn();
}

DriverLock::Released::~Released() {
  if (depth_ == 0) return;
  waitForTurn();
  heldDepth = depth_;
}

}  // namespace tessera::gl
