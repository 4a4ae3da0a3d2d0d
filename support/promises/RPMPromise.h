// RPMPromise<T>: the asynchronous result the service clients hand each other.
// A promise is pending until it is resolved once, fulfilled with a value of
// type T or rejected with a foundation::Error, and never changes afterwards.
// Callers observe it with blocks that run on a dispatch queue (the default
// queue, initially the main queue, unless they name one) and derive new
// promises from it: then, catch_, recover, always, validate, delay, timeout;
// the class makes promises from work (async, do_), combines them (all, any,
// race), folds through them (reduce), retries work, and wraps completion-
// handler calls. RPMPromise<void> is the promise of nothing (its value is nil).
//
// Blocks that produce an outcome return a PromiseResult<U>: a value, an error
// (which rejects) or another promise (whose outcome is adopted). A block may
// return any of these directly; then's result type follows what its block
// returns.
//
// Thread safety: every method may be called from any thread. Callbacks run on
// the queue of the operation, never inline, each as a task of the promise
// dispatch group (see RPMPromiseCore.h). Promises are always held in
// std::shared_ptr; a promise keeps what it observes alive only while pending.
#pragma once

#include <cstdint>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/promises/RPMPromiseCore.h"

namespace tessera {

template <class T = void>
class RPMPromise;
template <class T>
class PromiseResult;

namespace promise_detail {

// The stored form of a promise's value: nil is std::monostate.
template <class T>
struct ValueOf {
  using type = T;
};
template <>
struct ValueOf<void> {
  using type = std::monostate;
};

// A block taking the promise's value (or nothing, for a promise of nothing).
// Written through a member type so that lambdas convert without deduction.
template <class T, class R>
struct ValueBlockOf {
  using type = std::function<R(const T&)>;
};
template <class R>
struct ValueBlockOf<void, R> {
  using type = std::function<R()>;
};

template <class X>
struct IsPromisePtr : std::false_type {};
template <class U>
struct IsPromisePtr<std::shared_ptr<RPMPromise<U>>> : std::true_type {};
template <class X>
struct IsPromiseResult : std::false_type {};
template <class U>
struct IsPromiseResult<PromiseResult<U>> : std::true_type {};

// The value type a block's result settles to; an error-only block keeps the
// Fallback type.
template <class R, class Fallback>
struct SettledValue {
  using type = R;
};
template <class U, class Fallback>
struct SettledValue<PromiseResult<U>, Fallback> {
  using type = U;
};
template <class U, class Fallback>
struct SettledValue<std::shared_ptr<RPMPromise<U>>, Fallback> {
  using type = U;
};
template <class Fallback>
struct SettledValue<foundation::Error, Fallback> {
  using type = Fallback;
};

template <class T>
const typename ValueOf<T>::type& unbox(const RPMPromiseCore::Box& box) {
  if constexpr (std::is_void_v<T>) {
    static const std::monostate nil;
    return nil;
  } else {
    return *static_cast<const T*>(box.get());
  }
}

template <class T, class V>
RPMPromiseCore::Box box(V&& value) {
  if constexpr (std::is_void_v<T>) {
    return nullptr;
  } else {
    return std::make_shared<T>(std::forward<V>(value));
  }
}

template <class T, class F>
decltype(auto) callWithValue(F& block, const RPMPromiseCore::Box& value) {
  if constexpr (std::is_void_v<T>) {
    return block();
  } else {
    return block(unbox<T>(value));
  }
}

template <class T, class F>
using ValueCallResult =
    std::decay_t<decltype(callWithValue<T>(std::declval<F&>(), std::declval<const RPMPromiseCore::Box&>()))>;

// Runs call() and turns what it returns into the erased outcome of a promise
// of U. Only a promise of nothing may be resolved by a block returning void.
template <class U, class Call>
RPMPromiseCore::Outcome outcomeOf(Call&& call) {
  using R = decltype(call());
  if constexpr (std::is_void_v<R>) {
    static_assert(std::is_void_v<U>, "this block must return a value, an error or a promise");
    call();
    return RPMPromiseCore::Outcome(std::in_place_index<0>, nullptr);
  } else {
    return PromiseResult<U>(call()).takeOutcome();
  }
}

template <class X>
struct IsSharedPtr : std::false_type {};
template <class X>
struct IsSharedPtr<std::shared_ptr<X>> : std::true_type {};
template <class X>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class X>
struct IsVector : std::false_type {};
template <class X, class A>
struct IsVector<std::vector<X, A>> : std::true_type {};

// Text of a value for description(): what it says of itself when it can.
template <class V>
std::string describe(const V& value) {
  if constexpr (requires { { value.description() } -> std::convertible_to<std::string>; }) {
    return value.description();
  } else if constexpr (std::is_same_v<V, bool>) {
    return value ? "1" : "0";
  } else if constexpr (std::is_integral_v<V>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<V>) {
    return RPMPromiseCore::describeNumber(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<V, std::monostate>) {
    return "(null)";
  } else if constexpr (IsSharedPtr<V>::value) {
    return value ? describe(*value) : std::string("(null)");
  } else if constexpr (IsPair<V>::value) {
    return "(" + describe(value.first) + ", " + describe(value.second) + ")";
  } else if constexpr (IsVector<V>::value) {
    std::string text = "(";
    for (size_t index = 0; index < value.size(); ++index) text += (index ? ", " : "") + describe(value[index]);
    return text + ")";
  } else if constexpr (requires { value.index(); std::visit([](const auto&) {}, value); }) {
    return std::visit([](const auto& alternative) { return describe(alternative); }, value);
  } else {
    return "<object>";
  }
}

}  // namespace promise_detail

// What a block hands back to settle a promise of T: a value, an error (which
// rejects) or a promise of T (whose outcome is adopted). Built implicitly from
// any of the three; for a promise of nothing, from nothing or nullptr (nil).
template <class T>
class PromiseResult {
 public:
  using ValueType = typename promise_detail::ValueOf<T>::type;

