// Conditional user properties, purchase and subscription IDs and the main
// events of complex events as the measurement database keeps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "measurement/base/APMPersistedConfig.h"
#include "measurement/store/APMDatabase.h"
#include "platform/base/Clock.h"
#include "tests/common/LogCapture.h"

namespace tessera {
namespace {

using foundation::Error;
using foundation::Value;
using Properties = std::optional<std::vector<APMConditionalUserProperty>>;

// Each test works on a freshly opened database under a manual clock. The ages the helpers give are
// taken from that clock, so they stay exact to the second however long the test runs.
class APMDatabasePropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, APMPersistedConfig::create("apm.test.cup"),
                                                  nullptr);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests and helpers can use
    // database_ without checking it again.
    ASSERT_NE(database_, nullptr);
  }
  // Runs SQL past the database's own methods, to damage a row or fill a table quickly. A failing
  // ASSERT here leaves only this helper, not the calling test, and prints the statement.
  void sql(const std::string& text) { ASSERT_TRUE(database_->sqliteStore()->executeSQL(text, nullptr)) << text; }
  double now() const { return clock_.clock().wallTime(); }

  // An inactive property created `age` seconds ago waiting `timeout` seconds
  // for trigger.
  APMConditionalUserProperty waiting(const std::string& name, double age, double timeout,
                                     const std::string& trigger = "level_up", const std::string& origin = "frc") {
    // A negative age puts the creation time in the future, and an empty trigger is stored as NULL.
    // The property stays inactive unless the test activates it.
    APMConditionalUserProperty property;
    property.setName(name);
    property.setOrigin(origin);
    property.setValue(APMValue(std::string("variant_a")));
    property.setTriggerEventName(trigger);
    property.setTriggerTimeout(timeout);
    property.setTimeToLive(3600);
    property.setCreationTimestamp(now() - age);
    // Gives the row a stored event blob, which one test reads back and another overwrites with
    // unreadable bytes.
    property.setTimedOutEvent(APMEvent::create("frc", false, "_exp_timeout", now(), 0, {{"_ffr", Value("x")}}));
    return property;
  }
  void store(const APMConditionalUserProperty& property) {
    Error error;
    ASSERT_TRUE(database_->updateConditionalUserProperty(property, &error)) << error.description();
  }
  // Sorting makes the result independent of row order. A selection that failed gives the same
  // empty list as one that found nothing, so a test that must tell them apart checks the optional
  // itself.
  static std::vector<std::string> names(const Properties& properties) {
    std::vector<std::string> list;
    if (properties) {
      for (const auto& property : *properties) list.push_back(property.name());
    }
    std::sort(list.begin(), list.end());
    return list;
  }

  // Declared before database_, so it is built first and destroyed last: the database is opened,
  // used and closed under the manual clock.
  base::ManualClockScope clock_;
  std::unique_ptr<APMDatabase> database_;
};

// One set of rows is put through the three selections, and each row is built so that just one
// condition decides where it belongs.
TEST_F(APMDatabasePropertiesTest, TimedOutTriggeredAndExpiredSelections) {
  // With a timeout of 60 seconds, 61 is one second past it, while the 59 of the next row is one
  // second short.
  store(waiting("late", 61, 60));
  store(waiting("in_time", 59, 60));
  store(waiting("other_trigger", 10, 60, "purchase"));
  // At 100 seconds this is past its trigger timeout too, but an active property no longer waits
  // for a trigger. It was triggered 10 seconds ago with 5 seconds to live, so it counts as expired
  // instead.
  APMConditionalUserProperty active = waiting("active", 100, 60);
  active.setActive(true);
  active.setTriggeredTimestamp(now() - 10);
  active.setTimeToLive(5);
  store(active);
  APMConditionalUserProperty future = waiting("future", -120, 60);  // created two minutes "from now"
  store(future);

  // "future" has an age of -120 seconds, well under its timeout, and is selected all the same: a
  // creation time ahead of the clock counts as timed out.
  EXPECT_EQ(names(database_->timedOutConditionalUserPropertiesWithError(nullptr)),
            (std::vector<std::string>{"future", "late"}));
  // "late" and "future" wait for the same event but have timed out, "active" was triggered before,
  // and "other_trigger" waits for "purchase".
  EXPECT_EQ(names(database_->triggeredConditionalUserPropertiesWithEventName("level_up", nullptr)),
            std::vector<std::string>{"in_time"});
  EXPECT_EQ(names(database_->expiredConditionalUserPropertiesWithError(nullptr)), std::vector<std::string>{"active"});
  Error error;
  // An empty event name is refused with an error and no list, unlike a name that matches nothing.
  EXPECT_FALSE(database_->triggeredConditionalUserPropertiesWithEventName("", &error));
  EXPECT_EQ(error.code(), 1);

  // What a selection hands back is the stored property, events included.
  auto late = database_->conditionalUserPropertyWithName("late", nullptr);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->origin(), "frc");
  EXPECT_EQ(late->value(), APMValue(std::string("variant_a")));
  EXPECT_EQ(late->triggerTimeout(), 60);
  // The clock has not moved since the row was built, so now() - 61 gives the same number again.
  EXPECT_DOUBLE_EQ(late->creationTimestamp(), now() - 61);
  ASSERT_TRUE(late->timedOutEvent());
  EXPECT_EQ(late->timedOutEvent()->name(), "_exp_timeout");
  EXPECT_FALSE(late->triggeredEvent());
  EXPECT_FALSE(database_->conditionalUserPropertyWithName("nobody", nullptr));
}

