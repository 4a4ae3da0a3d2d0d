// Purchased transactions become purchase events: receipts written as DER
// files into the test's home, products from a store table, events read from
// an engine stand-in.
#include "measurement/features/APMInAppPurchaseTransactionReporter.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "measurement/features/APMInAppPurchaseProductCache.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "tests/common/LogCapture.h"
#include "tests/common/ProductTable.h"
#include "tests/common/ReceiptBuilder.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"
#include "tests/measurement/MeasurementTesting.h"
#include "tests/measurement/features/FeatureRecorder.h"

namespace tessera {
namespace {

using payments::PaymentTransaction;
using payments::PaymentTransactionState;
using test::ReceiptBuilder;
using test::ReceiptRecord;

using test::kFebruary;
using test::kFebruaryText;
using test::kJanuary;
using test::kJanuaryText;
using test::kMarch;
using test::kMarchText;

// Hands transactions to the reporter as a payment queue would and checks the events it logs. The
// reporter looks up each product through a cache backed by the fixture's store table, reads the
// receipt from the location it was given and logs to the recorder. Events arrive after
// paymentQueue has returned, so tests wait for an event or a log line before they check results.
// The last two tests leave the queue aside: one calls the static fingerprint function, the other
// drives the product cache directly. This helper builds the transactions, by default in the
// purchased state.
std::shared_ptr<const PaymentTransaction> transaction(
    const std::string& product, const std::string& identifier, double date, const std::string& original = "",
    PaymentTransactionState state = PaymentTransactionState::Purchased) {
  std::shared_ptr<const PaymentTransaction> originalTransaction;
  // An empty original leaves the pointer null, as for a first purchase. Otherwise the new
  // transaction points back to a restored one that carries only the payment and the identifier,
  // with no date.
  if (!original.empty()) {
    originalTransaction = std::make_shared<PaymentTransaction>(payments::Payment{product, 1},
                                                               PaymentTransactionState::Restored, original);
  }
  return std::make_shared<PaymentTransaction>(payments::Payment{product, 1}, state, identifier,
                                              foundation::Date::fromTimeIntervalSince1970(date), originalTransaction);
}

// Every period shares the product "pro", the original transaction "1000" and purchase type 3, so
// several of them in a receipt form one subscription. Identifier, date and order number tell them
// apart.
ReceiptRecord subscriptionPeriod(const std::string& identifier, const char* date, int64_t webOrder,
                                 bool freeTrial = false) {
  ReceiptRecord record = ReceiptRecord::purchase("pro", identifier, "1000", date, 3);
  // The trial flag is written even when it is 0, so a paid period carries an explicit "no" instead
  // of lacking the field.
  record.integer(1711, webOrder).integer(1713, freeTrial ? 1 : 0);
  return record;
}

// Gives each test a store with three products and an event recorder. "gems" is deliberately not in
// the store: a test below needs a product that cannot be found.
class APMInAppPurchaseTransactionReporterTest : public testing::Test {
 protected:
  APMInAppPurchaseTransactionReporterTest()
      : store_({test::product("coins", "0.99", "EUR", "Coins"), test::product("level2", "2.99"),
                test::product("pro", "4.99", "USD")}) {}

  // A reporter over a cache of its own and the receipt file of this test
  // (none when receipt is empty; a sandbox one when asked).
  std::shared_ptr<APMInAppPurchaseTransactionReporter> reporter(const test::Bytes& receipt, bool sandbox = false) {
    // Stays unset for an empty receipt, so the reporter gets a location without a path. That
    // differs from a receipt file that exists but lists no purchases.
    std::optional<std::string> url;
    if (!receipt.empty()) {
      // The counter gives each receipt a file name of its own, so a later reporter in the same
      // test never overwrites the file of an earlier one.
      url = test::homePath() + "/receipt-" + std::to_string(++receipts_);
      EXPECT_TRUE(foundation::FileManager::defaultManager()->writeFileAtomically(*url, receipt.data(), receipt.size()));
    }
    // The lambda copies the path and the flag because the reporter may call it after this function
    // has returned. The fresh cache keeps products fetched by one reporter from answering for the
    // next.
    return APMInAppPurchaseTransactionReporter::create(APMInAppPurchaseProductCache::create(), [url, sandbox] {
      return APMReceiptLocation{url, sandbox};
    });
  }
  // Accepts more events than asked for, so callers that need an exact number check it themselves
  // afterwards.
  bool waitForEvents(size_t count) {
    return test::waitUntil([&] { return recorder_.events().size() >= count; });
  }

