// The engine's launch reports, read back from the real measurement database
// of launches in one temporary home (a launch is an engine started anew).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMFileUtil.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/features/APMFeatureHost.h"
#include "measurement/features/APMScreenViewReporter.h"
#include "measurement/features/APMSessionReporter.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMKeychainWrapper.h"
#include "measurement/store/APMRawEventData.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/payments/AdNetwork.h"
#include "platform/system/Bundle.h"
#include "platform/system/Device.h"
#include "platform/ui/ApplicationNotifications.h"
#include "tests/common/DatabaseHolds.h"
#include "tests/common/DatabasePlaces.h"
#include "tests/common/LogCapture.h"
#include "tests/common/Wait.h"
#include "tests/measurement/MeasurementTesting.h"
#include "tests/measurement/features/ScreenTesting.h"

namespace tessera {
namespace {

using foundation::Value;
using Dictionary = foundation::Value::Dictionary;

using test::kAppID;
// 2024-01-01 10:20:00.250 UTC.
constexpr double kLaunchTime = base::ManualClock::kDefaultWallTime + 10 * 3600 + 20 * 60 + 0.25;
// 2024-01-01 11:00:00 UTC, in milliseconds.
constexpr int64_t kNextHourMillis = (1704067200LL + 11 * 3600) * 1000;

// Runs the measurement engine through simulated process launches under a hand-moved clock and
// checks what it leaves in the database, the keychain, the persisted config and the log. A test
// prepares stored state, calls launch() or relaunch(), then reads raw_events back as LaunchEvent
// values in insertion order and user properties through property(). A relaunch drops the in-memory
// analytics state while stored data carries over, which is what later launches are tested against.
// Reads of the engine's database run on its worker queue, and settle() has to come between logging
// and reading, or an event may still be on its way. integer() answers -1 for an absent parameter.
struct LaunchEvent {
  std::string name;
  double timestamp;
  Dictionary parameters;
  int64_t integer(const std::string& key) const {
    auto it = parameters.find(key);
    return it == parameters.end() ? -1 : it->second.asInt64();
  }
};

// Shared fixture. Its helpers are static and reach the engine through
// APMMeasurement::sharedInstance(), so they act on whichever engine is current and need a launch
// to have happened first.
class APMMeasurementLaunchTest : public testing::Test {
 protected:
  // The calling thread is marked as main before any analytics state is loaded. The registration
  // count is cleared here only, so a test's expected count covers all of its launches together.
  void SetUp() override {
    dispatch::RunLoop::markMainThread();
    relaunchState();
    payments::AdNetwork::resetForTesting();
  }
  // Analytics, consent and remote config live outside the fixture, so they are cleared here to
  // keep one test's state from reaching the next.
  void TearDown() override {
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    APMMeasurement::remoteConfig()->reset();
  }

  // A new process's analytics state, loaded now.
  static void relaunchState() {
    // Both resets come before load(), so that the loading starts from cleared state. Nothing here
    // touches the database file, the keychain or the persisted config.
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    RUDAnalytics::load();
  }
  // Starts the engine and waits until its component start, with the launch
  // reports, has run and the events it logged have passed intake.
  static void launch() {
    APMAnalytics::startWithAppID(kAppID, "fa", {});
    // The engine is fetched only after this wait, because the start goes on after startWithAppID()
    // has returned.
    APMAnalytics::waitUntilIdleForTesting();
    auto engine = APMMeasurement::sharedInstance();
    ASSERT_TRUE(engine);
    // An empty block serves as a barrier: the call returns once the block has run on the worker
    // queue, behind the component start queued there earlier.
    onWorker([] {});
    // A fatal assertion in a helper ends the helper, not the test that called it, so a test that
    // depends on the database may have to check it again itself.
    ASSERT_TRUE(engine->database()) << "the components started";
    settle();
  }
  static void relaunch() {
    relaunchState();
    launch();
  }
  // Goes round twice because work can pass from the analytics side to the worker queue and set off
  // more work there. One round could return with an event logged by the first worker pass still
  // unprocessed.
  static void settle() {
    APMAnalytics::waitUntilIdleForTesting();
    onWorker([] {});
    APMAnalytics::waitUntilIdleForTesting();
    onWorker([] {});
  }
  // The dispatch is synchronous, so blocks may capture the caller's locals by reference and fill
  // them in. sharedInstance() is used unchecked: an engine must exist.
  static void onWorker(const std::function<void()>& block) {
    APMMeasurement::sharedInstance()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", block);
  }

