// The promise state machine: one resolution, observers on their queue, the
// default queue, chaining, the dispatch group and freeing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/promises/PromiseTestSupport.h"

namespace tessera {
namespace {

using dispatch::Queue;
using dispatch::RunLoop;
using dispatch::Semaphore;
using test::settled;
using test::testError;
using IntPromise = RPMPromise<int>;

// Each row resolves one promise twice. The first call must decide both the stored outcome and
// which observer runs.
TEST(RPMPromiseCoreTest, ResolvesOnceAndIgnoresEveryLaterResolution) {
  struct Case {
    const char* name;
    std::function<void(IntPromise&)> resolve;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"fulfil twice", [](IntPromise& p) { p.fulfill(1); p.fulfill(2); }, "fulfilled 1"},
      {"fulfil then reject", [](IntPromise& p) { p.fulfill(1); p.reject(testError(2)); }, "fulfilled 1"},
      {"reject then fulfil", [](IntPromise& p) { p.reject(testError(1)); p.fulfill(2); }, "rejected test 1"},
      {"reject twice", [](IntPromise& p) { p.reject(testError(1)); p.reject(testError(2)); }, "rejected test 1"},
      {"fulfil with an error", [](IntPromise& p) { p.fulfill(testError(3)); p.fulfill(4); }, "rejected test 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto promise = IntPromise::pendingPromise();
    int fulfilments = 0, rejections = 0;
    // Registered while the promise is pending and with both callbacks counted, so a second
    // resolution that slipped through would raise the sum above one.
    promise->observeOnQueue(
        Queue::main(), [&](int) { ++fulfilments; }, [&](const foundation::Error&) { ++rejections; });
    c.resolve(*promise);
    test::drain();
    EXPECT_EQ(settled(*promise), c.expected);
    EXPECT_EQ(fulfilments + rejections, 1);
    // Ties the reported state to the callback that actually ran, so the two cannot disagree.
    EXPECT_EQ(promise->isFulfilled(), fulfilments == 1);
    EXPECT_EQ(promise->isRejected(), rejections == 1);
  }
}

TEST(RPMPromiseCoreTest, ObserversRunLaterOnTheirQueueInRegistrationOrder) {
  auto queue = Queue::createSerial("test.promise.observers");
  auto pending = IntPromise::pendingPromise();
  auto fulfilled = IntPromise::resolvedWith(5);
  auto rejected = IntPromise::resolvedWith(testError(6));

  std::mutex lock;
  std::vector<std::string> calls;
  std::atomic<bool> allOnQueue{true};
  // Signalled once for each callback; the test takes two signals for the resolved promises and
  // three for the pending one.
  Semaphore done(0);
  auto record = [&](std::string what) {
    // Once false, it stays false, so one callback off the queue is enough to fail the test.
    allOnQueue = allOnQueue && queue->isCurrent();
    std::lock_guard guard(lock);
    calls.push_back(std::move(what));
    done.signal();
  };
  // Three observers on one promise, numbered so that the recorded calls reveal their order.
  for (int index = 0; index < 3; ++index) {
    pending->observeOnQueue(
        queue, [&, index](int value) { record("pending#" + std::to_string(index) + "=" + std::to_string(value)); },
        [&](const foundation::Error&) { record("wrong"); });
  }
  // Already resolved: still never inline.
  fulfilled->observeOnQueue(
      queue, [&](int value) { record("fulfilled=" + std::to_string(value)); }, nullptr);
  rejected->observeOnQueue(
      queue, [&](int) { record("wrong"); },
      [&](const foundation::Error& error) { record("rejected=" + std::to_string(error.code())); });
  // Both callbacks of the already resolved promises must finish before the pending one is
  // fulfilled. Otherwise the order of the five entries would not be fixed.
  ASSERT_TRUE(done.wait(5));
  ASSERT_TRUE(done.wait(5));
  pending->fulfill(9);
  for (int index = 0; index < 3; ++index) ASSERT_TRUE(done.wait(5));

  // The last signal is sent while record still holds the lock, so taking it here waits for that
  // callback to let go before the list is read.
  std::lock_guard guard(lock);
  EXPECT_TRUE(allOnQueue);
  const std::vector<std::string> expected = {"fulfilled=5", "rejected=6", "pending#0=9", "pending#1=9", "pending#2=9"};
  EXPECT_EQ(calls, expected);
}

TEST(RPMPromiseCoreTest, ObservingAResolvedPromiseNeverCallsInline) {
  auto promise = IntPromise::resolvedWith(1);
  bool called = false;
  // The main queue runs only while this thread drives the run loop, so the callback cannot slip in
  // before the next check.
  promise->observeOnQueue(Queue::main(), [&](int) { called = true; }, nullptr);
  EXPECT_FALSE(called);
  EXPECT_TRUE(test::runUntil([&] { return called; }));
}

TEST(RPMPromiseCoreTest, DefaultQueueIsTheMainQueueUntilReplaced) {
  // The default queue is shared by the whole process, so this holds only if whatever ran earlier
  // has put it back.
  EXPECT_EQ(RPMPromiseCore::defaultDispatchQueue(), Queue::main());
  bool onMainThread = false;
  auto first = IntPromise::resolvedWith(1)->then([&](int value) {
    onMainThread = RunLoop::isMainThread();
    return value;
  });
  ASSERT_TRUE(test::waitResolved(first));
  EXPECT_TRUE(onMainThread);

  auto queue = Queue::createSerial("test.promise.default");
  RPMPromiseCore::setDefaultDispatchQueue(queue);
  std::atomic<bool> onQueue{false};
  auto second = IntPromise::resolvedWith(2)->then([&](int value) {
    onQueue = queue->isCurrent();
    return value;
  });
  // Expects rather than asserts: a failed assertion would leave the test here and skip restoring
  // the default queue below.
  EXPECT_TRUE(test::waitResolved(second));
  EXPECT_TRUE(onQueue);
  RPMPromiseCore::setDefaultDispatchQueue(Queue::main());
}

TEST(RPMPromiseCoreTest, ChainAdoptsAReturnedPromiseAndPassesOutcomesThroughWithoutBlocks) {
  auto main = Queue::main();
  auto inner = IntPromise::pendingPromise();
  // The block returns a promise instead of a value, so the outer promise has to follow that one's
  // outcome.
  auto adopted = IntPromise::resolvedWith(1)->chainOnQueue(
      main, [&](int) -> PromiseResult<int> { return inner; }, nullptr);
  // Gives the block time to run and hand over inner. The outer promise must still be pending
  // because inner is, not because the block has yet to run.
  test::drain();
  EXPECT_EQ(settled(*adopted), "pending");
  inner->fulfill(8);
  ASSERT_TRUE(test::waitResolved(adopted));
  EXPECT_EQ(settled(*adopted), "fulfilled 8");

  // With no block for its outcome, the chained promise takes over the value or the error
  // unchanged.
  auto passedValue = IntPromise::resolvedWith(3)->chainOnQueue(main, nullptr, nullptr);
  auto passedError = IntPromise::resolvedWith(testError(4))->chainOnQueue(main, nullptr, nullptr);
  // The template argument is the result type, so a link can turn an int promise into a string
  // promise.
  auto toText = IntPromise::resolvedWith(5)->chainOnQueue<std::string>(
      main, [](int value) -> PromiseResult<std::string> { return "n" + std::to_string(value); }, nullptr);
  auto errorBecomesRejection = IntPromise::resolvedWith(6)->chainOnQueue(
      main, [](int) -> PromiseResult<int> { return testError(7); }, nullptr);
  // An error handler that returns a value turns the rejection into a fulfilment: code 8 becomes
  // 80.
  auto recovered = IntPromise::resolvedWith(testError(8))->chainOnQueue(
      main, nullptr, [](const foundation::Error& error) -> PromiseResult<int> { return int(error.code()) * 10; });
  for (const auto& promise : std::vector<std::shared_ptr<RPMPromiseCore>>{passedValue, passedError, toText,
                                                                           errorBecomesRejection, recovered}) {
    ASSERT_TRUE(test::waitResolved(promise));
  }
  EXPECT_EQ(settled(*passedValue), "fulfilled 3");
  EXPECT_EQ(settled(*passedError), "rejected test 4");
  EXPECT_EQ(toText->value(), "n5");
  EXPECT_EQ(settled(*errorBecomesRejection), "rejected test 7");
  EXPECT_EQ(settled(*recovered), "fulfilled 80");
}

TEST(RPMPromiseCoreTest, NilValuesAndDescriptions) {
  auto nil = RPMPromise<void>::resolvedWith();
  EXPECT_TRUE(nil->isFulfilled());
  // An empty optional means there is no fulfilled value. A fulfilled null or void still has one,
  // so callers can tell it from pending.
  EXPECT_TRUE(nil->value().has_value());
  auto nullObject = RPMPromise<std::shared_ptr<int>>::resolvedWith(nullptr);
  ASSERT_TRUE(nullObject->value().has_value());
  EXPECT_EQ(*nullObject->value(), nullptr);

  const foundation::Error error = testError(9);
  EXPECT_FALSE(IntPromise::pendingPromise()->value().has_value());
  EXPECT_FALSE(IntPromise::resolvedWith(error)->value().has_value());
  EXPECT_EQ(IntPromise::resolvedWith(error)->error(), error);
  EXPECT_FALSE(IntPromise::resolvedWith(1)->error().has_value());

  struct Case {
    std::shared_ptr<RPMPromiseCore> promise;
    std::string expected;
  };
  // Pins the exact text, which settled() relies on: it cuts the value out after the "Fulfilled: "
  // marker. A bool prints as a digit, and void and null objects print alike.
  const std::vector<Case> cases = {
      {IntPromise::pendingPromise(), "Pending"},
      {IntPromise::resolvedWith(5), "Fulfilled: 5"},
      {RPMPromise<double>::resolvedWith(0.1), "Fulfilled: 0.1"},
      {RPMPromise<bool>::resolvedWith(false), "Fulfilled: 0"},
      {RPMPromise<std::string>::resolvedWith("text"), "Fulfilled: text"},
      {nil, "Fulfilled: (null)"},
      {nullObject, "Fulfilled: (null)"},
      {IntPromise::resolvedWith(error), "Rejected: " + error.description()},
  };
  for (const Case& c : cases) {
    // Each names the promise by its own address.
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(c.promise.get()));
    EXPECT_EQ(c.promise->description(), std::string("<RPMPromise ") + address + "> " + c.expected);
  }
}

TEST(RPMPromiseCoreTest, PendingObjectsLiveExactlyUntilResolution) {
  auto promise = IntPromise::pendingPromise();
  auto object = std::make_shared<int>(1);
  std::weak_ptr<int> watch = object;
  // Ownership moves into the promise, so from here on only the promise keeps the object alive.
  promise->addPendingObject(std::move(object));
  EXPECT_FALSE(watch.expired());
  promise->fulfill(1);
  // Checked without a drain: the object must be released within fulfill() itself, not by a later
  // callback.
  EXPECT_TRUE(watch.expired());

  auto late = std::make_shared<int>(2);
  std::weak_ptr<int> lateWatch = late;
  // Nothing is left to wait for after resolution, so the object must be dropped at once instead of
  // being held for the promise's lifetime.
  promise->addPendingObject(std::move(late));
  EXPECT_TRUE(lateWatch.expired());
}

TEST(RPMPromiseCoreTest, DispatchGroupCountsPendingPromisesAndTheirCallbacks) {
  const auto& group = RPMPromiseCore::dispatchGroup();
  // A wait of 0 only asks whether the group is empty. It holds here only if no promise from
  // earlier work is still pending.
  EXPECT_TRUE(group->wait(0));
  EXPECT_EQ(group, RPMPromiseCore::dispatchGroup());

  // A promise created already resolved must not leave the group busy.
  auto resolved = IntPromise::resolvedWith(1);
  EXPECT_TRUE(group->wait(0));

  auto pending = IntPromise::pendingPromise();
  EXPECT_FALSE(group->wait(0));
  pending.reset();  // freed while pending: no longer outstanding
  EXPECT_TRUE(group->wait(0));

  // A callback queued on the (not yet drained) main queue keeps the group busy.
  auto promise = IntPromise::pendingPromise();
  bool called = false;
  promise->observeOnQueue(Queue::main(), [&](int) { called = true; }, nullptr);
  // The promise is resolved now, yet the group must stay busy until the queued callback has run,
  // or waiting on the group would end too early.
  promise->fulfill(2);
  EXPECT_FALSE(group->wait(0));
  EXPECT_TRUE(test::waitPromiseWorkDone());
  EXPECT_TRUE(called);
}

// Eight threads register 50 observers each on one promise, 400 a round, and race to resolve it.
// Each observer must run exactly once and each value seen must be the same.
TEST(RPMPromiseCoreTest, ConcurrentResolutionHasOneWinnerAndEveryObserverRunsOnce) {
  constexpr int kThreads = 8;
  constexpr int kObserversPerThread = 50;
  auto queue = Queue::createConcurrent("test.promise.race");
  for (int round = 0; round < 20; ++round) {
    auto promise = IntPromise::pendingPromise();
    std::atomic<int> calls{0};
    // -1 means no value has been seen yet; thread numbers start at 0, so it cannot be mistaken for
    // a result.
    std::atomic<int> seen{-1};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back([&, thread] {
        for (int index = 0; index < kObserversPerThread; ++index) {
          promise->observeOnQueue(
              queue,
              [&](int value) {
                int expected = -1;
                // The first callback stores its value. For later ones the exchange fails and puts
                // the stored value into expected, which must match their own. If a rejection wins,
                // only the calls are counted.
                if (!seen.compare_exchange_strong(expected, value)) {
                  EXPECT_EQ(expected, value);
                }
                ++calls;
              },
              [&](const foundation::Error&) { ++calls; });
          // Resolving halfway means that some observers are registered before the outcome is set
          // and others during or after it.
          if (index == kObserversPerThread / 2) {
            // Odd threads fulfil and even ones reject, so both kinds of outcome compete.
            thread % 2 ? promise->fulfill(thread) : promise->reject(testError(thread));
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(test::runUntil([&] { return calls == kThreads * kObserversPerThread; }));
    EXPECT_FALSE(promise->isPending());
  }
}

TEST(RPMPromiseCoreTest, AbandonedPromisesAreFreedWithTheirObservers) {
  std::weak_ptr<RPMPromiseCore> receiverWatch, derivedWatch, adoptedWatch, selfAdoptedWatch;
  {
    IntPromise::Ptr selfAdopting;
    // The work runs later, on the main queue, when selfAdopting has already been assigned. The
    // promise is thus fulfilled with itself, can never settle, and must not end up owning itself.
    selfAdopting = IntPromise::async([&selfAdopting](auto fulfill, auto) { fulfill(selfAdopting); });
    test::drain();
    EXPECT_EQ(settled(*selfAdopting), "pending");
    selfAdoptedWatch = selfAdopting;
  }
  EXPECT_TRUE(selfAdoptedWatch.expired());
  {
    auto receiver = IntPromise::pendingPromise();
    // The 30 second timer is still set when the promises are dropped, and it must not keep them
    // alive.
    auto derived = receiver->then([](int value) { return value; })->timeout(30);
    // The receiver is held twice here, by the block's capture and as the promise being adopted.
    // Both holds must go with the abandoned promises.
    auto adopting = IntPromise::resolvedWith(1)->then([receiver](int) { return receiver; });
    receiverWatch = receiver;
    derivedWatch = derived;
    adoptedWatch = adopting;
    // Lets the block run so that adopting is really following the receiver when both are dropped.
    test::drain();
  }
  test::drain();
  EXPECT_TRUE(receiverWatch.expired());
  EXPECT_TRUE(derivedWatch.expired());
  EXPECT_TRUE(adoptedWatch.expired());
  EXPECT_TRUE(test::waitPromiseWorkDone());
}

}  // namespace
}  // namespace tessera