  PromiseResult()
    requires std::is_void_v<T>
      : outcome_(std::in_place_index<0>, nullptr) {}
  PromiseResult(std::nullptr_t)
    requires std::is_void_v<T>
      : outcome_(std::in_place_index<0>, nullptr) {}
  PromiseResult(std::monostate)
    requires std::is_void_v<T>
      : outcome_(std::in_place_index<0>, nullptr) {}
  template <class V>
    requires(!std::is_void_v<T> && std::is_convertible_v<V &&, T> &&
             !promise_detail::IsPromisePtr<std::decay_t<V>>::value &&
             !promise_detail::IsPromiseResult<std::decay_t<V>>::value &&
             !std::is_same_v<std::decay_t<V>, foundation::Error>)
  PromiseResult(V&& value) : outcome_(std::in_place_index<0>, promise_detail::box<T>(std::forward<V>(value))) {}
  PromiseResult(foundation::Error error) : outcome_(std::in_place_index<1>, std::move(error)) {}
  // REQUIRES: promise is not null (throws std::invalid_argument otherwise).
  PromiseResult(std::shared_ptr<RPMPromise<T>> promise);

  const RPMPromiseCore::Outcome& outcome() const& { return outcome_; }
  RPMPromiseCore::Outcome takeOutcome() && { return std::move(outcome_); }

 private:
  RPMPromiseCore::Outcome outcome_;
};

template <class T>
class RPMPromise final : public RPMPromiseCore {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, foundation::Error>,
                "an error is always a rejection, never a value");
  static_assert(!std::is_reference_v<T>, "promises hold values");

  struct Key {
    explicit Key() = default;
  };

 public:
  using ValueType = typename promise_detail::ValueOf<T>::type;
  using Ptr = std::shared_ptr<RPMPromise>;
  using Error = foundation::Error;
  using OptionalError = std::optional<Error>;
  // One outcome of any: the value or the error.
  using Settled = std::variant<ValueType, Error>;
  using AllPtr = std::shared_ptr<RPMPromise<std::vector<ValueType>>>;
  using AnyPtr = std::shared_ptr<RPMPromise<std::vector<Settled>>>;

  // A block taking the value (nothing for a promise of nothing) returning R.
  template <class R>
  using ValueBlock = typename promise_detail::ValueBlockOf<T, R>::type;
  template <class U>
  using ChainedFulfill = ValueBlock<PromiseResult<U>>;
  template <class U>
  using ChainedReject = std::type_identity_t<std::function<PromiseResult<U>(const Error&)>>;
  using FulfillBlock = std::function<void(PromiseResult<T>)>;
  using RejectBlock = std::function<void(const Error&)>;
  using AsyncWork = std::function<void(FulfillBlock fulfill, RejectBlock reject)>;
  using Work = std::function<PromiseResult<T>()>;
  using RetryCondition = RPMPromiseCore::RetryConditionFn;
  template <class Item>
  using Combine = std::function<PromiseResult<T>(const ValueType& partial, const Item& item)>;
  // The work block of a completion-handler wrapper, given the handler.
  template <class... Args>
  using CompletionWork = std::function<void(std::function<void(Args...)> handler)>;

  // Made only through pendingPromise() and resolvedWith().
  RPMPromise(Key, PendingTag tag) : RPMPromiseCore(tag) {}
  RPMPromise(Key, Box value) : RPMPromiseCore(std::move(value)) {}
  RPMPromise(Key, Error error) : RPMPromiseCore(std::move(error)) {}

  // --- Creation and resolution. ---------------------------------------------

  // A new pending promise; it counts in the dispatch group until it resolves
  // or is freed.
  static Ptr pendingPromise() { return std::make_shared<RPMPromise>(Key(), PendingTag()); }
  // A promise already fulfilled with value (nil for a promise of nothing) or
  // rejected with error. It never enters the dispatch group.
  static Ptr resolvedWith(ValueType value) {
    return std::make_shared<RPMPromise>(Key(), promise_detail::box<T>(std::move(value)));
  }
  static Ptr resolvedWith()
    requires std::is_void_v<T>
  {
    return resolvedWith(ValueType());
  }
  static Ptr resolvedWith(Error error) { return std::make_shared<RPMPromise>(Key(), std::move(error)); }

  // Fulfils a pending promise; ignored once resolved.
  void fulfill(ValueType value) { fulfillBox(promise_detail::box<T>(std::move(value))); }
  void fulfill()
    requires std::is_void_v<T>
  {
    fulfillBox(nullptr);
  }
  // An error given as the value rejects, whichever way it arrives.
  void fulfill(const Error& error) { reject(error); }
  using RPMPromiseCore::reject;

  // The value once fulfilled; nothing while pending or when rejected.
  std::optional<ValueType> value() const {
    if (!isFulfilled()) return std::nullopt;
    return promise_detail::unbox<T>(valueBox());
  }

  // Runs fulfill or reject on the queue once the promise resolves (later, on
  // the queue, even when it already has). An empty block is not called.
  // REQUIRES: queue is not null.
  void observeOnQueue(const QueuePtr& queue, ValueBlock<void> fulfill, RejectBlock reject) {
    FulfillFn onFulfill;
    if (fulfill) {
      onFulfill = [fulfill = std::move(fulfill)](const Box& value) mutable {
        promise_detail::callWithValue<T>(fulfill, value);
      };
    }
    observe(queue, std::move(onFulfill), std::move(reject));
  }