  static std::vector<LaunchEvent> storedEvents() {
    std::vector<LaunchEvent> events;
    // Fatal assertions need a function returning void, which the block is and storedEvents() is
    // not. A failure ends the block only, and the rows gathered so far are still returned.
    onWorker([&] {
      foundation::Error error;
      // Ordering by rowid gives the order in which events were inserted. Tests compare whole name
      // lists, and several events share one timestamp, so time could not order them.
      auto rows = APMMeasurement::sharedInstance()->database()->sqliteStore(&error)->recordsForQuery(
          "SELECT rowid, * FROM raw_events ORDER BY rowid", {}, &error);
      ASSERT_TRUE(rows) << error.description();
      for (const auto& row : *rows) {
        auto data = APMDatabase::rawEventDataFromDictionary(row, &error);
        ASSERT_TRUE(data) << error.description();
        Dictionary parameters;
        // Parameters are unwrapped to plain values here, so a LaunchEvent can be examined after
        // the engine that stored it is gone.
        for (const auto& [name, value] : data->rawEvent().parameters()) parameters.emplace(name, value.object());
        events.push_back({data->rawEvent().name(), data->rawEvent().timestamp(), std::move(parameters)});
      }
    });
    return events;
  }
  static std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& event : storedEvents()) names.push_back(event.name);
    return names;
  }
  static std::vector<LaunchEvent> stored(const std::string& name) {
    std::vector<LaunchEvent> events = storedEvents();
    // remove_if keeps the order of what stays, so front() is the earliest event of that name and
    // back() the latest. Check for emptiness before using either.
    events.erase(std::remove_if(events.begin(), events.end(), [&](const LaunchEvent& e) { return e.name != name; }),
                 events.end());
    return events;
  }
  // The user property as stored (nullopt when absent).
  static std::optional<APMUserAttribute> property(const std::string& name) {
    std::optional<APMUserAttribute> attribute;
    onWorker([&] {
      foundation::Error error;
      attribute = APMMeasurement::sharedInstance()->database()->userAttributeWithName(name, &error);
      // Keeps a failed read apart from a missing property: both would leave the attribute empty,
      // but only the failure sets the error.
      ASSERT_FALSE(error.isSet()) << error.description();
    });
    return attribute;
  }
  // The count of first opens is kept as text, such as "1"; "none" means that the keychain has no
  // entry at all.
  static std::string keychainCount() {
    return APMKeychainWrapper::keychainValueWithIdentifier("_pfo", system::Bundle::main()->bundleIdentifier())
        .value_or("none");
  }

  // As a member it is in place before SetUp() runs and stays until after TearDown(). Time stands
  // still unless a test advances it, which allows exact comparisons of timestamps.
  base::ManualClockScope clock{std::make_shared<base::ManualClock>(kLaunchTime)};
};

// A version no test bundle runs.
constexpr const char* kOlderVersion = "0.0.1-older";
// A marker for the case table, not a version. The test replaces it with the real running version,
// which is asked of APMIdentity at run time.
constexpr const char* kRemembersRunning = "running";