// One row that cannot be rebuilt must not fail the whole selection, or no property would time out
// while it stays in the table.
TEST_F(APMDatabasePropertiesTest, AnUnreadableRowIsDeletedAndTheOthersStillTimeOut) {
  store(waiting("first", 61, 60));
  store(waiting("second", 100, 60));
  store(waiting("third", 200, 60));
  // All three rows are past their timeout, so "second" is missing below only because its event
  // bytes no longer rebuild.
  sql("UPDATE conditional_properties SET timed_out_event = x'0a05ffff' WHERE name = 'second'");
  // The capture has to exist before the selection runs, since the deletion is logged during that
  // call.
  test::LogCapture log;
  Error error;
  auto timedOut = database_->timedOutConditionalUserPropertiesWithError(&error);
  ASSERT_TRUE(timedOut) << error.description();
  EXPECT_EQ(names(timedOut), (std::vector<std::string>{"first", "third"}));
  // Three rows less one: the selection removes the bad row from the table and does not merely skip
  // it.
  EXPECT_EQ(*database_->sqliteStore()->rowCountForTable(kAPMConditionalPropertiesTable, nullptr), 2);
  EXPECT_TRUE(log.waitForLine("Deleted an unreadable conditional user property"));
  EXPECT_EQ(names(database_->timedOutConditionalUserPropertiesWithError(nullptr)),
            (std::vector<std::string>{"first", "third"}));
}

// Prefix and origin act as LIKE patterns, so wildcard characters in them are not taken literally.
TEST_F(APMDatabasePropertiesTest, PrefixAndOriginMatchLikeSQLDoes) {
  store(waiting("exp_12", 1, 60, "e", "frc"));
  store(waiting("EXP_34", 1, 60, "e", "FRC"));
  store(waiting("expX5", 1, 60, "e", "abt"));
  store(waiting("other", 1, 60, "e", "frc"));
  struct Row {
    std::string prefix, origin;
    std::vector<std::string> expected;
  };
  // An empty prefix or origin does not restrict the selection. The expected names are in byte
  // order, as names() sorts them: capitals come before "_", which comes before small letters,
  // hence "EXP_34", "expX5", "exp_12".
  const std::vector<Row> rows = {
      {"", "", {"EXP_34", "expX5", "exp_12", "other"}},
      {"", "frc", {"EXP_34", "exp_12", "other"}},             // ASCII case is ignored
      {"exp_", "", {"EXP_34", "expX5", "exp_12"}},           // "_" stands for any one character
      {"e%", "abt", {"expX5"}},                               // "%" for any run of them
      {"%", "f_c", {"EXP_34", "exp_12", "other"}},
      {"exq", "", {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(names(database_->conditionalUserPropertiesWithPrefix(row.prefix, row.origin, nullptr)), row.expected)
        << "prefix \"" << row.prefix << "\", origin \"" << row.origin << "\"";
  }
}

// The trigger column goes from NULL to a name and back to NULL. The last step fails if an update
// writes only the fields that are set, because the old name would then stay.
TEST_F(APMDatabasePropertiesTest, RewritingReplacesTheWholeRow) {
  APMConditionalUserProperty property = waiting("p", 1, 60, "");
  store(property);
  // Asks SQLite itself, since a property read back may not tell a NULL trigger from an empty one.
  // Row "p" must exist, as the first record is used unchecked.
  auto columnIsNull = [&] {
    auto rows = database_->sqliteStore()->recordsForQuery(
        "SELECT trigger_event_name IS NULL AS n FROM conditional_properties WHERE name = 'p'", {}, nullptr);
    return rows->front().at("n").asBool();
  };
  EXPECT_TRUE(columnIsNull());
  property.setTriggerEventName("level_up");
  store(property);
  EXPECT_FALSE(columnIsNull());
  property.setTriggerEventName("");
  store(property);
  EXPECT_TRUE(columnIsNull());

  Error error;
  // A property without a value cannot be turned into a row, so the update fails with an error.
  property.setValue(std::nullopt);
  EXPECT_FALSE(database_->updateConditionalUserProperty(property, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Received conditional user property with nil value for getting dictionary representation");
  ASSERT_TRUE(database_->deleteConditionalUserPropertyWithName("p", nullptr));
  EXPECT_FALSE(database_->conditionalUserPropertyWithName("p", nullptr));
}

// The insert answers true for a new fingerprint and false for a known or empty one. It also trims
// the table to 1000 rows by itself.
TEST_F(APMDatabasePropertiesTest, PurchaseFingerprintsKeepTheNewestThousand) {
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("t-1", nullptr), true);
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("t-1", nullptr), false);
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("", nullptr), false);
  // Adds t-2 to t-999, 998 rows, in one statement. With t-1 that makes 999, so the next insert
  // reaches 1000 exactly without pushing anything out.
  sql("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
      "INSERT INTO purchase_transactions (fingerprint) SELECT 't-' || i FROM n");
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("t-1000", nullptr), true);
  EXPECT_EQ(*database_->sqliteStore()->rowCountForTable(kAPMPurchaseTransactionsTable, nullptr), 1000);
  // The 1001st pushes the oldest out: that one counts as new again.
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("t-1001", nullptr), true);
  EXPECT_EQ(*database_->sqliteStore()->rowCountForTable(kAPMPurchaseTransactionsTable, nullptr), 1000);
  // This has to be checked before t-1 goes in again: the table is full with t-2 as its oldest row,
  // so that insert pushes t-2 out.
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("t-2", nullptr), false);
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("t-1", nullptr), true);
}

