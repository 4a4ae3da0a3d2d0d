// Purchase classification against receipt items, and the amounts in micros.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "measurement/features/APMPurchaseEventParameters.h"
#include "tests/common/ProductTable.h"
#include "tests/measurement/MeasurementTesting.h"

namespace tessera {
namespace {

using foundation::Decimal;
using foundation::Value;
using payments::PaymentTransaction;
using payments::PaymentTransactionState;

using test::kFebruary;
using test::kJanuary;
using test::kMarch;

// Checks how a product, a transaction and the receipt's items are turned into the parameters of a
// purchase event, and how amounts become micros. Helpers build items and transactions directly, so
// neither a receipt nor a store is read. One table covers the classification, a second test the
// inputs that give no parameters, and a third the arithmetic and the dedupe ID. Dates come from
// three shared constants, which this function writes as receipt text, so that an item and a
// transaction built from the same constant fall on the same moment.
const char* dateText(double seconds) {
  if (seconds == kJanuary) return "2024-01-05T10:00:00Z";
  if (seconds == kFebruary) return "2024-02-05T10:00:00Z";
  return "2024-03-05T10:00:00Z";
}

// Sets only the fields given here; expiration and cancellation dates stay unset. Without an order
// number the field is empty, which is not the same as 0.
APMInAppPurchaseItem item(const std::string& product, const std::string& transaction, const std::string& original,
                          double date, int64_t type, std::optional<uint64_t> webOrder = std::nullopt,
                          bool freeTrial = false, bool introductory = false) {
  APMInAppPurchaseItem item;
  item.productID = product;
  item.transactionID = transaction;
  item.originalTransactionID = original;
  item.purchaseDateIA5String = dateText(date);
  item.purchaseType = type;
  item.webOrderLineItemID = webOrder;
  item.freeTrial = freeTrial;
  item.introductoryOffer = introductory;
  return item;
}

// A non-empty original makes the purchase point back to an earlier transaction, as renewals and
// restored purchases do. The payment inside that original always has quantity 1, whatever the new
// one has.
PaymentTransaction purchase(const std::string& product, const std::string& identifier, double date,
                            const std::string& original = "", int64_t quantity = 1) {
  std::shared_ptr<const PaymentTransaction> originalTransaction;
  if (!original.empty()) {
    originalTransaction = std::make_shared<PaymentTransaction>(payments::Payment{product, 1},
                                                               PaymentTransactionState::Restored, original);
  }
  return PaymentTransaction(payments::Payment{product, quantity}, PaymentTransactionState::Purchased, identifier,
                            foundation::Date::fromTimeIntervalSince1970(date), originalTransaction);
}

// Takes the product by value and changes the copy, so the "pro" used by the other rows keeps its
// plain price.
payments::Product withIntroductoryPrice(payments::Product product, const char* price,
                                        payments::ProductDiscountPaymentMode mode) {
  product.introductoryPrice = payments::ProductDiscount{Decimal::fromString(price), mode};
  return product;
}

TEST(APMPurchaseEventParametersTest, PurchasesAreClassifiedAgainstTheReceipt) {
  const payments::Product coins = test::product("coins", "0.99", "EUR", "Coins");
  const payments::Product level = test::product("level2", "2.99");
  const payments::Product pro = test::product("pro", "4.99", "USD");
  const payments::Product season = test::product("season", "9.99");
  // The three periods share the original ID "1000" and differ in transaction, date and order
  // number. Only the first is a trial, which makes the second a conversion and the third a
  // renewal.
  const auto freeTrial = item("pro", "1000", "1000", kJanuary, 3, 11, true);
  const auto secondPeriod = item("pro", "2000", "1000", kFebruary, 3, 12);
  const auto thirdPeriod = item("pro", "3000", "1000", kMarch, 3, 13);
  const int64_t any = std::numeric_limits<int64_t>::min();  // present, value not checked
  using Expected = std::map<std::string, int64_t>;
  // One row: the inputs, the integer parameters that must be there with their values, and the
  // names that must be missing. A flag that does not apply has to be left out, not set to 0.
  struct Case {
    const char* what;
    payments::Product product;
    PaymentTransaction transaction;
    APMInAppPurchaseItems items;
    Expected present;
    std::vector<std::string> absent;
  };
  // Price is for one piece and value for all: 0.99 three times gives 990000 and 2970000. A trial
  // costs 0 and moves the full price to original_price; an introductory 1.99 bought twice gives
  // 1990000 and 3980000. The later period lists its items out of order, so the result cannot
  // depend on their order in the receipt. Two items on the transaction's date are ambiguous and
  // make the purchase invalid, even though one of them has the right transaction ID.
  const Case cases[] = {
      {"a consumable bought once", coins, purchase("coins", "3000", kJanuary, "", 3),
       {item("coins", "3000", "3000", kJanuary, 1)},
       {{"price", 990000}, {"value", 2970000}, {"quantity", 3}, {"_did", APMPurchaseDedupeID("3000", {}, "coins")}},
       {"invalid", "subscription", "sub_renew"}},
      {"a consumable whose IDs differ is reported as it is", coins, purchase("coins", "3001", kJanuary),
       {item("coins", "3001", "2999", kJanuary, 1)}, {{"price", 990000}}, {"invalid", "_did", "subscription"}},
      {"a restored non-consumable", level, purchase("level2", "5000", kFebruary, "4000"),
       {item("level2", "4000", "4000", kJanuary, 0)}, {{"invalid", 1}}, {"_did"}},
      {"missing in the receipt", coins, purchase("coins", "7000", kJanuary), {}, {{"invalid", 1}}, {"_did"}},
      {"a free-trial start", pro, purchase("pro", "1000", kJanuary), {freeTrial},
       {{"subscription", 1}, {"free_trial", 1}, {"price_is_discounted", 1}, {"original_price", 4990000},
        {"price", 0}, {"value", 0}, {"_did", APMPurchaseDedupeID("1000", 11, "pro")}},
       {"invalid", "sub_renew", "sub_convert"}},
      {"the first paid period after the trial", pro, purchase("pro", "2000", kFebruary, "1000"),
       {freeTrial, secondPeriod}, {{"sub_convert", 1}, {"price", 4990000}, {"_did", any}},
       {"subscription", "sub_renew", "invalid"}},
      {"a later period", pro, purchase("pro", "3000", kMarch, "1000"), {thirdPeriod, freeTrial, secondPeriod},
       {{"sub_renew", 1}, {"price", 4990000}}, {"subscription", "sub_convert"}},
      {"two items on the transaction's date", pro, purchase("pro", "2000", kFebruary, "1000"),
       {secondPeriod, item("pro", "2001", "1000", kFebruary, 3, 14)}, {{"invalid", 1}, {"subscription", 1}}, {}},
      {"a subscription period missing in the receipt", pro, purchase("pro", "4000", kMarch, "1000"),
       {freeTrial, secondPeriod}, {{"invalid", 1}, {"subscription", 1}}, {}},
      {"a non-renewing subscription", season, purchase("season", "6000", kJanuary),
       {item("season", "6000", "6000", kJanuary, 2)},
       {{"subscription", 1}, {"_did", APMPurchaseDedupeID("6000", {}, "season")}}, {"invalid"}},
      {"an introductory offer paid as you go",
       withIntroductoryPrice(pro, "1.99", payments::ProductDiscountPaymentMode::PayAsYouGo),
       purchase("pro", "1000", kJanuary, "", 2), {item("pro", "1000", "1000", kJanuary, 3, 11, false, true)},
       {{"price_is_discounted", 1}, {"original_price", 4990000}, {"price", 1990000}, {"value", 3980000},
        {"subscription", 1}},
       {"free_trial"}},
      {"an introductory offer that is a free trial",
       withIntroductoryPrice(pro, "0", payments::ProductDiscountPaymentMode::FreeTrial),
       purchase("pro", "1000", kJanuary), {item("pro", "1000", "1000", kJanuary, 3, 11, false, true)},
       {{"price", 0}, {"value", 0}, {"original_price", 4990000}}, {}},
      {"a consumable bought twice, neither on the transaction's date", coins, purchase("coins", "3100", kMarch),
       {item("coins", "3001", "3001", kJanuary, 1), item("coins", "3002", "3002", kFebruary, 1)}, {{"_did", -1}},
       {"sub_renew", "sub_convert", "invalid", "subscription"}},
      {"a repurchased free trial", pro, purchase("pro", "1500", kJanuary, "1000"),
       {item("pro", "1000", "1000", kJanuary, 3, 11, true)},
       {{"invalid", 1}, {"free_trial", 1}, {"price", 0}}, {"sub_renew"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The items stand for the whole receipt, so an empty list means that nothing backs the
    // purchase.
    std::optional<Value::Dictionary> parameters = APMPurchaseEventParameters(&c.product, &c.transaction, c.items);
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->at("product_id").asString(), c.product.productIdentifier);
    // Reads the currency without a check, so every product in the table must have one.
    EXPECT_EQ(parameters->at("currency").asString(), *c.product.currencyCode);
    for (const auto& [key, value] : c.present) {
      // Stops the test on a missing key, so at() below is not reached without one.
      ASSERT_TRUE(parameters->contains(key)) << key;
      // A dedupe ID that the row does not spell out only has to exist; its number is not compared.
      if (value != any) {
        EXPECT_EQ(parameters->at(key).asInt64(), value) << key;
      }
    }
    for (const std::string& key : c.absent) EXPECT_FALSE(parameters->contains(key)) << key;
  }
}

TEST(APMPurchaseEventParametersTest, NoParametersWithoutWhatAnEventNeeds) {
  // Item and purchase agree in product, ID and date, so each refusal below comes from the one
  // thing that was spoiled.
  const APMInAppPurchaseItems items{item("coins", "1", "1", kJanuary, 1)};
  const PaymentTransaction bought = purchase("coins", "1", kJanuary);
  payments::Product noCurrency = test::product("coins", "0.99");
  // An unset currency and an unset price are separate cases; either is enough to give no
  // parameters at all instead of an incomplete set.
  noCurrency.currencyCode.reset();
  payments::Product noPrice = test::product("coins", "0.99");
  noPrice.price.reset();
  payments::Product unnamed = test::product("", "0.99");
  // The largest int64_t is about 9.22 x 10^18, so even a single piece goes over it.
  const payments::Product tooDear = test::product("coins", "10000000000000");  // 10^19 micros
  // Same product, identifier and date as the good purchase; only the quantity differs.
  const PaymentTransaction none(payments::Payment{"coins", 0}, PaymentTransactionState::Purchased, "1",
                                foundation::Date::fromTimeIntervalSince1970(kJanuary));
  EXPECT_FALSE(APMPurchaseEventParameters(&noCurrency, &bought, items));
  EXPECT_FALSE(APMPurchaseEventParameters(&noPrice, &bought, items));
  EXPECT_FALSE(APMPurchaseEventParameters(&unnamed, &bought, items));
  EXPECT_FALSE(APMPurchaseEventParameters(&tooDear, &bought, items)) << "micros beyond 64 bits are not wrapped";
  // A product with nothing missing, so the refusals that follow are due to the transaction alone.
  const payments::Product coins = test::product("coins", "0.99");
  EXPECT_FALSE(APMPurchaseEventParameters(&coins, &none, items)) << "a quantity of 0 has no value";
  // Both arguments are pointers that may be null, and null gives no value.
  EXPECT_FALSE(APMPurchaseEventParameters(nullptr, &bought, items));
  EXPECT_FALSE(APMPurchaseEventParameters(&coins, nullptr, items));
}

TEST(APMPurchaseEventParametersTest, AmountsInMicros) {
  // An empty micros means that the amount does not fit in 64 bits and no number may be returned.
  const struct {
    const char* price;
    int64_t quantity;
    std::optional<int64_t> micros;
  } cases[] = {
      {"0.99", 3, 2970000},
      {"0.0000019", 1, 1},  // truncated toward zero
      {"-0.0000019", 1, -1},
      {"1000000", 1000, 1000000000000000},
      {"9223372036854.775807", 1, std::nullopt},  // 2^63 as a double
      {"9223372036854.775807", -1, std::numeric_limits<int64_t>::min()},
      {"99999999999999999999", 2, std::nullopt},
  };
  // 0.0000019 is 1.9 micros and gives 1, and its negative gives -1, so fractions are cut off and
  // not rounded. The 64-bit limit is lopsided: 9223372036854.775807 turns into 2^63 as a double,
  // one too many, while times -1 it is -2^63, the lowest value that still fits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price);
    // Reads the parsed price without a check, so each price in the table must be a valid decimal.
    EXPECT_EQ(APMPurchaseValueMicros(*Decimal::fromString(c.price), c.quantity), c.micros);
  }
  // Without a transaction ID or a product there is nothing to identify the purchase, and -1 says
  // so. The table above expects the same -1 for the consumable bought twice, where no item fits
  // the transaction.
  EXPECT_EQ(APMPurchaseDedupeID("", 3, "pro"), -1);
  EXPECT_EQ(APMPurchaseDedupeID("1000", 3, std::nullopt), -1);
  // The order number is part of the ID: two purchases that differ only in it must not count as
  // duplicates.
  EXPECT_NE(APMPurchaseDedupeID("1000", 3, "pro"), APMPurchaseDedupeID("1000", 4, "pro"));
  // Without an order number the ID must still come out the same each time, or a repeated report of
  // one purchase could not be recognised.
  EXPECT_EQ(APMPurchaseDedupeID("1000", {}, "pro"), APMPurchaseDedupeID("1000", {}, "pro"));
}

}  // namespace
}  // namespace tessera
