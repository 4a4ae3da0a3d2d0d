#include "platform/dispatch/Queue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "platform/base/Log.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/internal/QueueImpl.h"
#include "platform/dispatch/internal/ThreadState.h"
#include "platform/dispatch/internal/TimerThread.h"
#include "platform/dispatch/internal/WorkerPool.h"

namespace tessera::dispatch {

using internal::FrameScope;

namespace {

// What the main thread does, for the line about an end that ran out of
// time: a main-queue block that does not return, or a wait to enter a queue
// (a sync) that does not end, holds every step that runs on it.
struct MainThreadActivity {
  base::Mutex mutex;
  bool inBlock GUARDED_BY(mutex) = false;
  std::chrono::steady_clock::time_point blockStarted GUARDED_BY(mutex){};
  std::string waitingToEnter GUARDED_BY(mutex);
  std::chrono::steady_clock::time_point waitStarted GUARDED_BY(mutex){};
};

MainThreadActivity& mainThreadActivity() {
  // Never destroyed: read by the quit's watchdog up to the end.
  static auto* activity = new MainThreadActivity;
  return *activity;
}

void noteMainWait(const std::string* label) {
  MainThreadActivity& a = mainThreadActivity();
  base::MutexLock lock(a.mutex);
  a.waitingToEnter = label != nullptr ? *label : std::string();
  a.waitStarted = std::chrono::steady_clock::now();
}

std::string secondsText(std::chrono::steady_clock::time_point since) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
  return text;
}

}  // namespace

namespace internal {

std::string describeMainThread() {
  MainThreadActivity& a = mainThreadActivity();
  base::MutexLock lock(a.mutex);
  std::string text;
  if (a.inBlock) text = "the main thread in a main-queue block for " + secondsText(a.blockStarted);
  if (!a.waitingToEnter.empty()) {
    text += text.empty() ? "the main thread" : ",";
    text += " waiting to enter \"" + a.waitingToEnter + "\" for " + secondsText(a.waitStarted);
  }
  return text;
}

}  // namespace internal

Queue::Impl::Impl(Kind kind, std::string label, Priority priority, bool global)
    : kind(kind), label(std::move(label)), global(global), priority(priority) {}

void Queue::Impl::submit(Item item) {
  base::MutexLock lock(mutex_);
  items_.push_back(std::move(item));
  pumpLocked();
}

// Starts every block the queue's rules allow: FIFO order; on a serial queue
// (and for a barrier) only when nothing else runs; nothing after a barrier
// until it is done; nothing while suspended.
void Queue::Impl::pumpLocked() {
  while (suspendCount_ == 0 && !items_.empty() && !barrierRunning_) {
    Item& front = items_.front();
    bool alone = exclusive(front);
    if (alone && running_ > 0) break;
    if (kind == Kind::Main && front.waiter == nullptr) {
      // Main-queue blocks start only inside the main thread's run loop.
      internal::noteMainQueueWork();
      break;
    }
    Item item = std::move(front);
    items_.pop_front();
    const bool barrier = item.barrier && kind == Kind::Concurrent;
    if (!launchLocked(item)) continue;
    ++running_;
    if (barrier) barrierRunning_ = true;
  }
}

bool Queue::Impl::launchLocked(Item& item) {
  if (item.waiter != nullptr) {
    item.waiter->started = true;
    item.waiter->go.notify_one();
    return true;
  }
  auto queue = self->shared_from_this();
  const bool barrier = item.barrier;
  // Once the process ends, a block handed to the pool is kept and never run
  // (Shutdown.h). It must not hold the queue meanwhile: a running block that
  // waits in a sync behind it would wait for ever, and with it the end.
  return internal::WorkerPool::shared().submit(
      priority.load(std::memory_order_relaxed),
      [queue, item = std::move(item)]() mutable { queue->impl().runItem(item); },
      [queue, barrier] { queue->impl().abandonLaunched(barrier); });
}

void Queue::Impl::abandonLaunched(bool wasBarrier) {
  base::MutexLock lock(mutex_);
  --running_;
  if (wasBarrier && kind == Kind::Concurrent) barrierRunning_ = false;
  pumpLocked();
}

