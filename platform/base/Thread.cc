/*
 * Runs a body with a signal stack on its own thread: runNamed() sets the name, builds the stack
 * and calls the body, and the stack's destructor takes it off again on that same thread. The
 * Thread constructor reaches runNamed() through a lambda, startDetached() through a heap-held
 * struct and a pthread entry function.
 */
#include "platform/base/Thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <system_error>

namespace tessera::base {

AlternateSignalStack::AlternateSignalStack() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  mapped_ = kSize + page;
  void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return;
  // The stack is used from its high end down, so a handler that runs past the low end meets this
  // closed page.
  mprotect(base, page, PROT_NONE);
  stack_t ours{};
  ours.ss_sp = static_cast<char*>(base) + page;
  ours.ss_size = kSize;
  if (sigaltstack(&ours, &previous_) != 0) {
    munmap(base, mapped_);
    return;
  }
  // Set only on success, so after a failure the destructor has nothing to undo.
  base_ = base;
}

AlternateSignalStack::~AlternateSignalStack() {
  if (base_ == nullptr) return;
  if ((previous_.ss_flags & SS_DISABLE) != 0) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  } else {
    sigaltstack(&previous_, nullptr);
  }
  // Unmapped last, once the kernel has been pointed elsewhere.
  munmap(base_, mapped_);
}

namespace {

// What every thread of ours runs: its name, its own stack for signal
// handlers, then its body.
void runNamed(const std::string& name, const std::function<void()>& body) {
  // Linux allows 16 bytes with the terminator and refuses a longer name outright.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  AlternateSignalStack stack;
  body();
}

struct DetachedStart {
  std::string name;
  std::function<void()> body;
};

void* runDetached(void* argument) {
  std::unique_ptr<DetachedStart> start(static_cast<DetachedStart*>(argument));
  runNamed(start->name, start->body);
  return nullptr;
}

}  // namespace

Thread::Thread(std::string name, std::function<void()> body)
    : thread_([name = std::move(name), body = std::move(body)] { runNamed(name, body); }) {}

void Thread::startDetached(std::string name, std::function<void()> body) {
  auto start = std::make_unique<DetachedStart>(DetachedStart{std::move(name), std::move(body)});
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, runDetached, start.get());
  pthread_attr_destroy(&attributes);
  if (failed != 0) throw std::system_error(failed, std::generic_category(), "pthread_create");
  // The new thread's unique_ptr owns the struct now; had creation failed, this one would have
  // freed it.
  start.release();
}

}  // namespace tessera::base
