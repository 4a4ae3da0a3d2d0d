// Creating, chaining and timing operations over fulfilled, rejected and
// pending inputs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "tests/common/Wait.h"
#include "tests/support/promises/PromiseTestSupport.h"

namespace tessera {
namespace {

using dispatch::Queue;
using foundation::Error;
using test::settled;
using test::testError;
using IntPromise = RPMPromise<int>;
// Each operation is applied to a promise fulfilled with 7 and to one rejected
// with "test 1", both already resolved and resolved only after the operation
// was applied. `calls` counts how often the operation's block ran.
TEST(RPMPromiseOperationsTest, EachOperationOverFulfilledRejectedAndPendingInputs) {
  // One operation with its expected outcome and number of block calls for either kind of input.
  // apply gets the input promise and the counter, which its block raises.
  struct Case {
    const char* name;
    std::function<IntPromise::Ptr(const IntPromise::Ptr&, int& calls)> apply;
    std::string whenFulfilled;
    int callsWhenFulfilled;
    std::string whenRejected;
    int callsWhenRejected;
  };
  const std::string passedError = "rejected test 1";
  // The two call counts show which side a block belongs to: then and validate run on fulfilment,
  // catch and recover on rejection, always on both. A catch block only looks on, so the error
  // still goes through, while recover replaces it: code 1 plus 40 gives 41.
  const std::vector<Case> cases = {
      {"then", [](auto& p, int& n) { return p->then([&n](int v) { ++n; return v * 2; }); },
       "fulfilled 14", 1, passedError, 0},
      {"then returning an error",
       [](auto& p, int& n) { return p->then([&n](int) { ++n; return testError(5); }); },
       "rejected test 5", 1, passedError, 0},
      {"then returning a promise",
       [](auto& p, int& n) {
         // Returns a promise that is still pending, so the outcome has to come from adopting it
         // later.
         return p->then([&n](int v) { ++n; return IntPromise::resolvedWith(v + 1)->delay(0.01); });
       },
       "fulfilled 8", 1, passedError, 0},
      {"then returning a rejected promise",
       [](auto& p, int& n) { return p->then([&n](int) { ++n; return IntPromise::resolvedWith(testError(6)); }); },
       "rejected test 6", 1, passedError, 0},
      {"catch", [](auto& p, int& n) { return p->catch_([&n](const Error&) { ++n; }); },
       "fulfilled 7", 0, passedError, 1},
      {"recover with a value",
       [](auto& p, int& n) { return p->recover([&n](const Error& e) { ++n; return int(e.code()) + 40; }); },
       "fulfilled 7", 0, "fulfilled 41", 1},
      {"recover with a rejected promise",
       [](auto& p, int& n) {
         return p->recover([&n](const Error&) { ++n; return IntPromise::resolvedWith(testError(8)); });
       },
       "fulfilled 7", 0, "rejected test 8", 1},
      {"always", [](auto& p, int& n) { return p->always([&n] { ++n; }); }, "fulfilled 7", 1, passedError, 1},
      {"validate passing", [](auto& p, int& n) { return p->validate([&n](int v) { ++n; return v > 5; }); },
       "fulfilled 7", 1, passedError, 0},
      {"validate failing", [](auto& p, int& n) { return p->validate([&n](int v) { ++n; return v > 10; }); },
       "rejected zoz.revavi.RPMPromises.Error 2", 1, passedError, 0},
      {"delay", [](auto& p, int&) { return p->delay(0.01); }, "fulfilled 7", 0, passedError, 0},
      {"timeout not reached", [](auto& p, int&) { return p->timeout(5); }, "fulfilled 7", 0, passedError, 0},
      {"reduce",
       [](auto& p, int& n) {
         // Folds from the input's value: 7 plus 2 plus 3 gives 12, with one call for each item.
         return p->reduce({2, 3}, [&n](int partial, int item) { ++n; return partial + item; });
       },
       "fulfilled 12", 2, passedError, 0},
  };
  for (const Case& c : cases) {
    for (bool fulfil : {true, false}) {
      // Together with the loop above this makes four runs for each row. The outcome must not
      // depend on whether the input was resolved before or after the operation was applied.
      for (bool resolveFirst : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (fulfil ? ", fulfilled" : ", rejected") +
                     (resolveFirst ? " before" : " after"));
        auto input = IntPromise::pendingPromise();
        auto resolve = [&] { fulfil ? input->fulfill(7) : input->reject(testError(1)); };
        if (resolveFirst) resolve();
        int calls = 0;
        auto output = c.apply(input, calls);
        if (!resolveFirst) {
          // Gives a block that runs too early the chance to show itself; with the input pending,
          // neither the output nor the counter may move.
          test::drain();
          EXPECT_EQ(settled(*output), "pending");
          EXPECT_EQ(calls, 0);
          resolve();
        }
        ASSERT_TRUE(test::waitResolved(output));
        EXPECT_EQ(settled(*output), fulfil ? c.whenFulfilled : c.whenRejected);
        EXPECT_EQ(calls, fulfil ? c.callsWhenFulfilled : c.callsWhenRejected);
        // An operation makes its result in the output promise and must leave its input as it was.
        EXPECT_EQ(settled(*input), fulfil ? "fulfilled 7" : passedError);
      }
    }
  }
}

TEST(RPMPromiseOperationsTest, ThenTakesTheTypeOfWhatItsBlockReturns) {
  auto input = IntPromise::resolvedWith(4);
  // The declared types are part of the test: if then() deduced another result type, these lines
  // would not compile.
  std::shared_ptr<RPMPromise<std::string>> text = input->then([](int v) { return std::to_string(v) + "!"; });
  std::shared_ptr<RPMPromise<double>> adopted =
      input->then([](int v) { return RPMPromise<double>::resolvedWith(v / 8.0); });
  std::shared_ptr<RPMPromise<void>> nothing = input->then([](int) {});
  // A block that returns just an error names no value type, so the result keeps the receiver's
  // int.
  std::shared_ptr<RPMPromise<int>> failed = input->then([](int) { return testError(2); });
  // A void promise passes no value on, so its block takes no argument.
  auto counted = nothing->then([] { return 3; });
  for (const auto& p : std::vector<std::shared_ptr<RPMPromiseCore>>{text, adopted, nothing, failed, counted}) {
    ASSERT_TRUE(test::waitResolved(p));
  }
  EXPECT_EQ(text->value(), "4!");
  EXPECT_EQ(adopted->value(), 0.5);
  EXPECT_EQ(settled(*nothing), "fulfilled (null)");
  EXPECT_EQ(settled(*failed), "rejected test 2");
  EXPECT_EQ(counted->value(), 3);
}

TEST(RPMPromiseOperationsTest, AsyncAndDoRunTheirWorkOnTheQueueAndSettleFromIt) {
  struct Case {
    const char* name;
    // Returns the common base type because the rows mix int and void promises. The flag records
    // whether the work ran on the given queue.
    std::function<std::shared_ptr<RPMPromiseCore>(const std::shared_ptr<Queue>&, std::atomic<bool>& onQueue)> start;
    std::string expected;
  };
  auto mark = [](const std::shared_ptr<Queue>& queue, std::atomic<bool>& onQueue) { onQueue = queue->isCurrent(); };
  const std::vector<Case> cases = {
      {"async fulfils, then rejects",
       [mark](auto& q, auto& on) {
         // The work runs after this function has returned, so it takes its own copies of q and
         // mark. The flag is held by reference and lives in the loop below until the promise has
         // settled.
         return IntPromise::onQueueAsync(q, [&, q, mark](auto fulfill, auto reject) {
           mark(q, on);
           // The first call decides; the reject and the second fulfil that follow must be ignored.
           fulfill(1);
           reject(testError(1));
           fulfill(2);
         });
       },
       "fulfilled 1"},
      {"async rejects",
       [mark](auto& q, auto& on) {
         return IntPromise::onQueueAsync(q, [&, q, mark](auto, auto reject) {
           mark(q, on);
           reject(testError(3));
         });
       },
       "rejected test 3"},
      {"async fulfils with an error",
       [mark](auto& q, auto& on) {
         return IntPromise::onQueueAsync(q, [&, q, mark](auto fulfill, auto) {
           mark(q, on);
           fulfill(testError(4));
         });
       },
       "rejected test 4"},
      {"async fulfils with a promise",
       [mark](auto& q, auto& on) {
         return IntPromise::onQueueAsync(q, [&, q, mark](auto fulfill, auto) {
           mark(q, on);
           // The promise handed over is still pending, so the outer one settles only when the
           // delay is over.
           fulfill(IntPromise::resolvedWith(5)->delay(0.01));
         });
       },
       "fulfilled 5"},
      {"async resolves later from another thread",
       [mark](auto& q, auto& on) {
         return IntPromise::onQueueAsync(q, [&, q, mark](auto fulfill, auto) {
           mark(q, on);
           // Copies fulfill into the timer's block, as the work itself has returned by the time it
           // is called from a worker.
           Queue::global()->after(0.01, [fulfill] { fulfill(6); });
         });
       },
       "fulfilled 6"},
      {"do returns a value",
       [mark](auto& q, auto& on) { return IntPromise::onQueueDo(q, [&, q, mark] { mark(q, on); return 7; }); },
       "fulfilled 7"},
      {"do returns nothing",
       [mark](auto& q, auto& on) { return RPMPromise<void>::onQueueDo(q, [&, q, mark] { mark(q, on); }); },
       "fulfilled (null)"},
      {"do returns an error",
       [mark](auto& q, auto& on) {
         return IntPromise::onQueueDo(q, [&, q, mark] { mark(q, on); return testError(8); });
       },
       "rejected test 8"},
      {"do returns a pending promise",
       [mark](auto& q, auto& on) {
         // The same adoption as with async, but through the block's return value.
         return IntPromise::onQueueDo(q, [&, q, mark] {
           mark(q, on);
           return IntPromise::resolvedWith(9)->delay(0.01);
         });
       },
       "fulfilled 9"},
  };
  auto queue = Queue::createSerial("test.promise.work");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> onQueue{false};
    // Hold the queue so the work cannot start before the call returns.
    queue->suspend();
    auto promise = c.start(queue, onQueue);
    // A reliable check only because the queue is suspended: on a running queue the work could
    // already have settled the promise.
    EXPECT_EQ(settled(*promise), "pending");
    queue->resume();
    ASSERT_TRUE(test::waitResolved(promise));
    EXPECT_EQ(settled(*promise), c.expected);
    EXPECT_TRUE(onQueue);
  }
  // The plain forms use the default (main) queue.
  bool onMain = false;
  // Work for the main queue waits until this thread drives the run loop, so the flag must still be
  // false right after the call.
  auto plain = IntPromise::do_([&] {
    onMain = dispatch::RunLoop::isMainThread();
    return 1;
  });
  EXPECT_FALSE(onMain);
  ASSERT_TRUE(test::waitResolved(plain));
  EXPECT_TRUE(onMain);
}

