/*
 * Implements the untyped core of a promise, whose state moves at most once from Pending to
 * Fulfilled or Rejected and whose callbacks run on dispatch queues. fulfillBox and reject make
 * that move and submit the waiting observers; observe adds an observer or, once the promise is
 * settled, submits its callback straight away. resolveWith turns an Outcome, which holds a value,
 * an error or another promise, into one of those calls. chain and the run functions build on these
 * to settle a separate result promise. A process-wide dispatch group is entered for a pending
 * promise and left when it settles or is destroyed.
 */
#include "support/promises/RPMPromiseCore.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"

namespace tessera {

namespace {

using foundation::Error;

// Leaked like the slot below, because a thread still running during process exit may ask for the
// default queue and must find a live mutex.
std::mutex& defaultQueueLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Deliberately never freed: worker threads may still resolve promises while
// the process exits, after static destructors would have run.
RPMPromiseCore::QueuePtr& defaultQueueSlot() {
  static auto* slot = new RPMPromiseCore::QueuePtr;
  return *slot;
}

void requireQueue(const RPMPromiseCore::QueuePtr& queue) {
  if (!queue) throw std::invalid_argument("RPMPromise: a queue is required");
}

}  // namespace

// Falls back to the main queue on first use if none was set, and stores that choice. The pointer
// is returned by value, so a later setDefaultDispatchQueue does not change the queue a caller
// already holds.
RPMPromiseCore::QueuePtr RPMPromiseCore::defaultDispatchQueue() {
  std::lock_guard guard(defaultQueueLock());
  QueuePtr& slot = defaultQueueSlot();
  if (!slot) slot = dispatch::Queue::main();
  return slot;
}

// Null is refused before the slot is touched, so the slot is empty only until the first set or the
// first read.
void RPMPromiseCore::setDefaultDispatchQueue(QueuePtr queue) {
  requireQueue(queue);
  std::lock_guard guard(defaultQueueLock());
  defaultQueueSlot() = std::move(queue);
}

// The returned reference stays valid for the life of the process, since the pointer it names is
// never freed.
const std::shared_ptr<dispatch::Group>& RPMPromiseCore::dispatchGroup() {
  static const auto* group = new std::shared_ptr<dispatch::Group>(dispatch::Group::create());
  return *group;
}

Error RPMPromiseCore::promiseError(RPMPromiseErrorCode code) { return Error(RPMPromiseErrorDomain, code); }

// This enter is matched by exactly one leave: in fulfillBox, in reject, or in the destructor if
// neither came first. The constructors that start out settled skip the enter, and the Pending
// checks skip the leave for them.
RPMPromiseCore::RPMPromiseCore(PendingTag) : state_(State::Pending) { dispatchGroup()->enter(); }

RPMPromiseCore::RPMPromiseCore(Box value) : state_(State::Fulfilled), value_(std::move(value)) {}

RPMPromiseCore::RPMPromiseCore(Error error) : state_(State::Rejected), error_(std::move(error)) {}

RPMPromiseCore::~RPMPromiseCore() {
  // Nobody can resolve it any more, so it no longer counts as outstanding work.
  if (state_ == State::Pending) dispatchGroup()->leave();
}

RPMPromiseCore::State RPMPromiseCore::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

// Empty unless the promise is Rejected, because reject and the rejected constructor are what fill
// it.
std::optional<Error> RPMPromiseCore::error() const {
  std::lock_guard guard(lock_);
  return error_;
}

RPMPromiseCore::Box RPMPromiseCore::valueBox() const {
  std::lock_guard guard(lock_);
  return value_;
}

// Callbacks go through the shared group, so they count as outstanding work there just as pending
// promises do.
void RPMPromiseCore::submit(const QueuePtr& queue, std::function<void()> task) const {
  dispatchGroup()->async(queue, std::move(task));
}

// Settles with a value. The first call to this or to reject wins and later ones are ignored, which
// runTimeout, runAll and runRace rely on when several callbacks compete for one result.
void RPMPromiseCore::fulfillBox(Box value) {
  // Declared before the guard so they are released after it: dropping them may
  // free the last owner of this very promise.
  std::vector<Observer> observers;
  std::vector<std::shared_ptr<const void>> pendingObjects;
  std::lock_guard guard(lock_);
  if (state_ != State::Pending) return;
  state_ = State::Fulfilled;
  value_ = std::move(value);
  // Swapping empties the member lists while the lock is held, so an observer is submitted once and
  // kept objects are let go as soon as the promise settles.
  pendingObjects.swap(pendingObjects_);
  observers.swap(observers_);
  for (Observer& observer : observers) {
    if (!observer.onFulfill) continue;
    // The box is copied for each observer because value_ has to stay in place for later observers
    // and for valueBox.
    submit(observer.queue, [onFulfill = std::move(observer.onFulfill), value = value_] { onFulfill(value); });
  }
  // Left only after the observers are submitted, so the group does not look finished between the
  // settling and the callbacks it causes.
  dispatchGroup()->leave();
}

// Mirror of fulfillBox, with the same first-call-wins check, the same order of steps and the same
// late release of the local lists.
void RPMPromiseCore::reject(const Error& error) {
  std::vector<Observer> observers;
  std::vector<std::shared_ptr<const void>> pendingObjects;
  std::lock_guard guard(lock_);
  if (state_ != State::Pending) return;
  state_ = State::Rejected;
  error_ = error;
  pendingObjects.swap(pendingObjects_);
  observers.swap(observers_);
  for (Observer& observer : observers) {
    if (!observer.onReject) continue;
    submit(observer.queue, [onReject = std::move(observer.onReject), error] { onReject(error); });
  }
  dispatchGroup()->leave();
}

// Keeps the object alive until the promise settles or is destroyed. On a settled promise the
// object is not stored.
void RPMPromiseCore::addPendingObject(std::shared_ptr<const void> object) {
  std::lock_guard guard(lock_);
  if (state_ == State::Pending) pendingObjects_.push_back(std::move(object));
}

// Either callback may be empty, and that outcome is then ignored. The state check and the push
// share one critical section, so an observer arriving while the promise settles is either in the
// list that gets swapped out or sees the final state; it cannot be missed.
void RPMPromiseCore::observe(const QueuePtr& queue, FulfillFn onFulfill, RejectFn onReject) {
  requireQueue(queue);
  std::lock_guard guard(lock_);
  switch (state_) {
    case State::Fulfilled:
      if (onFulfill) submit(queue, [onFulfill = std::move(onFulfill), value = value_] { onFulfill(value); });
      break;
    case State::Rejected:
      // Dereferencing is sound here because error_ is set wherever the state becomes Rejected.
      if (onReject) submit(queue, [onReject = std::move(onReject), error = *error_] { onReject(error); });
      break;
    case State::Pending:
      observers_.push_back(Observer{queue, std::move(onFulfill), std::move(onReject)});
      break;
  }
}

// Index 0 is a value, 1 an error and 2 a promise to adopt. Adoption leaves this promise Pending
// until the adopted one settles, so a direct fulfillBox or reject in the meantime still wins.
void RPMPromiseCore::resolveWith(const QueuePtr& queue, Outcome outcome) {
  switch (outcome.index()) {
    case 0:
      fulfillBox(std::get<0>(std::move(outcome)));
      break;
    case 1:
      reject(std::get<1>(outcome));
      break;
    default: {
      const CorePtr adopted = std::get<2>(std::move(outcome));
      if (!adopted) throw std::invalid_argument("RPMPromise: a null promise cannot be adopted");
      // A promise told to adopt itself waits on itself for ever; observing
      // itself would only add a cycle that keeps it alive after its last user.
      if (adopted.get() == this) break;
      // The adopted promise's observers hold this one, never the other way
      // round, so a promise that never resolves frees both.
      CorePtr self = shared_from_this();
      // Needs this promise to be owned by a shared_ptr, since the callbacks keep it alive through
      // self until the adopted promise settles or goes away.
      adopted->observe(
          queue, [self](const Box& value) { self->fulfillBox(value); },
          [self](const Error& error) { self->reject(error); });
      break;
    }
  }
}

// Settles result from this promise's outcome. A missing handler passes the value or error through
// unchanged; a present one decides by what it returns, so a reject handler that returns a value
// makes result Fulfilled.
void RPMPromiseCore::chain(const QueuePtr& queue, ChainedFulfillFn chainedFulfill, ChainedRejectFn chainedReject,
                           const CorePtr& result) {
  observe(
      queue,
      [queue, chainedFulfill = std::move(chainedFulfill), result](const Box& value) {
        result->resolveWith(queue, chainedFulfill ? chainedFulfill(value) : Outcome(value));
      },
      [queue, chainedReject = std::move(chainedReject), result](const Error& error) {
        result->resolveWith(queue, chainedReject ? chainedReject(error) : Outcome(error));
      });
}

std::string RPMPromiseCore::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  const std::string head = std::string("<RPMPromise ") + address + ">";
  std::lock_guard guard(lock_);
  switch (state_) {
    case State::Fulfilled:
      return head + " Fulfilled: " + describeValue(value_);
    case State::Rejected:
      return head + " Rejected: " + error_->description();
    case State::Pending:
      break;
  }
  return head + " Pending";
}

