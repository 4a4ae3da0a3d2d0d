// Campaign links, the deferred deep-link lookup against a local ad-services
// route, and the app-delegate interceptor in front of a runtime-object
// delegate (no opened URL, user activity or launch option reaches a Linux
// process from the system, so the tests send the delegate messages).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/features/APMAppDelegateInterceptor.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMRawEventData.h"
#include "platform/adsupport/AdSupport.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/system/Bundle.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/ui/ApplicationRuntime.h"
#include "support/utilities/RULAppDelegateSwizzler.h"
#include "support/utilities/RULNetworkURLSession.h"
#include "support/utilities/RULServiceEndpoints.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/common/TestHttpServer.h"
#include "tests/common/Wait.h"
#include "tests/measurement/MeasurementTesting.h"

namespace tessera {
namespace {

using foundation::Url;
using foundation::Value;
using Dictionary = foundation::Value::Dictionary;

using test::kAppID;
// Reported by the installed ad support and expected back as "rdid" in the lookup's query.
constexpr const char* kAdvertisingID = "6D92078A-8246-4BA4-AE5B-76104861E7DC";

// A plain copy of a stored raw event, so tests can examine it on their own thread after the worker
// block has returned.
struct StoredEvent {
  std::string name;
  double timestamp;
  Dictionary parameters;
};

// The ad-services lookup: answers with the scripted status and body and
// keeps the query of every request.
class AdServicesRoute {
 public:
  // The handler captures this and runs on the server's threads. The route must therefore stay
  // alive until the server has stopped, and its state is read and written under the mutex.
  explicit AdServicesRoute(test::TestHttpServer& http) {
    http.server().Get("/pagead/conversion/app/deeplink",
                      [this](const httplib::Request& request, httplib::Response& response) {
                        std::lock_guard lock(mutex_);
                        std::map<std::string, std::string> query;
                        // Request parameters form a multimap; emplace keeps the first value of a
                        // repeated key.
                        for (const auto& [key, value] : request.params) query.emplace(key, value);
                        queries_.push_back(query);
                        response.status = status_;
                        // An empty body sets neither content nor content type, which is what the
                        // 204 and 500 answers need.
                        if (!body_.empty()) response.set_content(body_, "application/json");
                      });
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy made under the lock, so a request arriving later cannot change what a test is
  // looking at.
  std::vector<std::map<std::string, std::string>> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  mutable std::mutex mutex_;
  // Until a test calls answer(), a lookup fails with 500 and counts as a failed attempt, not as a
  // reply without a link.
  int status_ = 500;
  std::string body_;
  std::vector<std::map<std::string, std::string>> queries_;
};

// The application's delegate: a runtime object that answers
// "application:openURL:options:" (or not) and keeps what it was given.
class LinkDelegate : public runtime::RuntimeObject, public ui::ApplicationDelegate {
 public:
  static runtime::Class* runtimeClass(bool opensURLs) {
    // Function-local statics register the two runtime classes once per process, however many
    // delegates the tests create.
    static runtime::Class* const opening =
        runtime::ClassBuilder<LinkDelegate>("CampaignTestOpeningDelegate")
            .protocol(ui::applicationDelegateProtocol())
            .method(ui::kApplicationOpenURLOptionsMessage,
                    [](LinkDelegate& self, ui::Application&, const Url& url, const Value& options) {
                      std::lock_guard lock(self.mutex);
                      self.opened.push_back({url.absoluteString(), options});
                      return true;
                    })
            .method(ui::kApplicationContinueUserActivityMessage,
                    [](LinkDelegate&, ui::Application&, const ui::UserActivity&, const ui::RestorationHandler&) {
                      // Accepts the activity without calling the restoration handler, so a
                      // restoration counted by a test could only come from somewhere else.
                      return true;
                    })
            .registerClass();
    // Conforms to the same protocol but implements neither message, so the engine meets a delegate
    // that does not respond to opened URLs.
    static runtime::Class* const silent = runtime::ClassBuilder<LinkDelegate>("CampaignTestSilentDelegate")
                                              .protocol(ui::applicationDelegateProtocol())
                                              .registerClass();
    return opensURLs ? opening : silent;
  }
  explicit LinkDelegate(bool opensURLs) : RuntimeObject(runtimeClass(opensURLs)) {}

