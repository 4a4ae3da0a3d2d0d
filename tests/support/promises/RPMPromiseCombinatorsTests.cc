// all, any, race and retry over mixed outcomes, plain values and empty lists.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/Clock.h"
#include "tests/support/promises/PromiseTestSupport.h"

namespace tessera {
namespace {

using dispatch::Queue;
using foundation::Error;
using test::settled;
using test::testError;
using IntPromise = RPMPromise<int>;
using Items = std::vector<PromiseResult<int>>;

// Runs what the main queue holds now, and what that queues there in turn;
// a manual clock stands still meanwhile.
void runDue() { dispatch::RunLoop::runUntil([] { return false; }, 0); }

// Pending inputs are resolved, in the order listed, after the combination
// started; "settled early" is the outcome before any of them resolves.
struct LateResolution {
  // Shared with the item list given to the combination, so resolving it here is what the
  // combination observes.
  IntPromise::Ptr promise;
  // Must be a plain int or an error: whatever is not an error is read back as an int.
  PromiseResult<int> outcome;
};

// One row of a combinator table. items builds the inputs and records in its argument those to
// resolve later; combine starts the operation on them. The two strings are the outcome expected
// before and after the late resolutions.
struct CombinationCase {
  const char* name;
  std::function<std::shared_ptr<RPMPromiseCore>(Items)> combine;
  std::function<Items(std::vector<LateResolution>&)> items;
  std::string settledEarly;
  std::string settledLate;
};

// Works through each row in two stages: start the combination and check it with the late inputs
// still pending, then resolve those one by one and check again. Rows whose two strings are equal
// show that late inputs cannot change a settled result.
void runCombinationCases(const std::vector<CombinationCase>& cases) {
  for (const CombinationCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LateResolution> late;
    auto combined = c.combine(c.items(late));
    // Observers run through the main queue, so even inputs that are already resolved need a drain
    // before they show in the outcome.
    test::drain();
    EXPECT_EQ(settled(*combined), c.settledEarly);
    for (LateResolution& resolution : late) {
      const auto& outcome = resolution.outcome.outcome();
      // Index 1 holds an error. Index 0 holds a pointer without its type, which is why the value
      // has to be cast back to int.
      if (outcome.index() == 1) {
        resolution.promise->reject(std::get<1>(outcome));
      } else {
        resolution.promise->fulfill(*static_cast<const int*>(std::get<0>(outcome).get()));
      }
      // Lets this resolution reach the combination before the next one is made. Without the pause,
      // the rows that depend on arrival order would not test it cleanly.
      test::drain(0.005);
    }
    test::drain();
    EXPECT_EQ(settled(*combined), c.settledLate);
  }
}

// Makes a pending input and notes how it will be resolved, so that a row can write the input in
// place within its list.
IntPromise::Ptr later(std::vector<LateResolution>& late, PromiseResult<int> outcome) {
  auto promise = IntPromise::pendingPromise();
  // Braced lists are evaluated from left to right, so several calls within one Items{...} are
  // recorded, and later resolved, in item order.
  late.push_back({promise, std::move(outcome)});
  return promise;
}

TEST(RPMPromiseCombinatorsTest, AllFulfilsWithEveryValueOrRejectsWithTheFirstError) {
  auto all = [](Items items) { return IntPromise::all(std::move(items)); };
  runCombinationCases({
      {"values, plain values and late values", all,
       [](auto& late) { return Items{IntPromise::resolvedWith(1), 7, later(late, 3)}; }, "pending",
       "fulfilled (1, 7, 3)"},
      {"an error item rejects without waiting", all,
       [](auto& late) { return Items{later(late, 1), testError(2), later(late, testError(3))}; },
       "rejected test 2", "rejected test 2"},
      {"the first rejection decides", all,
       [](auto& late) { return Items{later(late, 1), later(late, testError(4)), later(late, testError(5))}; },
       "pending", "rejected test 4"},
      {"an already rejected promise", all,
       [](auto& late) { return Items{IntPromise::resolvedWith(testError(6)), later(late, 1)}; },
       "rejected test 6", "rejected test 6"},
  });
  // No drain comes before the check, so an empty list has to be fulfilled by the time the call
  // returns.
  auto empty = IntPromise::all({});
  EXPECT_EQ(settled(*empty), "fulfilled ()");

  // A nil value stands as the null object in its place.
  using Object = std::shared_ptr<int>;
  auto withNil = RPMPromise<Object>::all(
      {RPMPromise<Object>::resolvedWith(std::make_shared<int>(1)), RPMPromise<Object>::resolvedWith(nullptr)});
  ASSERT_TRUE(test::waitResolved(withNil));
  ASSERT_EQ(withNil->value()->size(), 2u);
  EXPECT_EQ(*withNil->value()->at(0), 1);
  EXPECT_EQ(withNil->value()->at(1), nullptr);
}

// A single success is enough for fulfilment, but the result still waits for each item and lists
// values and errors side by side. Only when no item succeeds does the promise reject.
TEST(RPMPromiseCombinatorsTest, AnyWaitsForEveryItemAndFailsOnlyWhenAllFail) {
  auto any = [](Items items) { return IntPromise::any(std::move(items)); };
  runCombinationCases({
      {"a value and an error, in item order", any,
       [](auto& late) { return Items{later(late, 1), later(late, testError(2))}; }, "pending",
       "fulfilled (1, test 2: The operation could not be completed. (test error 2.))"},
      {"plain values and errors count as resolved", any,
       [](auto&) { return Items{testError(3), 4}; }, 
       "fulfilled (test 3: The operation could not be completed. (test error 3.), 4)",
       "fulfilled (test 3: The operation could not be completed. (test error 3.), 4)"},
      {"all fail: the last rejection to arrive", any,
       [](auto& late) {
         // Named promises are used instead of later() because here the arrival order must differ
         // from the item order.
         auto first = IntPromise::pendingPromise();
         auto second = IntPromise::pendingPromise();
         auto third = IntPromise::pendingPromise();
         // Rejections arrive first, third, second.
         late.push_back({first, testError(5)});
         late.push_back({third, testError(6)});
         // Last to arrive but second in the list: the expected code 7 tells the last arrival apart
         // from the last item, which carries 6.
         late.push_back({second, testError(7)});
         return Items{first, second, third};
       },
       "pending", "rejected test 7"},
  });
  auto empty = IntPromise::any({});
  EXPECT_EQ(settled(*empty), "fulfilled ()");

  auto mixed = IntPromise::any({IntPromise::resolvedWith(1), testError(2)});
  ASSERT_TRUE(test::waitResolved(mixed));
  const auto outcomes = *mixed->value();
  ASSERT_EQ(outcomes.size(), 2u);
  // In each outcome alternative 0 is the value and alternative 1 the error; std::get throws if an
  // item landed in the wrong one.
  EXPECT_EQ(std::get<0>(outcomes[0]), 1);
  EXPECT_EQ(std::get<1>(outcomes[1]), testError(2));
}

TEST(RPMPromiseCombinatorsTest, RaceTakesThePlainItemOrTheFirstToResolve) {
  auto race = [](Items items) { return IntPromise::race(std::move(items)); };
  runCombinationCases({
      {"a plain value wins at once", race, [](auto& late) { return Items{later(late, 1), 2}; }, "fulfilled 2",
       "fulfilled 2"},
      {"a plain value wins over a resolved promise before it", race,
       [](auto&) { return Items{IntPromise::resolvedWith(1), 2}; }, "fulfilled 2", "fulfilled 2"},
      {"a plain error wins at once", race, [](auto& late) { return Items{later(late, 1), testError(3)}; },
       "rejected test 3", "rejected test 3"},
      {"the first promise to resolve", race,
       [](auto& late) {
         // The second item resolves first, so the result must be its error 4. A race decided by
         // list position would give 5.
         auto first = IntPromise::pendingPromise();
         auto second = IntPromise::pendingPromise();
         late.push_back({second, testError(4)});
         late.push_back({first, 5});
         return Items{first, second};
       },
       "pending", "rejected test 4"},
      {"an empty list stays pending", race, [](auto&) { return Items{}; }, "pending", "pending"},
  });
}

TEST(RPMPromiseCombinatorsTest, ReduceOfNoItemsIsTheReceiverItself) {
  auto receiver = IntPromise::resolvedWith(1);
  // Compares pointers: with nothing to fold, no new promise is made.
  EXPECT_EQ(receiver->reduce(std::vector<int>{}, [](int a, int b) { return a + b; }), receiver);

  // Starts from the receiver's 1 and adds the lengths 2 and 3, giving 6. The items need not have
  // the promise's value type.
  auto folded = receiver->reduce(std::vector<std::string>{"ab", "cde"}, [](int partial, const std::string& item) {
    return partial + static_cast<int>(item.size());
  });
  ASSERT_TRUE(test::waitResolved(folded));
  EXPECT_EQ(settled(*folded), "fulfilled 6");
}

// A work block that fails `failures` times (with codes 1, 2, ...) and then
// fulfils with the number of calls. Each call notes the clock's reading.
struct FlakyWork {
  // The counters sit behind shared pointers so that copies of the work share them, and so that the
  // const call operator can still update them.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<double>> times = std::make_shared<std::vector<double>>();
  // With failures = 1, call 1 gives error 1 and call 2 gives the value 2. A number above the
  // allowed attempts, such as 100, means that it never succeeds.
  int failures;
  bool throughPromise;