// std::to_chars gives the shortest text that reads back as the same double, such as 0.1 or 1, and
// ignores the locale. It writes no terminator, so the string is cut at the returned end pointer.
std::string RPMPromiseCore::describeNumber(double number) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, number).ptr;
  return std::string(text, end);
}

// --- The operations. ---------------------------------------------------------

void RPMPromiseCore::runAsync(const QueuePtr& queue, AsyncWorkFn work, const CorePtr& result) {
  requireQueue(queue);
  dispatchGroup()->async(queue, [queue, work = std::move(work), result] {
    // The first callback takes an Outcome, so work may finish with a promise as well as a value.
    // Both callbacks own result, and calling them again after it has settled changes nothing.
    work([queue, result](Outcome outcome) { result->resolveWith(queue, std::move(outcome)); },
         [result](const Error& error) { result->reject(error); });
  });
}

void RPMPromiseCore::runDo(const QueuePtr& queue, WorkFn work, const CorePtr& result) {
  requireQueue(queue);
  dispatchGroup()->async(queue, [queue, work = std::move(work), result] { result->resolveWith(queue, work()); });
}

// The interval counts from the moment this promise is fulfilled, not from this call. A rejection
// is forwarded without the delay.
void RPMPromiseCore::runDelay(const QueuePtr& queue, double interval, const CorePtr& result) {
  observe(
      queue,
      [queue, interval, result](const Box& value) {
        queue->after(interval, [result, value] { result->fulfillBox(value); });
      },
      [result](const Error& error) { result->reject(error); });
}