// Unlike purchase fingerprints, inserting a subscription ID does not trim the table; a separate
// call does.
TEST_F(APMDatabasePropertiesTest, SubscriptionsAreTrimmedWhenAsked) {
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1002) "
      "INSERT INTO subscriptions (subscription_id) SELECT 's' || i FROM n");
  EXPECT_EQ(database_->insertIfNotDuplicateSubscriptionID("s5", nullptr), false);
  EXPECT_EQ(database_->insertIfNotDuplicateSubscriptionID("s1003", nullptr), true);
  // The 1002 rows and s1003 make 1003, so three go to leave 1000. They are s1, s2 and s3, which is
  // why s3 is new again below while s4 is still known.
  EXPECT_EQ(database_->deleteSubscriptionsOverLimit(nullptr), 3);
  EXPECT_EQ(database_->insertIfNotDuplicateSubscriptionID("s3", nullptr), true);
  EXPECT_EQ(database_->insertIfNotDuplicateSubscriptionID("s4", nullptr), false);
}

TEST_F(APMDatabasePropertiesTest, MainEventsOfComplexEvents) {
  auto first = APMEvent::create("app", true, "level_up", now(), 0, {{"level", Value(3)}});
  auto second = APMEvent::create("app", true, "level_up", now(), 0, {{"level", Value(4)}});
  ASSERT_TRUE(first && second);
  // Both writes use event ID 42. The second must replace event and child count together, so level
  // 4 and count 2 are read back, not 3 and 3.
  ASSERT_TRUE(database_->updateComplexEventForAudienceEvaluationWithEventID(42, 3, *first, nullptr));
  ASSERT_TRUE(database_->updateComplexEventForAudienceEvaluationWithEventID(42, 2, *second, nullptr));
  auto pair = database_->mainEventAndChildCountPairWithEventID(42, nullptr);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first.parameters().at("level"), APMValue(int64_t{4}));
  EXPECT_EQ(pair->second, 2);
  Error error;
  // An unknown ID gives no pair and leaves the error unset, so a caller can tell a missing row
  // from the failure below.
  EXPECT_FALSE(database_->mainEventAndChildCountPairWithEventID(7, &error));
  EXPECT_FALSE(error.isSet());

  // A row whose event bytes cannot be read gives no pair either, but sets the error. The deletion
  // that follows goes by event ID and still works on such a row.
  sql("UPDATE main_event_params SET main_event = x'ff' WHERE event_id = 42");
  EXPECT_FALSE(database_->mainEventAndChildCountPairWithEventID(42, &error));
  EXPECT_EQ(error.localizedDescription(), "Main event blob is nil in database");
  ASSERT_TRUE(database_->deleteComplexEventForAudienceEvaluationWithEventID(42, nullptr));
  EXPECT_EQ(*database_->sqliteStore()->rowCountForTable(kAPMMainEventParamsTable, nullptr), 0);
}

}  // namespace
}  // namespace tessera