// A first open in a fresh home, on a fresh device or one whose keychain
// still counts the first opens of an earlier install. It is the first launch,
// or a later one (the first open could not be written before) that finds the
// version an earlier launch remembered: the running one (kRemembersRunning)
// or an older one.
struct FirstOpenCase {
  const char* label;
  // nullopt leaves the keychain without an entry, as on a device that has never counted a first
  // open.
  std::optional<std::string> keychainBefore;
  // The count from before this first open: with "3" in the keychain the event carries 3 and the
  // keychain then holds "4"; with no entry it carries 0 and the keychain then holds "1".
  int64_t pfo;
  std::string keychainAfter;
  std::optional<std::string> rememberedBefore;
  // 1 only when an older version is remembered and the keychain had no earlier count. In
  // "reinstall_updated" the version is older too, but the count of 3 makes it 0.
  int64_t uwa;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label in failure
// messages instead of the struct's raw bytes.
void PrintTo(const FirstOpenCase& c, std::ostream* os) { *os << c.label; }

class APMMeasurementFirstOpenTest : public APMMeasurementLaunchTest,
                                    public testing::WithParamInterface<FirstOpenCase> {};

TEST_P(APMMeasurementFirstOpenTest, IsReportedWithItsInstallFacts) {
  const FirstOpenCase& c = GetParam();
  if (c.keychainBefore) {
    APMKeychainWrapper::upsertKeychainValue(*c.keychainBefore, "_pfo", system::Bundle::main()->bundleIdentifier());
  }
  const std::string running = APMIdentity::sharedInstance()->appVersion();
  // The older-version cases mean something only if the bundle really runs another version.
  ASSERT_NE(running, kOlderVersion);
  std::optional<std::string> remembered = c.rememberedBefore;
  // Comparing an optional with a C string compares the text, and an empty optional equals no
  // string, so the fresh cases keep nullopt.
  if (remembered == kRemembersRunning) remembered = running;
  // Must come before launch(), since the first open reads the remembered version; nullopt also
  // clears whatever was remembered.
  APMPersistedConfig::sharedInstance()->setOriginalAppVersion(remembered);
  launch();

  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_s", "_e"}));
  for (const LaunchEvent& event : storedEvents()) EXPECT_EQ(event.timestamp, kLaunchTime) << event.name;
  const LaunchEvent open = stored("_f").front();
  EXPECT_EQ(open.integer("_pfo"), c.pfo);
  EXPECT_EQ(open.integer("_uwa"), c.uwa);
  EXPECT_FALSE(open.parameters.contains("_dac")) << "collection was on from the start";
  EXPECT_EQ(stored("_s").front().integer("_sno"), 1);
  // The session id is the start time cut to whole seconds: 1704104400.25 becomes 1704104400.
  EXPECT_EQ(stored("_s").front().integer("_sid"), static_cast<int64_t>(kLaunchTime));
  EXPECT_EQ(stored("_e").front().integer("_et"), 1);

  ASSERT_TRUE(property("_fot"));
  // The launch at 10:20:00.250 gives 11:00:00, that is 1704106800000.
  EXPECT_EQ(property("_fot")->value().int64Value(), kNextHourMillis) << "rounded up to the next full hour";
  ASSERT_TRUE(property("_fi"));
  // The two facts are opposites: 0 when the event reported an update without an earlier first
  // open, otherwise 1.
  EXPECT_EQ(property("_fi")->value().int64Value(), 1 - c.uwa);
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->originalAppVersion(), remembered.value_or(running))
      << "the first launch remembers its version, later ones keep it";
  ASSERT_TRUE(property("_sno"));
  EXPECT_EQ(property("_sno")->value().int64Value(), 1);
  // Unlike the "_fot" property, this keeps the exact moment, here 1704104400250.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->firstOpenTimestampMilliseconds(),
            static_cast<int64_t>(kLaunchTime * 1000))
      << "the persisted first-open time is not rounded";
  EXPECT_EQ(keychainCount(), c.keychainAfter) << "the stored first open is counted";
  EXPECT_EQ(payments::AdNetwork::registrationCount(), 1);
}

// The labels become part of the test names, so each has to be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Devices, APMMeasurementFirstOpenTest,
                         testing::Values(FirstOpenCase{"fresh_device", std::nullopt, 0, "1", std::nullopt, 0},
                                         FirstOpenCase{"reinstall", "3", 3, "4", std::nullopt, 0},
                                         FirstOpenCase{"later_same", std::nullopt, 0, "1", kRemembersRunning, 0},
                                         FirstOpenCase{"later_updated", std::nullopt, 0, "1", kOlderVersion, 1},
                                         FirstOpenCase{"reinstall_updated", "3", 3, "4", kOlderVersion, 0}),
                         [](const testing::TestParamInfo<FirstOpenCase>& info) { return info.param.label; });

// A first launch in which the application becomes active, and the camera's
// screen appears, before the engine's start, during it (its features reach
// the engine, the launch's own session has not started yet) or after it.
enum class Moment { kBefore, kDuring, kAfter };

struct FirstLaunchCase {
  const char* label;
  Moment active;
  Moment screen;
};

void PrintTo(const FirstLaunchCase& c, std::ostream* os) { *os << c.label; }

// The process's file manager, calling a hook once on the first file look-up
// made while the engine's start is under way: the features reach a session
// reporter whose reporting is not on yet. The start reads the keychain's
// file before it starts the launch's session, so the hook runs there.
class DuringStartFileManager : public foundation::FileManager {
 public:
  explicit DuringStartFileManager(std::function<void()> hook) : hook_(std::move(hook)) {}
  std::optional<foundation::FileAttributes> attributesOfItem(const std::string& path,
                                                              foundation::Error* error) override {
    std::shared_ptr<APMSessionReporter> reporter = APMFeatureHost::sessionReporter();
    // The order of the conditions matters: exchange() comes last, so the one chance is not used up
    // by a look-up outside the window. It sets the flag before the hook runs, so look-ups made by
    // the hook itself or by another thread cannot run it again.
    if (reporter && !reporter->isReportingEnabled() && !ran_.exchange(true)) hook_();
    // The hook only adds a side effect; the look-up is still answered by the real file manager.
    return FileManager::attributesOfItem(path, error);
  }
  bool ran() const { return ran_.load(); }