void RPMPromiseCore::runTimeout(const QueuePtr& queue, double interval, const CorePtr& result) {
  observe(
      queue, [result](const Box& value) { result->fulfillBox(value); },
      [result](const Error& error) { result->reject(error); });
  // Held weakly: an abandoned result is freed and the timer then does nothing.
  std::weak_ptr<RPMPromiseCore> weakResult = result;
  // The timer is not cancelled when this promise settles first; its late reject then finds result
  // already settled and does nothing.
  queue->after(interval, [weakResult] {
    if (CorePtr strongResult = weakResult.lock()) strongResult->reject(promiseError(RPMPromiseErrorCodeTimedOut));
  });
}

void RPMPromiseCore::runAll(const QueuePtr& queue, std::vector<Outcome> items, AssembleFn assemble,
                         const CorePtr& result) {
  requireQueue(queue);
  // With no inputs no settle call would ever arrive, so the empty list is assembled and result
  // fulfilled before this function returns.
  if (items.empty()) {
    result->fulfillBox(assemble({}));
    return;
  }
  dispatchGroup()->async(queue, [queue, items = std::move(items), assemble = std::move(assemble), result] {
    // An outright error rejects before anything is observed. Promises that have already been
    // rejected are not noticed here; their errors arrive through observe below.
    for (const Outcome& item : items) {
      if (item.index() == 1) {
        result->reject(std::get<1>(item));
        return;
      }
    }
    // The observers share this record, not the input promises: an input that
    // never resolves then holds only the record and the result, no cycle.
    struct Join {
      base::Mutex lock;
      std::vector<Box> values GUARDED_BY(lock);
      size_t remaining GUARDED_BY(lock);
      AssembleFn assemble;  // set before the join is shared
    };
    auto join = std::make_shared<Join>();
    join->assemble = assemble;
    {
      base::MutexLock guard(join->lock);
      // Sizes and the count are set before any input is looked at, so settle always writes in
      // range and cannot reach zero early.
      join->values.resize(items.size());
      join->remaining = items.size();
    }
    // Stores by index, so values keep the input order whatever order they arrive in. With three
    // inputs, remaining goes 3, 2, 1, 0 and only the last arrival assembles. A rejected input
    // never calls settle, so the count then stays above zero and assemble does not run.
    auto settle = [join, result](size_t index, const Box& value) {
      base::MutexLock guard(join->lock);
      join->values[index] = value;
      if (--join->remaining > 0) return;
      std::vector<Box> values = std::move(join->values);
      // Unlocked first so that assemble and the settling of result run without the join's lock
      // held.
      guard.unlock();
      result->fulfillBox(join->assemble(std::move(values)));
    };
    for (size_t index = 0; index < items.size(); ++index) {
      if (items[index].index() == 0) {
        settle(index, std::get<0>(items[index]));
        continue;
      }
      std::get<2>(items[index])->observe(
          queue, [settle, index](const Box& value) { settle(index, value); },
          [result](const Error& error) { result->reject(error); });
    }
  });
}