  PromiseResult<int> operator()() const {
    times->push_back(base::Clock::monotonicSeconds());  // every call runs on the retry queue, one at a time
    const int call = ++*calls;
    PromiseResult<int> outcome = call <= failures ? PromiseResult<int>(testError(call)) : PromiseResult<int>(call);
    if (!throughPromise) return outcome;
    // Delivers the same outcome from a worker through a promise, so a failure arrives after the
    // call has returned instead of as its direct result.
    return IntPromise::onQueueAsync(Queue::global(), [outcome](auto fulfill, auto) { fulfill(outcome); });
  }
};

// The count is the number of retries after the first attempt, so 2 allows three calls in all. Each
// row checks the number of calls, the spacing between them, the final outcome and what the
// condition was asked.
TEST(RPMPromiseCombinatorsTest, RetryCallsAgainAfterTheDelayWhileAttemptsAndTheConditionAllow) {
  struct Case {
    const char* name;
    int64_t count;
    bool withCondition;
    bool conditionAnswer;
    int failures;
    bool throughPromise;
    int expectedCalls;
    std::string expected;
  };
  // Rows with a count of 0 or below still expect one call, since the first attempt does not use up
  // the count. An operation that runs out of attempts rejects with its latest error, so three
  // failing calls end in code 3.
  const std::vector<Case> cases = {
      {"condition says no", 2, true, false, 100, false, 1, "rejected test 1"},
      {"condition says yes", 2, true, true, 100, false, 3, "rejected test 3"},
      {"no condition, always failing", 2, false, false, 100, false, 3, "rejected test 3"},
      {"succeeds on the second call", 2, false, false, 1, false, 2, "fulfilled 2"},
      {"failures through promises", 2, false, false, 2, true, 3, "fulfilled 3"},
      {"count 0", 0, false, false, 100, false, 1, "rejected test 1"},
      {"negative count", -3, false, false, 100, false, 1, "rejected test 1"},
  };
  constexpr double kDelay = 0.05;
  // Must exist before the first attempt, since the work reads this clock for its call times and
  // the retry delays run on it.
  base::ManualClockScope clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlakyWork work{.failures = c.failures, .throughPromise = c.throughPromise};
    std::mutex lock;
    std::vector<std::pair<int64_t, int64_t>> asked;  // (remaining, error code)
    // Stays empty in rows without a condition, where the remaining count alone decides whether to
    // call again.
    IntPromise::RetryCondition condition;
    if (c.withCondition) {
      condition = [&](int64_t remaining, const Error& error) {
        std::lock_guard guard(lock);
        asked.emplace_back(remaining, error.code());
        return c.conditionAnswer;
      };
    }
    auto promise = IntPromise::attempts(c.count, kDelay, condition, work);
    EXPECT_EQ(*work.calls, 1);  // the first attempt runs inside the call
    // Time moves in tenths of the delay, each once the main queue has run
    // what was due: a call that came before its delay shows in the readings.
    ASSERT_TRUE(test::waitUntil([&] { return !promise->isPending(); }, test::kWaitDeadline, [&] {
      // Due work runs before time moves on, so a timer set by a failed attempt starts from that
      // attempt's reading and not from a later one.
      runDue();
      clock.advance(kDelay / 10);
    })) << "never settled";
    EXPECT_EQ(settled(*promise), c.expected);
    EXPECT_EQ(*work.calls, c.expectedCalls);
    for (size_t i = 1; i < work.times->size(); ++i) {
      // The small allowance covers rounding, because the clock reaches the delay by adding up ten
      // inexact steps.
      EXPECT_GE((*work.times)[i] - (*work.times)[i - 1], kDelay - 1e-6) << "call " << i + 1 << " came early";
    }
    clock.advance(kDelay * 2);  // past any retry still set, which must call nothing
    runDue();
    EXPECT_EQ(*work.calls, c.expectedCalls);
    if (c.withCondition) {
      std::lock_guard guard(lock);
      // After the first failure two retries remain and the error code is 1. An answer of no ends
      // it there; a yes leads to one more question, with one retry left and code 2. The third
      // failure asks nothing, as no retry remains.
      std::vector<std::pair<int64_t, int64_t>> expectedAsked = {{2, 1}};
      if (c.conditionAnswer) expectedAsked = {{2, 1}, {1, 2}};
      EXPECT_EQ(asked, expectedAsked);
    }
  }
}

TEST(RPMPromiseCombinatorsTest, RetryWaitsOneSecondBeforeItsSingleSecondCall) {
  base::ManualClockScope clock;
  FlakyWork work{.failures = 1, .throughPromise = false};
  // The first call fails inside retry(), which sets the second call's timer
  // before it returns.
  auto promise = IntPromise::retry(work);
  // Stops just short of the second: the timer must not have fired yet. The next step of 0.01
  // completes it.
  clock.advance(0.99);
  runDue();
  EXPECT_EQ(*work.calls, 1) << "called again before the second had passed";
  clock.advance(0.01);
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return !promise->isPending(); })) << "never called again";
  EXPECT_EQ(*work.calls, 2);
  EXPECT_EQ(settled(*promise), "fulfilled 2");
}