 private:
  std::function<void()> hook_;
  std::atomic<bool> ran_{false};
};

class APMMeasurementFirstLaunchTest : public APMMeasurementLaunchTest,
                                      public testing::WithParamInterface<FirstLaunchCase> {};

TEST_P(APMMeasurementFirstLaunchTest, StartsOneSessionAndTracksTheScreenOnce) {
  const FirstLaunchCase& c = GetParam();
  auto camera = std::make_shared<test::NamedController<45>>("CameraViewController");
  auto becomeActive = [] {
    foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationDidBecomeActiveNotification);
  };
  auto show = [camera] { APMScreenViewReporter::sharedInstance()->setCurrentViewController(camera); };
  // When both things fall on the same moment, the application becomes active first and the screen
  // appears second.
  auto at = [&](Moment moment) {
    if (c.active == moment) becomeActive();
    if (c.screen == moment) show();
  };
  // The hook refers to the local lambda "at", so this manager must not stay the default beyond the
  // test body.
  auto files = std::make_shared<DuringStartFileManager>([&] { at(Moment::kDuring); });
  std::shared_ptr<foundation::FileManager> previous = foundation::FileManager::setDefaultManagerForTesting(files);

  at(Moment::kBefore);
  launch();
  // Put back before the assertion below, which could otherwise leave the test with the hooked
  // manager still installed.
  foundation::FileManager::setDefaultManagerForTesting(previous);
  // Checked in every case, also those with nothing planned for kDuring. Without it, a change in
  // the start's order of work could turn the kDuring cases into launches where nothing happens.
  ASSERT_TRUE(files->ran()) << "the start went by without its features reaching the engine before its session";
  at(Moment::kAfter);
  settle();
  // A custom event logged afterwards shows which screen the engine considers current, through the
  // screen parameters added to it.
  APMAnalytics::logEventWithName("TookPhoto", {{"filter", Value("toon")}});
  settle();

  const std::vector<LaunchEvent> sessions = stored("_s");
  ASSERT_EQ(sessions.size(), 1u) << testing::PrintToString(storedNames());
  // The session number is kept in three places, the event, the user property and the persisted
  // config, and they have to agree.
  EXPECT_EQ(sessions[0].integer("_sno"), 1);
  ASSERT_TRUE(property("_sno"));
  EXPECT_EQ(property("_sno")->value().int64Value(), 1);
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->sessionNumber(), 1);
  std::shared_ptr<APMSessionReporter> reporter = APMMeasurement::sharedInstance()->sessionReporter();
  ASSERT_TRUE(reporter);
  EXPECT_TRUE(reporter->isReportingEnabled());
  // A timer still running here would mean that becoming active had planned another session start
  // beside the launch's own.
  EXPECT_FALSE(reporter->sessionStartTimer().hasActiveTimer()) << "no second start planned";

  const std::vector<LaunchEvent> views = stored("_vs");
  ASSERT_EQ(views.size(), 1u) << testing::PrintToString(storedNames());
  const std::vector<LaunchEvent> photos = stored("TookPhoto");
  ASSERT_EQ(photos.size(), 1u);
  ASSERT_TRUE(photos[0].parameters.contains("_sc")) << "the photo was taken on the tracked screen";
  EXPECT_EQ(photos[0].parameters.at("_sc").asString(), "CameraViewController");
  EXPECT_EQ(photos[0].integer("_si"), views[0].integer("_si"));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, APMMeasurementFirstLaunchTest,
    testing::Values(FirstLaunchCase{"all_before", Moment::kBefore, Moment::kBefore},
                    FirstLaunchCase{"all_during", Moment::kDuring, Moment::kDuring},
                    FirstLaunchCase{"all_after", Moment::kAfter, Moment::kAfter},
                    FirstLaunchCase{"active_before_screen_during", Moment::kBefore, Moment::kDuring},
                    FirstLaunchCase{"active_during_screen_before", Moment::kDuring, Moment::kBefore},
                    FirstLaunchCase{"active_after_screen_before", Moment::kAfter, Moment::kBefore}),
    [](const testing::TestParamInfo<FirstLaunchCase>& info) { return info.param.label; });