  std::vector<std::pair<std::string, Value>> openedLinks() {
    std::lock_guard lock(mutex);
    return opened;
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, Value>> opened;
};

void pumpMainQueue() {
  // The condition stays false, so the loop runs for the full 5 ms and handles whatever reaches the
  // main queue in that time.
  dispatch::RunLoop::runUntil([] { return false; }, 0.005);
}

// Waits for condition while the main queue runs: the HTTP client's answers
// and the hand-off to the delegate pass through it.
bool waitPumping(const std::function<bool()>& condition) {
  // Pumping takes the place of idle waiting between checks. The test runs on the main thread, so a
  // wait that merely slept would hold back the very work it is waiting for.
  return test::waitUntil(condition, test::kWaitDeadline, pumpMainQueue);
}

class APMCampaignTest : public testing::Test {
 protected:
  void SetUp() override {
    dispatch::RunLoop::markMainThread();
    // Read before useBundleWithInfo redirects the main bundle, because the copies are made from
    // this original.
    sourceBundle_ = system::Bundle::main()->bundlePath();
    RULAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
    adsupport::installForTesting(adsupport::Installation{kAdvertisingID, true, uint64_t{3}, 14});
    // The deferred lookup is switched on for the whole fixture. Tests that want no request from
    // the start call useBundleWithInfo({}) themselves before they start the engine.
    useBundleWithInfo({{"REVAVI_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", Value(true)}});
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    RUDAnalytics::load();
    http.start();
    // Directs the service requests to the local server. It comes after http.start(), since the
    // address has to be that of the running server, and before any test starts the engine.
    setenv(RULServicesBaseEnvironmentVariable, http.baseUrl().c_str(), 1);
    ui::registerApplicationRuntimeClass();
    application = ui::Application::sharedApplication();
  }
  void TearDown() override {
    // Lets a hand-off still on its way to the main queue finish first.
    pumpMainQueue();
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    APMMeasurement::remoteConfig()->reset();
    // The application object is shared between tests, so this test's delegate and interceptors
    // must not stay attached to it.
    application->setDelegate(nullptr);
    RULAppDelegateSwizzler::clearInterceptors();
    unsetenv(RULServicesBaseEnvironmentVariable);
    system::Bundle::setMainBundlePathForTesting(std::nullopt);
    adsupport::installForTesting(std::nullopt);
    // Before the route goes (it is declared after the server): its handler
    // may not run once the route's state is gone.
    http.stop();
  }

  // The test's own copy of the bundle, with extra Info.plist entries.
  void useBundleWithInfo(const Dictionary& extra) {
    // A counter gives each call a folder of its own, because SetUp has already made one and some
    // tests add one per case.
    const std::string folder = test::homePath() + "/bundle-" + std::to_string(++bundles_);
    std::filesystem::create_directories(folder);
    for (const char* file : {"services.plist", "RevaviService-Info.plist"})
      std::filesystem::copy_file(sourceBundle_ + "/" + file, folder + "/" + file);
    // Starts from the source bundle and not from the one in use, so entries do not pile up:
    // useBundleWithInfo({}) removes the opt-in that SetUp added. An extra entry replaces an
    // existing one with the same key.
    Value info = system::Bundle(sourceBundle_).infoDictionary();
    for (const auto& [key, value] : extra) info.set(key, value);
    ASSERT_TRUE(foundation::PropertyList::writeFile(info, folder + "/Info.plist", foundation::PropertyListFormat::Xml));
    system::Bundle::setMainBundlePathForTesting(folder);
  }

  static std::shared_ptr<APMMeasurement> engine() { return APMMeasurement::sharedInstance(); }
  // Unlike a fixture that clears launch events, this leaves them stored, which is why the tests
  // look at campaigns() and not at the whole table. The empty worker block waits for the
  // components to be set up before the database is checked.
  static void start() {
    APMAnalytics::startWithAppID(kAppID, "fa", {});
    APMAnalytics::waitUntilIdleForTesting();
    ASSERT_TRUE(engine());
    onWorker([] {});
    ASSERT_TRUE(engine()->database()) << "the components started";
  }
  // Forgets the engine, as a new launch would; the persisted state stays.
  static void restart() {
    APMAnalytics::resetForTesting();
    start();
  }
  static void onWorker(const std::function<void()>& block) {
    engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", block);
  }
  static void campaign(const std::string& link, std::optional<int64_t> click = std::nullopt,
                       double time = 1'700'000'000, const Value& extra = Value()) {
    // Calls the engine's link handler directly on its worker queue, so the outcome is stored when
    // this returns and no waiting is needed. A missing click time is passed as a null Value.
    onWorker([&] {
      engine()->handleOpenURLOnWorkerQueue(Url::fromString(link), click ? Value(*click) : Value(), time, extra);
    });
  }

