/*
 * Checks how a payment queue hands batches of transactions to its observers. The recorders of a
 * test write into one shared list, so a single comparison shows who heard what and in which order.
 * Reporting a batch only queues its delivery: a test can still change the observers until
 * drainMainQueue runs the main queue.
 */
#include "platform/payments/PaymentQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "tests/common/Wait.h"

namespace tessera::payments {
namespace {

// Records, in one shared list, which observer heard which transactions.
class Recorder : public PaymentTransactionObserver {
 public:
  Recorder(std::string name, std::vector<std::string>& heard) : name_(std::move(name)), heard_(heard) {}
  void paymentQueue(PaymentQueue&, const PaymentTransactions& updatedTransactions) override {
    EXPECT_TRUE(dispatch::RunLoop::isMainThread()) << "observers are told on the main queue";
    // One entry per transaction, such as "first:A"; a transaction without an identifier is written
    // as "first:-".
    for (const auto& transaction : updatedTransactions)
      heard_.push_back(name_ + ":" + transaction->transactionIdentifier().value_or("-"));
  }

 private:
  std::string name_;
  // Borrowed from the test, which declares the list before its recorders so that it outlives them.
  std::vector<std::string>& heard_;
};

std::shared_ptr<const PaymentTransaction> purchase(const std::string& identifier) {
  return std::make_shared<PaymentTransaction>(Payment{"coins", 2}, PaymentTransactionState::Purchased, identifier);
}

// Lets the main queue run everything queued so far.
void drainMainQueue() {
  bool done = false;
  // Serves as a marker: the main queue runs blocks in order, so once this one has run, the
  // deliveries queued before it have run too.
  dispatch::Queue::main()->async([&] { done = true; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return done; }, test::kWaitDeadlineSeconds));
}

TEST(PaymentQueueTest, ObserversHearEachBatchInTheOrderTheyJoined) {
  std::vector<std::string> heard;
  auto queue = PaymentQueue::create();
  auto first = std::make_shared<Recorder>("first", heard);
  auto second = std::make_shared<Recorder>("second", heard);
  queue->addTransactionObserver(first);
  queue->addTransactionObserver(second);
  queue->addTransactionObserver(first);
  queue->addTransactionObserver(nullptr);
  EXPECT_EQ(queue->transactionObservers().size(), 2u) << "joining twice joins once";

  queue->updateTransactions({purchase("A"), purchase("B")});
  queue->updateTransactions({});
  EXPECT_TRUE(heard.empty()) << "observers are told later, on the main queue";
  drainMainQueue();
  // Both of first's entries come before second's: an observer gets the whole batch before the next
  // one is told.
  EXPECT_EQ(heard, (std::vector<std::string>{"first:A", "first:B", "second:A", "second:B"}));
}

TEST(PaymentQueueTest, LeftAndVanishedObserversHearNothingMore) {
  std::vector<std::string> heard;
  auto queue = PaymentQueue::create();
  auto leaving = std::make_shared<Recorder>("leaving", heard);
  auto staying = std::make_shared<Recorder>("staying", heard);
  auto vanishing = std::make_shared<Recorder>("vanishing", heard);
  queue->addTransactionObserver(leaving);
  queue->addTransactionObserver(staying);
  queue->addTransactionObserver(vanishing);

  queue->updateTransactions({purchase("A")});
  queue->removeTransactionObserver(leaving.get());  // after the batch was reported, before it was delivered
  // Drops the test's only reference. If the queue kept observers alive, "vanishing:A" would show
  // up in the list below.
  vanishing.reset();
  queue->removeTransactionObserver(nullptr);
  drainMainQueue();
  EXPECT_EQ(heard, std::vector<std::string>{"staying:A"});
  // Three joined, one left and one was destroyed, so only staying is still counted.
  EXPECT_EQ(queue->transactionObservers().size(), 1u);
  EXPECT_EQ(PaymentQueue::defaultQueue(), PaymentQueue::defaultQueue());
}

}  // namespace
}  // namespace tessera::payments