// A launch that finds its database held by another program through the
// launch (an exclusive transaction), or whole but only readable, names the
// file and the reason in one line, tries no more (no line for each event it
// could not record), leaves the file as it is and runs without analytics;
// the next launch, the file free, records in it again.
TEST_F(APMMeasurementLaunchTest, ADatabaseHeldThroughALaunchIsNamedOnceAndUsedByTheNext) {
  // Creates a whole database first, so that each case holds a real file and not an absent one.
  launch();
  const std::string path = APMApplicationSupportPath(kAPMDatabaseName);
  for (const test::DatabaseHoldCase& c : {test::kDatabaseHoldCases[0], test::kDatabaseHoldCases[2]}) {
    SCOPED_TRACE(c.name);
    // The previous engine is let go before the file is held, so that the hold meets no use of the
    // database by that engine.
    relaunchState();
    {
      // The hold lasts as long as this object. The inner scope ends it before relaunch(), which
      // needs the file free.
      test::HeldDatabase held(path, c, "");
      const std::string before = test::fileContent(path);
      test::LogCapture log;
      // The steps of launch() are repeated by hand because launch() asserts that there is a
      // database, and here there must be none.
      APMAnalytics::startWithAppID(kAppID, "fa", {});
      APMAnalytics::waitUntilIdleForTesting();
      onWorker([] {});
      EXPECT_FALSE(APMMeasurement::sharedInstance()->database());
      // Lines can still be on their way through the shared logger; counting before it is drained
      // could miss one.
      ASSERT_TRUE(test::drainSharedLogger(log));
      const std::vector<std::string> lines = log.linesContaining("[I-ACS012057]");
      ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log.lines());
      EXPECT_NE(lines[0].find("Path, reason: " + path + ", " + c.reason), std::string::npos) << lines[0];
      EXPECT_TRUE(log.linesContaining("[I-ACS023061]").empty()) << testing::PrintToString(log.lines());
      EXPECT_TRUE(log.linesContaining("[I-ACS012056]").empty()) << testing::PrintToString(log.lines());
      EXPECT_EQ(test::fileContent(path), before);
    }
    relaunch();
    EXPECT_FALSE(storedNames().empty()) << "the next launch records again";
  }
}

TEST_F(APMMeasurementLaunchTest, TheNextHourOfATimeOnTheHourIsTheHourAfter) {
  struct Case {
    int64_t millis;
    int64_t rounded;
  };
  // The result is later than the input even on the hour: 3599999 gives 3600000, while 3600000
  // gives 7200000.
  for (const Case& c :
       {Case{0, 3600000}, Case{3599999, 3600000}, Case{3600000, 7200000}, Case{kNextHourMillis - 1, kNextHourMillis}}) {
    EXPECT_EQ(APMMeasurement::timestampMillisRoundedUpToNextHour(c.millis), c.rounded) << c.millis;
  }
}

TEST_F(APMMeasurementLaunchTest, LaterLaunchesStartSessionsAndRepairTheFirstOpenCount) {
  launch();
  ASSERT_EQ(storedNames(), (std::vector<std::string>{"_f", "_s", "_e"}));

  clock.advance(60.0);
  relaunch();
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_s", "_e"})) << "within the session: nothing new";

  // An install older than the first-open counter and the remembered version:
  // both are written.
  APMKeychainWrapper::deleteKeychainValueWithIdentifier("_pfo", system::Bundle::main()->bundleIdentifier());
  // The deleted keychain count and this cleared version stand for data an older install never
  // wrote. The events and "_fot" remain, so the launch can tell that a first open has already
  // happened.
  APMPersistedConfig::sharedInstance()->setOriginalAppVersion(std::nullopt);
  // Together with the earlier minute this makes 3660 seconds since the first launch. That is past
  // the session time-out, which 60 seconds was not.
  clock.advance(3600.0);
  relaunch();
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_s", "_e", "_s"}));
  const LaunchEvent second = stored("_s").back();
  EXPECT_EQ(second.integer("_sno"), 2);
  EXPECT_EQ(second.timestamp, kLaunchTime + 3660.0) << "the session starts at the launch";
  EXPECT_EQ(keychainCount(), "1");
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->originalAppVersion(), APMIdentity::sharedInstance()->appVersion());
  EXPECT_EQ(property("_fot")->value().int64Value(), kNextHourMillis) << "the first open stays the first";
  // Three launches, one registration: it goes with the first open, not with each start.
  EXPECT_EQ(payments::AdNetwork::registrationCount(), 1);
}

