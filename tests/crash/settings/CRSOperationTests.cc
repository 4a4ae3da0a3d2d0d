/*
 * Tests an asynchronous operation that runs until it is told to finish, and a compound one that
 * runs several of them and reports their failures as a single error. A test operation ends through
 * the global queue, or stays open until released, so a test can look at it halfway. A recorder,
 * attached before the start or the cancel, turns state changes and the completion into strings in
 * the order they came. Where the end arrives on another thread, the tests wait for it before they
 * compare.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/settings/CRSAsyncOperation.h"
#include "crash/settings/CRSCompoundOperation.h"
#include "platform/dispatch/Queue.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

// Ends its work later, on another thread, with the given outcome; or waits
// for release() when held.
class TestOperation : public CRSKitAsyncOperation {
 public:
  static std::shared_ptr<TestOperation> create(std::optional<foundation::Error> outcome = std::nullopt,
                                               bool held = false) {
    // The constructor is private, so std::make_shared cannot reach it. The operation still has to
    // be owned by a shared_ptr, because release() calls shared_from_this().
    auto operation = std::shared_ptr<TestOperation>(new TestOperation());
    operation->outcome_ = std::move(outcome);
    operation->held_ = held;
    return operation;
  }

  void main() override {
    ran = true;
    // A held operation leaves main() while it still counts as executing, and it stays so until
    // release() or finishWithError() is called from outside.
    if (held_) return;
    release();
  }
  void release() {
    // The queued block owns a reference, so the operation stays alive until finishWithError() has
    // run, even if the test has let go of it.
    auto self = std::static_pointer_cast<TestOperation>(shared_from_this());
    dispatch::Queue::global()->async([self] { self->finishWithError(self->outcome_); });
  }

  // Atomic because main() may run on a queue's thread while the test polls this from its own.
  std::atomic<bool> ran{false};

 private:
  TestOperation() : CRSKitAsyncOperation("TestOperation") {}
  std::optional<foundation::Error> outcome_;
  bool held_ = false;
};

// What an operation announced and delivered, in order.
struct Recorder {
  // Guards events and lastError, which are written on the thread that ends the operation. The
  // completions counter is atomic and can be read without it.
  std::mutex mutex;
  std::vector<std::string> events;
  std::atomic<int> completions{0};
  std::optional<foundation::Error> lastError;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  // The finished flag is set before its observers hear of it, on another
  // thread: a test that ends on the flag alone leaves an observer writing into
  // a recorder that is gone. Wait for the announcement itself.
  bool heardFinished() {
    return test::waitUntil([&] {
      auto heard = snapshot();
      return std::find(heard.begin(), heard.end(), "isFinished=YES") != heard.end();
    });
  }
  void observe(CRSKitAsyncOperation& operation) {
    operation.addObserver([this](dispatch::Operation& op, const std::string& key) {
      // The observer is handed only the key, so the value is asked of the operation at that
      // moment. Other keys are left out to keep the expected lists down to these two.
      if (key != "isExecuting" && key != "isFinished") return;
      add(key + "=" + ((key == "isExecuting" ? op.isExecuting() : op.isFinished()) ? "YES" : "NO"));
    });
    operation.setAsyncCompletion([this](const std::optional<foundation::Error>& error) {
      {
        // The lock ends before the counter goes up, so whoever sees the new count also finds
        // lastError and the event in place.
        std::lock_guard lock(mutex);
        lastError = error;
        events.push_back(error ? "completion(" + std::to_string(error->code()) + ")" : "completion(nil)");
      }
      ++completions;
    });
  }
};

TEST(CRSKitAsyncOperationTest, RunsUntilItFinishesItself) {
  auto operation = TestOperation::create(foundation::Error("E", 7), /*held=*/true);
  EXPECT_EQ(operation->lockName(), "zoz.revavi.vevivide.rarivuviduv.TestOperation-lock");
  EXPECT_TRUE(operation->isAsynchronous());
  Recorder recorder;
  recorder.observe(*operation);

  operation->start();
  EXPECT_TRUE(operation->ran);
  EXPECT_TRUE(operation->isExecuting()) << "main() returned, but the work has not ended";
  EXPECT_FALSE(operation->isFinished());

  operation->release();
  // The flag is set before its observers hear of it: wait for the last one.
  ASSERT_TRUE(test::waitUntil([&] { return recorder.snapshot().size() == 4; }));
  EXPECT_TRUE(operation->isFinished());
  EXPECT_FALSE(operation->isExecuting());
  // The completion gets its error while the operation still counts as executing; the two flags are
  // announced only after it.
  EXPECT_EQ(recorder.snapshot(),
            (std::vector<std::string>{"isExecuting=YES", "completion(7)", "isExecuting=NO", "isFinished=YES"}));
}