  // A new promise settled on the queue by chainedFulfill(value) or
  // chainedReject(error). An empty block passes the value or error through
  // unchanged. REQUIRES: chainedFulfill is given when U is not T.
  template <class U = T>
  std::shared_ptr<RPMPromise<U>> chainOnQueue(const QueuePtr& queue, ChainedFulfill<U> chainedFulfill,
                                              ChainedReject<U> chainedReject) {
    if constexpr (!std::is_same_v<U, T>) {
      if (!chainedFulfill) throw std::invalid_argument("RPMPromise: a value cannot pass through to another type");
    }
    auto result = RPMPromise<U>::pendingPromise();
    ChainedFulfillFn onFulfill;
    ChainedRejectFn onReject;
    if (chainedFulfill) {
      onFulfill = [block = std::move(chainedFulfill)](const Box& value) mutable {
        return promise_detail::callWithValue<T>(block, value).takeOutcome();
      };
    }
    if (chainedReject) {
      onReject = [block = std::move(chainedReject)](const Error& error) mutable {
        return block(error).takeOutcome();
      };
    }
    chain(queue, std::move(onFulfill), std::move(onReject), result);
    return result;
  }

  // --- Starting work. ---------------------------------------------------------

  // Calls work on the queue with a fulfil block (a promise given to it is
  // adopted, an error rejects) and a reject block; only the first call of
  // either counts. Returns the pending promise at once.
  static Ptr async(AsyncWork work) { return onQueueAsync(defaultDispatchQueue(), std::move(work)); }
  static Ptr onQueueAsync(const QueuePtr& queue, AsyncWork work) {
    auto result = pendingPromise();
    runAsync(
        queue,
        [work = std::move(work)](ResolveFn fulfill, RejectFn reject) {
          work([fulfill = std::move(fulfill)](PromiseResult<T> outcome) { fulfill(std::move(outcome).takeOutcome()); },
               std::move(reject));
        },
        result);
    return result;
  }

  // Calls work on the queue and settles the promise with what it returns.
  // (Named with an underscore: `do` is taken by the language.)
  template <class F>
  static Ptr do_(F&& work) {
    return onQueueDo(defaultDispatchQueue(), std::forward<F>(work));
  }
  template <class F>
  static Ptr onQueueDo(const QueuePtr& queue, F&& work) {
    auto result = pendingPromise();
    runDo(
        queue,
        [work = std::forward<F>(work)]() mutable {
          return promise_detail::outcomeOf<T>([&]() -> decltype(auto) { return work(); });
        },
        result);
    return result;
  }

  // --- Chaining. --------------------------------------------------------------

  // Settles the new promise with block(value); a rejection passes through and
  // the block is not called. The new promise's type follows the block's
  // result: U for U, PromiseResult<U> or a promise of U; T for an error.
  template <class F>
  auto then(F&& block) {
    return onQueueThen(defaultDispatchQueue(), std::forward<F>(block));
  }
  template <class F>
  auto onQueueThen(const QueuePtr& queue, F&& block) {
    using U = typename promise_detail::SettledValue<promise_detail::ValueCallResult<T, F>, T>::type;
    auto result = RPMPromise<U>::pendingPromise();
    chain(
        queue,
        [block = std::forward<F>(block)](const Box& value) mutable {
          return promise_detail::outcomeOf<U>(
              [&]() -> decltype(auto) { return promise_detail::callWithValue<T>(block, value); });
        },
        nullptr, result);
    return result;
  }

  // Calls block(error) on a rejection and rejects the new promise with the
  // same error; a fulfilment passes through and the block is not called.
  // (Named with an underscore: `catch` is taken by the language.)
  template <class F>
  Ptr catch_(F&& block) {
    return onQueueCatch(defaultDispatchQueue(), std::forward<F>(block));
  }
  template <class F>
  Ptr onQueueCatch(const QueuePtr& queue, F&& block) {
    auto result = pendingPromise();
    chain(
        queue, nullptr,
        [block = std::forward<F>(block)](const Error& error) mutable {
          block(error);
          return Outcome(std::in_place_index<1>, error);
        },
        result);
    return result;
  }

  // Settles the new promise with block(error) on a rejection; a fulfilment
  // passes through.
  template <class F>
  Ptr recover(F&& block) {
    return onQueueRecover(defaultDispatchQueue(), std::forward<F>(block));
  }
  template <class F>
  Ptr onQueueRecover(const QueuePtr& queue, F&& block) {
    auto result = pendingPromise();
    chain(
        queue, nullptr,
        [block = std::forward<F>(block)](const Error& error) mutable {
          return promise_detail::outcomeOf<T>([&]() -> decltype(auto) { return block(error); });
        },
        result);
    return result;
  }

  // Runs block on either outcome, then mirrors this promise.
  template <class F>
  Ptr always(F&& block) {
    return onQueueAlways(defaultDispatchQueue(), std::forward<F>(block));
  }
  template <class F>
  Ptr onQueueAlways(const QueuePtr& queue, F&& block) {
    auto result = pendingPromise();
    auto shared = std::make_shared<std::decay_t<F>>(std::forward<F>(block));
    chain(
        queue,
        [shared](const Box& value) {
          (*shared)();
          return Outcome(std::in_place_index<0>, value);
        },
        [shared](const Error& error) {
          (*shared)();
          return Outcome(std::in_place_index<1>, error);
        },
        result);
    return result;
  }

  // Passes the value on when predicate(value) is true; otherwise rejects with
  // code RPMPromiseErrorCodeValidationFailure. A rejection passes through and
  // the predicate is not called.
  template <class F>
  Ptr validate(F&& predicate) {
    return onQueueValidate(defaultDispatchQueue(), std::forward<F>(predicate));
  }
  template <class F>
  Ptr onQueueValidate(const QueuePtr& queue, F&& predicate) {
    auto result = pendingPromise();
    chain(
        queue,
        [predicate = std::forward<F>(predicate)](const Box& value) mutable {
          if (promise_detail::callWithValue<T>(predicate, value)) return Outcome(std::in_place_index<0>, value);
          return Outcome(std::in_place_index<1>, promiseError(RPMPromiseErrorCodeValidationFailure));
        },
        nullptr, result);
    return result;
  }

  // --- Timing. ----------------------------------------------------------------

