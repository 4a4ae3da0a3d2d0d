// Purchases end to end: the store reports transactions on the default
// payment queue, the analytics entry hands them to the engine, which drops
// those it has seen, and the reporter's events reach the measurement
// database with their lifetime value.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/features/APMInAppPurchaseTransactionReporter.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMRawEventData.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "tests/common/ProductTable.h"
#include "tests/common/ReceiptBuilder.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"
#include "tests/measurement/MeasurementTesting.h"

namespace tessera {
namespace {

using foundation::Value;
using payments::PaymentTransaction;
using payments::PaymentTransactionState;
using test::ReceiptBuilder;
using test::ReceiptRecord;

using test::kAppID;
using test::kJanuary;
using test::kMarch;

// Builds a transaction of quantity 1. A non-empty `original` is wrapped in a second transaction,
// in the Restored state, and attached as the original, which is how a renewal points back to the
// start of its chain; left empty, the original stays a null pointer.
std::shared_ptr<const PaymentTransaction> bought(const std::string& product, const std::string& identifier,
                                                 double date, const std::string& original = "",
                                                 PaymentTransactionState state = PaymentTransactionState::Purchased) {
  std::shared_ptr<const PaymentTransaction> originalTransaction;
  if (!original.empty()) {
    originalTransaction = std::make_shared<PaymentTransaction>(payments::Payment{product, 1},
                                                               PaymentTransactionState::Restored, original);
  }
  return std::make_shared<PaymentTransaction>(payments::Payment{product, 1}, state, identifier,
                                              foundation::Date::fromTimeIntervalSince1970(date), originalTransaction);
}

class APMMeasurementPurchaseTest : public testing::Test {
 protected:
  // The order matters: leftovers of an earlier test go first, and the receipt locator is in place
  // before the start, so that the engine meets the test's receipt path from its first moment.
  void SetUp() override {
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    RUDAnalytics::load();
    const std::string receipt = test::homePath() + "/receipt";
    // The locator hands out a path, not contents, so a test may write the receipt after the start,
    // as long as it does so before it reports transactions.
    APMInAppPurchaseTransactionReporter::setSharedReceiptLocatorForTesting([receipt] {
      return APMReceiptLocation{receipt, false};
    });
    APMAnalytics::startWithAppID(kAppID, "fa", {});
    APMAnalytics::waitUntilIdleForTesting();
    ASSERT_TRUE(APMMeasurement::sharedInstance());
    // The empty block is a barrier. The idle analytics queue has passed its start work on to the
    // worker queue, and this synchronous call returns once the worker has got through it; without
    // it, `database()` could still be null below.
    onWorker([] {});
    ASSERT_TRUE(APMMeasurement::sharedInstance()->database()) << "the components started";
  }
  // The remote settings and the receipt locator belong to the process, not to the fixture, so they
  // are put back here or they would reach the next test.
  void TearDown() override {
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    APMMeasurement::remoteConfig()->reset();
    APMInAppPurchaseTransactionReporter::setSharedReceiptLocatorForTesting(nullptr);
  }

  static void onWorker(const std::function<void()>& block) {
    APMMeasurement::sharedInstance()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", block);
  }
  static void writeReceipt(const test::Bytes& bytes) {
    // A fatal assertion in a helper leaves just the helper. If the write fails, the test is marked
    // failed but goes on with whatever receipt is there.
    ASSERT_TRUE(foundation::FileManager::defaultManager()->writeFileAtomically(test::homePath() + "/receipt",
                                                                                bytes.data(), bytes.size()));
  }
  // The store reports a batch; the observers hear it on the main queue.
  static void report(const payments::PaymentTransactions& transactions) {
    // The marker block is queued on the main queue after the update, behind the notices to the
    // observers, so when it has run they have heard the batch. The run loop has to be turned by
    // hand, since the test itself occupies the main thread.
    payments::PaymentQueue::defaultQueue()->updateTransactions(transactions);
    bool delivered = false;
    dispatch::Queue::main()->async([&] { delivered = true; });
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return delivered; }, test::kWaitDeadlineSeconds));
  }
  // name -> the stored events' parameters, oldest first.
  static std::vector<std::pair<std::string, Value::Dictionary>> storedEvents() {
    std::vector<std::pair<std::string, Value::Dictionary>> events;
    // The rows are read on the worker queue, where the engine writes them, so a read does not fall
    // into the middle of a write. The call is synchronous, which is why the block may fill the
    // local vector by reference.
    onWorker([&] {
      foundation::Error error;
      auto database = APMMeasurement::sharedInstance()->database();
      auto rows = database->sqliteStore(&error)->recordsForQuery("SELECT rowid, * FROM raw_events ORDER BY rowid", {},
                                                                 &error);
      // A failed assertion here ends the block, not the test: the caller then gets the events
      // gathered so far.
      ASSERT_TRUE(rows) << error.description();
      for (const auto& row : *rows) {
        auto data = APMDatabase::rawEventDataFromDictionary(row, &error);
        ASSERT_TRUE(data);
        // The launch's own reports (first open, session start, engagement)
        // are not the purchases' business.
        const std::string& name = data->rawEvent().name();
        if (name == "_f" || name == "_s" || name == "_e") continue;
        Value::Dictionary parameters;
        for (const auto& [name, value] : data->rawEvent().parameters()) parameters.emplace(name, value.object());
        events.emplace_back(data->rawEvent().name(), std::move(parameters));
      }
    });
    return events;
  }
  static std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& [name, parameters] : storedEvents()) names.push_back(name);
    return names;
  }
  static testing::AssertionResult waitForStored(const std::vector<std::string>& names) {
    // Polls for exactly this list in this order, so a surplus or swapped event lets the wait run
    // out after 20 seconds. It returns at the first match and so does not show that nothing more
    // will come; a test that needs that waits for idleness and counts again.
    if (test::waitUntil([&] { return storedNames() == names; }, std::chrono::seconds(20))) {
      return testing::AssertionSuccess();
    }
    std::string stored;
    for (const std::string& name : storedNames()) stored += name + " ";
    return testing::AssertionFailure() << "stored: " << stored;
  }
  // Empty when no such attribute is stored, which a test can tell apart from a stored total of 0.
  // Amounts are in millionths of the currency unit: 0.99 is 990000.
  static std::optional<int64_t> lifetimeValue(const std::string& name) {
    std::optional<int64_t> total;
    onWorker([&] {
      auto attribute = APMMeasurement::sharedInstance()->database()->userAttributeWithName(name, nullptr);
      if (attribute) total = attribute->value().int64Value();
    });
    return total;
  }
};