  test::ProductTableScope store_;
  test::FeatureRecorder recorder_;
  int receipts_ = 0;
};

// Runs one purchase per row against its receipt and checks the event name and which parameters are
// there.
TEST_F(APMInAppPurchaseTransactionReporterTest, PurchasesFromReceiptFixtures) {
  const ReceiptRecord freeTrial = subscriptionPeriod("1000", kJanuaryText, 11, true);
  const ReceiptRecord second = subscriptionPeriod("2000", kFebruaryText, 12);
  const ReceiptRecord third = subscriptionPeriod("3000", kMarchText, 13);
  struct Case {
    const char* what;
    test::Bytes receipt;
    bool sandbox;
    std::shared_ptr<const PaymentTransaction> transaction;
    std::string event;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The event name carries the verdict: _iap for a purchase the receipt bears out, _iapx for one
  // it does not, _assc for the first paid period after a trial and _assr for a later one. The
  // parameters that led to the name, "invalid", "sub_convert" and "sub_renew", must then be gone
  // from the event. The restored level2 shows this: the receipt lists 4000, the transaction is
  // 5000, so the name is _iapx and no "invalid" is sent.
  const Case cases[] = {
      {"a consumable", ReceiptBuilder().add(ReceiptRecord::purchase("coins", "3000", "3000", kJanuaryText, 1)).build(),
       false, transaction("coins", "3000", kJanuary), "_iap", {"_did", "product_name"}, {"invalid", "sandbox"}},
      {"a restored non-consumable",
       ReceiptBuilder().add(ReceiptRecord::purchase("level2", "4000", "4000", kJanuaryText, 0)).build(), false,
       transaction("level2", "5000", kFebruary, "4000"), "_iapx", {}, {"invalid", "sandbox"}},
      {"a free trial", ReceiptBuilder().add(freeTrial).build(), false, transaction("pro", "1000", kJanuary), "_iap",
       {"free_trial", "subscription", "original_price"}, {}},
      {"the first paid period", ReceiptBuilder().add(freeTrial).add(second).build(), false,
       transaction("pro", "2000", kFebruary, "1000"), "_assc", {"_did"}, {"sub_convert", "subscription"}},
      {"a renewal", ReceiptBuilder().add(freeTrial).add(second).add(third).build(), false,
       transaction("pro", "3000", kMarch, "1000"), "_assr", {"_did"}, {"sub_renew", "sub_convert"}},
      {"no receipt", {}, false, transaction("coins", "3001", kJanuary), "_iapx", {}, {"invalid", "sandbox"}},
      {"missing from a sandbox receipt", ReceiptBuilder().build(), true, transaction("coins", "3002", kJanuary),
       "_iapx", {"sandbox"}, {"invalid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the events of the row before, or the wait below would end at once on an old one.
    recorder_.clear();
    auto subject = reporter(c.receipt, c.sandbox);
    subject->paymentQueue(nullptr, {c.transaction});
    ASSERT_TRUE(waitForEvents(1));
    // The wait only proves that at least one event came; this also catches a purchase already
    // reported twice.
    ASSERT_EQ(recorder_.events().size(), 1u);
    const test::LoggedEvent event = recorder_.events()[0];
    EXPECT_EQ(event.origin, "auto");
    EXPECT_EQ(event.name, c.event);
    for (const std::string& key : c.present) EXPECT_TRUE(event.has(key)) << key;
    for (const std::string& key : c.absent) EXPECT_FALSE(event.has(key)) << key;
  }
}

TEST_F(APMInAppPurchaseTransactionReporterTest, OnlyPurchasesWithAProductAreReportedAndCachedProductsAreNotAskedFor) {
  auto subject = reporter(ReceiptBuilder().add(ReceiptRecord::purchase("coins", "1", "1", kJanuaryText, 1)).build());
  // Of these four only the last two may go further: the first is restored, not purchased, and the
  // second has no product identifier.
  subject->paymentQueue(nullptr, {transaction("coins", "1", kJanuary, "", PaymentTransactionState::Restored),
                                  transaction("", "2", kJanuary), transaction("coins", "1", kJanuary),
                                  transaction("gems", "3", kJanuary)});
  ASSERT_TRUE(waitForEvents(1));
  // One request holding both identifiers: the products of one call are asked for together, and the
  // skipped transactions add nothing to the set.
  EXPECT_EQ(store_.table().requests(), (std::vector<std::set<std::string>>{{"coins", "gems"}}));
  // Transaction 4 is not in the receipt, which does list another purchase of the consumable
  // "coins". The expected name is therefore still _iap and not _iapx.
  subject->paymentQueue(nullptr, {transaction("coins", "4", kFebruary)});
  // The recorder was not cleared, so the count includes the event of the first call.
  ASSERT_TRUE(waitForEvents(2));
  EXPECT_EQ(recorder_.eventNames(), (std::vector<std::string>{"_iap", "_iap"}))
      << "the product the store lacks gave none";
  EXPECT_EQ(store_.table().requests().size(), 1u) << "a cached product is not asked for again";
}

TEST_F(APMInAppPurchaseTransactionReporterTest, WithoutAStoreNothingIsReported) {
  payments::setCurrentProductSource(nullptr);
  // Set up before the reporter runs, so the line it logs cannot slip past.
  test::LogCapture log;
  auto subject = reporter({});
  subject->paymentQueue(nullptr, {transaction("coins", "1", kJanuary)});
  // No event will come, so the log line is the sign that the request has failed. Checking for no
  // events earlier would pass before any work was done.
  ASSERT_TRUE(log.waitForLine("I-ACS021027"));
  EXPECT_TRUE(log.contains("Invalid product identifiers"));
  subject->paymentQueue(nullptr, {});
  EXPECT_TRUE(recorder_.events().empty());
}

TEST_F(APMInAppPurchaseTransactionReporterTest, FingerprintsOfPurchasedTransactionsOnly) {
  using Reporter = APMInAppPurchaseTransactionReporter;
  // Null, a state other than purchased, and a missing identifier all give no fingerprint.
  EXPECT_FALSE(Reporter::transactionFingerprint(nullptr));
  EXPECT_FALSE(Reporter::transactionFingerprint(
      transaction("coins", "1", kJanuary, "", PaymentTransactionState::Restored).get()));
  // An identifier made up only of zeros and dashes counts as missing, just like an empty one.
  for (const char* zeroes : {"", "0", "00-000-0"}) {
    EXPECT_FALSE(Reporter::transactionFingerprint(transaction("coins", zeroes, kJanuary).get())) << zeroes;
  }
  // Built without an identifier at all, which is a different case from the empty string above.
  PaymentTransaction unnamed(payments::Payment{"coins", 1}, PaymentTransactionState::Purchased);
  EXPECT_FALSE(Reporter::transactionFingerprint(&unnamed));
  std::optional<std::string> fingerprint =
      Reporter::transactionFingerprint(transaction("coins", "1000", kJanuary).get());
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*fingerprint, "a9b7ba70783b617e9998dc4dd82eb3c5");  // MD5 of "1000"
}

TEST_F(APMInAppPurchaseTransactionReporterTest, AReplyThatWouldOverfillTheCacheReplacesIt) {
  auto cache = APMInAppPurchaseProductCache::create();
  std::set<std::string> first, second;
  // Splits 101 identifiers: p0 to p59 form the first request, p60 to p100 the second. The store
  // knows p60 to p89, so p90 to p100 come back as invalid.
  for (int i = 0; i < 101; ++i) {
    const std::string identifier = "p" + std::to_string(i);
    if (i < 60) {
      store_.table().add(test::product(identifier, "1"));
      first.insert(identifier);
    } else {
      if (i < 90) store_.table().add(test::product(identifier, "1"));
      second.insert(identifier);
    }
  }
  // Turns the asynchronous request into a blocking one. The reply runs on a global queue and sets
  // a signal that lives on this stack, so the lambda waits for it before returning.
  auto ask = [&](const std::set<std::string>& identifiers) {
    test::Signal answered;
    cache->requestProductsWithProductIdentifiers(identifiers, dispatch::Queue::global(),
                                                 [&](const APMProductsByIdentifier&, const std::set<std::string>&,
                                                     const foundation::Error&) { answered.set(); });
    return answered.wait();
  };
  // The first reply must be in the cache before the second request goes out, as the test is about
  // how the second one meets a cache already holding 60 entries.
  ASSERT_TRUE(ask(first));
  EXPECT_EQ(cache->count(), 60u);
  ASSERT_TRUE(ask(second));
  // 60 + 41 would make 101 entries, so the old 60 are dropped first and only the new reply stays.
  EXPECT_EQ(cache->count(), 41u) << "30 products and 11 invalid identifiers of the last reply";
  EXPECT_FALSE(cache->cachedProductForProductIdentifier("p0"));
  EXPECT_TRUE(cache->cachedProductForProductIdentifier("p60"));
  // Invalid identifiers take up room in the count, but looking one up yields no product.
  EXPECT_FALSE(cache->cachedProductForProductIdentifier("p95"));
}

}  // namespace
}  // namespace tessera