  // Fulfils the new promise interval seconds after this one fulfils; a
  // rejection passes on at once.
  Ptr delay(double interval) { return onQueueDelay(defaultDispatchQueue(), interval); }
  Ptr onQueueDelay(const QueuePtr& queue, double interval) {
    auto result = pendingPromise();
    runDelay(queue, interval, result);
    return result;
  }

  // Mirrors this promise, but rejects with code RPMPromiseErrorCodeTimedOut
  // when it has not resolved interval seconds after this call.
  Ptr timeout(double interval) { return onQueueTimeout(defaultDispatchQueue(), interval); }
  Ptr onQueueTimeout(const QueuePtr& queue, double interval) {
    auto result = pendingPromise();
    runTimeout(queue, interval, result);
    return result;
  }

  // --- Combinators. ----------------------------------------------------------

  // Fulfils with every value in item order once all items fulfil; the first
  // error (an error item, at once, or the first rejection) rejects. Plain
  // values count as fulfilled promises. An empty list fulfils at once.
  static AllPtr all(std::vector<PromiseResult<T>> items) {
    return onQueueAll(defaultDispatchQueue(), std::move(items));
  }
  static AllPtr onQueueAll(const QueuePtr& queue, std::vector<PromiseResult<T>> items) {
    using Values = std::vector<ValueType>;
    if (items.empty()) return RPMPromise<Values>::resolvedWith(Values());
    auto result = RPMPromise<Values>::pendingPromise();
    runAll(
        queue, outcomesOf(std::move(items)),
        [](std::vector<Box> boxes) -> Box {
          auto values = std::make_shared<Values>();
          values->reserve(boxes.size());
          for (const Box& value : boxes) values->push_back(promise_detail::unbox<T>(value));
          return values;
        },
        result);
    return result;
  }

  // Waits for every item; fulfils with each value or error in item order when
  // at least one fulfilled, else rejects with the last error to arrive. An
  // empty list fulfils at once.
  static AnyPtr any(std::vector<PromiseResult<T>> items) {
    return onQueueAny(defaultDispatchQueue(), std::move(items));
  }
  static AnyPtr onQueueAny(const QueuePtr& queue, std::vector<PromiseResult<T>> items) {
    using Outcomes = std::vector<Settled>;
    if (items.empty()) return RPMPromise<Outcomes>::resolvedWith(Outcomes());
    auto result = RPMPromise<Outcomes>::pendingPromise();
    runAny(
        queue, outcomesOf(std::move(items)),
        [](std::vector<Settlement> settlements) -> Box {
          auto outcomes = std::make_shared<Outcomes>();
          outcomes->reserve(settlements.size());
          for (const Settlement& settlement : settlements) {
            if (settlement.index() == 0) {
              outcomes->emplace_back(std::in_place_index<0>, promise_detail::unbox<T>(std::get<0>(settlement)));
            } else {
              outcomes->emplace_back(std::in_place_index<1>, std::get<1>(settlement));
            }
          }
          return outcomes;
        },
        result);
    return result;
  }

  // Settles with the first plain item, else with the first item promise to
  // resolve. An empty list stays pending.
  static Ptr race(std::vector<PromiseResult<T>> items) {
    return onQueueRace(defaultDispatchQueue(), std::move(items));
  }
  static Ptr onQueueRace(const QueuePtr& queue, std::vector<PromiseResult<T>> items) {
    auto result = pendingPromise();
    runRace(queue, outcomesOf(std::move(items)), result);
    return result;
  }

  // Folds the items into this promise's value, one chained step per item:
  // combine(partial, item) returns the next partial (a value, an error or a
  // promise). A rejection skips the remaining steps. No items: this promise.
  template <class Item = ValueType, class F>
  Ptr reduce(std::vector<Item> items, F&& combine) {
    return onQueueReduce(defaultDispatchQueue(), std::move(items), std::forward<F>(combine));
  }
  template <class Item = ValueType, class F>
  Ptr onQueueReduce(const QueuePtr& queue, std::vector<Item> items, F&& combine) {
    Ptr current = self();
    auto shared = std::make_shared<std::decay_t<F>>(std::forward<F>(combine));
    for (Item& item : items) {
      auto next = pendingPromise();
      current->chain(
          queue,
          [shared, item = std::move(item)](const Box& partial) {
            return promise_detail::outcomeOf<T>(
                [&]() -> decltype(auto) { return (*shared)(promise_detail::unbox<T>(partial), item); });
          },
          nullptr, next);
      current = std::move(next);
    }
    return current;
  }

  // --- Retrying. ---------------------------------------------------------------

  // Calls work at once on the calling thread; while its outcome is an error
  // (directly or through a returned promise), attempts remain (count, then
  // one fewer each time) and condition (when given) agrees, calls it again on
  // the queue after delay seconds. At most count + 1 calls; the last error
  // rejects. retry: count 1; attempts without delay: 1.0 seconds, no condition.
  template <class F>
  static Ptr retry(F&& work) {
    return onQueueRetry(defaultDispatchQueue(), std::forward<F>(work));
  }
  template <class F>
  static Ptr onQueueRetry(const QueuePtr& queue, F&& work) {
    return onQueueAttempts(queue, 1, std::forward<F>(work));
  }
  template <class F>
  static Ptr attempts(int64_t count, F&& work) {
    return onQueueAttempts(defaultDispatchQueue(), count, std::forward<F>(work));
  }
  template <class F>
  static Ptr onQueueAttempts(const QueuePtr& queue, int64_t count, F&& work) {
    return onQueueAttempts(queue, count, 1.0, nullptr, std::forward<F>(work));
  }
  template <class F>
  static Ptr attempts(int64_t count, double delay, RetryCondition condition, F&& work) {
    return onQueueAttempts(defaultDispatchQueue(), count, delay, std::move(condition), std::forward<F>(work));
  }
  template <class F>
  static Ptr onQueueAttempts(const QueuePtr& queue, int64_t count, double delay, RetryCondition condition,
                             F&& work) {
    auto result = pendingPromise();
    runRetry(
        queue, count, delay, std::move(condition),
        [work = std::forward<F>(work)]() mutable {
          return promise_detail::outcomeOf<T>([&]() -> decltype(auto) { return work(); });
        },
        result);
    return result;
  }

