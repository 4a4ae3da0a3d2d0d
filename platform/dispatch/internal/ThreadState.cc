#include "platform/dispatch/internal/ThreadState.h"

#include "platform/base/Clock.h"
#include "platform/base/Thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/ThreadInfo.h"

namespace tessera::dispatch {
namespace internal {
namespace {

// A label's bytes are atomics: the crash capture reads other threads' labels
// while they run, claim and release slots, and a lock-free atomic byte is
// both race-free and async-signal-safe. Relaxed order is enough for the
// bytes; the first byte, written last, publishes the rest.
using LabelBytes = std::atomic<char>[kQueueLabelCapacity];
static_assert(std::atomic<char>::is_always_lock_free);

// Label slots live in one fixed table so that crash-time code can find any
// thread's label by its id without locks or allocation. A thread claims a slot
// the first time it runs a block and gives it back when it exits.
struct LabelSlot {
  std::atomic<long> threadId{0};
  LabelBytes label{};
};

constexpr int kSlotCount = 1024;
LabelSlot gSlots[kSlotCount];

// Plain thread_local pointers (no constructor, no destructor) so that reading
// them from a signal handler never runs TLS initialisation.
thread_local std::atomic<char>* tlsLabel = nullptr;
thread_local LabelSlot* tlsSlot = nullptr;
thread_local LabelBytes tlsFallbackLabel;
thread_local const Frame* tlsFrame = nullptr;
thread_local long tlsThreadId = 0;

void releaseSlot() {
  if (tlsSlot != nullptr) {
    tlsSlot->label[0].store('\0', std::memory_order_relaxed);
    tlsSlot->threadId.store(0, std::memory_order_release);
    tlsSlot = nullptr;
  }
  tlsLabel = nullptr;
}

// Gives the slot back when a thread the layer did not start exits.
struct SlotReleaser {
  ~SlotReleaser() { releaseSlot(); }
};

void claimSlot(bool releaseAtExit) {
  if (tlsLabel != nullptr) return;
  long id = currentThreadId();
  for (auto& slot : gSlots) {
    long expected = 0;
    if (slot.threadId.load(std::memory_order_relaxed) == 0 &&
        slot.threadId.compare_exchange_strong(expected, id, std::memory_order_acq_rel)) {
      slot.label[0].store('\0', std::memory_order_release);
      tlsSlot = &slot;
      tlsLabel = slot.label;
      break;
    }
  }
  if (tlsLabel == nullptr) {
    // More threads than slots: the label is still readable by this thread.
    tlsFallbackLabel[0].store('\0', std::memory_order_relaxed);
    tlsLabel = tlsFallbackLabel;
  }
  if (releaseAtExit) {
    static thread_local SlotReleaser releaser;
    (void)releaser;
  }
}

// Writes a label so that a signal arriving midway on this thread sees either
// "" or the whole new label: the first byte is published last.
void writeLabel(const char* text, size_t length) {
  if (tlsLabel == nullptr) claimSlot(true);
  std::atomic<char>* out = tlsLabel;
  if (length > kQueueLabelCapacity - 1) length = kQueueLabelCapacity - 1;
  out[0].store('\0', std::memory_order_relaxed);
  if (length > 0) {
    for (size_t i = 1; i < length; ++i) out[i].store(text[i], std::memory_order_relaxed);
    out[length].store('\0', std::memory_order_relaxed);
    out[0].store(text[0], std::memory_order_release);
  }
}

// Copies a label into out, always terminated; its length.
size_t copyLabel(const std::atomic<char>* label, char (&out)[kQueueLabelCapacity]) {
  size_t length = 0;
  if (label != nullptr && label[0].load(std::memory_order_acquire) != '\0') {
    for (; length + 1 < kQueueLabelCapacity; ++length) {
      const char c = label[length].load(std::memory_order_relaxed);
      if (c == '\0') break;
      out[length] = c;
    }
  }
  out[length] = '\0';
  return length;
}

void writeLabelFor(const Frame* frame) {
  if (frame == nullptr) {
    writeLabel("", 0);
  } else {
    const std::string& label = frame->queue->label();
    writeLabel(label.data(), label.size());
  }
}

}  // namespace

const Frame* currentFrame() { return tlsFrame; }

FrameScope::FrameScope(Queue& queue, bool exclusive) : frame_{&queue, exclusive, tlsFrame} {
  tlsFrame = &frame_;
  writeLabelFor(&frame_);
}

FrameScope::~FrameScope() {
  tlsFrame = frame_.outer;
  writeLabelFor(frame_.outer);
}

void startThread(const char* name, std::function<void()> body) {
  base::Thread::startDetached(name, [body = std::move(body)] {
    claimSlot(false);
    body();
    releaseSlot();
  });
}

long currentThreadId() {
  if (tlsThreadId == 0) tlsThreadId = static_cast<long>(gettid());
  return tlsThreadId;
}

std::optional<std::chrono::steady_clock::time_point> deadlineAfter(double seconds) {
  if (seconds < 0) return std::nullopt;
  return base::Clock::deadlineAfter(seconds);
}

}  // namespace internal

size_t currentQueueLabelForSignalHandler(char (&out)[kQueueLabelCapacity]) {
  return internal::copyLabel(internal::tlsLabel, out);
}

size_t queueLabelOfThreadForSignalHandler(long threadId, char (&out)[kQueueLabelCapacity]) {
  if (threadId != 0) {
    for (auto& slot : internal::gSlots) {
      if (slot.threadId.load(std::memory_order_acquire) != threadId) continue;
      const size_t length = internal::copyLabel(slot.label, out);
      // Released (and perhaps claimed by another thread) while copied: the
      // bytes may be another thread's.
      if (slot.threadId.load(std::memory_order_acquire) == threadId) return length;
      break;
    }
  }
  out[0] = '\0';
  return 0;
}

}  // namespace tessera::dispatch