  static std::vector<StoredEvent> storedEvents() {
    std::vector<StoredEvent> events;
    onWorker([&] {
      // The values are taken out while still on the worker queue; only plain copies leave the
      // block.
      for (const APMRawEventData& data : test::storedRawEvents(*engine()->database())) {
        Dictionary parameters;
        for (const auto& [name, value] : data.rawEvent().parameters()) parameters.emplace(name, value.object());
        events.push_back({data.rawEvent().name(), data.rawEvent().timestamp(), std::move(parameters)});
      }
    });
    return events;
  }
  static std::vector<StoredEvent> campaigns() {
    std::vector<StoredEvent> found;
    // Matches both the normal and the stale event name, so a test expecting one of them notices
    // the other. The order of storage is kept, and tests rely on it with found[0] and found[1].
    for (auto& event : storedEvents())
      if (event.name == "_cmp" || event.name == "_cmpx") found.push_back(std::move(event));
    return found;
  }
  static std::optional<APMUserAttribute> userProperty(const std::string& name) {
    std::optional<APMUserAttribute> found;
    onWorker([&] {
      foundation::Error error;
      found = engine()->database()->userAttributeWithName(name, &error);
    });
    return found;
  }
  std::shared_ptr<LinkDelegate> delegateOpeningURLs(bool opens = true) {
    auto delegate = std::make_shared<LinkDelegate>(opens);
    application->setDelegate(delegate);
    return delegate;
  }

