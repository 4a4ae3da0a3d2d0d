// User attributes, audience filters and filter results as the measurement
// database keeps them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "measurement/base/APMPersistedConfig.h"
#include "measurement/store/APMDatabase.h"

namespace tessera {
namespace {

using foundation::Error;
using foundation::Value;
using namespace tessera::measurement;

// Opens a database for each test and offers short helpers for writing attributes and for looking
// beneath the database's own methods with plain SQL. The tests compare row counts and whole lists,
// so each relies on starting with empty tables.
class APMDatabaseAudiencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, APMPersistedConfig::create("apm.test.aud"),
                                                  nullptr);
    // A fatal failure in SetUp keeps the test body from running, so the tests use database_
    // without checking it.
    ASSERT_NE(database_, nullptr);
  }
  // The assertion is fatal only for this helper: after a failed statement the test is marked as
  // failed but goes on with its next line.
  void sql(const std::string& text) { ASSERT_TRUE(database_->sqliteStore()->executeSQL(text, nullptr)) << text; }
  // Asks SQLite for the storage class of the value column, which the typed getters would not
  // reveal. A failed query and a missing row both give an empty string, which no expected type
  // equals.
  std::string storedType(const std::string& name) {
    auto rows = database_->sqliteStore()->recordsForQuery("SELECT typeof(value) AS t FROM user_attributes WHERE name = ?",
                                                          {Value(name)}, nullptr);
    return rows && !rows->empty() ? rows->front().at("t").asString() : "";
  }
  // False means either that the attribute could not be created or that the database refused it; a
  // test that needs the reason calls updateUserAttribute itself. The time decides the order in the
  // listings that sort by it.
  bool set(const std::string& name, const APMValue& value, double time = 1, const std::string& origin = "app") {
    auto attribute = APMUserAttribute::create(origin, name, value, time);
    return attribute && database_->updateUserAttribute(*attribute, nullptr);
  }
  // Keeps the order of the list. A failed query and an empty result look the same here, so the
  // helper suits only comparisons with a list that has names in it.
  std::vector<std::string> names(const std::optional<std::vector<APMUserAttribute>>& attributes) {
    std::vector<std::string> list;
    if (attributes) {
      for (const auto& attribute : *attributes) list.push_back(attribute.name());
    }
    return list;
  }

  std::unique_ptr<APMDatabase> database_;
};

TEST_F(APMDatabaseAudiencesTest, UserAttributeValuesKeepTheirKind) {
  ASSERT_TRUE(set("count", APMValue(int64_t{5})));
  ASSERT_TRUE(set("ratio", APMValue(2.5)));
  ASSERT_TRUE(set("label", APMValue(std::string("blue")), 1, "auto"));
  EXPECT_EQ(storedType("count"), "integer");
  EXPECT_EQ(storedType("ratio"), "real");
  EXPECT_EQ(storedType("label"), "text");
  EXPECT_EQ(database_->userAttributeWithName("count", nullptr)->value(), APMValue(int64_t{5}));
  EXPECT_EQ(database_->userAttributeWithName("ratio", nullptr)->value(), APMValue(2.5));
  EXPECT_FALSE(database_->userAttributeWithName("absent", nullptr));

  Error error;
  auto empty = APMUserAttribute::create("app", "label", APMValue(std::string()), 1);
  // An empty text may be refused by create or only by the database; the message can be checked
  // only in the second case.
  if (empty) {
    EXPECT_FALSE(database_->updateUserAttribute(*empty, &error));
    EXPECT_EQ(error.localizedDescription(), "Received empty string value for user property");
  }
  // The two are count and ratio; label was stored under the origin auto and does not belong to
  // app.
  EXPECT_EQ(database_->userAttributeCountForOrigin("app", nullptr), 2);
  EXPECT_EQ(database_->containsUserAttributeWithName("label", nullptr), true);
  EXPECT_EQ(database_->containsUserAttributeWithName("gone", nullptr), false);
  // An empty origin is an error with code 1, not a request that simply matches nothing.
  EXPECT_FALSE(database_->userAttributeCountForOrigin("", &error));
  EXPECT_EQ(error.code(), 1);

  // A row of an older file has no origin; a value no property can hold makes
  // the row unreadable.
  sql("INSERT INTO user_attributes (name, set_timestamp, value) VALUES ('old', 3, 'x')");
  // The value is a blob, which is neither a number nor a text.
  sql("INSERT INTO user_attributes (name, set_timestamp, value, origin) VALUES ('blob', 3, x'00ff', 'app')");
  auto old = database_->userAttributeWithName("old", nullptr);
  ASSERT_TRUE(old);
  // The missing origin reads as an empty string and does not make the row unreadable.
  EXPECT_EQ(old->origin(), "");
  EXPECT_FALSE(database_->userAttributeWithName("blob", nullptr));
  ASSERT_TRUE(database_->deleteUserAttributeWithName("old", nullptr));
  EXPECT_EQ(database_->containsUserAttributeWithName("old", nullptr), false);
}