TEST(RPMPromiseOperationsTest, TimeoutRejectsOnlyWhenTheReceiverIsTooLate) {
  // Timers follow this clock, so the test decides to the hundredth of a second how much time has
  // passed, however slow the machine is.
  base::ManualClockScope clock;
  // Runs what the main queue holds now; the clock stands still meanwhile.
  const auto runDue = [] { dispatch::RunLoop::runUntil([] { return false; }, 0); };
  auto never = IntPromise::pendingPromise();
  // Fires at 0.1: the first step stops at 0.09 and the second completes it.
  auto timedOut = never->timeout(0.1);
  clock.advance(0.09);
  runDue();
  EXPECT_TRUE(timedOut->isPending()) << "given up before its time";
  clock.advance(0.01);
  runDue();
  EXPECT_EQ(settled(*timedOut), "rejected zoz.revavi.RPMPromises.Error 1");
  // The timeout error carries its domain and code and no further details.
  EXPECT_TRUE(timedOut->error()->userInfo().asDictionary().empty());
  // Only the derived promise gives up; the receiver stays open and could still be resolved by its
  // owner.
  EXPECT_TRUE(never->isPending());

  auto inTime = IntPromise::pendingPromise();
  // The limit counts on the manual clock, which stands still during the wait below, so a slow
  // worker cannot cause a timeout.
  auto mirrored = inTime->timeout(0.4);
  Queue::global()->after(0.05, [inTime] { inTime->fulfill(3); });
  clock.advance(0.05);
  // The fulfilment runs on a worker, then reaches the main queue.
  ASSERT_TRUE(test::waitUntil([&] { return !mirrored->isPending(); }, test::kWaitDeadline, runDue))
      << "the fulfilment never arrived";
  EXPECT_EQ(settled(*mirrored), "fulfilled 3");
  // Brings the total to 0.45, beyond the limit of 0.4. The timer finds a settled promise and must
  // not turn it into a rejection.
  clock.advance(0.4);  // past the timer, which must change nothing
  runDue();
  EXPECT_EQ(settled(*mirrored), "fulfilled 3");
}