  // --- Completion-handler wrappers. -------------------------------------------
  // Each calls work on the queue with a handler and settles the promise from
  // the handler's first call: an error rejects, otherwise the promise is
  // fulfilled with what the handler was given. Later calls change nothing; a
  // handler that is never called leaves the promise pending. The handler may
  // be called from any thread.

  // Fulfilled with nil.
  static std::shared_ptr<RPMPromise<void>> wrapCompletion(CompletionWork<> work) {
    return onQueueWrapCompletion(defaultDispatchQueue(), std::move(work));
  }
  static std::shared_ptr<RPMPromise<void>> onQueueWrapCompletion(const QueuePtr& queue, CompletionWork<> work) {
    return RPMPromise<void>::onQueueAsync(queue, [work = std::move(work)](auto fulfill, auto) {
      work([fulfill] { fulfill(nullptr); });
    });
  }
  // Fulfilled with the object.
  static Ptr wrapObjectCompletion(CompletionWork<const ValueType&> work) {
    return onQueueWrapObjectCompletion(defaultDispatchQueue(), std::move(work));
  }
  static Ptr onQueueWrapObjectCompletion(const QueuePtr& queue, CompletionWork<const ValueType&> work) {
    return onQueueAsync(queue, [work = std::move(work)](auto fulfill, auto) {
      work([fulfill](const ValueType& object) { fulfill(object); });
    });
  }
  // Rejected with the error when there is one, else fulfilled with nil.
  static std::shared_ptr<RPMPromise<void>> wrapErrorCompletion(CompletionWork<const OptionalError&> work) {
    return onQueueWrapErrorCompletion(defaultDispatchQueue(), std::move(work));
  }
  static std::shared_ptr<RPMPromise<void>> onQueueWrapErrorCompletion(const QueuePtr& queue,
                                                                      CompletionWork<const OptionalError&> work) {
    return RPMPromise<void>::onQueueAsync(queue, [work = std::move(work)](auto fulfill, auto reject) {
      work([fulfill, reject](const OptionalError& error) { error ? reject(*error) : fulfill(nullptr); });
    });
  }
  // Rejected with the error when there is one, else fulfilled with the object.
  static Ptr wrapObjectOrErrorCompletion(CompletionWork<const ValueType&, const OptionalError&> work) {
    return onQueueWrapObjectOrErrorCompletion(defaultDispatchQueue(), std::move(work));
  }
  static Ptr onQueueWrapObjectOrErrorCompletion(const QueuePtr& queue,
                                                CompletionWork<const ValueType&, const OptionalError&> work) {
    return onQueueAsync(queue, [work = std::move(work)](auto fulfill, auto reject) {
      work([fulfill, reject](const ValueType& object, const OptionalError& error) {
        error ? reject(*error) : fulfill(object);
      });
    });
  }
  static Ptr wrapErrorOrObjectCompletion(CompletionWork<const OptionalError&, const ValueType&> work) {
    return onQueueWrapErrorOrObjectCompletion(defaultDispatchQueue(), std::move(work));
  }
  static Ptr onQueueWrapErrorOrObjectCompletion(const QueuePtr& queue,
                                                CompletionWork<const OptionalError&, const ValueType&> work) {
    return onQueueAsync(queue, [work = std::move(work)](auto fulfill, auto reject) {
      work([fulfill, reject](const OptionalError& error, const ValueType& object) {
        error ? reject(*error) : fulfill(object);
      });
    });
  }
  // Rejected with the error when there is one, else fulfilled with the pair
  // of objects in order. An object missing from a nullable type stays in the
  // pair as its null, the way all() keeps a nil value.
  template <class A, class B>
  static std::shared_ptr<RPMPromise<std::pair<A, B>>> wrap2ObjectsOrErrorCompletion(
      CompletionWork<const A&, const B&, const OptionalError&> work) {
    return onQueueWrap2ObjectsOrErrorCompletion<A, B>(defaultDispatchQueue(), std::move(work));
  }
  template <class A, class B>
  static std::shared_ptr<RPMPromise<std::pair<A, B>>> onQueueWrap2ObjectsOrErrorCompletion(
      const QueuePtr& queue, CompletionWork<const A&, const B&, const OptionalError&> work) {
    return RPMPromise<std::pair<A, B>>::onQueueAsync(queue, [work = std::move(work)](auto fulfill, auto reject) {
      work([fulfill, reject](const A& first, const B& second, const OptionalError& error) {
        error ? reject(*error) : fulfill(std::pair<A, B>(first, second));
      });
    });
  }
  // Fulfilled with the flag, number or double.
  static std::shared_ptr<RPMPromise<bool>> wrapBoolCompletion(CompletionWork<bool> work) {
    return onQueueWrapBoolCompletion(defaultDispatchQueue(), std::move(work));
  }
  static std::shared_ptr<RPMPromise<bool>> onQueueWrapBoolCompletion(const QueuePtr& queue,
                                                                     CompletionWork<bool> work) {
    return wrapPlain<bool>(queue, std::move(work));
  }
  static std::shared_ptr<RPMPromise<bool>> wrapBoolOrErrorCompletion(CompletionWork<bool, const OptionalError&> work) {
    return onQueueWrapBoolOrErrorCompletion(defaultDispatchQueue(), std::move(work));
  }
  static std::shared_ptr<RPMPromise<bool>> onQueueWrapBoolOrErrorCompletion(
      const QueuePtr& queue, CompletionWork<bool, const OptionalError&> work) {
    return wrapPlainOrError<bool>(queue, std::move(work));
  }
  static std::shared_ptr<RPMPromise<int64_t>> wrapIntegerCompletion(CompletionWork<int64_t> work) {
    return onQueueWrapIntegerCompletion(defaultDispatchQueue(), std::move(work));
  }
  static std::shared_ptr<RPMPromise<int64_t>> onQueueWrapIntegerCompletion(const QueuePtr& queue,
                                                                           CompletionWork<int64_t> work) {
    return wrapPlain<int64_t>(queue, std::move(work));
  }
  static std::shared_ptr<RPMPromise<int64_t>> wrapIntegerOrErrorCompletion(
      CompletionWork<int64_t, const OptionalError&> work) {
    return onQueueWrapIntegerOrErrorCompletion(defaultDispatchQueue(), std::move(work));
  }
  static std::shared_ptr<RPMPromise<int64_t>> onQueueWrapIntegerOrErrorCompletion(
      const QueuePtr& queue, CompletionWork<int64_t, const OptionalError&> work) {
    return wrapPlainOrError<int64_t>(queue, std::move(work));
  }
  static std::shared_ptr<RPMPromise<double>> wrapDoubleCompletion(CompletionWork<double> work) {
    return onQueueWrapDoubleCompletion(defaultDispatchQueue(), std::move(work));
  }
  static std::shared_ptr<RPMPromise<double>> onQueueWrapDoubleCompletion(const QueuePtr& queue,
                                                                         CompletionWork<double> work) {
    return wrapPlain<double>(queue, std::move(work));
  }
  static std::shared_ptr<RPMPromise<double>> wrapDoubleOrErrorCompletion(
      CompletionWork<double, const OptionalError&> work) {
    return onQueueWrapDoubleOrErrorCompletion(defaultDispatchQueue(), std::move(work));
  }
  static std::shared_ptr<RPMPromise<double>> onQueueWrapDoubleOrErrorCompletion(
      const QueuePtr& queue, CompletionWork<double, const OptionalError&> work) {
    return wrapPlainOrError<double>(queue, std::move(work));
  }