TEST_F(APMMeasurementLaunchTest, VersionChangesAreReportedOnceWithThePreviousVersion) {
  auto persisted = APMPersistedConfig::sharedInstance();
  launch();
  EXPECT_TRUE(stored("_au").empty()) << "the very first launch";
  EXPECT_TRUE(stored("_ou").empty());
  const std::string running = APMIdentity::sharedInstance()->appVersion();
  EXPECT_EQ(persisted->appVersion().value_or(""), running);

  // The last launch ran 1.0; this one runs the bundle's version.
  persisted->setAppVersion(std::string("1.0"));
  // The launch compares the stored version with the running one, reports the stored one as the
  // previous version and then stores the running one, so the relaunch after it finds no
  // difference. This needs a bundle whose version is not 1.0.
  relaunch();
  ASSERT_EQ(stored("_au").size(), 1u);
  EXPECT_EQ(stored("_au").front().parameters.at("_pv"), Value("1.0"));
  EXPECT_EQ(persisted->appVersion().value_or(""), running);
  relaunch();
  EXPECT_EQ(stored("_au").size(), 1u) << "reported once";

  // The same for the system version, changed on its own so that the final counts show neither
  // report setting off the other.
  persisted->setOSVersion(std::string("11"));
  relaunch();
  ASSERT_EQ(stored("_ou").size(), 1u);
  EXPECT_EQ(stored("_ou").front().parameters.at("_po"), Value("11"));
  EXPECT_EQ(persisted->osVersion().value_or(""), system::systemVersion());
  relaunch();
  EXPECT_EQ(stored("_ou").size(), 1u);
  EXPECT_EQ(stored("_au").size(), 1u);
}

TEST_F(APMMeasurementLaunchTest, ThePersonalisedAdsPropertyFollowsTheChoice) {
  auto persisted = APMPersistedConfig::sharedInstance();
  struct Step {
    Value allow;
    std::optional<int64_t> npa;
  };
  // The property is the reverse of the choice: false gives 1, true gives 0. The null step has to
  // come last, because only after a stored value does it show that the property is removed and not
  // merely never written.
  for (const Step& step : {Step{Value(false), 1}, Step{Value(true), 0}, Step{Value(), std::nullopt}}) {
    persisted->setAllowPersonalizedAds(step.allow);
    relaunch();
    std::optional<APMUserAttribute> npa = property("_npa");
    // Fatal, so that the value is compared only when both sides have one.
    ASSERT_EQ(npa.has_value(), step.npa.has_value()) << step.allow.description();
    if (npa) {
      EXPECT_EQ(npa->value().int64Value(), *step.npa) << step.allow.description();
    }
  }
}

TEST_F(APMMeasurementLaunchTest, AFirstOpenWhosePropertyCannotBeWrittenIsReportedAtTheNextLaunch) {
  {
    // The database as a damaged store would leave it: "_fot" cannot be written.
    foundation::Error error;
    // Opening the database before any engine exists creates its tables, which the trigger needs.
    // The enclosing block drops this handle before the launch.
    auto database =
        APMDatabase::initWithDatabaseName(APMMeasurement::kDatabaseName, APMPersistedConfig::sharedInstance(), &error);
    ASSERT_TRUE(database) << error.description();
    // The trigger is stored in the database file, so it also holds for the engine's own
    // connection. It aborts inserts of "_fot" only; other properties can still be written.
    ASSERT_TRUE(
        database->sqliteStore(&error)->executeSQL("CREATE TRIGGER refuse_first_open BEFORE INSERT ON user_attributes "
                                                  "WHEN NEW.name = '_fot' "
                                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                                  &error))
        << error.description();
  }
  test::LogCapture log;
  launch();
  EXPECT_TRUE(log.waitForLine("Failed to set first open property"));
  // The first open and the session both depend on the property: had "_f" been stored without it,
  // the next launch could report it a second time.
  EXPECT_EQ(storedNames(), std::vector<std::string>{}) << "no first open, and no session without it";
  EXPECT_EQ(keychainCount(), "none");
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->originalAppVersion(), APMIdentity::sharedInstance()->appVersion())
      << "the version is remembered for the first open the next launch reports";

  // Removed through the running engine's connection, so that the relaunch finds a database that
  // accepts "_fot" again.
  onWorker([] {
    foundation::Error error;
    APMMeasurement::sharedInstance()->database()->sqliteStore(&error)->executeSQL("DROP TRIGGER refuse_first_open",
                                                                                  &error);
  });
  relaunch();
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_s", "_e"}));
  EXPECT_EQ(keychainCount(), "1");
}