// The prefix includes the second underscore, so _ltv alone stays out although it is the newest
// row. Of the two names that match, _ltv_EUR with time 30 comes before _ltv_USD with time 10.
TEST_F(APMDatabaseAudiencesTest, LifetimeValuesAreTheLiteralPrefixNewestFirst) {
  ASSERT_TRUE(set("_ltv_USD", APMValue(int64_t{100}), 10, "auto"));
  ASSERT_TRUE(set("_ltv_EUR", APMValue(int64_t{200}), 30, "auto"));
  ASSERT_TRUE(set("altvalue", APMValue(int64_t{7}), 20));    // "_" as a wildcard would take it
  ASSERT_TRUE(set("_LTV_JPY", APMValue(int64_t{1}), 40, "auto"));  // and LIKE's case folding this
  ASSERT_TRUE(set("_ltv", APMValue(int64_t{1}), 50, "auto"));
  EXPECT_EQ(names(database_->allLifetimeValueUserAttributes(nullptr)), (std::vector<std::string>{"_ltv_EUR", "_ltv_USD"}));
}

TEST_F(APMDatabaseAudiencesTest, PublicListingLeavesOutInternalReservedAndMappedNames) {
  // One name for each reason to be left out: a leading underscore, a reserved prefix and a
  // reserved name. Only the fourth name below is left for the public listing.
  ASSERT_TRUE(set("_fot", APMValue(int64_t{1}), 1, "auto"));
  ASSERT_TRUE(set("vevivide_x", APMValue(int64_t{1})));
  ASSERT_TRUE(set("first_open_time", APMValue(int64_t{1})));
  ASSERT_TRUE(set("favourite_filter", APMValue(std::string("hex"))));
  EXPECT_EQ(names(database_->userAttributesIncludingInternal(false, nullptr)),
            std::vector<std::string>{"favourite_filter"});
  EXPECT_EQ(database_->userAttributesIncludingInternal(true, nullptr)->size(), 4u);
  // This count is wider than the public listing above: it takes in every row but _fot, so 3 stands
  // beside a listing of one name. The two must not be used in place of each other.
  EXPECT_EQ(database_->publicUserAttributeCount(nullptr), 3);
}