void Queue::Impl::runItem(Item& item) {
  bool alone = exclusive(item);
  const bool onMain = kind == Kind::Main;
  if (onMain) {
    MainThreadActivity& a = mainThreadActivity();
    base::MutexLock lock(a.mutex);
    a.inBlock = true;
    a.blockStarted = std::chrono::steady_clock::now();
  }
  {
    FrameScope frame(*self, alone);
    item.block();
    // The block's captures are released before the queue moves on.
    item.block = nullptr;
  }
  if (onMain) {
    MainThreadActivity& a = mainThreadActivity();
    base::MutexLock lock(a.mutex);
    a.inBlock = false;
  }
  finish(item.barrier);
}

void Queue::Impl::finish(bool wasBarrier) {
  {
    base::MutexLock lock(mutex_);
    --running_;
    if (wasBarrier && kind == Kind::Concurrent) barrierRunning_ = false;
    pumpLocked();
  }
  internal::noteBlockFinished();
}

bool Queue::Impl::runOneMainBlock() {
  Item item;
  {
    base::MutexLock lock(mutex_);
    if (suspendCount_ > 0 || running_ > 0 || items_.empty()) return false;
    item = std::move(items_.front());
    items_.pop_front();
    ++running_;
  }
  runItem(item);
  return true;
}

bool Queue::Impl::runOneAwaitedMainBlock() {
  Item item;
  {
    base::MutexLock lock(mutex_);
    if (suspendCount_ > 0 || running_ > 0) return false;
    auto awaited = std::find_if(items_.begin(), items_.end(), [](const Item& queued) { return queued.awaited; });
    if (awaited == items_.end()) return false;
    item = std::move(*awaited);
    items_.erase(awaited);
    ++running_;
  }
  runItem(item);
  return true;
}

namespace {

[[noreturn]] void abortSelfDeadlock(const std::string& label) {
  base::Log::writef(base::LogLevel::Critical,
                    "dispatch: sync onto queue \"%s\" from code already running on it would wait forever; "
                    "check isCurrent() and run the block inline instead",
                    label.c_str());
  std::abort();
}

}  // namespace

void Queue::Impl::sync(const Block& block, bool barrier) {
  // Waiting for a queue this thread already holds exclusively, or waiting for
  // exclusive use of a queue this thread is running, can never end.
  bool wantAlone = kind != Kind::Concurrent || barrier;
  for (auto* frame = internal::currentFrame(); frame != nullptr; frame = frame->outer) {
    if (frame->queue == self && (wantAlone || frame->exclusive)) abortSelfDeadlock(label);
  }
  if (kind == Kind::Main) {
    syncOnMain(block);
    return;
  }
  SyncWaiter waiter;
  const bool onMainThread = RunLoop::isMainThread();
  {
    base::MutexLock lock(mutex_);
    items_.push_back(Item{nullptr, barrier, &waiter});
    pumpLocked();
    if (onMainThread && !waiter.started) noteMainWait(&label);
    lock.wait(waiter.go, [&] {
      mutex_.assertHeld();
      return waiter.started;
    });
  }
  if (onMainThread) noteMainWait(nullptr);
  struct Finish {
    Impl& impl;
    bool barrier;
    ~Finish() { impl.finish(barrier); }
  } finishOnExit{*this, barrier};
  FrameScope frame(*self, wantAlone);
  block();
}