TEST(RPMPromiseOperationsTest, DelayWaitsAfterFulfilmentButPassesRejectionsAtOnce) {
  base::ManualClockScope clock;
  // Runs what the main queue holds now; the clock stands still meanwhile.
  const auto runDue = [] { dispatch::RunLoop::runUntil([] { return false; }, 0); };
  auto delayed = IntPromise::resolvedWith(1)->delay(0.3);
  // Lets the fulfilment reach the delay through the main queue first, so that its 0.3 seconds
  // start before the clock moves.
  runDue();
  clock.advance(0.29);
  runDue();
  EXPECT_TRUE(delayed->isPending()) << "fulfilled before its delay";
  // Brings the total to 0.31, just past the delay of 0.3.
  clock.advance(0.02);
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return !delayed->isPending(); })) << "never fulfilled";
  EXPECT_EQ(settled(*delayed), "fulfilled 1");

  // With the clock standing still, only a rejection passed at once settles.
  auto rejected = IntPromise::resolvedWith(testError(2))->delay(1.0);
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return !rejected->isPending(); })) << "the rejection waited";
  EXPECT_EQ(settled(*rejected), "rejected test 2");
}

// Covers the forms that take a queue. Each block here runs exactly once, since the input suits its
// operation and the list to reduce has one item.
TEST(RPMPromiseOperationsTest, OperationsRunTheirBlocksOnTheQueueGiven) {
  auto queue = Queue::createSerial("test.promise.on");
  std::atomic<int> onQueue{0};
  // Adds nothing when it runs elsewhere, so a total of six needs each of the six blocks to have
  // run on the given queue.
  auto check = [&] { onQueue += queue->isCurrent() ? 1 : 0; };
  auto fulfilled = IntPromise::resolvedWith(1);
  auto rejected = IntPromise::resolvedWith(testError(1));
  std::vector<std::shared_ptr<RPMPromiseCore>> outputs = {
      fulfilled->onQueueThen(queue, [&](int v) { check(); return v; }),
      rejected->onQueueCatch(queue, [&](const Error&) { check(); }),
      rejected->onQueueRecover(queue, [&](const Error&) { check(); return 1; }),
      fulfilled->onQueueAlways(queue, [&] { check(); }),
      fulfilled->onQueueValidate(queue, [&](int) { check(); return true; }),
      fulfilled->onQueueReduce(queue, {1}, [&](int a, int b) { check(); return a + b; }),
  };
  // Waits for settling of either kind, because the promise from the catch stays rejected.
  for (const auto& output : outputs) ASSERT_TRUE(test::waitResolved(output));
  EXPECT_EQ(onQueue, 6);
}

}  // namespace
}  // namespace tessera
