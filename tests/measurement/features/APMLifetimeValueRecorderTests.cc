// Lifetime value per currency over a real measurement database.
#include "measurement/features/APMLifetimeValueRecorder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "measurement/base/APMPersistedConfig.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMEvent.h"
#include "platform/base/Clock.h"

namespace tessera {
namespace {

using foundation::Value;

// Sends purchase and refund events through the lifetime value recorder into a real database and
// reads the totals back as user attributes, one per currency. record builds an event and passes it
// on; totals collects what the database then holds. A manual clock moves one second before each
// event, so every update has its own time, which the timestamp and eviction checks rely on. Totals
// are in micros, millionths of a currency unit.
class APMLifetimeValueRecorderTest : public testing::Test {
 protected:
  void SetUp() override {
    database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, APMPersistedConfig::create("apm.test.ltv"),
                                                  nullptr);
    ASSERT_NE(database_, nullptr);
  }

  // Records the event one second after the previous one.
  bool record(const std::string& name, const Value& currency, const Value& value) {
    clock_.advance(1);
    APMRawParameters parameters{{"currency", currency}, {"value", value}};
    // A leading underscore marks the event as automatic and switches both the origin and the flag.
    // The name must not be empty, since front() needs a first character.
    std::optional<APMEvent> event =
        APMEvent::create(name.front() == '_' ? "auto" : "app", name.front() != '_', name, clock_.clock().wallTime(),
                         0, parameters);
    EXPECT_TRUE(event) << name;
    // True does not mean that a total changed: an event that is no purchase also gives true. False
    // means the event must not be stored.
    return event && APMLifetimeValueRecorder::recordLifetimeValueToDatabase(*database_, *event);
  }
  // Name -> total of every lifetime value.
  std::map<std::string, int64_t> totals() {
    std::map<std::string, int64_t> result;
    // A failed read looks like an empty map here, so it shows up as a mismatch in the caller's
    // comparison.
    for (const auto& attribute : database_->allLifetimeValueUserAttributes(nullptr).value_or(
             std::vector<APMUserAttribute>{})) {
      EXPECT_EQ(attribute.origin(), "auto");
      result[attribute.name()] = attribute.value().int64Value();
    }
    return result;
  }

  // Declared before the database, so manual time is in force when the database opens and until it
  // has closed.
  base::ManualClockScope clock_;
  std::unique_ptr<APMDatabase> database_;
};

TEST_F(APMLifetimeValueRecorderTest, PurchasesAndRefundsAddUpPerCurrency) {
  // Amounts of "purchase" and "refund" are in whole units: 9.99 becomes 9990000 micros. The
  // lower-case code must land in the same total as "EUR".
  ASSERT_TRUE(record("purchase", "eur", 9.99));
  ASSERT_TRUE(record("refund", "EUR", int64_t{5}));
  // _iap already carries micros, so the value is added as it stands.
  ASSERT_TRUE(record("_iap", "EUR", int64_t{2970000}));
  ASSERT_TRUE(record("ecommerce_purchase", "usd", 0.0000005));  // rounds half away from zero
  // A refund without an earlier purchase starts a total below zero.
  ASSERT_TRUE(record("refund", "gbp", 1.25));
  EXPECT_EQ(totals(), (std::map<std::string, int64_t>{{"_ltv_EUR", 9990000 - 5000000 + 2970000},
                                                      {"_ltv_GBP", -1250000},
                                                      {"_ltv_USD", 1}}));
  const auto eur = database_->userAttributeWithName("_ltv_EUR", nullptr);
  ASSERT_TRUE(eur);
  // The three EUR events came at seconds 1 to 3; the USD and GBP events after them must not touch
  // this time.
  EXPECT_EQ(eur->lastSetTimestamp(), base::ManualClock::kDefaultWallTime + 3) << "the time of the last update";
}

TEST_F(APMLifetimeValueRecorderTest, AFifthCurrencyEvictsTheOneUpdatedLongestAgo) {
  for (const char* code : {"AAA", "BBB", "CCC", "DDD"}) ASSERT_TRUE(record("purchase", code, int64_t{1}));
  ASSERT_TRUE(record("purchase", "AAA", int64_t{1}));  // AAA is now the newest
  // BBB, last updated at second 2, has to go. AAA came first but was renewed at second 5, so
  // eviction follows the last update and not the order of creation.
  ASSERT_TRUE(record("purchase", "EEE", int64_t{7}));
  EXPECT_EQ(totals(), (std::map<std::string, int64_t>{{"_ltv_AAA", 2000000},
                                                      {"_ltv_CCC", 1000000},
                                                      {"_ltv_DDD", 1000000},
                                                      {"_ltv_EEE", 7000000}}));
}

// What changes no total, and what stops the event from being stored: an
// amount or a total that leaves the 64-bit range never wraps.
TEST_F(APMLifetimeValueRecorderTest, UnusableAndOutOfRangeAmounts) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Starts one micro below the limit. _iap is used because its integer needs no conversion that
  // could lose digits.
  ASSERT_TRUE(record("_iap", "EUR", max - 1));
  const struct {
    const char* what;
    const char* name;
    Value currency;
    Value value;
    bool stored;
  } cases[] = {
      {"not a purchase", "TookPhoto", "EUR", int64_t{5}, true},
      {"a four-letter currency", "purchase", "EURO", int64_t{5}, true},
      {"a currency of digits and signs", "purchase", "12$", int64_t{5}, true},
      {"a value that is text", "purchase", "EUR", "5", true},
      {"micros beyond int64", "purchase", "USD", 1e13, false},
      {"micros below int64", "refund", "USD", 1e13, false},
      {"a total beyond int64", "_iap", "EUR", int64_t{2}, false},
      {"a total that still fits", "_iap", "EUR", int64_t{1}, true},
  };
  // The rows share one EUR total, so their order counts: adding 2 to max - 1 is refused and leaves
  // it alone, then adding 1 reaches max exactly. 1e13 units are 1e19 micros, beyond the limit of
  // about 9.22e18.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(record(c.name, c.currency, c.value), c.stored);
  }
  // There is no USD entry: a refused amount does not even create a total.
  EXPECT_EQ(totals(), (std::map<std::string, int64_t>{{"_ltv_EUR", max}}));
  // One micro is taken off, so a total at the limit can still go down.
  ASSERT_TRUE(record("refund", "EUR", 1e-6));
  EXPECT_EQ(totals().at("_ltv_EUR"), max - 1);
}

}  // namespace
}  // namespace tessera