// Unlike runAll, rejections are counted as settlements too, so result waits for all inputs even
// after one has been fulfilled.
void RPMPromiseCore::runAny(const QueuePtr& queue, std::vector<Outcome> items, AssembleSettledFn assemble,
                         const CorePtr& result) {
  requireQueue(queue);
  if (items.empty()) {
    result->fulfillBox(assemble({}));
    return;
  }
  dispatchGroup()->async(queue, [queue, items = std::move(items), assemble = std::move(assemble), result] {
    struct Join {
      base::Mutex lock;
      std::vector<Settlement> outcomes GUARDED_BY(lock);
      size_t remaining GUARDED_BY(lock);
      size_t fulfilled GUARDED_BY(lock) = 0;
      AssembleSettledFn assemble;  // set before the join is shared
    };
    auto join = std::make_shared<Join>();
    join->assemble = assemble;
    {
      base::MutexLock guard(join->lock);
      join->outcomes.resize(items.size());
      join->remaining = items.size();
    }
    // Decides once nothing is pending: any value fulfils with everything;
    // otherwise the last rejection to arrive decides.
    auto settle = [join, result](size_t index, Settlement outcome) {
      base::MutexLock guard(join->lock);
      if (outcome.index() == 0) ++join->fulfilled;
      // Copied rather than moved, because the rejection branch below still reads outcome. If input
      // 1 fails with A and then input 0 fails with B, result is rejected with B.
      join->outcomes[index] = outcome;
      if (--join->remaining > 0) return;
      if (join->fulfilled == 0) {
        guard.unlock();
        result->reject(std::get<1>(outcome));
        return;
      }
      std::vector<Settlement> outcomes = std::move(join->outcomes);
      guard.unlock();
      result->fulfillBox(join->assemble(std::move(outcomes)));
    };
    for (size_t index = 0; index < items.size(); ++index) {
      const Outcome& item = items[index];
      switch (item.index()) {
        case 0:
          settle(index, Settlement(std::in_place_index<0>, std::get<0>(item)));
          break;
        case 1:
          settle(index, Settlement(std::in_place_index<1>, std::get<1>(item)));
          break;
        default:
          std::get<2>(item)->observe(
              queue,
              [settle, index](const Box& value) { settle(index, Settlement(std::in_place_index<0>, value)); },
              [settle, index](const Error& error) { settle(index, Settlement(std::in_place_index<1>, error)); });
          break;
      }
    }
  });
}