TEST(CRSKitAsyncOperationTest, CancelledBeforeStartFinishesWithoutRunning) {
  auto operation = TestOperation::create();
  Recorder recorder;
  recorder.observe(*operation);
  operation->cancel();
  operation->start();
  EXPECT_FALSE(operation->ran);
  EXPECT_FALSE(operation->isExecuting());
  EXPECT_TRUE(operation->isFinished());
  // An operation cancelled before its start goes straight to finished: isExecuting is never
  // announced and the async completion is not called.
  EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"isFinished=YES"}));
  EXPECT_EQ(recorder.completions, 0);
}

TEST(CRSKitAsyncOperationTest, FinishWithoutCompletionEndsItAndAQueueMovesOn) {
  auto queue = dispatch::OperationQueue::create("one at a time");
  // With room for one operation, the second can start only once the first counts as finished, so
  // second->ran shows whether the queue mistook the return of main() for the end.
  queue->setMaxConcurrentOperationCount(1);
  auto first = TestOperation::create(std::nullopt, /*held=*/true);
  auto second = TestOperation::create();
  queue->addOperation(first);
  queue->addOperation(second);
  ASSERT_TRUE(test::waitUntil([&] { return first->ran.load(); }));
  EXPECT_FALSE(second->ran) << "the queue must count the first until it finishes itself";
  first->finishWithError(std::nullopt);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(first->isFinished());
  EXPECT_TRUE(second->isFinished());
}

struct CompoundCase {
  const char* name;
  std::vector<std::optional<int64_t>> failures;  // per sub-operation: the error code, or none
  // None means the compound ends without an error. The codes used here are above 2147483647, so
  // they need the 64-bit type.
  std::optional<int64_t> expectedCode;
  // Must be listed in ascending order, because the test sorts the codes it receives before
  // comparing.
  std::vector<int64_t> expectedUnderlying;
};
void PrintTo(const CompoundCase& c, std::ostream* out) { *out << c.name; }

class CRSCompoundOperationTest : public testing::TestWithParam<CompoundCase> {};