  test::TestHttpServer http;
  // Declared after the server because its constructor registers the handler there, and members are
  // built in the order of declaration.
  AdServicesRoute adServices{http};
  std::shared_ptr<ui::Application> application;
  std::string sourceBundle_;
  int bundles_ = 0;
};

// --- campaign events
// --------------------------------------------------------------

TEST_F(APMCampaignTest, LinksBecomeCampaignEventsByTheRequiredKeysAndTheKeyMap) {
  useBundleWithInfo({});  // no deferred lookup in the way
  start();
  struct Case {
    const char* what;
    std::string link;
    Value extra;
    const char* name;  // nullptr: no event
    Dictionary parameters;
  };
  // A link needs one of the identifying keys; term and content alone do not qualify, and an empty
  // gclid counts as missing. The "utm_" prefix is dropped and "cis" becomes "_cis". Keys outside
  // the map, such as "ref", and extras that are neither strings nor numbers, such as the array,
  // are left out. In the stale case "(not set)" has no query to read, so all parameters come from
  // the extras.
  const std::vector<Case> cases = {
      {"source and medium are enough",
       "tessera://open?utm_source=news&utm_medium=email",
       Value(),
       "_cmp",
       {{"source", "news"}, {"medium", "email"}}},
      {"term and content alone are refused", "tessera://open?utm_term=lens&utm_content=banner", Value(), nullptr, {}},
      {"no query and no extras", "tessera://open", Value(), nullptr, {}},
      {"an empty gclid counts as absent", "tessera://open?gclid=&utm_term=lens", Value(), nullptr, {}},
      {"an empty gclid is not copied",
       "tessera://open?gclid=&utm_campaign=spring",
       Value(),
       "_cmp",
       {{"campaign", "spring"}}},
      {"cis is renamed, unknown keys dropped",
       "tessera://open?utm_campaign=spring&cis=web&ref=home&anid=n&cp1=c",
       Value(),
       "_cmp",
       {{"campaign", "spring"}, {"_cis", "web"}, {"anid", "n"}, {"cp1", "c"}}},
      {"a repeated key keeps its first value",
       "tessera://open?utm_source=a&utm_source=b",
       Value(),
       "_cmp",
       {{"source", "a"}}},
      {"the link wins over extra strings",
       "tessera://open?utm_source=link",
       Value::dictionary({{"utm_source", "extra"}, {"utm_medium", "cpc"}}),
       "_cmp",
       {{"source", "link"}, {"medium", "cpc"}}},
      {"extra numbers go in as they are",
       "tessera://open?gclid=g1",
       Value::dictionary({{"_cc", int64_t{7200000}}, {"skipped", Value::array({1})}}),
       "_cmp",
       {{"gclid", "g1"}, {"_cc", int64_t{7200000}}}},
      {"a stale stored link is _cmpx",
       "(not set)",
       Value::dictionary({{"utm_source", "(not set)"}, {"utm_medium", "(not set)"}, {"_cc", int64_t{1}}}),
       "_cmpx",
       {{"source", "(not set)"}, {"medium", "(not set)"}, {"_cc", int64_t{1}}}},
      {"percent-escapes are decoded",
       "tessera://open?utm_campaign=spring%20sale",
       Value(),
       "_cmp",
       {{"campaign", "spring sale"}}},
  };
  for (const Case& c : cases) {
    // The cases share one database, so the previous campaign must be deleted before the count can
    // be exactly one.
    onWorker([] {
      foundation::Error error;
      engine()->database()->sqliteStore(&error)->executeSQL("DELETE FROM raw_events", &error);
    });
    campaign(c.link, std::nullopt, 1'700'000'000, c.extra);
    std::vector<StoredEvent> found = campaigns();
    if (!c.name) {
      EXPECT_TRUE(found.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.what;
    EXPECT_EQ(found[0].name, c.name) << c.what;
    Dictionary campaignParameters;
    // The origin is left out here and checked separately. The remaining parameters are compared as
    // a whole, so an unexpected extra one fails the case just as a missing one does.
    for (const auto& [key, value] : found[0].parameters)
      if (key != "_o") campaignParameters.emplace(key, value);
    EXPECT_EQ(Value(campaignParameters), Value(c.parameters)) << c.what;
    EXPECT_EQ(found[0].parameters.at("_o"), Value("auto")) << c.what;
  }
}

TEST_F(APMCampaignTest, RefusedLinksSayWhy) {
  useBundleWithInfo({});
  start();
  // The two links fail at different points: the first has no query at all, the second has one
  // without an identifying key. Two separate codes must appear.
  test::LogCapture log;
  campaign("tessera://open");
  campaign("tessera://open?utm_term=lens");
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("I-ACS023000"));
  EXPECT_TRUE(log.contains("I-ACS023001"));
  EXPECT_TRUE(campaigns().empty());
}

TEST_F(APMCampaignTest, ClickTimeGbraidAndFirstOpenShapeTheEvent) {
  useBundleWithInfo({});
  start();
  // This is 500.25 seconds after the time passed with the link. The event must be moved up to
  // 1'700'000'500.25, and the "_gbraid" property takes the same moved time, while the click time
  // in the parameters stays as given.
  const int64_t firstOpenMs = 1'700'000'500'250;
  APMPersistedConfig::sharedInstance()->setFirstOpenTimestampMilliseconds(firstOpenMs);
  campaign("tessera://open?gbraid=0AAAAA&utm_source=ads", int64_t{1'699'999'999'000}, 1'700'000'000);
  std::vector<StoredEvent> found = campaigns();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_DOUBLE_EQ(found[0].timestamp, 1'700'000'500.25) << "never dated before the first open";
  EXPECT_EQ(found[0].parameters.at("click_timestamp"), Value(int64_t{1'699'999'999'000}));
  EXPECT_EQ(found[0].parameters.at("gbraid"), Value("0AAAAA"));
  std::optional<APMUserAttribute> gbraid = userProperty("_gbraid");
  ASSERT_TRUE(gbraid);
  EXPECT_EQ(gbraid->value().object(), Value("0AAAAA"));
  EXPECT_EQ(gbraid->origin(), "auto");
  EXPECT_DOUBLE_EQ(gbraid->lastSetTimestamp(), 1'700'000'500.25);

  // Later than the first open, the given time stands.
  campaign("tessera://open?utm_source=later", std::nullopt, 1'700'100'000);
  EXPECT_DOUBLE_EQ(campaigns().back().timestamp, 1'700'100'000);
}

TEST_F(APMCampaignTest, OpenedLinksReachTheEngineOnceAndListenersHearEachCampaignOnce) {
  useBundleWithInfo({});
  start();
  std::atomic<int> heard{0};
  auto token = APMAnalytics::addLogEventListener([&](const APMEvent& event) {
    if (event.name() == "_cmp") ++heard;
  });
  // "%zz" is not a valid escape, so the source reads as empty and is dropped. The campaign key
  // still qualifies the link, and the medium after the broken value is read normally.
  APMAnalytics::handleOpenURL("tessera://open?utm_campaign=spring&utm_source=a%zz&utm_medium=email");
  ASSERT_TRUE(test::waitUntil([] { return !campaigns().empty(); })) << "the opened link was never reported";
  std::vector<StoredEvent> found = campaigns();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].parameters.count("source"), 0u) << "a broken escape reads as an empty value";
  EXPECT_EQ(found[0].parameters.at("medium"), Value("email"));
  // Waits for the queue to empty before counting, so that a second notification for the same
  // campaign would be seen.
  APMAnalytics::waitUntilIdleForTesting();
  EXPECT_EQ(heard.load(), 1);
  // The listener refers to the local counter and must be gone before that leaves scope.
  APMAnalytics::removeLogEventListener(token);
}

// The public entry for a continued activity: a web page's link is a
// campaign like an opened one, but the open-URL listener hears only links
// that were opened.
TEST_F(APMCampaignTest, AWebActivitysLinkReachesTheEngineWithoutTheOpenURLListener) {
  useBundleWithInfo({});
  start();
  std::mutex mutex;
  std::vector<std::string> heard;
  RUDAnalytics::setOpenURLListener([&](const std::string& url) {
    std::lock_guard lock(mutex);
    heard.push_back(url);
  });
  // The two activities to be ignored go first, one with a foreign type and one without a link. Had
  // either been accepted, it would stand before "web" in the stored order or exceed the expected
  // count.
  RUDAnalytics::handleUserActivity(
      ui::UserActivity{"com.tessera.handoff", Url::fromString("https://tessera-camera.org/x?utm_source=handoff")});
  RUDAnalytics::handleUserActivity(ui::UserActivity{"NSUserActivityTypeBrowsingWeb", std::nullopt});
  RUDAnalytics::handleUserActivity(
      ui::UserActivity{"NSUserActivityTypeBrowsingWeb", Url::fromString("https://tessera-camera.org/x?utm_source=web")});
  RUDAnalytics::handleOpenURL("tessera://open?utm_source=opened");
  ASSERT_TRUE(test::waitUntil([] { return campaigns().size() == 2; }));
  APMAnalytics::waitUntilIdleForTesting();
  std::vector<StoredEvent> found = campaigns();
  EXPECT_EQ(found[0].parameters.at("source"), Value("web"));
  EXPECT_EQ(found[1].parameters.at("source"), Value("opened"));
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard, std::vector<std::string>{"tessera://open?utm_source=opened"});
  // The listener captures the local mutex and list by reference, so it is removed before they are
  // destroyed.
  RUDAnalytics::setOpenURLListener(nullptr);
}

TEST_F(APMCampaignTest, TheRunningLinkEntryRefusesTheWorkerQueue) {
  useBundleWithInfo({});
  start();
  // This entry has to be called from outside the worker queue. The refused call is followed by an
  // empty block, so work it might have posted for later would have run before the check. The same
  // call from the test's thread is accepted and passes its work to the worker, hence the barrier
  // after it.
  onWorker([] { engine()->handleNonFirstOpenEventURL("tessera://open?utm_source=worker", 1'700'000'000); });
  onWorker([] {});
  EXPECT_TRUE(campaigns().empty());
  engine()->handleNonFirstOpenEventURL("tessera://open?utm_source=elsewhere", 1'700'000'000);
  onWorker([] {});
  std::vector<StoredEvent> found = campaigns();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].parameters.at("source"), Value("elsewhere"));
}

TEST_F(APMCampaignTest, TheLaunchLinkIsCachedAndAUniversalLinkWins) {
  auto defaults = APMUserDefaults::standardUserDefaults();
  const Value activity =
      Value::dictionary({{"UIApplicationLaunchOptionsUserActivityKey",
                          Value::dictionary({{"activityType", "NSUserActivityTypeBrowsingWeb"},
                                             {"webpageURL", "https://tessera-camera.org/l?utm_source=web"}})}});
  struct Case {
    const char* what;
    Value userInfo;
    Value cached;
  };
  const std::vector<Case> cases = {
      {"an opened URL", Value::dictionary({{"UIApplicationLaunchOptionsURLKey", "tessera://open?gclid=1"}}),
       Value("tessera://open?gclid=1")},
      {"the universal link wins",
       Value::dictionary({{"UIApplicationLaunchOptionsURLKey", "tessera://open?gclid=1"},
                          {"UIApplicationLaunchOptionsUserActivityDictionaryKey", activity}}),
       Value("https://tessera-camera.org/l?utm_source=web")},
      {"nothing to cache", Value::dictionary({{"other", "x"}}), Value()},
  };
  for (const Case& c : cases) {
    // Without this the last case, which caches nothing, would find the link left by the case
    // before it.
    APMClearDeepLinkCache(*defaults);
    // The engine is not started in this test: the link has to be cached from the launch
    // notification alone, before there is anything to report it to.
    foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationDidFinishLaunchingNotification, nullptr,
                                                          c.userInfo);
    EXPECT_EQ(defaults->objectForKey(kAPMDeepLinkKey), c.cached) << c.what;
  }
}

TEST_F(APMCampaignTest, TheStoredLaunchLinkIsReportedAtTheStartFreshOrStale) {
  struct Case {
    const char* what;
    double age;  // seconds
    const char* name;
    const char* source;
  };
  const std::vector<Case> cases = {
      {"fresh", 60, "_cmp", "mail"},
      {"older than a week", 700'000, "_cmpx", "(not set)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto defaults = APMUserDefaults::standardUserDefaults();
    const double stored = base::Clock::current()->wallTime() - c.age;
    defaults->setObject(Value("tessera://open?utm_source=mail&utm_campaign=spring"), kAPMDeepLinkKey);
    defaults->setObject(Value(stored), kAPMDeepLinkTimestampKey);
    // The cached link is read while the engine starts, so it has to be in the defaults before this
    // call.
    restart();
    std::vector<StoredEvent> found = campaigns();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, c.name);
    EXPECT_EQ(found[0].parameters.at("source"), Value(c.source));
    EXPECT_TRUE(defaults->objectForKey(kAPMDeepLinkKey).isNull()) << "the link is reported once";
    // The opt-in is active in this test, so a lookup would be possible; the stored link has to
    // suppress it.
    EXPECT_TRUE(adServices.queries().empty()) << "a stored link is the install's campaign";
    onWorker([] {
      foundation::Error error;
      engine()->database()->sqliteStore(&error)->executeSQL("DELETE FROM raw_events", &error);
    });
  }
}

// --- deferred deep link
// -------------------------------------------------------------

TEST_F(APMCampaignTest, ADeferredLinkIsHandedToTheDelegateAndReportedAsACampaign) {
  // Delegate and answer are in place before start(), since the lookup begins with the engine and
  // its reply could arrive at once.
  auto delegate = delegateOpeningURLs();
  adServices.answer(200, R"({"deeplink":"tessera://promo?utm_campaign=launch","gclid":"G-1","timestamp":12345,)"
                         R"("extra":"ignored"})");
  start();
  ASSERT_TRUE(waitPumping([&] { return !delegate->openedLinks().empty(); })) << "the delegate never got the link";
  auto opened = delegate->openedLinks();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, "tessera://promo?utm_campaign=launch");
  // Only the timestamp goes to the delegate as an option. The gclid goes into the campaign event,
  // and the unknown "extra" field reaches neither.
  EXPECT_EQ(opened[0].second, Value::dictionary({{"timestamp", int64_t{12345}}}));
  // A second wait is needed because the campaign is recorded separately from the hand-off. It
  // combines the link's own utm_campaign with the reply's gclid and the marker "ddp".
  ASSERT_TRUE(waitPumping([] { return !campaigns().empty(); }));
  std::vector<StoredEvent> found = campaigns();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].parameters.at("_cis"), Value("ddp"));
  EXPECT_EQ(found[0].parameters.at("gclid"), Value("G-1"));
  EXPECT_EQ(found[0].parameters.at("campaign"), Value("launch"));

  auto queries = adServices.queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].at("rdid"), kAdvertisingID);
  EXPECT_EQ(queries[0].at("id_type"), "idfa");
  EXPECT_EQ(queries[0].at("bundleid"), system::Bundle::main()->bundleIdentifier());
  EXPECT_EQ(queries[0].at("retry"), "0");
  EXPECT_EQ(queries[0].at("sdk_version"), std::to_string(APMIdentity::dizOririzazizeLibraryVersion()));
  EXPECT_EQ(queries[0].count("ddl_test"), 0u);
  // The stored state has three values in these tests: null while a lookup is still due, 0 once an
  // answer was received, and 1 when the attempts are used up.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->deferredDeepLinkRetrievalComplete(), Value(int64_t{0}));

  restart();
  EXPECT_EQ(adServices.queries().size(), 1u) << "the lookup is never repeated";
}

TEST_F(APMCampaignTest, FailedLookupsAreRetriedAtEachStartUntilTheLimit) {
  adServices.answer(500, "");
  auto config = APMPersistedConfig::sharedInstance();
  // Attempts run from 0 to 4. Each request carries the number of failures before it, so "retry"
  // goes from "0" to "4" while the stored count goes from 1 to 5. The state stays null throughout,
  // which is what makes the next start ask again.
  for (int64_t attempt = 0; attempt < 5; ++attempt) {
    if (attempt == 0) {
      start();
    } else {
      restart();
    }
    ASSERT_TRUE(waitPumping([&] { return config->deferredDeepLinkRetryCount() == attempt + 1; }))
        << "attempt " << attempt << " was not counted";
    ASSERT_EQ(adServices.queries().size(), static_cast<size_t>(attempt + 1));
    EXPECT_EQ(adServices.queries().back().at("retry"), std::to_string(attempt));
    EXPECT_TRUE(config->deferredDeepLinkRetrievalComplete().isNull());
  }
  test::LogCapture log;
  // The sixth start finds five failures, logs that it gives up, stores 1 and sends nothing.
  restart();
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("I-ACS023195"));
  EXPECT_EQ(config->deferredDeepLinkRetrievalComplete(), Value(int64_t{1}));
  EXPECT_EQ(adServices.queries().size(), 5u) << "no request after the limit";
}

TEST_F(APMCampaignTest, AnswersWithoutAUsableLinkEndTheLookupWithoutAnEvent) {
  struct Case {
    const char* what;
    int status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"204 with no body", 204, ""},
      {"an array", 200, R"([{"deeplink":"tessera://promo?utm_source=a"}])"},
      {"no JSON", 200, "<html>deeplink</html>"},
      {"a link that is no URL", 200, R"({"deeplink":"not a link"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto delegate = delegateOpeningURLs();
    adServices.answer(c.status, c.body);
    // The previous case marked the lookup as finished. Putting null back makes the next start ask
    // again without a fresh home folder.
    APMPersistedConfig::sharedInstance()->setDeferredDeepLinkRetrievalComplete(Value());
    const size_t before = adServices.queries().size();
    restart();
    ASSERT_TRUE(waitPumping(
        [&] { return !APMPersistedConfig::sharedInstance()->deferredDeepLinkRetrievalComplete().isNull(); }));
    EXPECT_EQ(adServices.queries().size(), before + 1);
    EXPECT_EQ(APMPersistedConfig::sharedInstance()->deferredDeepLinkRetrievalComplete(), Value(int64_t{0}));
    // An unusable answer is still an answer: it ends the lookup and does not count as a failed
    // attempt.
    EXPECT_EQ(APMPersistedConfig::sharedInstance()->deferredDeepLinkRetryCount(), 0);
    // Gives a hand-off that should not exist the chance to reach the delegate before the lists are
    // checked.
    pumpMainQueue();
    EXPECT_TRUE(delegate->openedLinks().empty());
    EXPECT_TRUE(campaigns().empty());
  }
}

TEST_F(APMCampaignTest, TheReplyParserTakesOnlyAnObjectWithALink) {
  struct Case {
    const char* body;
    bool reply;
  };
  // The "deeplink" entry alone decides: it must be a string that parses as a URL. Odd values in
  // other fields, such as the nested timestamp, do no harm, whereas a number, a text with a space,
  // cut-off JSON or a top-level array gives no reply.
  const std::vector<Case> cases = {
      {R"({"deeplink":"tessera://a?gclid=1"})", true},
      {R"({"deeplink":"tessera://a","timestamp":[1,{"x":null}],"gbraid":"b"})", true},
      {"", false},
      {"[]", false},
      {R"(["deeplink"])", false},
      {"{}", false},
      {R"({"deeplink":42})", false},
      {R"({"deeplink":"has space"})", false},
      {R"({"deeplink":"tessera://a")", false},
      {"null", false},
      {"\xff\xfe", false},
  };
  for (const Case& c : cases) {
    std::string text = c.body;
    std::optional<Dictionary> info = APMMeasurement::deepLinkInfoFromResponseData({text.begin(), text.end()});
    EXPECT_EQ(info.has_value(), c.reply) << c.body;
  }
}

TEST_F(APMCampaignTest, ADelegateThatCannotOpenLinksGetsNoCampaign) {
  delegateOpeningURLs(false);
  adServices.answer(200, R"({"deeplink":"tessera://promo?utm_campaign=launch"})");
  test::LogCapture log;
  start();
  // The log message is the sign that the hand-off was tried, as no other visible effect is
  // expected. The empty worker block then lets a campaign posted along with it be stored before
  // the check.
  ASSERT_TRUE(waitPumping([&] { return log.contains("I-ACS023204"); }));
  onWorker([] {});
  EXPECT_TRUE(campaigns().empty());
  // The lookup counts as finished although nobody could open the link, so it is not asked for
  // again at the next launch.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->deferredDeepLinkRetrievalComplete(), Value(int64_t{0}));
}

// The engine reads the advertising identifier through a wrapper made once per
// process: these cases have a suite (so a process) of their own.
class APMCampaignWithoutLookupTest : public APMCampaignTest {};

TEST_F(APMCampaignWithoutLookupTest, NoLookupWithoutTheOptInAUsableAdvertisingIDOrWhenALaunchLinkWaits) {
  struct Case {
    const char* what;
    Dictionary info;
    std::optional<adsupport::Installation> ads;
    bool launchLink;
    // Null where the lookup is skipped without a message this test checks.
    const char* code;
    bool adStorageDenied = false;
  };
  const Dictionary optIn = {{"REVAVI_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", Value(true)}};
  // The wrapper is made at the first case: the limited one comes first.
  const std::vector<Case> cases = {
      {"limited ad tracking", optIn,
       adsupport::Installation{"00000000-0000-0000-0000-000000000000", false, uint64_t{2}, 14}, false, "I-ACS023196"},
      {"no opt-in", {}, adsupport::Installation{kAdvertisingID, true, uint64_t{3}, 14}, false, nullptr},
      {"opt-in not a number",
       {{"REVAVI_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", "YES"}},
       adsupport::Installation{kAdvertisingID, true, uint64_t{3}, 14},
       false,
       nullptr},
      {"ad storage denied: no identifier to ask with", optIn,
       adsupport::Installation{kAdvertisingID, true, uint64_t{3}, 14}, false, "I-ACS023196", true},
      {"a launch link waits", optIn, adsupport::Installation{kAdvertisingID, true, uint64_t{3}, 14}, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Bundle, ad support, consent and cached link are in place before start(), because the
    // decision about the lookup is made during the start.
    useBundleWithInfo(c.info);
    adsupport::installForTesting(c.ads);
    APMAnalytics::resetForTesting();
    if (c.adStorageDenied) APMConsentSettingsUtil::setConsentSettings(Value::dictionary({{"ad_storage", "denied"}}));
    if (c.launchLink) APMStoreDeepLinkCache(*APMUserDefaults::standardUserDefaults(), Value("tessera://l?gclid=1"));
    test::LogCapture log;
    start();
    ASSERT_TRUE(test::drainSharedLogger(log));
    if (c.code) {
      EXPECT_TRUE(log.contains(c.code));
    }
    EXPECT_TRUE(adServices.queries().empty());
    // A skipped lookup leaves the state at null. It is not marked as finished, so a later launch
    // that meets the conditions can still ask.
    EXPECT_TRUE(APMPersistedConfig::sharedInstance()->deferredDeepLinkRetrievalComplete().isNull());
    // Link and consent are cleared inside the loop, because either would suppress the lookup in
    // the next case and hide that case's own reason.
    APMClearDeepLinkCache(*APMUserDefaults::standardUserDefaults());
    APMConsentSettingsUtil::resetForTesting();
  }
}

// --- the app-delegate interceptor
// -----------------------------------------------------

TEST_F(APMCampaignTest, TheInterceptorPassesLinksAndWebActivitiesAndClaimsNothing) {
  useBundleWithInfo({});
  auto delegate = delegateOpeningURLs();
  start();
  // The proxy goes in front of the delegate that is set at this point, so the delegate has to be
  // assigned earlier.
  APMAnalytics::createAppDelegateProxy();
  ui::Application& app = *application;

  // The message goes to the application's delegate as the system would send it. The delegate's
  // true has to come back, while the engine receives the link on the side.
  EXPECT_TRUE(
      ui::kApplicationOpenURLOptionsMessage.send(*delegate, app, *Url::fromString("tessera://o?gclid=A"), Value()))
      << "the delegate's own answer stands";
  ASSERT_TRUE(test::waitUntil([] { return campaigns().size() == 1; }));

  int restorations = 0;
  ui::UserActivity other{"com.tessera.handoff", Url::fromString("https://tessera-camera.org/x?gclid=B")};
  ui::kApplicationContinueUserActivityMessage.send(*delegate, app, other, [&](const auto&) { ++restorations; });
  ui::UserActivity web{"NSUserActivityTypeBrowsingWeb", Url::fromString("https://tessera-camera.org/x?gclid=C")};
  ui::kApplicationContinueUserActivityMessage.send(*delegate, app, web, [&](const auto&) { ++restorations; });
  // Activity B is sent before C. With C stored as the second campaign and the queues drained, B
  // can no longer be on its way.
  ASSERT_TRUE(test::waitUntil([] { return campaigns().size() == 2; }));
  APMAnalytics::waitUntilIdleForTesting();
  onWorker([] {});
  std::vector<StoredEvent> found = campaigns();
  ASSERT_EQ(found.size(), 2u) << "the other activity never reached the engine";
  EXPECT_EQ(found[0].parameters.at("gclid"), Value("A"));
  EXPECT_EQ(found[1].parameters.at("gclid"), Value("C"));
  EXPECT_EQ(restorations, 0) << "neither the interceptor nor this delegate restores anything";

  // Answers of its own: never claims a link, passes background sessions on.
  auto interceptor = APMAppDelegateInterceptor::sharedInstance();
  // Sent to the interceptor itself, so the false is its own answer. The link is still passed to
  // the engine and becomes the third campaign.
  EXPECT_FALSE(ui::kApplicationOpenURLSourceApplicationMessage.send(
      *interceptor, app, *Url::fromString("tessera://o?gclid=D"), "org.other", Value()));
  ASSERT_TRUE(test::waitUntil([] { return campaigns().size() == 3; }));
  // A background session the engine's client never started still reaches
  // the client, which finds nothing left to deliver and completes it.
  std::atomic<bool> completed{false};
  // The session ID carries the client's prefix, which marks the session as the client's own even
  // though it was not started here. The completion may run on another thread, hence the atomic
  // flag.
  ui::kApplicationHandleEventsForBackgroundURLSessionMessage.send(
      *interceptor, app, std::string(RULNetworkURLSession::kSessionIDPrefix) + "-not-started",
      [&] { completed = true; });
  EXPECT_TRUE(waitPumping([&] { return completed.load(); }));
}

TEST_F(APMCampaignTest, ADeferredLinkSeenByTheInterceptorIsReportedOnce) {
  auto delegate = delegateOpeningURLs();
  adServices.answer(200, R"({"deeplink":"tessera://promo?utm_campaign=launch"})");
  // With the proxy in place, the link handed to the delegate also passes the interceptor, which
  // reports opened links as campaigns. The engine therefore meets the same link twice, once from
  // its lookup and once from the interceptor.
  APMAnalytics::createAppDelegateProxy();
  start();
  ASSERT_TRUE(waitPumping([&] { return !delegate->openedLinks().empty(); }));
  ASSERT_TRUE(waitPumping([] { return !campaigns().empty(); }));
  // Both queues are drained before counting, so that a second report would be stored by then. The
  // one that remains must be the lookup's own, recognised by "ddp".
  APMAnalytics::waitUntilIdleForTesting();
  onWorker([] {});
  std::vector<StoredEvent> found = campaigns();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].parameters.at("_cis"), Value("ddp"));
}

}  // namespace
}  // namespace tessera