void Queue::Impl::syncOnMain(const Block& block) {
  if (RunLoop::isMainThread()) {
    // The main thread outside any main-queue block: nothing else can be
    // running on the main queue, and waiting would wait on ourselves.
    FrameScope frame(*self, true);
    block();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = false;
  std::exception_ptr failure;
  submit(Item{[&] {
                try {
                  block();
                } catch (...) {
                  failure = std::current_exception();
                }
                std::lock_guard lock(doneMutex);
                done = true;
                doneChanged.notify_one();
              },
              false, nullptr, true});
  std::unique_lock lock(doneMutex);
  doneChanged.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

void Queue::Impl::suspend() {
  if (global) return;  // a shared queue cannot be held up by one of its users
  base::MutexLock lock(mutex_);
  ++suspendCount_;
}

void Queue::Impl::resume() {
  if (global) return;
  base::MutexLock lock(mutex_);
  if (suspendCount_ == 0) return;
  if (--suspendCount_ == 0) pumpLocked();
}

// ---------------------------------------------------------------------------

Queue::Queue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

Queue::~Queue() = default;

std::shared_ptr<Queue> Queue::createSerial(std::string label) {
  return std::shared_ptr<Queue>(
      new Queue(std::make_unique<Impl>(Impl::Kind::Serial, std::move(label), Priority::Default, false)));
}

std::shared_ptr<Queue> Queue::createConcurrent(std::string label) {
  return std::shared_ptr<Queue>(
      new Queue(std::make_unique<Impl>(Impl::Kind::Concurrent, std::move(label), Priority::Default, false)));
}

std::shared_ptr<Queue> Queue::main() {
  // Never destroyed, like the globals: blocks may still reach it during exit.
  static auto* queue = new std::shared_ptr<Queue>(
      new Queue(std::make_unique<Impl>(Impl::Kind::Main, "main", Priority::High, false)));
  return *queue;
}

std::shared_ptr<Queue> Queue::global(Priority priority) {
  static auto* queues = [] {
    static const char* const kLabels[] = {"global.high", "global.default", "global.low", "global.background"};
    auto* all = new std::shared_ptr<Queue>[4];
    for (int i = 0; i < 4; ++i) {
      all[i] = std::shared_ptr<Queue>(new Queue(
          std::make_unique<Impl>(Impl::Kind::Concurrent, kLabels[i], static_cast<Priority>(i), true)));
    }
    return all;
  }();
  return queues[static_cast<int>(priority)];
}

const std::string& Queue::label() const { return impl_->label; }

bool Queue::isSerial() const { return impl_->kind != Impl::Kind::Concurrent; }

void Queue::async(Block block) { impl_->submit(Impl::Item{std::move(block), false, nullptr}); }

void Queue::sync(const Block& block) { impl_->sync(block, false); }

void Queue::after(double seconds, Block block) {
  if (seconds <= 0) {
    async(std::move(block));
    return;
  }
  internal::TimerThread::shared().schedule(
      *internal::deadlineAfter(seconds),
      [queue = shared_from_this(), block = std::move(block)]() mutable { queue->async(std::move(block)); });
}

void Queue::barrierAsync(Block block) { impl_->submit(Impl::Item{std::move(block), true, nullptr}); }

void Queue::barrierSync(const Block& block) { impl_->sync(block, true); }

void Queue::suspend() { impl_->suspend(); }

void Queue::resume() { impl_->resume(); }

void Queue::setTargetQueue(const std::shared_ptr<Queue>& target) {
  if (!target || !target->impl_->global) {
    throw std::invalid_argument("dispatch: a queue can only target one of the global queues");
  }
  if (impl_->global || impl_->kind == Impl::Kind::Main) {
    throw std::invalid_argument("dispatch: the main and global queues keep their own target");
  }
  impl_->priority.store(target->impl_->priority.load());
}

void Queue::setSpecific(const void* key, std::shared_ptr<void> value) {
  std::shared_ptr<void> previous;  // released outside the lock
  base::MutexLock lock(impl_->specificMutex);
  auto it = impl_->specifics.find(key);
  if (it != impl_->specifics.end()) {
    previous = std::move(it->second);
    impl_->specifics.erase(it);
  }
  if (value) impl_->specifics.emplace(key, std::move(value));
}

std::shared_ptr<void> Queue::specific(const void* key) const {
  base::MutexLock lock(impl_->specificMutex);
  auto it = impl_->specifics.find(key);
  return it == impl_->specifics.end() ? nullptr : it->second;
}

std::shared_ptr<void> Queue::currentSpecific(const void* key) {
  for (auto* frame = internal::currentFrame(); frame != nullptr; frame = frame->outer) {
    if (auto value = frame->queue->specific(key)) return value;
  }
  return nullptr;
}

bool Queue::isCurrent() const {
  for (auto* frame = internal::currentFrame(); frame != nullptr; frame = frame->outer) {
    if (frame->queue == this) return true;
  }
  return false;
}

std::shared_ptr<Queue> Queue::current() {
  auto* frame = internal::currentFrame();
  return frame != nullptr ? frame->queue->weak_from_this().lock() : nullptr;
}

}  // namespace tessera::dispatch