  // --- Block-valued accessors. -------------------------------------------------
  // Each returns a block that performs the operation of the same name: on this
  // promise (held by the block) for instance operations, on the class for
  // class operations. The ...On forms take the queue first. Blocks given to
  // these keep the value type (a then block returns a PromiseResult<T>).

  static std::function<Ptr()> pending() {
    return [] { return pendingPromise(); };
  }
  static std::function<Ptr(Settled)> resolved() {
    return [](Settled resolution) {
      if (resolution.index() == 1) return resolvedWith(std::get<1>(std::move(resolution)));
      return resolvedWith(std::get<0>(std::move(resolution)));
    };
  }
  static std::function<Ptr(AsyncWork)> async() {
    return [](AsyncWork work) { return async(std::move(work)); };
  }
  static std::function<Ptr(const QueuePtr&, AsyncWork)> asyncOn() {
    return [](const QueuePtr& queue, AsyncWork work) { return onQueueAsync(queue, std::move(work)); };
  }
  static std::function<Ptr(const QueuePtr&, Work)> doOn() {
    return [](const QueuePtr& queue, Work work) { return onQueueDo(queue, std::move(work)); };
  }
  std::function<Ptr(ChainedFulfill<T>)> then() {
    return [self = self()](ChainedFulfill<T> block) { return self->then(std::move(block)); };
  }
  std::function<Ptr(const QueuePtr&, ChainedFulfill<T>)> thenOn() {
    return [self = self()](const QueuePtr& queue, ChainedFulfill<T> block) {
      return self->onQueueThen(queue, std::move(block));
    };
  }
  std::function<Ptr(RejectBlock)> catch_() {
    return [self = self()](RejectBlock block) { return self->catch_(std::move(block)); };
  }
  std::function<Ptr(const QueuePtr&, RejectBlock)> catchOn() {
    return [self = self()](const QueuePtr& queue, RejectBlock block) {
      return self->onQueueCatch(queue, std::move(block));
    };
  }
  std::function<Ptr(ChainedReject<T>)> recover() {
    return [self = self()](ChainedReject<T> block) { return self->recover(std::move(block)); };
  }
  std::function<Ptr(const QueuePtr&, ChainedReject<T>)> recoverOn() {
    return [self = self()](const QueuePtr& queue, ChainedReject<T> block) {
      return self->onQueueRecover(queue, std::move(block));
    };
  }
  std::function<Ptr(std::function<void()>)> always() {
    return [self = self()](std::function<void()> block) { return self->always(std::move(block)); };
  }
  std::function<Ptr(const QueuePtr&, std::function<void()>)> alwaysOn() {
    return [self = self()](const QueuePtr& queue, std::function<void()> block) {
      return self->onQueueAlways(queue, std::move(block));
    };
  }
  std::function<Ptr(ValueBlock<bool>)> validate() {
    return [self = self()](ValueBlock<bool> predicate) { return self->validate(std::move(predicate)); };
  }
  std::function<Ptr(const QueuePtr&, ValueBlock<bool>)> validateOn() {
    return [self = self()](const QueuePtr& queue, ValueBlock<bool> predicate) {
      return self->onQueueValidate(queue, std::move(predicate));
    };
  }
  std::function<Ptr(double)> delay() {
    return [self = self()](double interval) { return self->delay(interval); };
  }
  std::function<Ptr(const QueuePtr&, double)> delayOn() {
    return [self = self()](const QueuePtr& queue, double interval) { return self->onQueueDelay(queue, interval); };
  }
  std::function<Ptr(double)> timeout() {
    return [self = self()](double interval) { return self->timeout(interval); };
  }
  std::function<Ptr(const QueuePtr&, double)> timeoutOn() {
    return [self = self()](const QueuePtr& queue, double interval) {
      return self->onQueueTimeout(queue, interval);
    };
  }
  static std::function<AllPtr(std::vector<PromiseResult<T>>)> all() {
    return [](std::vector<PromiseResult<T>> items) { return all(std::move(items)); };
  }
  static std::function<AllPtr(const QueuePtr&, std::vector<PromiseResult<T>>)> allOn() {
    return [](const QueuePtr& queue, std::vector<PromiseResult<T>> items) {
      return onQueueAll(queue, std::move(items));
    };
  }
  static std::function<AnyPtr(std::vector<PromiseResult<T>>)> any() {
    return [](std::vector<PromiseResult<T>> items) { return any(std::move(items)); };
  }
  static std::function<AnyPtr(const QueuePtr&, std::vector<PromiseResult<T>>)> anyOn() {
    return [](const QueuePtr& queue, std::vector<PromiseResult<T>> items) {
      return onQueueAny(queue, std::move(items));
    };
  }
  static std::function<Ptr(std::vector<PromiseResult<T>>)> race() {
    return [](std::vector<PromiseResult<T>> items) { return race(std::move(items)); };
  }
  static std::function<Ptr(const QueuePtr&, std::vector<PromiseResult<T>>)> raceOn() {
    return [](const QueuePtr& queue, std::vector<PromiseResult<T>> items) {
      return onQueueRace(queue, std::move(items));
    };
  }
  template <class Item = ValueType>
  std::function<Ptr(std::vector<Item>, Combine<Item>)> reduce() {
    return [self = self()](std::vector<Item> items, Combine<Item> combine) {
      return self->template reduce<Item>(std::move(items), std::move(combine));
    };
  }
  template <class Item = ValueType>
  std::function<Ptr(const QueuePtr&, std::vector<Item>, Combine<Item>)> reduceOn() {
    return [self = self()](const QueuePtr& queue, std::vector<Item> items, Combine<Item> combine) {
      return self->template onQueueReduce<Item>(queue, std::move(items), std::move(combine));
    };
  }
  static std::function<Ptr(Work)> retry() {
    return [](Work work) { return retry(std::move(work)); };
  }
  static std::function<Ptr(const QueuePtr&, Work)> retryOn() {
    return [](const QueuePtr& queue, Work work) { return onQueueRetry(queue, std::move(work)); };
  }
  static std::function<Ptr(int64_t, double, RetryCondition, Work)> retryAgain() {
    return [](int64_t count, double delay, RetryCondition condition, Work work) {
      return attempts(count, delay, std::move(condition), std::move(work));
    };
  }
  static std::function<Ptr(const QueuePtr&, int64_t, double, RetryCondition, Work)> retryAgainOn() {
    return [](const QueuePtr& queue, int64_t count, double delay, RetryCondition condition, Work work) {
      return onQueueAttempts(queue, count, delay, std::move(condition), std::move(work));
    };
  }
  static std::function<std::shared_ptr<RPMPromise<void>>(CompletionWork<>)> wrapCompletion() {
    return [](CompletionWork<> work) { return wrapCompletion(std::move(work)); };
  }
  static std::function<std::shared_ptr<RPMPromise<void>>(const QueuePtr&, CompletionWork<>)> wrapCompletionOn() {
    return [](const QueuePtr& queue, CompletionWork<> work) { return onQueueWrapCompletion(queue, std::move(work)); };
  }
  static std::function<Ptr(CompletionWork<const ValueType&>)> wrapObjectCompletion() {
    return [](CompletionWork<const ValueType&> work) { return wrapObjectCompletion(std::move(work)); };
  }
  static std::function<Ptr(const QueuePtr&, CompletionWork<const ValueType&>)> wrapObjectCompletionOn() {
    return [](const QueuePtr& queue, CompletionWork<const ValueType&> work) {
      return onQueueWrapObjectCompletion(queue, std::move(work));
    };
  }
  static std::function<std::shared_ptr<RPMPromise<void>>(CompletionWork<const OptionalError&>)>
  wrapErrorCompletion() {
    return [](CompletionWork<const OptionalError&> work) { return wrapErrorCompletion(std::move(work)); };
  }
  static std::function<std::shared_ptr<RPMPromise<void>>(const QueuePtr&, CompletionWork<const OptionalError&>)>
  wrapErrorCompletionOn() {
    return [](const QueuePtr& queue, CompletionWork<const OptionalError&> work) {
      return onQueueWrapErrorCompletion(queue, std::move(work));
    };
  }
  static std::function<Ptr(CompletionWork<const ValueType&, const OptionalError&>)> wrapObjectOrErrorCompletion() {
    return [](CompletionWork<const ValueType&, const OptionalError&> work) {
      return wrapObjectOrErrorCompletion(std::move(work));
    };
  }
  static std::function<Ptr(const QueuePtr&, CompletionWork<const ValueType&, const OptionalError&>)>
  wrapObjectOrErrorCompletionOn() {
    return [](const QueuePtr& queue, CompletionWork<const ValueType&, const OptionalError&> work) {
      return onQueueWrapObjectOrErrorCompletion(queue, std::move(work));
    };
  }
  static std::function<Ptr(CompletionWork<const OptionalError&, const ValueType&>)> wrapErrorOrObjectCompletion() {
    return [](CompletionWork<const OptionalError&, const ValueType&> work) {
      return wrapErrorOrObjectCompletion(std::move(work));
    };
  }
  static std::function<Ptr(const QueuePtr&, CompletionWork<const OptionalError&, const ValueType&>)>
  wrapErrorOrObjectCompletionOn() {
    return [](const QueuePtr& queue, CompletionWork<const OptionalError&, const ValueType&> work) {
      return onQueueWrapErrorOrObjectCompletion(queue, std::move(work));
    };
  }
  template <class A, class B>
  static std::function<std::shared_ptr<RPMPromise<std::pair<A, B>>>(
      CompletionWork<const A&, const B&, const OptionalError&>)>
  wrap2ObjectsOrErrorCompletion() {
    return [](CompletionWork<const A&, const B&, const OptionalError&> work) {
      return wrap2ObjectsOrErrorCompletion<A, B>(std::move(work));
    };
  }
  template <class A, class B>
  static std::function<std::shared_ptr<RPMPromise<std::pair<A, B>>>(
      const QueuePtr&, CompletionWork<const A&, const B&, const OptionalError&>)>
  wrap2ObjectsOrErrorCompletionOn() {
    return [](const QueuePtr& queue, CompletionWork<const A&, const B&, const OptionalError&> work) {
      return onQueueWrap2ObjectsOrErrorCompletion<A, B>(queue, std::move(work));
    };
  }
  static std::function<std::shared_ptr<RPMPromise<bool>>(CompletionWork<bool>)> wrapBoolCompletion() {
    return [](CompletionWork<bool> work) { return wrapBoolCompletion(std::move(work)); };
  }
  static std::function<std::shared_ptr<RPMPromise<bool>>(const QueuePtr&, CompletionWork<bool>)>
  wrapBoolCompletionOn() {
    return [](const QueuePtr& queue, CompletionWork<bool> work) {
      return onQueueWrapBoolCompletion(queue, std::move(work));
    };
  }
  static std::function<std::shared_ptr<RPMPromise<bool>>(CompletionWork<bool, const OptionalError&>)>
  wrapBoolOrErrorCompletion() {
    return [](CompletionWork<bool, const OptionalError&> work) { return wrapBoolOrErrorCompletion(std::move(work)); };
  }
  static std::function<std::shared_ptr<RPMPromise<bool>>(const QueuePtr&, CompletionWork<bool, const OptionalError&>)>
  wrapBoolOrErrorCompletionOn() {
    return [](const QueuePtr& queue, CompletionWork<bool, const OptionalError&> work) {
      return onQueueWrapBoolOrErrorCompletion(queue, std::move(work));
    };
  }
  static std::function<std::shared_ptr<RPMPromise<int64_t>>(CompletionWork<int64_t>)> wrapIntegerCompletion() {
    return [](CompletionWork<int64_t> work) { return wrapIntegerCompletion(std::move(work)); };
  }
  static std::function<std::shared_ptr<RPMPromise<int64_t>>(const QueuePtr&, CompletionWork<int64_t>)>
  wrapIntegerCompletionOn() {
    return [](const QueuePtr& queue, CompletionWork<int64_t> work) {
      return onQueueWrapIntegerCompletion(queue, std::move(work));
    };
  }
  static std::function<std::shared_ptr<RPMPromise<int64_t>>(CompletionWork<int64_t, const OptionalError&>)>
  wrapIntegerOrErrorCompletion() {
    return [](CompletionWork<int64_t, const OptionalError&> work) {
      return wrapIntegerOrErrorCompletion(std::move(work));
    };
  }
  static std::function<std::shared_ptr<RPMPromise<int64_t>>(const QueuePtr&,
                                                            CompletionWork<int64_t, const OptionalError&>)>
  wrapIntegerOrErrorCompletionOn() {
    return [](const QueuePtr& queue, CompletionWork<int64_t, const OptionalError&> work) {
      return onQueueWrapIntegerOrErrorCompletion(queue, std::move(work));
    };
  }
  static std::function<std::shared_ptr<RPMPromise<double>>(CompletionWork<double>)> wrapDoubleCompletion() {
    return [](CompletionWork<double> work) { return wrapDoubleCompletion(std::move(work)); };
  }
  static std::function<std::shared_ptr<RPMPromise<double>>(const QueuePtr&, CompletionWork<double>)>
  wrapDoubleCompletionOn() {
    return [](const QueuePtr& queue, CompletionWork<double> work) {
      return onQueueWrapDoubleCompletion(queue, std::move(work));
    };
  }
  static std::function<std::shared_ptr<RPMPromise<double>>(CompletionWork<double, const OptionalError&>)>
  wrapDoubleOrErrorCompletion() {
    return [](CompletionWork<double, const OptionalError&> work) {
      return wrapDoubleOrErrorCompletion(std::move(work));
    };
  }
  static std::function<std::shared_ptr<RPMPromise<double>>(const QueuePtr&,
                                                           CompletionWork<double, const OptionalError&>)>
  wrapDoubleOrErrorCompletionOn() {
    return [](const QueuePtr& queue, CompletionWork<double, const OptionalError&> work) {
      return onQueueWrapDoubleOrErrorCompletion(queue, std::move(work));
    };
  }

