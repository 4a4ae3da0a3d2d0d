#include "platform/base/Thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tessera::base {

AlternateSignalStack::AlternateSignalStack() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  mapped_ = kSize + page;
  void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return;
  mprotect(base, page, PROT_NONE);
  stack_t ours{};
  ours.ss_sp = static_cast<char*>(base) + page;
  ours.ss_size = kSize;
  if (sigaltstack(&ours, &previous_) != 0) {
    munmap(base, mapped_);
    return;
  }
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
  munmap(base_, mapped_);
}

Thread::Thread(std::string name, std::function<void()> body)
    : thread_([name = std::move(name), body = std::move(body)] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        AlternateSignalStack stack;
        body();
      }) {}

}  // namespace tessera::base