TEST_F(APMDatabaseAudiencesTest, TheThousandAndFirstNameIsRefused) {
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO user_attributes (name, set_timestamp, value, origin) SELECT 'p' || i, 1, i, 'app' FROM n");
  // The query above stored p1 to p1000, which fills the table, so this name would need row 1001.
  auto extra = APMUserAttribute::create("app", "p1001", APMValue(int64_t{1}), 2);
  Error error;
  EXPECT_FALSE(database_->updateUserAttribute(*extra, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
  // A stored name can still be written when the table is full, because replacing its value adds no
  // row.
  EXPECT_TRUE(set("p7", APMValue(int64_t{70}), 2));
  EXPECT_EQ(database_->userAttributeWithName("p7", nullptr)->value(), APMValue(int64_t{70}));
}

// An encoded event filter with its dynamic, sequence and session-scoped
// flags (slots 5, 6, 7).
Value::Data eventFilterData(bool dynamic, bool sequence, bool sessionScoped) {
  // The message is built by slot number and then encoded, so a test can make its flags differ from
  // the flags passed to the APMEventFilter constructor.
  auto filter = APMPBEventFilter::createWithMessageInfo(nullptr);
  NANOSetInt32(filter.get(), 0, 1);
  NANOSetBool(filter.get(), 5, dynamic);
  NANOSetBool(filter.get(), 6, sequence);
  NANOSetBool(filter.get(), 7, sessionScoped);
  return filter->protoBuffer().asData();
}

TEST_F(APMDatabaseAudiencesTest, FiltersReadTheirFlagsFromTheirMessage) {
  // The first two numbers are the audience and the filter ID, and the first flag after the data
  // fills the session-scoped column. Filter 1 agrees with its message on that flag; filter 2 does
  // not, which lets the checks below tell the two sources apart.
  ASSERT_TRUE(database_->updateEventFilters(
      {APMEventFilter(3, 1, "_e", eventFilterData(false, false, true), true, false, false),
       APMEventFilter(3, 2, "_e", eventFilterData(true, true, true), false, false, false),
       APMEventFilter(5, 1, "_s", Value::Data{0xff, 0x01}, false, false, false)},
      nullptr));
  ASSERT_TRUE(database_->updatePropertyFilters({APMPropertyFilter(3, 4, "_fot", Value::Data{0x08, 0x01}, true, false,
                                                                  false),
                                                APMPropertyFilter(9, 1, "_fot", Value::Data{0x08, 0x01}, false,
                                                                  false, false)},
                                               nullptr));
  // The checks below index the result, so they rely on filter 1 coming before filter 2.
  auto filters = database_->eventFiltersForEventName("_e", nullptr);
  ASSERT_TRUE(filters);
  ASSERT_EQ(filters->size(), 2u);
  // The second says session scoped in its message though its column says 0.
  EXPECT_TRUE((*filters)[1].isSessionScoped());
  EXPECT_TRUE((*filters)[1].isDynamic());
  EXPECT_TRUE((*filters)[1].isSequence());
  auto garbage = database_->eventFiltersForEventName("_s", nullptr);
  ASSERT_EQ(garbage->size(), 1u) << "a filter that does not decode still comes back";
  // When the message cannot be decoded the flags have nothing to be read from and come back false.
  EXPECT_FALSE((*garbage)[0].isDynamic());
  EXPECT_TRUE(database_->eventFiltersForEventName("_other", nullptr)->empty());

  // The column decides what is session scoped for the SQL selection.
  auto scoped = database_->allSessionScopedFilters(nullptr);
  ASSERT_TRUE(scoped);
  // Audience 3 lists event filter 1 and property filter 4 together. Filter 2 is absent because its
  // column is 0, although its message says session scoped.
  EXPECT_EQ(*scoped, (std::map<int32_t, std::vector<int32_t>>{{3, {1, 4}}}));
  // The IDs are drawn from both filter tables, ascending and without repeats: 3 has filters in
  // both, 5 only an event filter and 9 only a property filter.
  EXPECT_EQ(database_->allAudienceIDs(nullptr), (std::vector<int32_t>{3, 5, 9}));

  // Deleting goes by the IDs and the name, so the data may stay empty here, whereas storing a
  // filter with empty data is refused further down.
  ASSERT_TRUE(database_->deleteEventFilters({APMEventFilter(3, 1, "_e", {}, false, false, false),
                                             APMEventFilter(5, 1, "_s", {}, false, false, false)},
                                            nullptr));
  // The one left is filter 2 of audience 3; it is also what keeps 3 among the audience IDs once
  // the property filters are gone.
  EXPECT_EQ(database_->eventFiltersForEventName("_e", nullptr)->size(), 1u);
  ASSERT_TRUE(database_->deleteAllPropertyFilters(nullptr));
  EXPECT_EQ(database_->allAudienceIDs(nullptr), (std::vector<int32_t>{3}));

  Error error;
  EXPECT_FALSE(database_->updateEventFilters({APMEventFilter(1, 1, "_e", {}, false, false, false)}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received event filter with empty data for getting dictionary representation");
  // An empty event name is an error, unlike the unknown name above, which gives an empty list.
  EXPECT_FALSE(database_->eventFiltersForEventName("", &error));
  EXPECT_EQ(error.code(), 1);
}

TEST_F(APMDatabaseAudiencesTest, FilterResultsPerAudience) {
  // The arguments are the audience ID, the current results and the previous results. Audiences 3
  // and 5 have empty previous results, audience 4 has one byte.
  ASSERT_TRUE(database_->updateFilterResults({APMFilterResult(3, {1, 2}, Value::Data{}),
                                              APMFilterResult(4, {3}, Value::Data{9}), APMFilterResult(5, {4}, {})},
                                             nullptr));
  auto three = database_->filterResultForAudienceID(3, nullptr);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->currentResults(), (Value::Data{1, 2}));
  EXPECT_FALSE(three->previousResults()) << "empty previous results are stored as NULL";
  EXPECT_EQ(database_->filterResultForAudienceID(4, nullptr)->previousResults(), Value::Data{9});
  EXPECT_FALSE(database_->filterResultForAudienceID(8, nullptr));

  // Rows are deleted by audience ID alone: neither {1} nor {2} equals the stored {1, 2}, and
  // naming audience 3 twice is no failure.
  ASSERT_TRUE(database_->deleteFilterResults({APMFilterResult(3, {1}, {}), APMFilterResult(3, {2}, {})}, nullptr));
  auto all = database_->allFilterResults(nullptr);
  // Audiences 4 and 5 remain; the result is keyed by audience ID.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_FALSE(all.contains(3));
  Error error;
  // Current results are required: empty ones are refused with code 3, while empty previous results
  // are allowed.
  EXPECT_FALSE(database_->updateFilterResults({APMFilterResult(6, {}, {})}, &error));
  EXPECT_EQ(error.code(), 3);
}

}  // namespace
}  // namespace tessera