// A database file damaged between launches is replaced and kept whole beside
// it: an error line names it, what it held and where it went, and the
// install's first open is not reported again.
TEST_F(APMMeasurementLaunchTest, ADamagedDatabaseIsReplacedLoudlyWithoutASecondFirstOpen) {
  auto files = foundation::FileManager::defaultManager();
  const std::string path = APMApplicationSupportPath(APMMeasurement::kDatabaseName);
  struct Case {
    const char* label;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"random bytes",
       [&] {
         std::string noise(64 * 1024, '\0');
         // The fixed seed makes the noise the same on every run, so a failure can be repeated.
         std::mt19937 random(45);
         for (char& byte : noise) byte = static_cast<char>(random());
         ASSERT_TRUE(files->writeFileAtomically(path, noise));
       }},
      {"cut in half",
       [&] {
         std::optional<foundation::Value::Data> bytes = files->readFile(path);
         // Over 8192 bytes, so that the remaining half is still more than 4096 bytes and not an
         // empty or tiny file.
         ASSERT_TRUE(bytes && bytes->size() > 8192);
         bytes->resize(bytes->size() / 2);
         ASSERT_TRUE(files->writeFileAtomically(path, *bytes));
       }},
  };
  launch();
  int aside = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Gives the database rows to lose. None of these events may turn up in the replacement, whose
    // event list is expected to be empty.
    for (int i = 0; i < 14; ++i) APMAnalytics::logEventWithName("waiting_photo", {{"n", Value(i)}});
    settle();
    relaunchState();
    // Damage is done between relaunchState() and launch(), when the old engine has been reset and
    // the new one has not yet opened the file.
    c.damage();
    const std::string damaged = test::fileContent(path);
    // Earlier copies stay where they are, so the second case expects the next number: "-1" first,
    // then "-2".
    const std::string copy = path + ".moved-aside-" + std::to_string(++aside);
    test::LogCapture log;
    // A minute per case keeps both launches within the first session's time-out, so a "_s" here
    // would be an error.
    clock.advance(60.0);
    launch();
    ASSERT_TRUE(test::drainSharedLogger(log));
    const std::vector<std::string> lines = log.linesContaining("I-ACS034022");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(", moved aside to " + copy), std::string::npos) << lines[0];
    EXPECT_EQ(test::fileContent(copy), damaged) << "kept whole";
    EXPECT_EQ(storedNames(), std::vector<std::string>{}) << "no first open again, no session within the time-out";
    ASSERT_TRUE(property("_fot")) << "the first open's time is restored";
    EXPECT_EQ(property("_fot")->value().int64Value(), kNextHourMillis);
    EXPECT_EQ(keychainCount(), "1") << "one first open counted";
  }
}

// Whatever holds no database where the measurement database belongs is
// cleared with one line naming it, and analytics runs in that very launch:
// the crash event it is handed is stored.
TEST_F(APMMeasurementLaunchTest, AnythingButADatabaseInItsPlaceIsClearedAndAnalyticsRunsInThatLaunch) {
  const std::string path = APMApplicationSupportPath(APMMeasurement::kDatabaseName);
  launch();
  for (const test::DatabasePlaceCase& c : test::kDatabasePlaceCases) {
    SCOPED_TRACE(c.name);
    test::HangGuard guard(c.name);
    settle();
    relaunchState();
    // Returns the path that was actually spoiled, which the log line and the repair check below
    // are about.
    const std::string spoiled = test::spoilDatabasePlace(path, c);
    test::LogCapture log;
    clock.advance(60.0);
    launch();
    // launch() makes the same check, but its failure would not stop this test, and the steps below
    // need a working engine.
    ASSERT_TRUE(APMMeasurement::sharedInstance()->database()) << "analytics is on";
    APMAnalytics::logInternalEventWithOrigin("clx", "_ae", {{"fatal", Value(int64_t{1})}});
    settle();
    const std::vector<std::string> names = storedNames();
    // Each earlier round logged an "_ae" as well, so a count of exactly one also shows that the
    // round began without the earlier rounds' events.
    EXPECT_EQ(std::count(names.begin(), names.end(), "_ae"), 1) << testing::PrintToString(names);
    ASSERT_TRUE(test::drainSharedLogger(log));
    const std::vector<std::string> lines = log.linesContaining("I-ACS034023");
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log.lines());
    EXPECT_NE(lines[0].find(spoiled + ", " + c.found + ", "), std::string::npos) << lines[0];
    EXPECT_TRUE(log.linesContaining("Failed to start Analytics").empty());
    test::expectRepaired(spoiled, c);
    // Clears any copy this round left, so that the next round starts numbering at 1 again.
    // remove_all takes files and directories alike and does nothing when the path is absent.
    std::filesystem::remove_all(spoiled + ".moved-aside-1");
  }
}