 protected:
  std::string describeValue(const Box& value) const override {
    return promise_detail::describe(promise_detail::unbox<T>(value));
  }

 private:
  template <class>
  friend class RPMPromise;

  Ptr self() { return std::static_pointer_cast<RPMPromise>(shared_from_this()); }

  static std::vector<Outcome> outcomesOf(std::vector<PromiseResult<T>> items) {
    std::vector<Outcome> outcomes;
    outcomes.reserve(items.size());
    for (PromiseResult<T>& item : items) outcomes.push_back(std::move(item).takeOutcome());
    return outcomes;
  }

  template <class V>
  static std::shared_ptr<RPMPromise<V>> wrapPlain(const QueuePtr& queue, CompletionWork<V> work) {
    return RPMPromise<V>::onQueueAsync(queue, [work = std::move(work)](auto fulfill, auto) {
      work([fulfill](V value) { fulfill(value); });
    });
  }
  template <class V>
  static std::shared_ptr<RPMPromise<V>> wrapPlainOrError(const QueuePtr& queue,
                                                         CompletionWork<V, const OptionalError&> work) {
    return RPMPromise<V>::onQueueAsync(queue, [work = std::move(work)](auto fulfill, auto reject) {
      work([fulfill, reject](V value, const OptionalError& error) { error ? reject(*error) : fulfill(value); });
    });
  }
};

template <class T>
PromiseResult<T>::PromiseResult(std::shared_ptr<RPMPromise<T>> promise)
    : outcome_(std::in_place_index<2>, std::move(promise)) {
  if (!std::get<2>(outcome_)) throw std::invalid_argument("RPMPromise: a null promise is no result");
}

}  // namespace tessera
