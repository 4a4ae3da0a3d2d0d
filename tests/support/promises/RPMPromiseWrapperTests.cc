// Completion-handler wrappers and the block-valued accessors.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/promises/PromiseTestSupport.h"

namespace tessera {
namespace {

using dispatch::Queue;
using foundation::Error;
using test::settled;
using test::testError;
using P = RPMPromise<>;
using IntPromise = RPMPromise<int>;
using StringPromise = RPMPromise<std::string>;
using OptionalError = std::optional<Error>;

// Each row's work calls its handler, and the text from `settled` is compared before and after the
// promise resolves. Rows that pass both a value and an error pin down which one wins:
// `handler("b", testError(2))` must give "rejected test 2", with the object dropped. A false flag
// or a zero with no error is still a value, so it fulfils as 0 instead of rejecting.
TEST(RPMPromiseWrapperTest, EachWrapperMapsItsHandlersFirstCall) {
  struct Case {
    const char* name;
    // A factory rather than a ready promise, so a row's work is not queued until the loop reaches
    // it. If the promises were made with the table, early rows could have settled before the loop
    // checked that they start out pending. The common base pointer lets rows with different value
    // types share one table.
    std::function<std::shared_ptr<RPMPromiseCore>()> start;
    // The state, then the value or the error's domain and number; a promise fulfilled without a
    // value reads "fulfilled (null)".
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"completion", [] { return P::wrapCompletion([](auto handler) { handler(); }); }, "fulfilled (null)"},
      {"object", [] { return StringPromise::wrapObjectCompletion([](auto handler) { handler("a"); }); },
       "fulfilled a"},
      {"error: none", [] { return P::wrapErrorCompletion([](auto handler) { handler(std::nullopt); }); },
       "fulfilled (null)"},
      {"error: some", [] { return P::wrapErrorCompletion([](auto handler) { handler(testError(1)); }); },
       "rejected test 1"},
      {"object or error: object",
       [] { return StringPromise::wrapObjectOrErrorCompletion([](auto handler) { handler("b", std::nullopt); }); },
       "fulfilled b"},
      {"object or error: both",
       [] { return StringPromise::wrapObjectOrErrorCompletion([](auto handler) { handler("b", testError(2)); }); },
       "rejected test 2"},
      {"error or object: object",
       [] { return StringPromise::wrapErrorOrObjectCompletion([](auto handler) { handler(std::nullopt, "c"); }); },
       "fulfilled c"},
      {"error or object: error",
       [] { return StringPromise::wrapErrorOrObjectCompletion([](auto handler) { handler(testError(3), "c"); }); },
       "rejected test 3"},
      {"two objects",
       [] {
         // The two value types are spelt out because a lambda taking `auto` gives the compiler
         // nothing to deduce them from. Both objects arrive as one value, printed as "(1, x)".
         return P::wrap2ObjectsOrErrorCompletion<int, std::string>(
             [](auto handler) { handler(1, "x", std::nullopt); });
       },
       "fulfilled (1, x)"},
      {"two objects: error",
       [] {
         // Both objects are present here, yet the error alone decides the outcome.
         return P::wrap2ObjectsOrErrorCompletion<int, std::string>(
             [](auto handler) { handler(1, "x", testError(4)); });
       },
       "rejected test 4"},
      {"two objects: one missing",
       [] {
         // The first type is a pointer because an int has no empty state to pass. A null object
         // without an error is not a failure: it keeps its position in the pair, so the second
         // object stays second.
         return P::wrap2ObjectsOrErrorCompletion<std::shared_ptr<int>, std::string>(
             [](auto handler) { handler(nullptr, "y", std::nullopt); });
       },
       "fulfilled ((null), y)"},
      {"bool", [] { return P::wrapBoolCompletion([](auto handler) { handler(true); }); }, "fulfilled 1"},
      {"bool or error: NO is a value",
       [] { return P::wrapBoolOrErrorCompletion([](auto handler) { handler(false, std::nullopt); }); },
       "fulfilled 0"},
      {"bool or error: error",
       [] { return P::wrapBoolOrErrorCompletion([](auto handler) { handler(true, testError(5)); }); },
       "rejected test 5"},
      {"integer", [] { return P::wrapIntegerCompletion([](auto handler) { handler(-42); }); }, "fulfilled -42"},
      {"integer or error",
       [] { return P::wrapIntegerOrErrorCompletion([](auto handler) { handler(0, std::nullopt); }); },
       "fulfilled 0"},
      {"double", [] { return P::wrapDoubleCompletion([](auto handler) { handler(2.5); }); }, "fulfilled 2.5"},
      {"double or error",
       [] { return P::wrapDoubleOrErrorCompletion([](auto handler) { handler(2.5, testError(6)); }); },
       "rejected test 6"},
      {"handler called twice",
       [] {
         // The first call settles the promise with 1. The second carries an error as well as
         // another value, so the row would notice either a changed value or a switch from
         // fulfilled to rejected.
         return IntPromise::wrapObjectOrErrorCompletion([](auto handler) {
           handler(1, std::nullopt);
           handler(2, testError(7));
         });
       },
       "fulfilled 1"},
      {"handler called later from another thread",
       [] {
         // The inner block copies the handler because the work returns at once, before the handler
         // is called. A wrapper must therefore keep its promise open after the work has ended and
         // accept the result from another thread.
         return IntPromise::wrapObjectCompletion(
             [](auto handler) { Queue::global()->after(0.01, [handler] { handler(8); }); });
       },
       "fulfilled 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto promise = c.start();
    EXPECT_EQ(settled(*promise), "pending");  // the work runs later, on the queue
    // A row that does not resolve ends the whole test here, because reading its outcome would only
    // repeat the failure.
    ASSERT_TRUE(test::waitResolved(promise));
    EXPECT_EQ(settled(*promise), c.expected);
  }

  // The work ignores its handler, so dropping the handler uncalled must not settle the promise
  // either. Draining first gives the work a chance to run; without that, "pending" could merely
  // mean it had not started.
  auto neverCalled = P::wrapCompletion([](auto) {});
  test::drain();
  EXPECT_EQ(settled(*neverCalled), "pending");
}

TEST(RPMPromiseWrapperTest, TheWorkRunsOnTheQueueGiven) {
  auto queue = Queue::createSerial("test.promise.wrap");
  // Atomic because the work writes it on the serial queue while the test's own thread reads it.
  std::atomic<bool> onQueue{false};
  auto promise = P::onQueueWrapBoolCompletion(queue, [&](auto handler) {
    // Recorded before the handler is called, so the flag is already set by the time the promise
    // can resolve and the test reads it.
    onQueue = queue->isCurrent();
    handler(true);
  });
  ASSERT_TRUE(test::waitResolved(promise));
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(promise->value(), true);
}

// The accessors hand back blocks that perform the operation of their name.
TEST(RPMPromiseWrapperTest, AccessorsPerformTheirOperations) {
  auto main = Queue::main();
  // These two parents are already settled and are shared by many rows. Chaining leaves them as
  // they were: `then` yields 14 from `seven`, while later rows still see 7.
  auto seven = IntPromise::resolvedWith(7);
  auto failed = IntPromise::resolvedWith(testError(1));
  auto double_ = [](int v) -> PromiseResult<int> { return v * 2; };
  // Fails by returning an error as its result, so the retry rows can show that the last failure
  // becomes the promise's own once the attempts are used up.
  auto fail = []() -> PromiseResult<int> { return testError(9); };
  // Reducing starts from the parent's value and adds the items to it: 7 + 1 + 2 gives 10 in one
  // row, and 7 + 1 gives 8 in the other.
  auto add = [](const int& a, const int& b) -> PromiseResult<int> { return a + b; };
  struct Case {
    const char* name;
    // Holds the promise itself, unlike the factories of the wrapper table, so every operation has
    // been started by the time the table is built. No row can be checked for being pending first.
    std::shared_ptr<RPMPromiseCore> promise;
    std::string expected;
  };
  // The first, empty pair of parentheses fetches the block and the second calls it; the rows
  // ending in "On" also pass the main queue. Observers pass the parent's outcome through: `catch_`
  // and `always` leave an error as "rejected test 1", whereas `recover` replaces it with 6.
  // `validate` rejects when its test is false, as with 7 < 0. `all` accepts promises and plain
  // values side by side, and one failed promise rejects the whole.
  const std::vector<Case> cases = {
      {"pending", IntPromise::pending()(), "pending"},
      {"resolved value", IntPromise::resolved()(3), "fulfilled 3"},
      {"resolved error", IntPromise::resolved()(testError(2)), "rejected test 2"},
      {"async", IntPromise::async()([](auto fulfill, auto) { fulfill(4); }), "fulfilled 4"},
      {"asyncOn", IntPromise::asyncOn()(main, [](auto, auto reject) { reject(testError(3)); }), "rejected test 3"},
      {"doOn", IntPromise::doOn()(main, [] { return PromiseResult<int>(5); }), "fulfilled 5"},
      {"then", seven->then()(double_), "fulfilled 14"},
      {"thenOn", seven->thenOn()(main, double_), "fulfilled 14"},
      {"catch", failed->catch_()([](const Error&) {}), "rejected test 1"},
      {"catchOn", failed->catchOn()(main, [](const Error&) {}), "rejected test 1"},
      {"recover", failed->recover()([](const Error&) { return PromiseResult<int>(6); }), "fulfilled 6"},
      {"recoverOn", failed->recoverOn()(main, [](const Error&) { return PromiseResult<int>(6); }), "fulfilled 6"},
      {"always", seven->always()([] {}), "fulfilled 7"},
      {"alwaysOn", failed->alwaysOn()(main, [] {}), "rejected test 1"},
      {"validate", seven->validate()([](const int& v) { return v < 0; }), "rejected zoz.revavi.RPMPromises.Error 2"},
      {"validateOn", seven->validateOn()(main, [](const int& v) { return v > 0; }), "fulfilled 7"},
      {"delay", seven->delay()(0.01), "fulfilled 7"},
      {"delayOn", seven->delayOn()(main, 0.01), "fulfilled 7"},
      {"timeout", IntPromise::pendingPromise()->timeout()(0.01), "rejected zoz.revavi.RPMPromises.Error 1"},
      {"timeoutOn", seven->timeoutOn()(main, 1), "fulfilled 7"},
      {"reduce", seven->reduce()({1, 2}, add), "fulfilled 10"},
      {"reduceOn", seven->reduceOn()(main, {1}, add), "fulfilled 8"},
      {"all", IntPromise::all()({seven, 1}), "fulfilled (7, 1)"},
      {"allOn", IntPromise::allOn()(main, {seven, failed}), "rejected test 1"},
      {"any", IntPromise::any()({failed}), "rejected test 1"},
      {"anyOn", IntPromise::anyOn()(main, {seven}), "fulfilled (7)"},
      {"race", IntPromise::race()({seven}), "fulfilled 7"},
      {"raceOn", IntPromise::raceOn()(main, {failed}), "rejected test 1"},
      {"retry", IntPromise::retry()([] { return PromiseResult<int>(1); }), "fulfilled 1"},
      {"retryOn", IntPromise::retryOn()(main, [] { return PromiseResult<int>(2); }), "fulfilled 2"},
      {"retryAgain", IntPromise::retryAgain()(1, 0.01, nullptr, fail), "rejected test 9"},
      {"retryAgainOn", IntPromise::retryAgainOn()(main, 0, 0, nullptr, fail), "rejected test 9"},
      {"wrapCompletion", P::wrapCompletion()([](auto handler) { handler(); }), "fulfilled (null)"},
      {"wrapCompletionOn", P::wrapCompletionOn()(main, [](auto handler) { handler(); }), "fulfilled (null)"},
      {"wrapObjectCompletion", IntPromise::wrapObjectCompletion()([](auto handler) { handler(1); }), "fulfilled 1"},
      {"wrapObjectCompletionOn", IntPromise::wrapObjectCompletionOn()(main, [](auto handler) { handler(1); }),
       "fulfilled 1"},
      {"wrapErrorCompletion", P::wrapErrorCompletion()([](auto handler) { handler(testError(2)); }),
       "rejected test 2"},
      {"wrapErrorCompletionOn", P::wrapErrorCompletionOn()(main, [](auto handler) { handler(std::nullopt); }),
       "fulfilled (null)"},
      {"wrapObjectOrErrorCompletion",
       IntPromise::wrapObjectOrErrorCompletion()([](auto handler) { handler(3, std::nullopt); }), "fulfilled 3"},
      {"wrapObjectOrErrorCompletionOn",
       IntPromise::wrapObjectOrErrorCompletionOn()(main, [](auto handler) { handler(3, testError(4)); }),
       "rejected test 4"},
      {"wrapErrorOrObjectCompletion",
       IntPromise::wrapErrorOrObjectCompletion()([](auto handler) { handler(std::nullopt, 5); }), "fulfilled 5"},
      {"wrapErrorOrObjectCompletionOn",
       IntPromise::wrapErrorOrObjectCompletionOn()(main, [](auto handler) { handler(testError(6), 5); }),
       "rejected test 6"},
      {"wrap2ObjectsOrErrorCompletion",
       P::wrap2ObjectsOrErrorCompletion<int, int>()([](auto handler) { handler(1, 2, std::nullopt); }),
       "fulfilled (1, 2)"},
      {"wrap2ObjectsOrErrorCompletionOn",
       P::wrap2ObjectsOrErrorCompletionOn<int, int>()(main, [](auto handler) { handler(1, 2, testError(7)); }),
       "rejected test 7"},
      {"wrapBoolCompletion", P::wrapBoolCompletion()([](auto handler) { handler(false); }), "fulfilled 0"},
      {"wrapBoolCompletionOn", P::wrapBoolCompletionOn()(main, [](auto handler) { handler(true); }), "fulfilled 1"},
      {"wrapBoolOrErrorCompletion", P::wrapBoolOrErrorCompletion()([](auto handler) { handler(true, std::nullopt); }),
       "fulfilled 1"},
      {"wrapBoolOrErrorCompletionOn",
       P::wrapBoolOrErrorCompletionOn()(main, [](auto handler) { handler(true, testError(8)); }), "rejected test 8"},
      {"wrapIntegerCompletion", P::wrapIntegerCompletion()([](auto handler) { handler(9); }), "fulfilled 9"},
      {"wrapIntegerCompletionOn", P::wrapIntegerCompletionOn()(main, [](auto handler) { handler(9); }),
       "fulfilled 9"},
      {"wrapIntegerOrErrorCompletion",
       P::wrapIntegerOrErrorCompletion()([](auto handler) { handler(1, testError(10)); }), "rejected test 10"},
      {"wrapIntegerOrErrorCompletionOn",
       P::wrapIntegerOrErrorCompletionOn()(main, [](auto handler) { handler(1, std::nullopt); }), "fulfilled 1"},
      {"wrapDoubleCompletion", P::wrapDoubleCompletion()([](auto handler) { handler(0.25); }), "fulfilled 0.25"},
      {"wrapDoubleCompletionOn", P::wrapDoubleCompletionOn()(main, [](auto handler) { handler(0.25); }),
       "fulfilled 0.25"},
      {"wrapDoubleOrErrorCompletion",
       P::wrapDoubleOrErrorCompletion()([](auto handler) { handler(0.5, std::nullopt); }), "fulfilled 0.5"},
      {"wrapDoubleOrErrorCompletionOn",
       P::wrapDoubleOrErrorCompletionOn()(main, [](auto handler) { handler(0.5, testError(11)); }),
       "rejected test 11"},
  };
  // Lets queued work run before anything is read. This matters most for the row that should stay
  // pending: the loop does not wait for it, so this is its chance to settle wrongly and be
  // noticed.
  test::drain(0.1);
  for (const Case& c : cases) {
    // Waiting on the row that must stay pending could not succeed, so it goes straight to the
    // comparison.
    if (c.expected != "pending") {
      // Does not stop the test, so one operation that hangs still leaves the remaining rows
      // checked; the name is added by hand as there is no scoped trace here.
      EXPECT_TRUE(test::waitResolved(c.promise)) << c.name;
    }
    EXPECT_EQ(settled(*c.promise), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tessera
