// RunLoop: the main thread's loop, which runs the blocks of Queue::main()
// (and so the timers and delayed blocks aimed at the main queue).
//
// Thread safety: markMainThread, isMainThread, stop and wakeUp may be called
// from any thread. runUntil and run drain the main queue only when called on
// the main thread; on another thread they merely wait.
#pragma once

#include <functional>

namespace tessera::dispatch {

class RunLoop {
 public:
  // Records the calling thread as the main thread; only the first call counts.
  // Until it is called, the process's initial thread is the main thread.
  static void markMainThread();
  static bool isMainThread();

  // Runs main-queue blocks until done() is true or the timeout (seconds, or
  // kForever) passed, and returns done(). done() is checked before waiting,
  // after every main-queue block, whenever a block of any dispatch queue
  // finishes, on wakeUp(), and at the timeout (also while the main queue is
  // never empty); it is never polled. Inside a
  // main-queue block, no further main-queue block can run (the main queue is
  // serial), so a nested call only waits.
  static bool runUntil(const std::function<bool()>& done, double timeoutSeconds);
  // Runs main-queue blocks until stop(). A stop() made while no run() is
  // active ends the next run() at once.
  static void run();
  static void stop();
  // Makes a waiting runUntil check its condition again; for state changed by
  // threads outside the dispatch layer.
  static void wakeUp();
};

}  // namespace tessera::dispatch