TEST_F(APMMeasurementLaunchTest, AResetReportsTheFirstOpenAgainAtTheResetTime) {
  launch();
  clock.advance(2 * 3600.0);
  APMAnalytics::resetAnalyticsData();
  settle();
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_s", "_e"})) << "the first launch's events went";
  // The names alone equal those of the first launch; the later time proves that these are new
  // events and not the old ones left behind.
  for (const LaunchEvent& event : storedEvents()) EXPECT_EQ(event.timestamp, kLaunchTime + 7200.0) << event.name;
  EXPECT_EQ(stored("_s").front().integer("_sno"), 1) << "the session count starts anew";
  ASSERT_TRUE(property("_fot"));
  // The reset happens at 12:20:00.250, so the property is 13:00, two hours after the first
  // launch's 11:00.
  EXPECT_EQ(property("_fot")->value().int64Value(), kNextHourMillis + 2 * 3600000);
  // The keychain count outlives the reset, while the session count does not.
  EXPECT_EQ(keychainCount(), "2") << "the device has now seen two first opens";

  // The next launch is not a first open, though one is owed since the reset.
  clock.advance(60.0);
  relaunch();
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_s", "_e"}));
  EXPECT_FALSE(APMAnalytics::needFirstOpenAfterReset());
}

TEST_F(APMMeasurementLaunchTest, AStoredCampaignLinkIsHandedOnOnceAndForgotten) {
  struct Case {
    const char* label;
    double storedSecondsAgo;
  };
  // One link a minute old and one 400 days old: both must be gone after the launch, whether or not
  // the link was still usable.
  for (const Case& c : {Case{"fresh", 60.0}, Case{"older than its time to live", 400 * 86400.0}}) {
    SCOPED_TRACE(c.label);
    auto defaults = APMUserDefaults::standardUserDefaults();
    defaults->setObject(Value("pixelcam://open?utm_source=spring&utm_medium=cpc"), kAPMDeepLinkKey);
    // The time is taken from the manual clock, the one the fixture installs, so the age is exact.
    defaults->setDouble(clock.clock().wallTime() - c.storedSecondsAgo, kAPMDeepLinkTimestampKey);
    // The defaults are filled first, because the link is picked up while the new launch's state is
    // loaded and started.
    relaunch();
    EXPECT_TRUE(defaults->objectForKey(kAPMDeepLinkKey).isNull());
    EXPECT_TRUE(defaults->objectForKey(kAPMDeepLinkTimestampKey).isNull());
  }
}

TEST_F(APMMeasurementLaunchTest, TheFeaturesReachTheEngineWhileItLives) {
  launch();
  std::shared_ptr<APMSessionReporter> reporter = APMMeasurement::sharedInstance()->sessionReporter();
  ASSERT_TRUE(reporter);
  EXPECT_EQ(APMFeatureHost::sessionReporter(), reporter);
  EXPECT_TRUE(APMFeatureHost::isEngineEnabled());
  EXPECT_TRUE(reporter->isReportingEnabled());

  // Back after more than the session time-out: the reporter's session
  // start and engagement pass the event road into the database.
  auto post = [](const char* name) { foundation::NotificationCenter::defaultCenter()->post(name); };
  // The 2000 seconds in the background are past the time-out, so becoming active starts session 2.
  clock.advance(2000.0);
  post(ui::kApplicationDidBecomeActiveNotification);
  // The application now stays in front for 5000 seconds, which would be 5000000 ms of engagement;
  // the limit makes it 3600000.
  clock.advance(5000.0);
  post(ui::kApplicationWillResignActiveNotification);
  settle();
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_s", "_e", "_s", "_e", "_ab"}));
  EXPECT_EQ(stored("_s").back().integer("_sno"), 2);
  EXPECT_EQ(stored("_e").back().integer("_et"), 3600000) << "engagement is capped at an hour";
  ASSERT_TRUE(property("_sno"));
  EXPECT_EQ(property("_sno")->value().int64Value(), 2);

  // The test keeps its own reference to the reporter, so it can see the reporter switched off and
  // not merely replaced.
  APMAnalytics::setAnalyticsEnabled(false);
  settle();
  EXPECT_FALSE(reporter->isReportingEnabled()) << "collection off: sessions off";
  EXPECT_FALSE(APMFeatureHost::isEngineEnabled());

  APMAnalytics::resetForTesting();
  // Gives up the test's own reference, so that nothing held here can delay the engine's end.
  reporter.reset();
  // Polled, since the last references may be released on another thread after the reset has
  // returned.
  EXPECT_TRUE(test::waitUntil([] { return !APMFeatureHost::engineExists(); })) << "the engine took its road along";
}

}  // namespace
}  // namespace tessera
