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
// A thread that holds the lock must not wait for another thread that may be
// waiting for it: it lets the lock go for such a wait (a synchronous call
// onto another context's queue, say) with a DriverLock::Released.
//
// Thread-safety: any thread; a DriverLock or Released object belongs to the
// thread that made it.
#pragma once

namespace tessera::gl {

class DriverLock {
 public:
  // Waits for the lock unless the calling thread holds it already.
  DriverLock();
  ~DriverLock();
  DriverLock(const DriverLock&) = delete;
  DriverLock& operator=(const DriverLock&) = delete;

  // True when the calling thread holds the lock.
  static bool isHeld();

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

}  // namespace tessera::gl