TEST(RPMPromiseCombinatorsTest, LaterAttemptsRunOnTheQueueGiven) {
  auto queue = Queue::createSerial("test.promise.retry");
  std::atomic<int> calls{0};
  std::atomic<bool> laterOnQueue{true};
  auto promise = IntPromise::onQueueAttempts(queue, 2, 0.01, nullptr, [&]() -> PromiseResult<int> {
    // The first call is left out because it runs inside onQueueAttempts, on the calling thread.
    // The flag stays false once any later call has been off the queue.
    if (++calls > 1) laterOnQueue = laterOnQueue && queue->isCurrent();
    return testError(calls);
  });
  ASSERT_TRUE(test::waitResolved(promise));
  // One first attempt and two retries.
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(laterOnQueue);
}

// Each combination holds an input that never resolves. Once the local pointers are gone, any cycle
// between inputs, observers and results would keep the promises alive, and the weak pointers would
// show it.
TEST(RPMPromiseCombinatorsTest, CombinationsLeaveNoCycleWithInputsThatNeverResolve) {
  std::weak_ptr<RPMPromiseCore> neverWatch, combinedWatch;
  {
    auto never = IntPromise::pendingPromise();
    // The error item settles this one even though its other input stays pending.
    auto combined = IntPromise::all({never, IntPromise::resolvedWith(testError(1))});
    auto raced = IntPromise::race({never, IntPromise::pendingPromise()});
    auto anyOf = IntPromise::any({never, 1});
    neverWatch = never;
    // Watches the any result, which is still pending when its last owner goes, as one of its items
    // never resolves.
    combinedWatch = anyOf;
    ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return !combined->isPending(); }))
        << "the combination never settled";
    EXPECT_EQ(settled(*combined), "rejected test 1");
  }
  // Callbacks still queued may hold references, so they get a chance to run before the expiry
  // checks.
  test::drain();
  EXPECT_TRUE(neverWatch.expired());
  EXPECT_TRUE(combinedWatch.expired());
  // Succeeds only if the abandoned pending promises have left the dispatch group too.
  EXPECT_TRUE(test::waitPromiseWorkDone());
}

}  // namespace
}  // namespace tessera