TEST_F(APMMeasurementPurchaseTest, APurchaseIsStoredOnceWithItsLifetimeValue) {
  test::ProductTableScope store({test::product("coins", "0.99", "eur")});
  writeReceipt(
      ReceiptBuilder().add(ReceiptRecord::purchase("coins", "3000", "3000", "2024-01-05T10:00:00Z", 1)).build());
  // The failed transaction shares the batch with the good one and must leave no event: the wait
  // below accepts a single `_iap`.
  report({bought("coins", "3000", kJanuary), bought("coins", "2999", kJanuary, "", PaymentTransactionState::Failed)});
  ASSERT_TRUE(waitForStored({"_iap"}));
  // The same transaction again, as a store repeats unfinished ones, and one
  // without an identifier to recognise it by.
  report({bought("coins", "3000", kJanuary)});
  report({bought("coins", "0000", kJanuary)});
  ASSERT_TRUE(waitForStored({"_iap", "_iap"}));
  // The wait above may have matched while a third event was still on its way. Counting again once
  // the queue is idle is what shows that the repeat of 3000 was dropped.
  APMAnalytics::waitUntilIdleForTesting();
  EXPECT_EQ(storedNames().size(), 2u) << "the repeated transaction was dropped";
  auto events = storedEvents();
  EXPECT_EQ(events[0].second.at("value"), Value(990000));
  EXPECT_EQ(events[0].second.at("currency"), Value("eur"));
  // Two stored purchases of 990000 make 1980000. The attribute's name has the currency in
  // capitals, although the event's own parameter keeps the store's "eur".
  EXPECT_EQ(lifetimeValue("_ltv_EUR"), 1980000);
}

TEST_F(APMMeasurementPurchaseTest, ASubscriptionPeriodIsStoredOnceWhicheverTransactionBringsIt) {
  test::ProductTableScope store({test::product("pro", "4.99", "USD")});
  // Three records of one chain, tied by the original identifier 1000: 1000 in January, 2000 in
  // February and 3000 in March. The receipt holds them out of reporting order, since the March one
  // is reported first.
  ReceiptRecord trial = ReceiptRecord::purchase("pro", "1000", "1000", "2024-01-05T10:00:00Z", 3);
  trial.integer(1711, 11).integer(1713, 1);
  ReceiptRecord renewal = ReceiptRecord::purchase("pro", "3000", "1000", "2024-03-05T10:00:00Z", 3);
  renewal.integer(1711, 13);
  ReceiptRecord paid = ReceiptRecord::purchase("pro", "2000", "1000", "2024-02-05T10:00:00Z", 3);
  paid.integer(1711, 12);
  writeReceipt(ReceiptBuilder().add(trial).add(paid).add(renewal).build());
  report({bought("pro", "3000", kMarch, "1000")});
  ASSERT_TRUE(waitForStored({"_assr"}));
  // Another transaction of the same period: a new fingerprint, the same
  // subscription chain and period.
  report({bought("pro", "3000-restore", kMarch, "1000"), bought("pro", "1000", kJanuary)});
  ASSERT_TRUE(waitForStored({"_assr", "_iap"}));
  auto events = storedEvents();
  EXPECT_FALSE(events[0].second.contains("sub_renew"));
  EXPECT_EQ(events[1].second.at("free_trial"), Value(1));
  EXPECT_EQ(events[1].second.at("value"), Value(0));
  // The attribute exists and holds 0: the trial's `_iap` added nothing, and the `_assr` did not
  // touch it.
  EXPECT_EQ(lifetimeValue("_ltv_USD"), 0) << "a free trial costs nothing; the renewal is no purchase event";
}

TEST_F(APMMeasurementPurchaseTest, AnEventWhoseLifetimeValueCannotBeKeptIsNotStored) {
  // In millionths, 1e13 becomes 1e19, beyond the largest 64-bit integer of about 9.22e18, so no
  // total can be kept and the event is dropped.
  APMAnalytics::logEventWithName("purchase", {{"currency", Value("USD")}, {"value", Value(1e13)}});
  APMAnalytics::logEventWithName("purchase", {{"currency", Value("USD")}, {"value", Value(2.5)}});
  APMAnalytics::logEventWithName("refund", {{"currency", Value("USD")}, {"value", Value(1)}});
  ASSERT_TRUE(waitForStored({"purchase", "refund"}));
  // 2500000 for the purchase less 1000000 for the refund. The total also shows which of the two
  // purchases was the one stored.
  EXPECT_EQ(lifetimeValue("_ltv_USD"), 1500000);
}

}  // namespace
}  // namespace tessera
