// The app-metadata row, the day's counters, event aggregates and the stored
// configuration as the measurement database keeps them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "measurement/base/APMPersistedConfig.h"
#include "measurement/store/APMDatabase.h"
#include "platform/base/Clock.h"

namespace tessera {
namespace {

using foundation::Error;
using foundation::Value;
using namespace tessera::measurement;

// Gives each test its own database under a clock that the test controls, so times and day numbers
// can be compared exactly.
class APMDatabaseMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, APMPersistedConfig::create("apm.test.meta"),
                                                  nullptr);
    ASSERT_NE(database_, nullptr);
  }
  // Runs SQL straight on the file, as an older engine or damage would leave it.
  void sql(const std::string& text) { ASSERT_TRUE(database_->sqliteStore()->executeSQL(text, nullptr)) << text; }

  // Declared before the database so that it is set up first and, since members are destroyed in
  // reverse order, outlasts it.
  base::ManualClockScope clock_;
  std::unique_ptr<APMDatabase> database_;
};

TEST_F(APMDatabaseMetadataTest, BundleStateAndDailyCountsShareTheOneRow) {
  // The row is there as soon as the database is open; nothing has been inserted before this query.
  auto metadata = database_->queryAppMetadata(nullptr);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->lastBundleIndex(), 0);
  metadata->incrementLastBundleIndex();
  metadata->setLastBundleStartTimestamp(100.5);
  metadata->setLastBundleEndTimestamp(200.25);
  ASSERT_TRUE(database_->updateAppMetadata(*metadata, nullptr));

  // A new row has no day yet: it reads as today with every counter 0.
  const int32_t today = APMDayIndex(clock_.clock().wallTime(), database_->persistedConfig()->midnightOffset());
  auto counts = database_->dailyCounts(nullptr);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->day(), today);
  EXPECT_EQ(counts->allEventsCount(), 0);
  // One event that is both public and a conversion, with the count left at its default, raises
  // each of those counters by one.
  counts->incrementCountsForCurrentDay(today, true, true);
  counts->incrementRealtimeCountsForCurrentDay(today);
  ASSERT_TRUE(database_->updateDailyCounts(*counts, nullptr));

  // The bundle state was written before the counters, so finding it intact shows that
  // updateDailyCounts leaves the other columns of the shared row alone.
  auto back = database_->queryAppMetadata(nullptr);
  EXPECT_EQ(back->lastBundleIndex(), 1);
  EXPECT_EQ(back->lastBundleStartTimestamp(), 100.5);
  EXPECT_EQ(back->lastBundleEndTimestamp(), 200.25);
  auto countsBack = database_->dailyCounts(nullptr);
  EXPECT_EQ(countsBack->conversionsCount(), 1);
  EXPECT_EQ(countsBack->publicEventsCount(), 1);
  EXPECT_EQ(countsBack->realtimeCount(), 1);

  // A negative stored index does not read as bundling state.
  sql("UPDATE app_metadata SET last_bundle_index = -4");
  Error error;
  EXPECT_FALSE(database_->queryAppMetadata(&error));
  EXPECT_EQ(error.localizedDescription(), "Failed to initialize data types from dictionaries");
  // Without the row there is nothing to read, and nothing to update.
  sql("DELETE FROM app_metadata");
  // The error still holds the previous refusal and must be emptied, or the isSet check below would
  // see the old one.
  error = Error();
  // A missing row gives no value and no error, whereas a row that cannot be read gives both no
  // value and an error. Callers have to look at the error to tell them apart.
  EXPECT_FALSE(database_->queryAppMetadata(&error));
  EXPECT_FALSE(error.isSet());
  // Updating the counters changes an existing row and never creates one, so it fails here.
  EXPECT_FALSE(database_->updateDailyCounts(*counts, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to update record. Item doesn't exist");
}

TEST_F(APMDatabaseMetadataTest, EventAggregatesRowsAndTheirLimit) {
  // The numbers are the lifetime, bundle and session counts and then the time of the last event.
  // They all differ, so a mix-up of columns would show when the row is read back.
  auto purchase = APMEventAggregates::create("purchase", 3, 2, 1, 50.5);
  purchase->setLastSampledComplexEventID(77);
  purchase->setLastSamplingRate(4);
  purchase->setLastExemptFromSampling(true);
  purchase->setLastBundledDay(19000);
  purchase->setLastBundledTimestamp(40);
  ASSERT_TRUE(database_->updateEventAggregates(*purchase, nullptr));
  auto back = database_->eventAggregatesWithName("purchase", nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->lifetimeCount(), 3);
  EXPECT_EQ(back->currentBundleCount(), 2);
  EXPECT_EQ(back->currentSessionCount(), 1);
  EXPECT_EQ(back->lastFireTimestamp(), 50.5);
  EXPECT_EQ(back->lastSampledComplexEventID(), 77);
  EXPECT_EQ(back->lastSamplingRate(), 4);
  EXPECT_TRUE(back->lastExemptFromSampling());
  EXPECT_EQ(back->lastBundledDay(), 19000);
  EXPECT_EQ(back->lastBundledTimestamp(), 40);

  // Rewritten without a complex event ID: the row is replaced whole.
  purchase->setLastSampledComplexEventID(std::nullopt);
  ASSERT_TRUE(database_->updateEventAggregates(*purchase, nullptr));
  // Had only the values that are present been written, the earlier 77 would still be found here.
  EXPECT_FALSE(database_->eventAggregatesWithName("purchase", nullptr)->lastSampledComplexEventID());

  // Rows of an older file (no add-on columns written), a name no event may
  // have and a negative count: the first reads with the defaults, the others
  // are skipped.
  sql("INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) VALUES ('_e', 9, 1, 5)");
  // The negative lifetime count is the only thing wrong with this row.
  sql("INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) VALUES ('_s', -1, 0, 5)");
  sql("INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) VALUES ('" +
      std::string(41, 'x') + "', 1, 0, 5)");
  // Only four columns were written, so the session count, the sampling rate and the exemption flag
  // have to come from defaults: 0, 1 and false.
  auto old = database_->eventAggregatesWithName("_e", nullptr);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->currentSessionCount(), 0);
  EXPECT_EQ(old->lastSamplingRate(), 1);
  EXPECT_FALSE(old->lastExemptFromSampling());
  auto all = database_->allEventAggregates(nullptr);
  ASSERT_TRUE(all);
  // Four rows are stored but two are listed: a row that cannot be read is skipped and does not
  // make the whole query fail.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name(), "purchase");
  EXPECT_EQ((*all)[1].name(), "_e");
  EXPECT_FALSE(database_->eventAggregatesWithName("absent", nullptr));
  // The count looks at rows as they are stored, so it includes the overlong name that the listing
  // skips, and leaves out _e and _s.
  EXPECT_EQ(database_->publicEventCount(nullptr), 2) << "\"purchase\" and the 41-character name";

  ASSERT_TRUE(database_->clearCurrentSessionCounts(nullptr));
  // The count was 1 before, so the 0 comes from the clearing.
  EXPECT_EQ(database_->eventAggregatesWithName("purchase", nullptr)->currentSessionCount(), 0);

  // The table holds 1000 names: the next new one is refused, a stored one
  // still updates.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 996) "
      "INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
      "SELECT 'event_' || i, 1, 0, 0 FROM n");
  // The 996 new names join purchase, _e, _s and the overlong one, which makes 1000. Rows that
  // cannot be read still take up room in the table.
  Error error;
  EXPECT_FALSE(database_->updateEventAggregates(*APMEventAggregates::create("one_more", 1, 0, 0, 0), &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
  EXPECT_TRUE(database_->updateEventAggregates(*APMEventAggregates::create("event_5", 2, 0, 0, 0), nullptr));
}

TEST_F(APMDatabaseMetadataTest, StoredConfigurationRoundTripAndRefusals) {
  Error error;
  // The metadata row exists but holds no configuration yet, so null alone does not mean failure;
  // only the error tells.
  EXPECT_EQ(database_->queryMeasurementConfigWithError(&error), nullptr);
  EXPECT_FALSE(error.isSet()) << "nothing stored is no failure";
  EXPECT_FALSE(database_->lastRemoteConfigUpdateTimestamp(&error));
  EXPECT_FALSE(error.isSet());

  auto config = APMPBMeasurementConfig::createWithMessageInfo(nullptr);
  NANOSetInt64(config.get(), 0, 12);
  // Slot 1 carries the app ID, without which an update is refused, as the second configuration
  // below shows.
  NANOSetString(config.get(), 1, Value("1:123:ios:abc"));
  ASSERT_TRUE(database_->updateRemoteConfig(*config, nullptr));
  // Storing a configuration also records the time. The clock is under the test's control, so the
  // two times can be compared for equality.
  EXPECT_EQ(database_->lastRemoteConfigUpdateTimestamp(nullptr), clock_.clock().wallTime());

  auto withoutID = APMPBMeasurementConfig::createWithMessageInfo(nullptr);
  NANOSetInt64(withoutID.get(), 0, 13);
  EXPECT_FALSE(database_->updateRemoteConfig(*withoutID, &error));
  EXPECT_EQ(error.localizedDescription(), "Missing Revavi app ID in measurement configuration");
  // Still the first configuration: the refused update has not touched what was stored.
  auto back = database_->queryMeasurementConfigWithError(nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->protoBuffer(), config->protoBuffer());

  // A single byte replaces the stored message, so the column is filled but cannot be decoded.
  sql("UPDATE app_metadata SET remote_config_data = x'0a'");
  // Emptied because it still carries the message about the missing app ID.
  error = Error();
  EXPECT_EQ(database_->queryMeasurementConfigWithError(&error), nullptr);
  // Data that does not decode gives null like an empty column, but with code 2 set.
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(error.localizedDescription(), "Remote config data is corrupted");
}

}  // namespace
}  // namespace tessera
