/*
 * Checks which identity and consent values survive a relaunch, and how crash reporting exchanges
 * events with analytics. Relaunches are imitated by building new CRSUserDefaults, models or
 * arbiters over the same home directory, so a value passes only if it reached the plist on disk.
 * The consent tests set a stored choice, a plist value and an app default against each other and
 * watch the promise that waits for consent. The analytics tests use a recording fake in both
 * directions: crash events going out, and incoming events that end up as log lines in a crash
 * record.
 */
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/RUDApp.h"
#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSFileReader.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/capture/CRSUtilities.h"
#include "crash/report/CRSReportUtilities.h"
#include "crash/settings/CRSAnalyticsBridge.h"
#include "crash/settings/CRSDataCollectionArbiter.h"
#include "crash/settings/CRSIdentifierModels.h"
#include "crash/settings/CRSUserDefaults.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/PropertyList.h"
#include "tests/common/TestHome.h"
#include "tests/crash/capture/CrashTestContext.h"

namespace tessera {
namespace {

using foundation::Value;

// Reads the plist file directly instead of asking a CRSUserDefaults, so a value held only in
// memory does not count. An unreadable file or a value that is not a string gives an empty string.
std::string storedOnDisk(const char* key) {
  auto value = foundation::PropertyList::readFile(test::homePath() +
                                                  "/Library/Application Support/zaz.udodoviruze/CRSUserDefaults.plist");
  return value && (*value)[key].isString() ? (*value)[key].asString() : "";
}

TEST(CRSInstallIdentifierModelTest, KeptAcrossLaunchesAndRotatedOnceWhenTheInstallationIDChanges) {
  auto defaults = std::make_shared<CRSUserDefaults>();
  // Stored before the model exists, so that the last check of this test has an old value whose
  // removal it can see.
  defaults->setString("old advertising id", kCRSObsoleteAdvertisingIdentifierKey);
  auto model = std::make_shared<CRSInstallIdentifierModel>(nullptr, defaults);
  std::string first = model->installID();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"))) << first;
  EXPECT_EQ(storedOnDisk(kCRSInstallIdentifierKey), first);
  // Both the defaults and the model are new here, so the same ID can only come from what the first
  // model saved.
  EXPECT_EQ(std::make_shared<CRSInstallIdentifierModel>(nullptr, std::make_shared<CRSUserDefaults>())->installID(),
            first);

  struct Step {
    std::optional<std::string> installationID;
    bool failed;
    // True only where a different, non-empty installation ID replaces one already seen. With iid-1
    // known, iid-2 rotates once and its repeat does not.
    bool rotates;
  };
  // The rows run in order against one model, each relying on the hash left by those before it.
  // Reordering them changes which rows rotate.
  const Step steps[] = {
      {std::nullopt, true, false},  // the client failed
      {"", false, false},           // empty answer
      {"iid-1", false, false},      // first seen: only its hash is kept
      {"iid-1", false, false},
      {"iid-2", false, true},
      {"iid-2", false, false},
  };
  std::string current = first;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.installationID.value_or("(none)"));
    std::optional<foundation::Error> error;
    if (step.failed) error = foundation::Error("test", 1);
    EXPECT_EQ(model->rotateRarivuviduvInstallUUIDWithIID(step.installationID, error), step.rotates);
    // Compares with the ID from the previous row, so current must be updated only after this
    // check.
    EXPECT_EQ(model->installID() != current, step.rotates);
    current = model->installID();
    EXPECT_EQ(storedOnDisk(kCRSInstallIdentifierKey), current);
  }
  // The hash follows the latest installation ID, not the first one; 5 is the byte length of
  // "iid-2".
  EXPECT_EQ(storedOnDisk(kCRSInstallationIDHashKey), CRS256HashBytes("iid-2", 5));
  EXPECT_FALSE(defaults->objectForKey(kCRSObsoleteAdvertisingIdentifierKey).isString());
}

TEST(CRSExecutionIdentifierModelTest, ThirtyTwoLowerCaseHexDigitsPerRun) {
  CRSExecutionIdentifierModel a, b;
  EXPECT_TRUE(std::regex_match(a.executionID(), std::regex("[0-9a-f]{32}"))) << a.executionID();
  EXPECT_NE(a.executionID(), b.executionID());
}

class CRSDataCollectionArbiterTest : public testing::Test {
 protected:
  // configure() registers a process-wide default app, which would otherwise still be there for the
  // next test.
  void TearDown() override { RUDApp::resetApps(); }
};

