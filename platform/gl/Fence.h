// A point in the current context's stream of GL commands that another
// thread or context can wait for. Cheaper than glFinish for a hand-over: the
// producer only flushes and goes on; whoever reads the result waits, and
// only for the commands issued before the fence.
//
// Thread-safety: insert() needs a context current on the calling thread
// and the GL lock; wait() may be called from any thread, any number of
// times, with or without a context, best without the GL lock (see
// DriverLock.h).
#pragma once

#include <memory>

namespace tessera::gl {

class Fence {
 public:
  // A fence after the commands issued so far in the current context, which
  // it flushes. Without fences in the driver it finishes them (glFinish) and
  // returns null: nothing is left to wait for.
  static std::shared_ptr<Fence> insert();

  ~Fence();
  Fence(const Fence&) = delete;
  Fence& operator=(const Fence&) = delete;

  // Returns once the commands before the fence are done.
  void wait();

 private:
  Fence(void* display, void* sync) : display_(display), sync_(sync) {}

  void* display_;  // EGLDisplay
  void* sync_;     // EGLSyncKHR
};

// Waits for `fence` when there is one (a null fence stands for work already
// finished).
inline void waitFor(const std::shared_ptr<Fence>& fence) {
  if (fence) fence->wait();
}

}  // namespace tessera::gl
