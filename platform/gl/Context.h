// An OpenGL ES 2.0 rendering context on Mesa's EGL, surfaceless: it renders
// into framebuffer objects only and needs no display, window or GPU.
//
// Contexts belong to a ShareGroup; textures, buffers, programs and
// framebuffers made in one context of a group are visible in every other
// context of that group (the image pipeline's second context, used by the
// movie writer, reads the shared context's textures this way).
//
// Thread-safety: Context and ShareGroup objects may be created, shared and
// released from any thread. A context is current on at most one thread at a
// time; setCurrent() on a thread while another thread still has it current
// fails (EGL's rule), so code that hops threads must give the context up
// with clearCurrent() before another thread takes it. GL calls themselves
// must be made on the thread that has the context current, holding the
// DriverLock (DriverLock.h), which create() and the destructor take.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"

namespace tessera::gl {

class Context;

// The set of contexts that share GL objects. Held by each of its contexts;
// it keeps no GL object alive by itself: once every context of the group is
// gone, so are the group's objects.
class ShareGroup {
 public:
  static std::shared_ptr<ShareGroup> create();

  ShareGroup(const ShareGroup&) = delete;
  ShareGroup& operator=(const ShareGroup&) = delete;

 private:
  friend class Context;
  ShareGroup() = default;

  // Some live EGL context of the group, or null when it has none yet.
  // REQUIRES: mutex_ held.
  void* anyMemberLocked() const REQUIRES(mutex_);

  mutable base::Mutex mutex_;
  std::vector<void*> members_ GUARDED_BY(mutex_);  // EGLContext handles of the live members
};

// Makes every context created from now on live on `eglDisplay` (an
// initialised EGLDisplay) with `eglConfig` (an EGLConfig of it, or null for
// contexts without a configuration), instead of the surfaceless display.
// A window toolkit calls it before the first context is made, so that the
// contexts it draws windows with can share objects with every other context
// of the process (contexts share only within one display). The display is
// never terminated. Returns true when the display is in use afterwards;
// false, with a reason in *error, when contexts already live on another
// display. Any thread.
bool adoptDisplay(void* eglDisplay, void* eglConfig, std::string* error = nullptr);

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A new ES 2 context in `group` (a new group when null). Returns null and
  // stores a reason in *error (when given) if EGL or the driver refuses.
  static std::shared_ptr<Context> create(std::shared_ptr<ShareGroup> group = nullptr,
                                         std::string* error = nullptr);
  // A new context in the same share group as `other`.
  static std::shared_ptr<Context> createSharing(const Context& other, std::string* error = nullptr);

  // The calling thread's current context when it is one of ours, else null.
  static std::shared_ptr<Context> current();
  // Leaves the calling thread with no current context.
  static void clearCurrent();

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Makes this the calling thread's current context (nothing to do when it
  // already is). Returns false, and stores EGL's reason in *error when given,
  // if EGL refuses, e.g. while another thread has it current.
  bool setCurrent(std::string* error = nullptr);
  // Makes this the calling thread's current context drawing into (and
  // reading from) `surface`, an EGLSurface of the same display, such as a
  // window toolkit's window surface. Same failure rules as setCurrent().
  // A later setCurrent() leaves the surface again.
  bool setCurrentWithSurface(void* surface, std::string* error = nullptr);
  // True when this context is current on the calling thread.
  bool isCurrent() const;

  const std::shared_ptr<ShareGroup>& shareGroup() const { return group_; }
  // GL_RENDERER as the driver reports it (e.g. "llvmpipe (LLVM 15, 256 bits)").
  const std::string& renderer() const { return renderer_; }

 private:
  Context(std::shared_ptr<ShareGroup> group, void* handle);

  std::shared_ptr<ShareGroup> group_;
  void* handle_;  // EGLContext
  std::string renderer_;
};

// Remembers which context the calling thread has current (one of ours, a
// window toolkit's, or none) and makes it current again when destroyed, if
// it was changed meanwhile. For code that borrows the thread for GL work of
// its own and must leave it as it found it.
class CurrentContextRestorer {
 public:
  CurrentContextRestorer();
  ~CurrentContextRestorer();
  CurrentContextRestorer(const CurrentContextRestorer&) = delete;
  CurrentContextRestorer& operator=(const CurrentContextRestorer&) = delete;

 private:
  void* display_;
  void* draw_;
  void* read_;
  void* context_;
  std::weak_ptr<Context> ours_;
};

}  // namespace tessera::gl