TEST_P(CRSCompoundOperationTest, FinishesOnceAllSubOperationsHaveEnded) {
  const CompoundCase& c = GetParam();
  auto compound = CRSCompoundOperation::create();
  std::vector<std::shared_ptr<CRSKitAsyncOperation>> operations;
  std::atomic<int> ownCompletions{0};
  for (const auto& failure : c.failures) {
    auto operation = TestOperation::create(failure ? std::optional(foundation::Error("Sub", *failure)) : std::nullopt);
    // A sub-operation's own completions still run.
    operation->setAsyncCompletion([&](const std::optional<foundation::Error>&) { ++ownCompletions; });
    operation->setCompletionBlock([&] { ++ownCompletions; });
    operations.push_back(operation);
  }
  compound->setOperations(operations);
  Recorder recorder;
  recorder.observe(*compound);

  compound->start();
  ASSERT_TRUE(recorder.heardFinished());
  // The blocks hold ownCompletions by reference, so the test must not return before the last has
  // run. Each sub-operation counts twice, by its async completion and its completion block: three
  // of them give 6.
  ASSERT_TRUE(test::waitUntil([&] { return ownCompletions == 2 * static_cast<int>(c.failures.size()); }));
  EXPECT_EQ(recorder.completions, 1);
  std::lock_guard lock(recorder.mutex);
  if (!c.expectedCode) {
    EXPECT_FALSE(recorder.lastError.has_value());
    return;
  }
  ASSERT_TRUE(recorder.lastError.has_value());
  EXPECT_EQ(recorder.lastError->domain(), "zoz.revavi.vevivide.rarivuviduv.CRSCompoundOperation.error");
  EXPECT_EQ(recorder.lastError->code(), *c.expectedCode);
  const foundation::Value& underlying = recorder.lastError->userInfo()[CRSCompoundOperationErrorUserInfoKeyUnderlyingErrors];
  ASSERT_EQ(underlying.size(), c.expectedUnderlying.size());
  std::vector<int64_t> codes;
  for (const auto& error : underlying.asArray()) codes.push_back(error["code"].asInt64());
  // Sub-operations end on the global queue in no fixed order, so the codes are sorted first:
  // failures of -1 and -2 compare as {-2, -1} whichever came first.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, c.expectedUnderlying);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, CRSCompoundOperationTest,
    testing::Values(CompoundCase{"AllSucceed", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt, {}},
                    CompoundCase{"OneFails", {std::nullopt, 42, std::nullopt}, 4294967293, {42}},
                    CompoundCase{"TwoFail", {-1, std::nullopt, -2}, 4294967293, {-2, -1}}),
    [](const testing::TestParamInfo<CompoundCase>& info) { return std::string(info.param.name); });

TEST(CRSCompoundOperationCancelTest, CancelledBeforeStartQueuesCancelledSubOperations) {
  auto compound = CRSCompoundOperation::create();
  auto a = TestOperation::create();
  auto b = TestOperation::create();
  compound->setOperations({a, b});
  compound->cancel();
  EXPECT_TRUE(a->isCancelled());
  EXPECT_TRUE(b->isCancelled());
  // The compound has not been started, so the sub-operations can finish only because cancel() put
  // them into its queue, where they end without main() being run.
  compound->compoundQueue()->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(a->isFinished());
  EXPECT_TRUE(b->isFinished());
  EXPECT_FALSE(a->ran);
  EXPECT_FALSE(b->ran);

  compound->start();
  EXPECT_TRUE(compound->isFinished());
}

TEST(CRSCompoundOperationCancelTest, CancelWhileRunningDeliversTheCancelledErrorOnce) {
  auto compound = CRSCompoundOperation::create();
  compound->setName("Uploads");
  auto done = TestOperation::create();
  auto held = TestOperation::create(std::nullopt, /*held=*/true);
  compound->setOperations({done, held});
  Recorder recorder;
  recorder.observe(*compound);
  compound->start();
  // Waits for a halfway state, one sub-operation over and the other still open, so that the cancel
  // meets a compound that cannot have finished by itself.
  ASSERT_TRUE(test::waitUntil([&] { return done->isFinished() && held->ran; }));

  compound->cancel();
  ASSERT_TRUE(recorder.heardFinished());
  {
    std::lock_guard lock(recorder.mutex);
    ASSERT_TRUE(recorder.lastError.has_value());
    EXPECT_EQ(recorder.lastError->code(), 4294967294);
    EXPECT_EQ(recorder.lastError->localizedDescription(), "Uploads cancelled");
  }
  // The held sub-operation ends later (it saw the cancel only through
  // isCancelled); that changes nothing any more.
  held->release();
  ASSERT_TRUE(test::waitUntil([&] { return held->isFinished(); }));
  // The empty block takes its turn on the counting queue, which gives the late end a chance to
  // deliver a second completion before the count is checked.
  compound->countingQueue()->sync([] {});
  EXPECT_EQ(recorder.completions, 1);
}

}  // namespace
}  // namespace tessera
