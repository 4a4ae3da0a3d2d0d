// Thread: every thread this process starts goes through here. The thread
// runs with an alternate signal stack of its own (a guard page below it) for
// its whole life, so a crash handler still runs on it when the thread's own
// stack has overflowed. Threads that libraries start themselves are not ours
// and have none.
//
// Thread is std::thread with a name (up to 15 characters reach the kernel)
// and that stack; AlternateSignalStack gives one to a thread started
// elsewhere (the main thread) for the life of the object.
//
// Thread-safety: as std::thread; an AlternateSignalStack belongs to the
// thread that made it and must be destroyed there.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include <signal.h>

namespace tessera::base {

class AlternateSignalStack {
 public:
  // Installs a new stack on the calling thread, keeping the one it had (a
  // sanitizer may have installed its own) to put back at the end. When the
  // stack cannot be made the thread keeps what it had.
  AlternateSignalStack();
  ~AlternateSignalStack();
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

  bool installed() const { return base_ != nullptr; }

  // Bytes a handler has on it.
  static constexpr size_t kSize = 128 * 1024;

 private:
  void* base_ = nullptr;
  size_t mapped_ = 0;
  stack_t previous_{};
};

class Thread {
 public:
  Thread() = default;
  Thread(std::string name, std::function<void()> body);
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&&) noexcept = default;

  // Starts a thread that no one joins, detached from its first instant: a
  // thread made joinable and detached afterwards can end, and the process
  // exit, before the detach runs, and the sanitizer then counts it leaked.
  // Throws std::system_error when no thread can be started, as std::thread.
  static void startDetached(std::string name, std::function<void()> body);

  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }

 private:
  std::thread thread_;
};

}  // namespace tessera::base
