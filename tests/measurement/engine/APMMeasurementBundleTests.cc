// Bundling over the engine's own database: events go in through intake,
// bundles come out of the upload queue. The groups a bundle takes, what it
// carries, rows that no longer read back, engagement time, sampling with a
// scripted random source, and audience results across bundles.
#include "measurement/engine/APMMeasurement.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMRandomSource.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/features/APMAudience.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMEvent.h"
#include "platform/base/Clock.h"
#include "tests/common/LogCapture.h"
#include "tests/measurement/MeasurementTesting.h"
#include "tests/measurement/features/AudienceTesting.h"

namespace tessera {
namespace {

using foundation::Value;
using Dictionary = foundation::Value::Dictionary;
using namespace tessera::measurement;

using test::kAppID;
// ManualClock starts at this wall time, so a test holding a ManualClockScope can predict event
// times exactly: an event logged after advance(2) is expected at kT0Ms + 2000. The sampling test
// builds its event times from kT0Ms directly and installs no clock.
constexpr double kT0 = base::ManualClock::kDefaultWallTime;
constexpr int64_t kT0Ms = static_cast<int64_t>(kT0 * 1000);

using Settings = std::vector<std::pair<std::string, std::string>>;
using Bundles = std::vector<std::unique_ptr<APMPBMeasurementBundle>>;

// A random source that answers from a script (then 0), remembering the
// bounds it was asked for.
class ScriptedRandom : public APMRandomSource {
 public:
  // The script is copied into a deque because each answer is taken from its front.
  explicit ScriptedRandom(std::vector<uint32_t> rolls) : rolls_(rolls.begin(), rolls.end()) {}
  // Draws happen on the engine's worker queue, hence the lock. The bound is recorded before the
  // script is consulted, so a call leaves a trace even when the script has run out, and the length
  // of bounds equals the number of draws.
  uint32_t uniform(uint32_t upperBound) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bounds.push_back(upperBound);
    // Zero is the winning roll in the sampling cases below, so a script that is too short makes
    // extra events survive instead of dropping them.
    if (rolls_.empty()) return 0;
    uint32_t roll = rolls_.front();
    rolls_.pop_front();
    return roll;
  }
  std::vector<uint32_t> bounds;

 private:
  std::mutex mutex_;
  std::deque<uint32_t> rolls_;
};

std::vector<std::string> eventNames(const APMPBMeasurementBundle& bundle) {
  std::vector<std::string> names;
  // Slot 1 of a bundle holds its events and slot 1 of an event its name. The order is kept, so
  // comparisons against a list of names also check the sequence.
  for (const auto& event : NANOGetArray<APMPBEvent>(&bundle, 1))
    names.push_back(NANOGetString(event.get(), 1).asString());
  return names;
}

// An event parameter's integer, or nullopt when the event has none.
std::optional<int64_t> intParam(const APMPBEvent& event, const std::string& name) {
  for (const auto& param : NANOGetArray<APMPBEventParam>(&event, 0)) {
    // Slot 0 of a parameter is its name and slot 2 its integer. The first parameter with a
    // matching name decides.
    if (NANOGetString(param.get(), 0) == Value(name)) return NANOGetInt64(param.get(), 2);
  }
  return std::nullopt;
}

// A user property of a bundle as its value object (null when absent).
Value bundleProperty(const APMPBMeasurementBundle& bundle, const std::string& name) {
  for (const auto& attribute : NANOGetArray<APMPBUserAttribute>(&bundle, 2)) {
    if (NANOGetString(attribute.get(), 1) != Value(name)) continue;
    // A property carries either a string in slot 2 or an integer in slot 3. Presence of the string
    // is tested first, because an unset slot has to lead on to the integer.
    if (NANOHasField(attribute.get(), 2)) return NANOGetString(attribute.get(), 2);
    return Value(NANOGetInt64(attribute.get(), 3));
  }
  return Value();
}

class APMMeasurementBundleTest : public testing::Test {
 protected:
  void SetUp() override {
    // Engine, consent and remote configuration are reached through static accessors and outlive a
    // test. They are reset on both sides, so a test depends neither on its predecessor nor on that
    // one having torn down properly.
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    RUDAnalytics::load();
  }
  void TearDown() override {
    // Drops the ScriptedRandom a sampling test may have installed. Otherwise later tests in the
    // same process would go on drawing from its leftover script.
    APMRandomSource::setDefaultSourceForTesting(nullptr);
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    // Blocked names and sampling rates set through applySettings would otherwise still apply to
    // the next test's events.
    APMMeasurement::remoteConfig()->reset();
  }

