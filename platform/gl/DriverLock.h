// The one lock that every thread holds while it issues GL commands.
//
// Mesa's software rasteriser is not safe for two threads issuing GL commands
// at once, whatever their contexts share: when a context starts sampling a
// texture (or maps, reads or copies one) the driver asks every other context
// of the process whether the work it has queued still uses that texture,
// walking the lists of that work while their own threads empty and refill
// them for their next draws. The walk then follows pointers into recycled
// memory and the process dies in the driver (the window's drawing of a
// button's image beside a filter pass of the camera's pipeline did).
//
// So GL work is done only with this lock held: each stretch of it (a block
// of an image pipeline context's queue, the drawing of a window) holds a
// DriverLock for its length, as do the EGL calls that make and destroy
// contexts. The thread that holds the lock may take it again (nested
// stretches cost a counter). Threads get it in the order they asked for it,
// so a steady stream of pipeline blocks cannot keep a window from drawing.
//
// Waiting for a gl::Fence is not such work: it reads no context's lists,
// only the fence, which the rasteriser's threads signal. The rasteriser is
// one for the whole process and takes flushed work in turn, so a wait for
// one fence under the lock would hold up every other thread's drawing while
// all the work flushed before it is rasterised: fences are waited for
// without the lock wherever the wait can come before the stretch that
// needs the result.
//
// A thread that holds the lock must not wait for another thread that may be
// waiting for it: it lets the lock go for such a wait (a synchronous call
// onto another context's queue, say) with a DriverLock::Released.
//
// The locking analysis (platform/base/ThreadAnnotations.h) knows the lock as
// the capability driverCapability: a DriverLock acquires it for its scope,
// and a function that issues GL commands for its caller says
// REQUIRES(gl::driverCapability). The analysis has no reentrant locks, so it
// sees only the outer hold of a function: a DriverLock taken again in the
// scope of another reads to it as a double acquisition (take the inner one
// in a function of its own, as nested stretches are anyway), and a Released
// (which may run on a thread that holds nothing) is invisible to it.
//
// Locks that are taken inside the driver lock (a window's surface) are
// DriverInnerMutex objects, declared ACQUIRED_AFTER(gl::driverCapability):
// taking one requires the driver lock, which the analysis checks. That the
// driver lock is never waited for while an inner lock is held (the other
// half of the order) the analysis checks only under -Wthread-safety-beta, so
// builds without NDEBUG (the test trees) check it at run time: a thread
// that holds an inner lock aborts, naming the fault, when it asks for the
// driver lock, lets it go (Released, or the last DriverLock of its nest),
// and one that takes an inner lock without the driver lock does the same.
//
// Thread-safety: any thread; a DriverLock, Released, or DriverInnerLock
// object belongs to the thread that made it.
#pragma once

#include <mutex>

#include "platform/base/ThreadAnnotations.h"

namespace tessera::gl {

// The driver lock as the analysis names it. Holds nothing: the lock's state
// lives behind DriverLock.
class CAPABILITY("mutex") DriverCapability {};
extern DriverCapability driverCapability;

class SCOPED_CAPABILITY DriverLock {
 public:
  // Waits for the lock unless the calling thread holds it already.
  DriverLock() ACQUIRE(driverCapability);
  ~DriverLock() RELEASE();
  DriverLock(const DriverLock&) = delete;
  DriverLock& operator=(const DriverLock&) = delete;

  // True when the calling thread holds the lock.
  static bool isHeld();
  // Tells the analysis that the calling thread holds the lock, where a
  // caller's hold is out of its sight (a block run by a context queue);
  // without NDEBUG, aborts when it does not.
  static void assertHeld() ASSERT_CAPABILITY(driverCapability);

  // Lets the calling thread's hold go for its scope, however deeply it is
  // nested, and takes it back (to the same depth) when the scope ends.
  // Nothing to do on a thread that does not hold the lock.
  class Released {
   public:
    Released();
    ~Released();
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

   private:
    int depth_;
  };
};

// A mutex that is only ever taken inside the driver lock. Without NDEBUG,
// lock() and unlock() check the order at run time (see above).
class CAPABILITY("mutex") DriverInnerMutex {
 public:
  DriverInnerMutex() = default;
  DriverInnerMutex(const DriverInnerMutex&) = delete;
  DriverInnerMutex& operator=(const DriverInnerMutex&) = delete;

  void lock() ACQUIRE() REQUIRES(driverCapability);
  void unlock() RELEASE();

 private:
  std::mutex mutex_;
};

// Holds a DriverInnerMutex for its scope.
class SCOPED_CAPABILITY DriverInnerLock {
 public:
  explicit DriverInnerLock(DriverInnerMutex& mutex) ACQUIRE(mutex) REQUIRES(driverCapability) : mutex_(mutex) {
    mutex_.lock();
  }
  ~DriverInnerLock() RELEASE() { mutex_.unlock(); }
  DriverInnerLock(const DriverInnerLock&) = delete;
  DriverInnerLock& operator=(const DriverInnerLock&) = delete;

 private:
  DriverInnerMutex& mutex_;
};

}  // namespace tessera::gl