void RPMPromiseCore::runRace(const QueuePtr& queue, std::vector<Outcome> items, const CorePtr& result) {
  requireQueue(queue);
  dispatchGroup()->async(queue, [queue, items = std::move(items), result] {
    // A plain value is already resolved: the first one wins outright, even
    // over a promise before it that has resolved too.
    for (const Outcome& item : items) {
      // An outright error also ends the race here, since anything but a promise counts as
      // resolved.
      if (item.index() != 2) {
        result->resolveWith(queue, item);
        return;
      }
    }
    // Reached only when all items are promises. The first callback to run settles result and the
    // others are ignored; with no items, nothing here settles it.
    for (const Outcome& item : items) {
      std::get<2>(item)->observe(
          queue, [result](const Box& value) { result->fulfillBox(value); },
          [result](const Error& error) { result->reject(error); });
    }
  });
}

namespace {

// One retried operation: the attempts left and how to judge each outcome.
struct RetryJob : std::enable_shared_from_this<RetryJob> {
  RPMPromiseCore::QueuePtr queue;
  double delay = 0;
  RPMPromiseCore::RetryConditionFn condition;
  RPMPromiseCore::WorkFn work;
  RPMPromiseCore::CorePtr result;

  // Here remaining is the number of further attempts allowed after this one. A returned promise is
  // judged when it settles, using the same remaining.
  void attempt(int64_t remaining) {
    RPMPromiseCore::Outcome outcome = work();
    switch (outcome.index()) {
      case 0:
        result->fulfillBox(std::get<0>(std::move(outcome)));
        break;
      case 1:
        judge(remaining, std::get<1>(outcome));
        break;
      default: {
        const RPMPromiseCore::CorePtr promise = std::get<2>(std::move(outcome));
        if (!promise) throw std::invalid_argument("RPMPromise: a retried block returned a null promise");
        auto self = shared_from_this();
        promise->observe(
            queue, [self](const RPMPromiseCore::Box& value) { self->result->fulfillBox(value); },
            [self, remaining](const Error& error) { self->judge(remaining, error); });
        break;
      }
    }
  }

  // The condition is asked only while attempts are left, and an empty one means always retry. With
  // a count of 2, work runs up to three times: failures are judged with remaining 2, then 1, then
  // 0, and the last rejects result with the latest error.
  void judge(int64_t remaining, const Error& error) {
    if (remaining > 0 && (!condition || condition(remaining, error))) {
      // The job has no other lasting owner, so the pending timer, or the observer callbacks set in
      // attempt, must hold it between attempts.
      queue->after(delay, [self = shared_from_this(), remaining] { self->attempt(remaining - 1); });
    } else {
      result->reject(error);
    }
  }
};

}  // namespace

void RPMPromiseCore::runRetry(const QueuePtr& queue, int64_t count, double delay, RetryConditionFn condition,
                           WorkFn work, const CorePtr& result) {
  requireQueue(queue);
  auto job = std::make_shared<RetryJob>();
  job->queue = queue;
  job->delay = delay;
  job->condition = std::move(condition);
  job->work = std::move(work);
  job->result = result;
  // The first attempt calls work directly on the calling thread, before this function returns;
  // later attempts run on queue after the delay. A count of zero or less gives a single attempt.
  job->attempt(count);
}

}  // namespace tessera