  static std::shared_ptr<APMMeasurement> engine() { return APMMeasurement::sharedInstance(); }
  static void start() {
    APMAnalytics::startWithAppID(kAppID, "fa", {});
    APMAnalytics::waitUntilIdleForTesting();
    ASSERT_TRUE(engine());
    // An empty synchronous block serves as a barrier: when it returns, the work queued on the
    // worker before it is done, including the setup of the components checked next.
    onWorker([] {});
    ASSERT_TRUE(engine()->database()) << "the components started";
    ASSERT_TRUE(engine()->audience()) << "the engine owns its audience evaluation";
    settle();
    // The tests count rows and events exactly, so what the launch itself logged has to go. The
    // settle() before it matters: a report still on its way through intake would be stored after
    // the deletion and turn up in the first bundle.
    onWorker([] { test::dropLaunchReports(*engine()->database()); });
  }
  static void onWorker(const std::function<void()>& block) {
    // The call returns after the block has run, which is why blocks here may capture locals by
    // reference. An ASSERT inside a block leaves that block and not the test.
    engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", block);
  }
  // Everything logged so far has passed intake.
  static void settle() {
    // Logging passes from the analytics queue to the worker queue. Draining one can post work to
    // the other, so the pair is drained twice to catch what the first round handed on.
    APMAnalytics::waitUntilIdleForTesting();
    onWorker([] {});
    APMAnalytics::waitUntilIdleForTesting();
    onWorker([] {});
  }
  // Settles first so that everything logged is in raw_events before the engine looks. True means
  // that a group was consumed, which does not imply a new bundle: a group dropped whole by
  // sampling, or made up of unreadable rows, also gives true. False comes back when nothing is
  // left, when the metadata is gone, or when the whole group was rejected.
  static bool bundle() {
    settle();
    bool bundled = false;
    onWorker([&] { bundled = engine()->bundleRawEvents(); });
    return bundled;
  }
  // Bundles until a call reports none (at most 50 calls).
  static int bundleAll() {
    // The limit ends the loop should bundling keep reporting success without using up its rows.
    // The final false is not counted, so five events at two per bundle give 3.
    int calls = 0;
    while (calls < 50 && bundle()) ++calls;
    return calls;
  }
  static Bundles queued() {
    Bundles bundles;
    // The query sits in a void lambda because ASSERT_TRUE cannot be used in a function that
    // returns a value. Both limits are set high enough not to cut the result, and reading leaves
    // the rows queued, so a test may call this repeatedly.
    onWorker([&] {
      foundation::Error error;
      auto rows = engine()->database()->queryBundlesWithCountLimit(1000, std::numeric_limits<int64_t>::max(), &error);
      ASSERT_TRUE(rows) << error.description();
      for (auto& [message, rowID] : *rows) bundles.push_back(std::move(message));
    });
    return bundles;
  }
  static int64_t count(const std::string& table) {
    // Starting from -1 keeps a failed count from passing as an empty table in the checks against
    // 0.
    int64_t rows = -1;
    onWorker([&] {
      auto counted = engine()->database()->sqliteStore()->rowCountForTable(table, nullptr);
      rows = counted.value_or(-1);
    });
    return rows;
  }
  static void sql(const std::string& text) {
    // Goes past the engine's own database methods to put tables into states that normal intake
    // would not leave behind.
    onWorker([&] { ASSERT_TRUE(engine()->database()->sqliteStore()->executeSQL(text, nullptr)) << text; });
  }
  static std::vector<int64_t> rawRowIDs() {
    std::vector<int64_t> ids;
    onWorker([&] {
      // Ordering by rowid gives the order of insertion, so index 2 in a list of broken rows means
      // the third event logged.
      auto rows = engine()->database()->sqliteStore()->recordsForQuery("SELECT rowid FROM raw_events ORDER BY rowid",
                                                                       {}, nullptr);
      ASSERT_TRUE(rows);
      for (const auto& row : *rows) ids.push_back(row.at("rowid").asInt64());
    });
    return ids;
  }
  // Server settings, and event configurations name -> sampling rate.
  static void applySettings(Settings settings, const std::vector<std::pair<std::string, int32_t>>& rates = {},
                            const std::vector<std::string>& blocked = {}) {
    auto config = APMPBMeasurementConfig::createWithMessageInfo(nullptr);
    NANOSetInt64(config.get(), 0, 1);
    NANOSetString(config.get(), 1, Value(kAppID));
    // Added to whatever the caller passes, so the settings array has an entry even when a test
    // supplies nothing but blocked names.
    settings.emplace_back("measurement.upload.retry_count", "3");
    std::vector<std::unique_ptr<APMPBSetting>> items;
    for (const auto& [name, value] : settings) {
      auto setting = APMPBSetting::createWithMessageInfo(nullptr);
      NANOSetString(setting.get(), 0, Value(name));
      NANOSetString(setting.get(), 1, Value(value));
      items.push_back(std::move(setting));
    }
    NANOSetArray(config.get(), 3, items);
    std::vector<std::unique_ptr<APMPBEventConfig>> events;
    for (const auto& [name, rate] : rates) {
      auto event = APMPBEventConfig::createWithMessageInfo(nullptr);
      NANOSetString(event.get(), 0, Value(name));
      // Slot 3 is the sampling rate: 10 means that a roll below 10 is drawn and 0 wins. An entry
      // made here leaves the blocked flag in slot 1 unset.
      NANOSetInt32(event.get(), 3, rate);
      events.push_back(std::move(event));
    }
    for (const std::string& name : blocked) {
      auto event = APMPBEventConfig::createWithMessageInfo(nullptr);
      NANOSetString(event.get(), 0, Value(name));
      NANOSetBool(event.get(), 1, true);
      events.push_back(std::move(event));
    }
    NANOSetArray(config.get(), 4, events);
    // The update runs on the worker queue, where bundling also runs, so a configuration cannot
    // change in the middle of a bundle. It needs the engine's scheduler, hence start() has to come
    // first.
    onWorker([&] { ASSERT_TRUE(APMMeasurement::remoteConfig()->updateMeasurementConfig(config.get())); });
  }
};

TEST_F(APMMeasurementBundleTest, ABundleCarriesItsMetadataSequenceAndThePreviousSpan) {
  base::ManualClockScope clock;
  start();
  APMAnalytics::setUserPropertyString("night", "camera_mode");
  APMAnalytics::logEventWithName("TookPhoto", {{"filter", Value("toon")}});
  clock.advance(2);
  APMAnalytics::logEventWithName("TookPhoto", {{"filter", Value("mono")}});
  EXPECT_TRUE(bundle());
  EXPECT_FALSE(bundle()) << "nothing left to bundle";
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(count("raw_events_metadata"), 0) << "the metadata goes with its last raw event";

  // The clock now stands 2 + 4000 = 4002 seconds after the start, which gives the kT0Ms + 4002000
  // expected as the start of the second bundle's span.
  clock.advance(4000);
  APMAnalytics::logEventWithName("TookPhoto", {});
  EXPECT_TRUE(bundle());

  Bundles bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  const APMPBMeasurementBundle& first = *bundles[0];
  EXPECT_EQ(NANOGetInt32(&first, 0), 1);
  EXPECT_EQ(NANOGetString(&first, 14), Value(engine()->identity()->appID()));
  EXPECT_EQ(NANOGetString(&first, 8), Value("ios"));
  EXPECT_EQ(eventNames(first), (std::vector<std::string>{"TookPhoto", "TookPhoto"}));
  EXPECT_EQ(bundleProperty(first, "camera_mode"), Value("night"));
  // Slot 24 is the bundle's sequence number, 1 here and 2 for the next bundle.
  EXPECT_EQ(NANOGetInt32(&first, 24), 1);
  EXPECT_EQ(NANOGetInt64(&first, 4), kT0Ms);
  EXPECT_EQ(NANOGetInt64(&first, 5), kT0Ms + 2000);
  // Presence is tested, not the value, because an unset number and a stored 0 would be hard to
  // tell apart by reading.
  EXPECT_FALSE(NANOHasField(&first, 6)) << "the first bundle has no previous span";
  EXPECT_FALSE(NANOHasField(&first, 7));

  const APMPBMeasurementBundle& second = *bundles[1];
  EXPECT_EQ(NANOGetInt32(&second, 24), 2);
  // Slots 6 and 7 of the second bundle repeat slots 4 and 5 of the first, so the span has to be
  // remembered after the first bundle's raw events and metadata are deleted.
  EXPECT_EQ(NANOGetInt64(&second, 6), kT0Ms);
  EXPECT_EQ(NANOGetInt64(&second, 7), kT0Ms + 2000);
  EXPECT_EQ(NANOGetInt64(&second, 4), kT0Ms + 4002000);
  auto events = NANOGetArray<APMPBEvent>(&second, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(NANOGetInt64(events[0].get(), 3), kT0Ms + 2000) << "the previous event of the name";
}

// One grouping case: settings, the events (seconds after the previous one,
// and how many 100-character parameters each carries), and the number of
// events in each bundle made.
struct GroupCase {
  const char* label;
  Settings settings;
  // The gaps add up as the clock advances: {3599, 0}, {2, 0} puts events 3599 and 3601 seconds
  // after the start.
  std::vector<std::pair<double, int>> events;
  std::vector<size_t> bundleSizes;
};

// GoogleTest finds this overload by argument type and prints the label in failures instead of a
// dump of the object's bytes.
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.label; }

class APMMeasurementGroupTest : public APMMeasurementBundleTest, public testing::WithParamInterface<GroupCase> {};

TEST_P(APMMeasurementGroupTest, BundlesTakeTheGroupsTheBudgetsAllow) {
  const GroupCase& c = GetParam();
  base::ManualClockScope clock;
  start();
  // Cases without settings run on the engine's defaults, so no configuration is applied for them.
  if (!c.settings.empty()) applySettings(c.settings);
  for (const auto& [after, bigParameters] : c.events) {
    clock.advance(after);
    Dictionary parameters;
    // Distinct names keep the parameters from replacing one another in the dictionary. Four of
    // them hold 400 characters of text, already past the 300-byte budget the oversized cases set.
    for (int i = 0; i < bigParameters; ++i) parameters.emplace("p" + std::to_string(i), Value(std::string(100, 'x')));
    APMAnalytics::logEventWithName("TookPhoto", parameters);
  }
  bundleAll();
  std::vector<size_t> sizes;
  for (const auto& bundle : queued()) sizes.push_back(eventNames(*bundle).size());
  EXPECT_EQ(sizes, c.bundleSizes);
  EXPECT_EQ(count("raw_events"), 0) << "nothing is left behind";
}

// Events at 3599 and 3601 seconds are two seconds apart and still split, so groups follow fixed
// clock hours, not gaps; the case needs an hour boundary between those times. A group takes at
// least one event whatever its size, or a budget of 0 would stall the queue. With a budget of 300,
// a large first event closes its bundle and the two small ones share the next (1, 2), while a
// large one in the middle separates its neighbours (1, 1, 1).
INSTANTIATE_TEST_SUITE_P(
    Groups, APMMeasurementGroupTest,
    testing::Values(
        GroupCase{"one hour, one bundle", {}, {{0, 0}, {1, 0}, {1, 0}}, {3}},
        GroupCase{"an hour boundary splits", {}, {{3599, 0}, {2, 0}}, {1, 1}},
        GroupCase{"events per bundle", {{"measurement.upload.max_events_per_bundle", "2"}},
                  {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, {2, 2, 1}},
        GroupCase{"a byte budget of 0 sends each alone", {{"measurement.upload.max_batch_size", "0"}},
                  {{0, 0}, {0, 0}, {0, 0}}, {1, 1, 1}},
        GroupCase{"an oversized first event travels alone", {{"measurement.upload.max_batch_size", "300"}},
                  {{0, 4}, {0, 0}, {0, 0}}, {1, 2}},
        GroupCase{"an oversized event after others travels alone", {{"measurement.upload.max_batch_size", "300"}},
                  {{0, 0}, {0, 4}, {0, 0}}, {1, 1, 1}}),
    [](const testing::TestParamInfo<GroupCase>& info) {
      std::string name = info.param.label;
      // GoogleTest refuses spaces and punctuation in parameter names, so they become underscores;
      // labels must still differ afterwards. The cast is needed because isalnum is undefined for
      // negative char values.
      for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST_F(APMMeasurementBundleTest, RowsThatNoLongerReadBackAreDeletedAndHoldNothingUp) {
  struct Case {
    std::vector<size_t> broken;  // indexes among four rows
    std::vector<size_t> bundleSizes;
  };
  // The broken rows stand at the head, at the tail, in the middle and everywhere, since reading
  // might stop at the first failure or lose the rows behind it.
  const std::vector<Case> cases = {{{0}, {3}}, {{3}, {3}}, {{1, 2}, {2}}, {{0, 1, 2, 3}, {}}};
  base::ManualClockScope clock;
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.broken));
    // The cases share one engine and one queue, so bundles from the previous round must go before
    // the counts below mean anything.
    sql("DELETE FROM queue");
    for (int i = 0; i < 4; ++i) APMAnalytics::logEventWithName("TookPhoto", {{"n", Value(i)}});
    settle();
    std::vector<int64_t> rows = rawRowIDs();
    ASSERT_EQ(rows.size(), 4u);
    // Just the data column changes. The row keeps its place in the group and is still selected,
    // but its content can no longer be decoded.
    for (size_t index : c.broken)
      sql("UPDATE raw_events SET data = X'FF' WHERE rowid = " + std::to_string(rows[index]));

    test::LogCapture log;
    EXPECT_TRUE(bundle()) << "the group goes, bundled or dropped";
    EXPECT_EQ(count("raw_events"), 0);
    std::vector<size_t> sizes;
    for (const auto& bundle : queued()) sizes.push_back(eventNames(*bundle).size());
    EXPECT_EQ(sizes, c.bundleSizes);
    ASSERT_TRUE(test::drainSharedLogger(log));
    EXPECT_TRUE(log.contains("[I-ACS023096] Failed to filter raw event."));

    APMAnalytics::logEventWithName("TookPhoto", {});
    EXPECT_TRUE(bundle()) << "the next event is bundled";
    // The extra one is the bundle of the event just logged: 1 + 1 = 2 when some rows survived, 0 +
    // 1 = 1 when all four were broken.
    EXPECT_EQ(queued().size(), c.bundleSizes.size() + 1);
  }
}

TEST_F(APMMeasurementBundleTest, EventsWhoseMetadataIsGoneAreDeletedAndHoldNothingUp) {
  base::ManualClockScope clock;
  start();
  APMAnalytics::logEventWithName("TookPhoto", {});
  APMAnalytics::logEventWithName("TookPhoto", {});
  settle();
  // Both events lose the metadata a bundle is built from, although their own rows remain readable.
  // They must be deleted all the same, or they would be picked again on later attempts. The event
  // logged afterwards shows that intake stores the metadata anew.
  sql("DELETE FROM raw_events_metadata");
  EXPECT_FALSE(bundle()) << "no bundle can be made of them";
  EXPECT_EQ(count("raw_events"), 0);
  APMAnalytics::logEventWithName("TookPhoto", {});
  EXPECT_TRUE(bundle());
  EXPECT_EQ(queued().size(), 1u);
}

TEST_F(APMMeasurementBundleTest, EngagementTimeGrowsAndASessionStartRestartsItsSessionShare) {
  base::ManualClockScope clock;
  start();
  // Expected totals: the first bundle counts 1500 and skips the 900 marked with "_fr". The second
  // adds 500, so both properties reach 2000. In the third the lifetime total becomes 2000 + 700 =
  // 2700, while the session's share restarts at 0 and ends at 700.
  APMAnalytics::logInternalEventWithOrigin("auto", "_e", {{"_et", Value(1500)}});
  APMAnalytics::logInternalEventWithOrigin("auto", "_e", {{"_et", Value(900)}, {"_fr", Value(1)}});
  ASSERT_TRUE(bundle());
  clock.advance(10);
  APMAnalytics::logInternalEventWithOrigin("auto", "_e", {{"_et", Value(500)}});
  ASSERT_TRUE(bundle());
  clock.advance(10);
  // Logged ahead of the engagement event on purpose: the 700 has to fall after the restart to be
  // counted in the new session.
  APMAnalytics::logInternalEventWithOrigin("auto", "_s", {});
  APMAnalytics::logInternalEventWithOrigin("auto", "_e", {{"_et", Value(700)}});
  ASSERT_TRUE(bundle());

  Bundles bundles = queued();
  ASSERT_EQ(bundles.size(), 3u);
  EXPECT_EQ(bundleProperty(*bundles[0], "_lte"), Value(1500)) << "a first-run engagement does not count";
  EXPECT_EQ(bundleProperty(*bundles[0], "_se"), Value(1500));
  EXPECT_EQ(bundleProperty(*bundles[1], "_lte"), Value(2000));
  EXPECT_EQ(bundleProperty(*bundles[1], "_se"), Value(2000));
  EXPECT_EQ(bundleProperty(*bundles[2], "_lte"), Value(2700));
  EXPECT_EQ(bundleProperty(*bundles[2], "_se"), Value(700)) << "a session start restarts the session's share";
}

TEST_F(APMMeasurementBundleTest, RejectedAndRenamedEvents) {
  base::ManualClockScope clock;
  start();
  APMAnalytics::logEventWithName("ad_impression", {{"ad_platform", Value("house")}});
  ASSERT_TRUE(bundle());
  Bundles bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(eventNames(*bundles[0]), (std::vector<std::string>{"_ai"})) << "ad events travel under internal names";

  // Blocked after intake: the whole group is rejected, deleted, and the
  // attempt stops there.
  APMAnalytics::logEventWithName("shutter_sound", {});
  settle();
  // Applied after settle(), when the event is already stored, so the block takes effect while
  // bundling and not at intake.
  applySettings({}, {}, {"shutter_sound"});
  EXPECT_FALSE(bundle());
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(queued().size(), 1u);
}

// --- sampling -------------------------------------------------------------------

struct SampledEvent {
  int64_t millisecondsAfterT0;
  std::optional<int64_t> ownRate;  // a "_sr" the event already has
};

struct Kept {
  size_t index;
  // Expected "_sr" value of the surviving event; an empty optional requires the parameter to be
  // missing. The same goes for "_efs" in the next field.
  std::optional<int64_t> rate;
  std::optional<int64_t> exempt;
};

struct SamplingCase {
  const char* label;
  bool enabled;
  int32_t rate;
  int32_t offsetMinutes;
  std::vector<SampledEvent> events;
  std::vector<uint32_t> rolls;
  std::vector<Kept> kept;
  bool exemptAfter;
  std::optional<int64_t> complexIDAfter;  // 7 before
};

void PrintTo(const SamplingCase& c, std::ostream* os) { *os << c.label; }

class APMMeasurementSamplingTest : public APMMeasurementBundleTest, public testing::WithParamInterface<SamplingCase> {};

TEST_P(APMMeasurementSamplingTest, KeepsWhatTheRollsAndTheDaysAllow) {
  const SamplingCase& c = GetParam();
  // Calls sampleEvents directly with hand-built events, so neither intake nor grouping by hour
  // affects the outcome. That allows events almost a day apart to be sampled together.
  start();
  applySettings({{"measurement.event_sampling_enabled", c.enabled ? "1" : "0"},
                 {"measurement.account.time_zone_offset_minutes", std::to_string(c.offsetMinutes)}},
                {{"photo_taken", c.rate}});
  auto random = std::make_shared<ScriptedRandom>(c.rolls);
  // Installed after start(), so nothing drawn during the launch can use up the script.
  APMRandomSource::setDefaultSourceForTesting(random);

  APMMeasurement::APMPBEventList events;
  for (const SampledEvent& e : c.events) {
    auto event = APMPBEvent::createWithMessageInfo(nullptr);
    NANOSetString(event.get(), 1, Value("photo_taken"));
    NANOSetInt64(event.get(), 2, kT0Ms + e.millisecondsAfterT0);
    if (e.ownRate) {
      auto param = APMPBEventParam::createWithMessageInfo(nullptr);
      NANOSetString(param.get(), 0, Value("_sr"));
      NANOSetInt64(param.get(), 2, *e.ownRate);
      NANOSetArray(event.get(), 0, std::vector<const NANOMessageBase*>{param.get()});
    }
    events.push_back(std::move(event));
  }
  std::vector<const APMPBEvent*> originals;
  // Addresses are noted before the list is moved away, to show later that the survivors are the
  // same message objects. They are just compared, not dereferenced, since dropped messages may be
  // gone by then.
  for (const auto& event : events) originals.push_back(event.get());

  std::optional<APMMeasurement::APMPBEventList> kept;
  std::optional<APMEventAggregates> row;
  onWorker([&] {
    auto database = engine()->database();
    auto aggregates = APMEventAggregates::create("photo_taken", 0, 0, 0, 0);
    // A recognisable value: a won roll clears it, and a failed roll or no sampling leaves 7 in
    // place.
    aggregates->setLastSampledComplexEventID(7);
    ASSERT_TRUE(database->updateEventAggregates(*aggregates, nullptr));
    foundation::Error error;
    kept = engine()->sampleEvents(std::move(events), &error);
    row = database->eventAggregatesWithName("photo_taken", nullptr);
  });
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), c.kept.size());
  for (size_t i = 0; i < c.kept.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*kept)[i].get(), originals[c.kept[i].index]) << "the same messages, in order";
    EXPECT_EQ(intParam(*(*kept)[i], "_sr"), c.kept[i].rate);
    EXPECT_EQ(intParam(*(*kept)[i], "_efs"), c.kept[i].exempt);
  }
  ASSERT_TRUE(row);
  // The stored time belongs to the last event kept, not the last one offered. With rolls 1, 0, 1
  // the event at 2000 ms is dropped, so the row must read kT0Ms + 1000, converted to seconds. A
  // case therefore has to keep at least one event.
  const int64_t lastKept = c.events[c.kept.back().index].millisecondsAfterT0;
  EXPECT_DOUBLE_EQ(row->lastBundledTimestamp(), (kT0Ms + lastKept) / 1000.0);
  EXPECT_EQ(row->lastExemptFromSampling(), c.exemptAfter);
  EXPECT_EQ(row->lastSampledComplexEventID(), c.complexIDAfter) << "a won roll clears it";
  if (c.enabled && c.rate > 1) {
    EXPECT_EQ(row->lastSamplingRate(), c.rate);
    // One roll is drawn per event with the configured rate as its bound, so three events at rate
    // 10 give {10, 10, 10}. That includes events kept as the day's first and an event that brings
    // its own "_sr".
    EXPECT_EQ(random->bounds, std::vector<uint32_t>(c.events.size(), static_cast<uint32_t>(c.rate)));
  } else {
    EXPECT_TRUE(random->bounds.empty()) << "nothing is rolled for names that are not sampled";
  }
}

