// RPMPromiseCore: the untyped heart of every RPMPromise<T>. It holds the state
// machine (pending, then fulfilled or rejected exactly once), the value as an
// opaque shared box, the error, the objects kept alive while pending and the
// observers, and it runs every operation's algorithm on boxed values. The typed
// RPMPromise<T> (RPMPromise.h) adds nothing but conversions, so each algorithm
// is compiled once here instead of once per value type.
//
// Thread safety: every method may be called from any thread. Each promise
// guards its fields with its own recursive lock; observers are invoked under
// it, but they only submit work to a queue, so user callbacks never run while
// a promise's lock is held, and never inside fulfill, reject or observe
// themselves. The process-wide default queue is guarded by a lock of its own.
//
// Most callers want RPMPromise<T>; the erased entry points below are its
// building blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/Error.h"

namespace tessera {

namespace dispatch {
class Queue;
class Group;
}  // namespace dispatch

// Errors made by the promise operations themselves carry no user info.
inline constexpr const char* RPMPromiseErrorDomain = "zoz.revavi.RPMPromises.Error";
enum RPMPromiseErrorCode : int64_t {
  RPMPromiseErrorCodeTimedOut = 1,           // timeout elapsed before the promise resolved
  RPMPromiseErrorCodeValidationFailure = 2,  // validate's predicate answered false
};

class RPMPromiseCore : public std::enable_shared_from_this<RPMPromiseCore> {
 public:
  enum class State : int64_t { Pending = 0, Fulfilled = 1, Rejected = 2 };

  // The fulfilment value, shared by every observer without copying. A null
  // box is "nil": the value of a promise of nothing (RPMPromise<void>).
  using Box = std::shared_ptr<const void>;
  using QueuePtr = std::shared_ptr<dispatch::Queue>;
  using CorePtr = std::shared_ptr<RPMPromiseCore>;
  // What a block hands back: a value, an error (which rejects) or a promise
  // (whose outcome is adopted).
  using Outcome = std::variant<Box, foundation::Error, CorePtr>;

  using FulfillFn = std::function<void(const Box&)>;
  using RejectFn = std::function<void(const foundation::Error&)>;
  using ChainedFulfillFn = std::function<Outcome(const Box&)>;
  using ChainedRejectFn = std::function<Outcome(const foundation::Error&)>;
  using ResolveFn = std::function<void(Outcome)>;
  using AsyncWorkFn = std::function<void(ResolveFn fulfill, RejectFn reject)>;
  using WorkFn = std::function<Outcome()>;
  using RetryConditionFn = std::function<bool(int64_t remaining, const foundation::Error& error)>;
  // Turns the values of a fulfilled combination, in item order, into the box
  // of the combined value.
  using AssembleFn = std::function<Box(std::vector<Box> values)>;
  // One element of any's result: the value (index 0) or the error (index 1).
  using Settlement = std::variant<Box, foundation::Error>;
  using AssembleSettledFn = std::function<Box(std::vector<Settlement> outcomes)>;

  // The queue of every operation that names none. Initially the main queue;
  // a change affects only operations started afterwards.
  static QueuePtr defaultDispatchQueue();
  // REQUIRES: queue is not null.
  static void setDefaultDispatchQueue(QueuePtr queue);

  // Entered once by every promise made pending, left once when it resolves or
  // is freed still pending; every callback and work block of the operations
  // runs as a task of it. Waiting on it waits for all outstanding promise work.
  static const std::shared_ptr<dispatch::Group>& dispatchGroup();

  // The error of a timeout (code 1) or a failed validation (code 2).
  static foundation::Error promiseError(RPMPromiseErrorCode code);

  // A double as the shortest text that reads back the same (for description).
  static std::string describeNumber(double number);

  virtual ~RPMPromiseCore();
  RPMPromiseCore(const RPMPromiseCore&) = delete;
  RPMPromiseCore& operator=(const RPMPromiseCore&) = delete;

  State state() const;
  bool isPending() const { return state() == State::Pending; }
  bool isFulfilled() const { return state() == State::Fulfilled; }
  bool isRejected() const { return state() == State::Rejected; }
  // The rejection reason; nothing unless rejected.
  std::optional<foundation::Error> error() const;

  // Rejects a pending promise: observers are handed the error in the order
  // they registered, pending objects and observers are dropped. Ignored once
  // resolved.
  void reject(const foundation::Error& error);

  // Keeps object alive until the promise resolves. Ignored once resolved.
  void addPendingObject(std::shared_ptr<const void> object);

  // "<RPMPromise 0x...> Fulfilled: <value>", "... Rejected: <error>" or
  // "<RPMPromise 0x...> Pending".
  std::string description() const;

  // --- Erased building blocks used by RPMPromise<T>. -------------------------

  // The fulfilment value box; null unless fulfilled (and for nil values).
  Box valueBox() const;
  // Fulfils a pending promise with the box; ignored once resolved.
  void fulfillBox(Box value);
  // The resolver every operation ends in: a value fulfils, an error rejects,
  // a promise is observed on the queue and its outcome adopted.
  void resolveWith(const QueuePtr& queue, Outcome outcome);
  // Submits onFulfill or onReject to the queue, as a task of the dispatch
  // group, once the promise resolves (at once when it already has). An empty
  // block is not called. REQUIRES: queue is not null.
  void observe(const QueuePtr& queue, FulfillFn onFulfill, RejectFn onReject);
  // Observes this promise on the queue and resolves result with the outcome
  // of chainedFulfill(value) or chainedReject(error); an empty block passes
  // the value or error through unchanged.
  void chain(const QueuePtr& queue, ChainedFulfillFn chainedFulfill, ChainedRejectFn chainedReject,
             const CorePtr& result);

  // The operations' algorithms, each resolving a `result` made pending by the
  // caller.
  static void runAsync(const QueuePtr& queue, AsyncWorkFn work, const CorePtr& result);
  static void runDo(const QueuePtr& queue, WorkFn work, const CorePtr& result);
  void runDelay(const QueuePtr& queue, double interval, const CorePtr& result);
  void runTimeout(const QueuePtr& queue, double interval, const CorePtr& result);
  static void runAll(const QueuePtr& queue, std::vector<Outcome> items, AssembleFn assemble, const CorePtr& result);
  static void runAny(const QueuePtr& queue, std::vector<Outcome> items, AssembleSettledFn assemble,
                  const CorePtr& result);
  static void runRace(const QueuePtr& queue, std::vector<Outcome> items, const CorePtr& result);
  // Runs the first attempt at once on the calling thread.
  static void runRetry(const QueuePtr& queue, int64_t count, double delay, RetryConditionFn condition, WorkFn work,
                    const CorePtr& result);

 protected:
  struct PendingTag {};
  explicit RPMPromiseCore(PendingTag);
  explicit RPMPromiseCore(Box value);
  explicit RPMPromiseCore(foundation::Error error);

  // The value's text in description().
  virtual std::string describeValue(const Box& value) const = 0;

 private:
  struct Observer {
    QueuePtr queue;
    FulfillFn onFulfill;
    RejectFn onReject;
  };

  void submit(const QueuePtr& queue, std::function<void()> task) const;

  mutable std::recursive_mutex lock_;
  State state_;
  std::vector<std::shared_ptr<const void>> pendingObjects_;
  Box value_;
  std::optional<foundation::Error> error_;
  std::vector<Observer> observers_;
};

}  // namespace tessera