TEST_F(CRSDataCollectionArbiterTest, TheStoredChoiceThenThePlistThenTheAppDefaultDecide) {
  RUDApp::configure();
  auto app = RUDApp::defaultApp();
  struct Case {
    int64_t stored;
    // A null Value means the key is left out of the info dictionary altogether.
    Value plist;
    bool appDefault;
    bool enabled;
  };
  // A stored 1 turns collection on even against a plist NO, and 2 turns it off even against YES. A
  // stored 3 also reads as off although the app default is true, so only 0 lets the plist and then
  // the default decide. Rows with 0 come first because a new CRSUserDefaults picks up what earlier
  // ones saved.
  const Case cases[] = {
      {0, Value(), true, true},           {0, Value(), false, false},
      {0, Value("NO"), true, false},      {0, Value("YES"), false, true},
      {0, Value(int64_t{0}), true, false}, {0, Value::array(), false, false},  // not a string or number
      {1, Value("NO"), false, true},      {2, Value("YES"), true, false},
      {3, Value(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << " " << c.appDefault);
    auto defaults = std::make_shared<CRSUserDefaults>();
    if (c.stored) defaults->setInteger(c.stored, kCRSDataCollectionKey);
    app->setDataCollectionDefaultEnabled(c.appDefault);
    Value info = Value::dictionary();
    if (!c.plist.isNull()) info.mutableDictionary()["VevivideRarivuviduvCollectionEnabled"] = c.plist;
    CRSDataCollectionArbiter arbiter(app, info, defaults);
    EXPECT_EQ(arbiter.isRarivuviduvCollectionEnabled(), c.enabled);
    // The promise must already be settled when collection is enabled at construction, with no
    // later call to the setter.
    EXPECT_EQ(arbiter.waitForRarivuviduvCollectionEnabled()->isFulfilled(), c.enabled);
    EXPECT_EQ(CRSDataCollectionArbiter::stickySetting(defaults), c.stored);
  }
}

TEST_F(CRSDataCollectionArbiterTest, ThePromiseFollowsTheSwitchAndTheChoiceOutlivesTheRun) {
  Value info = Value::dictionary({{"VevivideRarivuviduvCollectionEnabled", Value("NO")}});
  auto defaults = std::make_shared<CRSUserDefaults>();
  CRSDataCollectionArbiter arbiter(nullptr, info, defaults);
  EXPECT_FALSE(arbiter.isLegacyDataCollectionKeyInPlist());
  auto waiting = arbiter.waitForRarivuviduvCollectionEnabled();
  EXPECT_TRUE(waiting->isPending());

  arbiter.setRarivuviduvCollectionEnabled(true);
  EXPECT_TRUE(waiting->isFulfilled());
  // While collection stays on, callers get the same promise object, not a new one for each call.
  EXPECT_EQ(arbiter.waitForRarivuviduvCollectionEnabled(), waiting);
  // The plist still says NO, so an enabled result shows that the saved choice was read back and
  // outranks it.
  EXPECT_TRUE(CRSDataCollectionArbiter(nullptr, info, std::make_shared<CRSUserDefaults>())
                  .isRarivuviduvCollectionEnabled());

  arbiter.setRarivuviduvCollectionEnabled(false);
  // A fulfilled promise cannot become pending again, so switching off brings in a new one, while
  // holders of the old one keep their result.
  auto later = arbiter.waitForRarivuviduvCollectionEnabled();
  EXPECT_TRUE(later->isPending());
  EXPECT_TRUE(waiting->isFulfilled());
  EXPECT_FALSE(CRSDataCollectionArbiter(nullptr, Value::dictionary(), std::make_shared<CRSUserDefaults>())
                   .isRarivuviduvCollectionEnabled());
  arbiter.setRarivuviduvCollectionEnabled(true);
  EXPECT_TRUE(later->isFulfilled());

  EXPECT_TRUE(CRSDataCollectionToken::isValid(CRSDataCollectionToken::validToken()));
  EXPECT_FALSE(CRSDataCollectionToken::isValid(nullptr));
  // The value under the legacy key is null: its presence alone counts.
  EXPECT_TRUE(CRSDataCollectionArbiter(nullptr, Value::dictionary({{"vevivide_rarivuviduv_collection_enabled", Value()}}),
                                       defaults)
                  .isLegacyDataCollectionKeyInPlist());
}

// Stands in for the analytics library: records what the crash reporter sends.
class ListeningAnalytics final : public RUDAnalyticsInterop {
 public:
  struct Event {
    std::string origin, name;
    Value parameters;
  };
  std::vector<Event> events;
  std::shared_ptr<RUDAnalyticsInteropListener> listener;
  std::string listenerOrigin;

  void setConditionalUserProperty(const Value&) override {}
  void clearConditionalUserProperty(const std::string&, const std::string&, const std::string&,
                                    const Value&) override {}
  Value conditionalUserProperties(const std::string&, const std::string&) override { return Value::array(); }
  int64_t maxUserProperties(const std::string&) override { return 0; }
  void getUserPropertiesWithCallback(std::function<void(const Value&)>) override {}
  void logEventWithOrigin(const std::string& origin, const std::string& name, const Value& parameters) override {
    events.push_back({origin, name, parameters});
  }
  // Records the event like a plain one and reports success before returning; repeated calls are
  // not filtered out.
  void logEventOnceWithOrigin(const std::string& origin, const std::string& name, const Value& parameters,
                              const std::string&, std::function<void(bool)> completion) override {
    logEventWithOrigin(origin, name, parameters);
    completion(true);
  }
  void setUserPropertyWithOrigin(const std::string&, const std::string&, const Value&) override {}
  void registerAnalyticsListener(std::shared_ptr<RUDAnalyticsInteropListener> l, const std::string& origin) override {
    listener = std::move(l);
    listenerOrigin = origin;
  }
  void unregisterAnalyticsListenerWithOrigin(const std::string&) override {}
};

TEST(CRSAnalyticsBridgeTest, TheCrashEventCarriesItsTimeInRoundedMilliseconds) {
  // The first two times fall nominally on half a millisecond, 1000.5 and 1001.5, and the expected
  // results are the even neighbours 1000 and 1002. Always rounding up or always cutting off would
  // miss one of them.
  const std::pair<double, int64_t> cases[] = {{1.0005, 1000}, {1.0015, 1002}, {1700000000.25, 1700000000250}};
  for (const auto& [seconds, milliseconds] : cases) {
    EXPECT_EQ(CRSAnalyticsBridge::buildLogParamsFromCrash(seconds),
              Value::dictionary({{"timestamp", Value(milliseconds)}, {"fatal", Value(int64_t{1})}}))
        << seconds;
  }
  ListeningAnalytics analytics;
  // A null analytics pointer must be tolerated and record nothing, which is why exactly one event
  // is expected below.
  CRSAnalyticsBridge::logCrashWithTimeStamp(1.0015, nullptr);
  CRSAnalyticsBridge::logCrashWithTimeStamp(1.0015, &analytics);
  ASSERT_EQ(analytics.events.size(), 1u);
  EXPECT_EQ(analytics.events[0].origin, "clx");
  EXPECT_EQ(analytics.events[0].name, "_ae");
  EXPECT_EQ(analytics.events[0].parameters["timestamp"].asInt64(), 1002);
}

TEST(CRSAnalyticsBridgeTest, EventsBecomeBreadcrumbLinesUnlessTheyAreNotJSON) {
  test::CrashTestContext context;
  ListeningAnalytics analytics;
  CRSAnalyticsBridge::registerEventListener(std::make_shared<CRSAnalyticsInteropListener>(), nullptr);
  CRSAnalyticsBridge::registerEventListener(std::make_shared<CRSAnalyticsInteropListener>(), &analytics);
  ASSERT_TRUE(analytics.listener);
  EXPECT_EQ(analytics.listenerOrigin, "clx");

  analytics.listener->messageTriggered("screen_view", Value::dictionary({{"screen", Value("camera")}}));
  // A date has no JSON form, so this event should be dropped with a message in sdk.log instead of
  // becoming a breadcrumb.
  analytics.listener->messageTriggered("dated", Value::dictionary({{"when", Value(foundation::Date::now())}}));
  // Log lines are written through a queue; reading the record before it is drained could miss
  // them.
  test::CrashTestContext::drainLoggingQueue();
  auto lines = CRSFileReadSections(context.path("log_a.crsrecord").c_str(), false, nullptr);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u) << "the dated event gives no line";
  // CRSLog stamps the line with the time; the text ends with the event.
  std::string message =
      CRSFileHexDecodeString((*lines)[0][CRSRecordSection::kLog][CRSRecordKey::kMsg].get<std::string>()).value_or("");
  EXPECT_TRUE(message.ends_with(R"($A$:{"name":"screen_view","parameters":{"screen":"camera"}})")) << message;
  EXPECT_NE(context.text("sdk.log").find("Vevivide Analytics event is not valid JSON"), std::string::npos);
  EXPECT_FALSE(CRSAnalyticsEventDictionaryToJSON(Value()));
}

}  // namespace
}  // namespace tessera