constexpr int64_t kHour = 3600 * 1000;

// A roll of 0 wins. With rolls 1, 0, 1 the first event loses but is kept as the day's first and
// marked "_efs", the second wins, and the third is dropped. In the time zone cases both rolls lose
// at 22:59 and 23:01 UTC. An offset of +60 makes them 23:59 and 00:01 local time, two days with a
// first event each, so both stay; without the offset they share a day and the second is dropped.
// The times assume that kT0 is midnight UTC.
INSTANTIATE_TEST_SUITE_P(
    Sampling, APMMeasurementSamplingTest,
    testing::Values(
        SamplingCase{"off", false, 10, 0, {{0, {}}, {1000, {}}, {2000, {}}}, {},
                     {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}}, false, 7},
        SamplingCase{"rate one is no sampling", true, 1, 0, {{0, {}}, {1000, {}}}, {}, {{0, {}, {}}, {1, {}, {}}},
                     false, 7},
        SamplingCase{"failed rolls keep the first of the day", true, 10, 0, {{0, {}}, {1000, {}}, {2000, {}}},
                     {1, 1, 1}, {{0, 10, 1}}, true, 7},
        SamplingCase{"a won roll keeps its event", true, 10, 0, {{0, {}}, {1000, {}}, {2000, {}}}, {1, 0, 1},
                     {{0, 10, 1}, {1, 10, {}}}, true, std::nullopt},
        SamplingCase{"an event's own rate stays", true, 10, 0, {{0, 3}}, {0}, {{0, 3, {}}}, false, std::nullopt},
        SamplingCase{"the account's day ends at 23:00 UTC with +60", true, 10, 60,
                     {{22 * kHour + 59 * 60000, {}}, {23 * kHour + 60000, {}}}, {1, 1}, {{0, 10, 1}, {1, 10, 1}},
                     true, 7},
        SamplingCase{"and at midnight UTC without", true, 10, 0,
                     {{22 * kHour + 59 * 60000, {}}, {23 * kHour + 60000, {}}}, {1, 1}, {{0, 10, 1}}, true, 7}),
    [](const testing::TestParamInfo<SamplingCase>& info) {
      std::string name = info.param.label;
      for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST_F(APMMeasurementBundleTest, SamplingCanDropAWholeGroup) {
  base::ManualClockScope clock;
  start();
  applySettings({{"measurement.event_sampling_enabled", "1"}}, {{"photo_taken", 4}});
  // The rolls 1, 1 and 2 all lose at rate 4. The first event survives as the day's first; a minute
  // later that exemption is used up, so the other two are dropped and the group is empty.
  APMRandomSource::setDefaultSourceForTesting(std::make_shared<ScriptedRandom>(std::vector<uint32_t>{1, 1, 2}));
  APMAnalytics::logEventWithName("photo_taken", {});
  ASSERT_TRUE(bundle()) << "the first of the day is kept";
  clock.advance(60);
  APMAnalytics::logEventWithName("photo_taken", {});
  APMAnalytics::logEventWithName("photo_taken", {});
  EXPECT_TRUE(bundle()) << "a group sampling drops whole still counts as bundled";
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(queued().size(), 1u);
}

// --- audiences ----------------------------------------------------------------------

struct Leaf {
  bool present = false;
  // Bit sets in 64-bit words, with filter n at bit n % 64 of word n / 64. A clear bit in results
  // means false only where the same bit is set in status.
  std::vector<uint64_t> status, results, previousStatus;
  bool noPrevious = false;
};

Leaf leaf(const APMPBMeasurementBundle& bundle, int32_t audienceID) {
  auto words = [](const APMPBResultData* data, int32_t slot) {
    std::vector<uint64_t> out;
    if (!data) return out;
    const Value items = NANOGetArray(data, slot);
    // The words arrive as signed integers. The cast keeps the bit pattern, so a set top bit,
    // filter 63 of a word, survives.
    for (const Value& item : items.asArray()) out.push_back(static_cast<uint64_t>(item.asInt64()));
    return out;
  };
  for (const auto& result : NANOGetArray<APMPBAudienceLeafFilterResult>(&bundle, 28)) {
    if (NANOGetInt32(result.get(), 0) != audienceID) continue;
    auto current = NANOGetMessage<APMPBResultData>(result.get(), 1);
    // An audience may come without previous results. The null pointer then turns into empty word
    // lists in the lambda above.
    auto previous = NANOHasField(result.get(), 2) ? NANOGetMessage<APMPBResultData>(result.get(), 2) : nullptr;
    return {true, words(current.get(), 0), words(current.get(), 1), words(previous.get(), 0),
            NANOGetBool(result.get(), 3)};
  }
  return {};
}

// "true", "false" or "not evaluated" for one filter in a bundle's results.
std::string state(const Leaf& leaf, int32_t filterID) {
  // For filter 70 the word is 70 / 64 = 1 and the bit 70 % 64 = 6, so the mask is 64. A filter
  // beyond the words sent counts as not evaluated.
  size_t word = filterID / 64;
  uint64_t mask = uint64_t{1} << (filterID % 64);
  if (word >= leaf.status.size() || !(leaf.status[word] & mask)) return "not evaluated";
  return (leaf.results[word] & mask) ? "true" : "false";
}

TEST_F(APMMeasurementBundleTest, AudienceResultsFollowTheBundles) {
  base::ManualClockScope clock;
  start();
  applySettings({{"measurement.audience.filter_max_count_per_audience", "100"}});
  auto toon = test::stringFilter(5, "toon");
  auto toonParameter = test::valueFilter(nullptr, toon.get(), "filter");
  auto night = test::stringFilter(5, "night");
  auto nightValue = test::valueFilter(nullptr, night.get());
  // The ID lies beyond 63 so that its result falls into the second word and the word arithmetic is
  // exercised.
  auto filter70 = test::eventFilter(70, "TookPhoto", {toonParameter.get()});
  auto dynamicMode = test::propertyFilter(0, "camera_mode", nightValue.get(), {.dynamic = true});
  auto sessionPhoto = test::eventFilter(1, "TookPhoto", {}, nullptr, {.sessionScoped = true});
  std::vector<std::unique_ptr<APMPBAudience>> audiences;
  audiences.push_back(test::audience(1, {filter70.get()}));
  audiences.push_back(test::audience(2, {}, {dynamicMode.get()}));
  audiences.push_back(test::audience(3, {sessionPhoto.get()}));
  onWorker([&] {
    auto database = engine()->database();
    ASSERT_TRUE(database->performTransaction([&] { return engine()->audience()->updateAudiences(audiences); }));
  });

  // The first bundle satisfies all three filters. The second changes the property to "day" and
  // logs a photo with another filter value, so it tells results that stick from results that
  // follow the current value. The third contains a session start and no photo.
  APMAnalytics::setUserPropertyString("night", "camera_mode");
  APMAnalytics::logEventWithName("TookPhoto", {{"filter", Value("toon")}});
  ASSERT_TRUE(bundle());
  clock.advance(10);
  APMAnalytics::setUserPropertyString("day", "camera_mode");
  APMAnalytics::logEventWithName("TookPhoto", {{"filter", Value("mono")}});
  ASSERT_TRUE(bundle());
  clock.advance(10);
  APMAnalytics::logInternalEventWithOrigin("auto", "_s", {});
  ASSERT_TRUE(bundle());

  Bundles bundles = queued();
  ASSERT_EQ(bundles.size(), 3u);
  Leaf first = leaf(*bundles[0], 1);
  ASSERT_TRUE(first.present);
  EXPECT_EQ(first.status, (std::vector<uint64_t>{0, 64})) << "filter 70 is bit 6 of the second word";
  EXPECT_EQ(first.results, (std::vector<uint64_t>{0, 64}));
  EXPECT_TRUE(first.noPrevious) << "a new audience says so";
  EXPECT_EQ(state(leaf(*bundles[0], 2), 0), "true");
  EXPECT_EQ(state(leaf(*bundles[0], 3), 1), "true");

  Leaf second = leaf(*bundles[1], 1);
  EXPECT_EQ(state(second, 70), "true") << "an event filter stays true";
  EXPECT_FALSE(second.noPrevious) << "no longer new";
  Leaf mode = leaf(*bundles[1], 2);
  EXPECT_EQ(state(mode, 0), "false") << "a dynamic property filter follows the value";
  // The value 1 is bit 0, meaning that filter 0 had been evaluated in the bundle before.
  EXPECT_EQ(mode.previousStatus, (std::vector<uint64_t>{1})) << "the changed audience carries the last bundle's";

  EXPECT_EQ(state(leaf(*bundles[2], 1), 70), "true");
  EXPECT_EQ(state(leaf(*bundles[2], 3), 1), "not evaluated") << "a session start resets session-scoped filters";
}

TEST_F(APMMeasurementBundleTest, ARunawayPatternIsNotEvaluatedAndTheNextBundleGoes) {
  start();
  auto runaway = test::stringFilter(1, "^(a+)+$");
  auto caption = test::valueFilter(nullptr, runaway.get(), "caption");
  auto filter = test::eventFilter(0, "TookPhoto", {caption.get()});
  std::vector<std::unique_ptr<APMPBAudience>> audiences;
  audiences.push_back(test::audience(4, {filter.get()}));
  onWorker([&] {
    ASSERT_TRUE(engine()->database()->performTransaction(
        [&] { return engine()->audience()->updateAudiences(audiences); }));
  });

  test::LogCapture log;
  // The nested quantifiers let 34 letters be split up in exponentially many ways, and the closing
  // "!" makes every one of them fail, so a backtracking matcher does not finish in reasonable
  // time. The later "aaa" matches at once, which shows that the filter still works after the
  // timeout.
  APMAnalytics::logEventWithName("TookPhoto", {{"caption", Value(std::string(34, 'a') + "!")}});
  EXPECT_TRUE(bundle());
  APMAnalytics::logEventWithName("TookPhoto", {{"caption", Value("aaa")}});
  EXPECT_TRUE(bundle());
  Bundles bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_FALSE(leaf(*bundles[0], 4).present) << "not evaluated leaves the audience alone";
  EXPECT_EQ(state(leaf(*bundles[1], 4), 0), "true");
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("[I-ACS009007] Regular expression timed out. Audience filter will not be evaluated"));
}

}  // namespace
}  // namespace tessera
