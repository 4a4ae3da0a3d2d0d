// The report uploader end to end: a crash report through the real event
// transport to the collection service, decoded there; reports that stay in
// prepared/ when the hand-over fails; a legacy package posted to the report
// service, kept on a failure and removed once accepted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "crash/settings/CRSAnalyticsBridge.h"
#include "crash/upload/CRSReportUploader.h"
#include "platform/base/Clock.h"
#include "platform/net/Reachability.h"
#include "support/utilities/RULServiceEndpoints.h"
#include "tests/common/CollectionServer.h"
#include "tests/common/CrashTestServer.h"
#include "tests/common/LogCapture.h"
#include "tests/common/Wait.h"
#include "tests/crash/upload/ReportDirectory.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/RDTCORPlatform.h"
#include "transport/RDTCORTransformer.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using foundation::Value;
using Route = test::CrashTestServer::Route;

constexpr const char* kUploaderAppID = "1:123:ios:abc";
constexpr const char* kUploadReportID = "0123456789abcdef0123456789abcdef";
const std::string kLegacySettings = R"({"app":{"report_upload_variant":1},)"
                                    R"("vuveda":{"org_id":"ORG-7","bundle_id":"org.tessera.camera"}})";

class UploadAnalytics final : public RUDAnalyticsInterop {
 public:
  std::vector<std::pair<std::string, Value>> events;

  void setConditionalUserProperty(const Value&) override {}
  void clearConditionalUserProperty(const std::string&, const std::string&, const std::string&,
                                    const Value&) override {}
  Value conditionalUserProperties(const std::string&, const std::string&) override { return Value::array(); }
  int64_t maxUserProperties(const std::string&) override { return 0; }
  void getUserPropertiesWithCallback(std::function<void(const Value&)>) override {}
  void logEventWithOrigin(const std::string& origin, const std::string& name, const Value& parameters) override {
    events.emplace_back(origin + ":" + name, parameters);
  }
  // As the engine does: an event of a key already kept is not logged again.
  // While held, the engine has not stored the event yet: the completion waits.
  void logEventOnceWithOrigin(const std::string& origin, const std::string& name, const Value& parameters,
                              const std::string& key, std::function<void(bool)> completion) override {
    std::lock_guard<std::mutex> lock(mutex);
    keys.push_back(key);
    if (std::count(keys.begin(), keys.end(), key) == 1) events.emplace_back(origin + ":" + name, parameters);
    if (hold) {
      held.push_back(std::move(completion));
    } else {
      completion(stores);
    }
  }
  void setUserPropertyWithOrigin(const std::string&, const std::string&, const Value&) override {}
  void registerAnalyticsListener(std::shared_ptr<RUDAnalyticsInteropListener>, const std::string&) override {}
  void unregisterAnalyticsListenerWithOrigin(const std::string&) override {}

  std::mutex mutex;
  std::vector<std::string> keys;
  bool hold = false;
  // The engine's answer when not held: stored, or refused.
  bool stores = true;
  std::vector<std::function<void(bool)>> held;

  size_t heldCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return held.size();
  }
};

class Source final : public CRSReportUploaderDataSource {
 public:
  std::shared_ptr<CRSSettings> settingsValue;
  std::shared_ptr<RDTCORTransport> transport = std::make_shared<RDTCORTransport>(
      "1206", RDTCORTransformers{}, kRDTCORTargetCSH, std::make_shared<RDTCORTransformer>());
  std::string revaviAppID() override { return kUploaderAppID; }
  std::shared_ptr<CRSSettings> settings() override { return settingsValue; }
  std::shared_ptr<RDTCORTransport> revaviTransport() override { return transport; }
};

// The report manager's part: hears of each package's end.
class Submissions final : public CRSReportUploaderDelegate, public CRSNetworkClientDelegate {
 public:
  struct Ended {
    std::string path;
    std::optional<foundation::Error> error;
  };
  std::weak_ptr<CRSReportUploader> uploader;

  void didCompletePackageSubmission(const std::string& path, const std::shared_ptr<CRSDataCollectionToken>&,
                                    const std::optional<foundation::Error>& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_.push_back({path, error});
  }
  void didCompleteAllSubmissions() override {}
  bool networkClientCanUseBackgroundSessions(CRSNetworkClient&) override { return false; }
  void networkClientDidFinishUploadWithPath(CRSNetworkClient&, const std::string& path,
                                            const std::optional<foundation::Error>& error) override {
    if (auto target = uploader.lock()) target->reportUploadAtPath(path, CRSDataCollectionToken::validToken(), error);
  }
  std::vector<Ended> ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Ended> ended_;
};

// Hands over a message whose payload claims a file it does not hold, which
// the encoder refuses.
class UnencodableUploader final : public CRSReportUploader {
 public:
  using CRSReportUploader::CRSReportUploader;

 protected:
  std::shared_ptr<CRSReportAdapter> reportAdapter(const std::string& path, const std::string& appID) override {
    auto adapter = std::make_shared<CRSReportAdapter>(path, appID);
    revavi_rarivuviduv_Report report = adapter->protoReport();
    auto& payload = report.apple_payload;
    for (pb_size_t i = 0; i < payload.files_count; ++i) {
      free(payload.files[i].filename);
      free(payload.files[i].contents);
    }
    free(payload.files);
    payload.files = nullptr;  // the count stays
    adapter->setReport(report);
    return adapter;
  }
};

// A store for target 1002 that refuses every event, or never answers.
class FailingStorage final : public RDTCORStorageProtocol {
 public:
  explicit FailingStorage(bool answers) : answers_(answers) {}
  std::atomic<int> offered{0};

  void storeEvent(std::shared_ptr<RDTCOREvent>, StoreCompletion onComplete) override {
    ++offered;
    if (answers_) onComplete(false, foundation::Error("RDTCORFlatFileStorage", 1));
  }
  void hasEventsForTarget(RDTCORTarget, std::function<void(bool)> onComplete) override { onComplete(false); }
  // It keeps nothing, so it never held an event.
  void hasEventWithID(RDTCORTarget, const std::string&, std::function<void(bool)> onComplete) override {
    onComplete(false);
  }
  void batchWithEventSelector(std::shared_ptr<RDTCORStorageEventSelector>, foundation::Date,
                              BatchCompletion onComplete) override {
    onComplete(std::nullopt, std::nullopt);
  }
  void removeBatchWithID(RDTCORBatchID, bool, std::function<void()> onComplete) override { onComplete(); }
  void batchIDsForTarget(RDTCORTarget, std::function<void(std::optional<std::set<RDTCORBatchID>>)> done) override {
    done(std::nullopt);
  }
  void checkForExpirations() override {}
  void storeLibraryData(Data, const std::string&, std::function<void(std::optional<foundation::Error>)> done) override {
    done(std::nullopt);
  }
  void libraryDataForKey(const std::string&,
                         std::function<void(std::optional<Data>, std::optional<foundation::Error>)> fetched,
                         std::function<std::optional<Data>()>) override {
    fetched(std::nullopt, std::nullopt);
  }
  void removeLibraryDataForKey(const std::string&,
                               std::function<void(std::optional<foundation::Error>)> done) override {
    done(std::nullopt);
  }
  void storageSizeWithCallback(std::function<void(uint64_t)> done) override { done(0); }

 private:
  const bool answers_;
};

// What is said of a crash event the engine did not answer in time.
std::string noAnswerLine() {
  return "did not answer within " + std::to_string(static_cast<int>(kCRSCrashEventAnswerTimeout)) +
         " seconds for the crash event of the report " + kUploadReportID + ": the report stays for the next launch";
}

class CRSReportUploaderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files->createReportDirectories());
    queue->setMaxConcurrentOperationCount(1);
    source->settingsValue = settingsFrom(test::CrashTestServer::defaultSettings());
    submissions->uploader = uploader;
  }

  // Settings as a download leaves them.
  std::shared_ptr<CRSSettings> settingsFrom(const std::string& json) {
    auto settings = std::make_shared<CRSSettings>(files, CRSApplicationIdentifierModel::create());
    test::writeFile(files->settingsFilePath(), json);
    settings->cacheSettingsWithRevaviAppID(kUploaderAppID, foundation::Date::now().timeIntervalSinceReferenceDate());
    return settings;
  }

  std::shared_ptr<CRSInternalReport> activeReport(std::map<std::string, std::string> extra = {},
                                                  const std::string& displayVersion = "4.2") {
    extra["metadata.crsrecord"] = test::metadataRecord("ios", displayVersion, kUploadReportID);
    test::makeReportDirectory(files->activePath() + "/" + kUploadReportID, extra);
    return std::shared_ptr<CRSInternalReport>(
        CRSInternalReport::reportWithPath(files->activePath() + "/" + kUploadReportID));
  }

  std::string preparedPath() const { return files->preparedPath() + "/" + kUploadReportID; }

  // The record of a crash at 1700000100 s.
  static std::map<std::string, std::string> crashRecord() {
    return {{"signal.crsrecord", R"({"signal":{"time":1700000100}})" "\n"}};
  }
  // A crash report in prepared/, as the move there leaves it.
  void preparedCrashReport() {
    activeReport(crashRecord());
    fs::rename(files->activePath() + "/" + kUploadReportID, preparedPath());
  }

  template <class Uploader = CRSReportUploader>
  std::shared_ptr<Uploader> makeUploader(std::shared_ptr<RUDAnalyticsInterop> analytics = nullptr) {
    return std::make_shared<Uploader>(queue, submissions, source, client, files, std::move(analytics));
  }

  std::shared_ptr<CRSFileManager> files = std::make_shared<CRSFileManager>(test::homePath() + "/crash-root");
  std::shared_ptr<dispatch::OperationQueue> queue =
      dispatch::OperationQueue::create("zoz.revavi.vevivide.rarivuviduv.ios.work-queue");
  std::shared_ptr<Source> source = std::make_shared<Source>();
  std::shared_ptr<Submissions> submissions = std::make_shared<Submissions>();
  std::shared_ptr<CRSNetworkClient> client = CRSNetworkClient::create(queue, files, submissions);
  std::shared_ptr<CRSReportUploader> uploader = makeUploader();
};

TEST_F(CRSReportUploaderTest, ACrashReportTravelsThroughTheTransportAndIsRemoved) {
  test::CollectionServer server;
  server.pointServicesHere();
  server.setAnswer({200, ""});
  auto reachability = RDTCORReachability::sharedInstance();
  reachability->reachabilityQueue()->sync([] {});
  reachability->setCallbackFlags(net::kNetworkReachabilityFlagsReachable);
  test::TransportRig rig(true);
  RDTCORRegistrar::sharedInstance()->registerStorage(rig.storage, kRDTCORTargetCSH);
  auto analytics = std::make_shared<UploadAnalytics>();
  uploader = makeUploader(analytics);

  auto report = activeReport({{"signal.crsrecord", R"({"signal":{"time":1700000100}})" "\n"},
                              {"signal.crsrecord.symbolicated", "frames\n"},
                              {"binary_images.crsrecord", "images\n"},
                              {"Log_a.crsrecord", "log\n"},
                              {"sdk.log", "internal\n"}},
                             /*displayVersion=*/"");
  std::map<std::string, std::string> sent;
  for (const auto& entry : fs::directory_iterator(report->path()))
    sent[entry.path().filename().string()] = test::fileText(entry.path().string());

  EXPECT_TRUE(uploader->prepareAndSubmitReport(report, CRSDataCollectionToken::validToken(), /*asUrgent=*/true,
                                               /*withProcessing=*/true));
  // Handed over and so removed, from every directory it passed.
  EXPECT_FALSE(fs::exists(preparedPath()));
  EXPECT_TRUE(files->activePathContents().empty());
  EXPECT_TRUE(files->processingPathContents().empty());
  ASSERT_EQ(analytics->events.size(), 1u);
  EXPECT_EQ(analytics->events[0].first, "clx:_ae");
  EXPECT_EQ(analytics->events[0].second["timestamp"].asInt64(), 1700000100000);

  // Stored with tier 4, so uploaded at once.
  ASSERT_TRUE(rig.waitForUploads(1));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].sources.size(), 1u);
  EXPECT_EQ(requests[0].sources[0].logSource, 1206);
  ASSERT_EQ(requests[0].sources[0].payloads.size(), 1u);
  const std::string& payload = requests[0].sources[0].payloads[0];
  test::DecodedReport decoded(payload);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(test::DecodedReport::text(decoded.report.sdk_version), "7.3.0");
  EXPECT_EQ(test::DecodedReport::text(decoded.report.vad_app_id), kUploaderAppID);
  EXPECT_EQ(decoded.report.platform, revavi_rarivuviduv_Platform_PLATFORM_IOS);
  EXPECT_EQ(test::DecodedReport::text(decoded.report.installation_uuid), "INSTALL-1");
  EXPECT_EQ(test::DecodedReport::text(decoded.report.build_version), "42");
  EXPECT_EQ(test::DecodedReport::text(decoded.report.display_version), "");
  EXPECT_NE(payload.find(std::string("\x32\x02" "42" "\x3a\x00", 6)), std::string::npos)
      << "the empty display version is not on the wire as tag 7 of length 0";
  const char* order[] = {"binary_images.crsrecord", "Log_a.crsrecord", "metadata.crsrecord", "signal.crsrecord",
                         "signal.crsrecord.symbolicated"};
  auto decodedFiles = decoded.files();
  ASSERT_EQ(decodedFiles.size(), std::size(order));
  for (size_t i = 0; i < std::size(order); ++i) {
    EXPECT_EQ(decodedFiles[i].first, order[i]);
    EXPECT_EQ(decodedFiles[i].second, sent[order[i]]) << order[i];
  }
  RDTCORRegistrar::sharedInstance()->registerStorage(nullptr, kRDTCORTargetCSH);
  unsetenv(RULServicesBaseEnvironmentVariable);
}

// A launch killed after the transport stored a prepared report and before
// its directory went: the next hand-over finds the report in the transport,
// stored or already sent, stores nothing and tells the crash once.
TEST_F(CRSReportUploaderTest, AReportTheTransportAlreadyHasIsNotStoredAgain) {
  for (bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "already sent" : "still stored");
    test::TransportRig rig;
    RDTCORRegistrar::sharedInstance()->registerStorage(rig.storage, kRDTCORTargetCSH);
    auto analytics = std::make_shared<UploadAnalytics>();
    uploader = makeUploader(analytics);
    preparedCrashReport();
    auto earlier = test::makeEvent(kRDTCORTargetCSH, 4, "the report");
    earlier->setEventID(kUploadReportID);
    rig.store(earlier);
    if (sent) {
      std::optional<RDTCORBatchID> batch = test::batchAndWait(*rig.storage, kRDTCORTargetCSH);
      ASSERT_TRUE(batch);
      rig.storage->removeBatchWithID(*batch, true, nullptr);
    }

    rig.passesThrough(source->transport->transformerInstance()->eventWritingQueue());
    // Urgent: it returns once the hand-over has ended.
    EXPECT_TRUE(uploader->uploadPackagedReportAtPath(preparedPath(), CRSDataCollectionToken::validToken(), true));
    rig.settle();
    EXPECT_FALSE(fs::exists(preparedPath()));
    EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), sent ? 0u : 1u);
    ASSERT_EQ(analytics->events.size(), 1u);
    EXPECT_EQ(analytics->events[0].first, "clx:_ae");
    EXPECT_EQ(analytics->events[0].second["timestamp"].asInt64(), 1700000100000);
    RDTCORRegistrar::sharedInstance()->registerStorage(nullptr, kRDTCORTargetCSH);
  }
}

// The crash event is logged under the report's identifier, and the
// transport takes the report only once analytics has stored the event: a
// launch killed in between finds the directory and logs it again, which
// stores nothing twice. Without analytics the report goes at once.
TEST_F(CRSReportUploaderTest, APreparedCrashReportGoesToTheTransportOnceAnalyticsStoredItsCrashEvent) {
  for (bool withAnalytics : {true, false}) {
    SCOPED_TRACE(withAnalytics ? "with analytics" : "without analytics");
    // The first launch's bound runs out in this test: left to the real
    // clock, it would run out in a later test that moves its own clock past
    // it, and say its line there for the same report.
    base::ManualClockScope clock;
    test::TransportRig rig;
    // The hand-over asks the store whether it has the report, sends it
    // through the transport's transformer, and the store keeps it.
    rig.passesThrough(source->transport->transformerInstance()->eventWritingQueue());
    RDTCORRegistrar::sharedInstance()->registerStorage(rig.storage, kRDTCORTargetCSH);
    auto analytics = std::make_shared<UploadAnalytics>();
    analytics->hold = true;
    uploader = makeUploader(withAnalytics ? analytics : nullptr);
    preparedCrashReport();
    // The hand-over's end: the report stored and its directory gone.
    const auto handedOver = [&] {
      return test::storedEventCount(kRDTCORTargetCSH) == 1 && !fs::exists(preparedPath());
    };

    EXPECT_TRUE(uploader->uploadPackagedReportAtPath(preparedPath(), CRSDataCollectionToken::validToken(), false));
    if (!withAnalytics) {
      EXPECT_TRUE(test::waitUntil(handedOver)) << "stored " << test::storedEventCount(kRDTCORTargetCSH)
                                               << " events; the report's directory is still there: "
                                               << fs::exists(preparedPath());
      RDTCORRegistrar::sharedInstance()->registerStorage(nullptr, kRDTCORTargetCSH);
      continue;
    }
    rig.settle();
    EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 0u) << "handed over before analytics stored its crash";
    EXPECT_TRUE(fs::exists(preparedPath()));
    EXPECT_EQ(analytics->keys, std::vector<std::string>{std::string("clx:_ae:") + kUploadReportID});

    // The launch ends here; the next one hands the report over again.
    uploader = makeUploader(analytics);
    EXPECT_TRUE(uploader->uploadPackagedReportAtPath(preparedPath(), CRSDataCollectionToken::validToken(), false));
    ASSERT_EQ(analytics->held.size(), 2u);
    EXPECT_EQ(analytics->keys[1], analytics->keys[0]) << "logged again under the same key";
    EXPECT_EQ(analytics->events.size(), 1u);
    analytics->held[1](true);
    EXPECT_TRUE(test::waitUntil(handedOver)) << "stored " << test::storedEventCount(kRDTCORTargetCSH)
                                             << " events; the report's directory is still there: "
                                             << fs::exists(preparedPath());
    // Nothing more follows: the first launch's hand-over never goes on,
    // and gives up at its bound.
    rig.settle();
    test::LogCapture log;
    clock.advance(kCRSCrashEventAnswerTimeout);
    EXPECT_TRUE(log.waitForLine(noAnswerLine()));
    rig.settle();
    EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 1u);
    RDTCORRegistrar::sharedInstance()->registerStorage(nullptr, kRDTCORTargetCSH);
  }
}

// The engine's answer to the crash event decides what becomes of a prepared
// report: refused, the report goes on without it and the refusal is said;
// with no answer within the bound, the report stays in prepared/ for the
// next launch, which is said, and an answer after that hands nothing over.
TEST_F(CRSReportUploaderTest, APreparedCrashReportGoesOnWhenItsCrashEventIsRefusedAndStaysWithoutAnAnswer) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "refused" : "no answer");
    base::ManualClockScope clock;
    test::TransportRig rig;
    rig.passesThrough(source->transport->transformerInstance()->eventWritingQueue());
    RDTCORRegistrar::sharedInstance()->registerStorage(rig.storage, kRDTCORTargetCSH);
    auto analytics = std::make_shared<UploadAnalytics>();
    analytics->hold = !answers;
    analytics->stores = false;
    uploader = makeUploader(analytics);
    preparedCrashReport();
    const size_t storedBefore = test::storedEventCount(kRDTCORTargetCSH);
    test::LogCapture log;

    EXPECT_TRUE(uploader->uploadPackagedReportAtPath(preparedPath(), CRSDataCollectionToken::validToken(), false));
    if (answers) {
      EXPECT_TRUE(log.waitForLine(std::string("did not store the crash event of the report ") + kUploadReportID +
                                  " (collection off, the event refused or its store failing): the report is sent "
                                  "without it"));
      EXPECT_TRUE(test::waitUntil(
          [&] { return test::storedEventCount(kRDTCORTargetCSH) == storedBefore + 1 && !fs::exists(preparedPath()); }))
          << "the report was not handed over";
    } else {
      rig.settle();
      EXPECT_TRUE(fs::exists(preparedPath()));
      clock.advance(kCRSCrashEventAnswerTimeout);
      EXPECT_TRUE(log.waitForLine(noAnswerLine()));
      ASSERT_EQ(analytics->heldCount(), 1u);
      analytics->held[0](true);
      rig.settle();
      EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), storedBefore) << "handed over after the bound ran out";
      EXPECT_TRUE(fs::exists(preparedPath()));
      fs::remove_all(preparedPath());
    }
    RDTCORRegistrar::sharedInstance()->registerStorage(nullptr, kRDTCORTargetCSH);
  }
}

// On the legacy endpoint a crash is told under the report's identifier
// before the report's folder goes: until the engine answers nothing is
// packaged or posted, and without an answer within the bound the report
// stays where it is, which is said.
TEST_F(CRSReportUploaderTest, ALegacyCrashReportIsToldUnderItsIdentifierBeforeItsFolderGoes) {
  test::CrashTestServer server;
  source->settingsValue = settingsFrom(kLegacySettings);
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "stored" : "no answer");
    base::ManualClockScope clock;
    auto analytics = std::make_shared<UploadAnalytics>();
    analytics->hold = true;
    uploader = makeUploader(analytics);
    submissions->uploader = uploader;
    auto report = activeReport(crashRecord());
    const size_t endedBefore = submissions->ended().size();
    test::LogCapture log;
    std::atomic<int> result{-1};
    std::thread sending(
        [&] { result = uploader->prepareAndSubmitReport(report, CRSDataCollectionToken::validToken(), false, false); });
    ASSERT_TRUE(test::waitUntil([&] { return analytics->heldCount() == 1; })) << "the crash was not told";
    EXPECT_EQ(analytics->keys, std::vector<std::string>{std::string("clx:_ae:") + kUploadReportID});
    EXPECT_EQ(files->activePathContents().size(), 1u) << "the folder went before the engine answered";
    EXPECT_TRUE(files->legacyPreparedPathContents().empty()) << "packaged before the engine answered";
    if (answers) {
      analytics->held[0](true);
    } else {
      clock.advance(kCRSCrashEventAnswerTimeout);
    }
    sending.join();
    EXPECT_EQ(result.load(), answers ? 1 : 0);
    if (answers) {
      EXPECT_TRUE(files->activePathContents().empty());
      ASSERT_TRUE(test::waitUntil([&] { return submissions->ended().size() == endedBefore + 1; }));
      EXPECT_FALSE(submissions->ended().back().error.has_value());
      EXPECT_EQ(server.packages().size(), 1u);
    } else {
      EXPECT_TRUE(log.waitForLine(noAnswerLine()));
      EXPECT_EQ(files->activePathContents().size(), 1u);
      EXPECT_TRUE(files->legacyPreparedPathContents().empty());
      EXPECT_EQ(server.packages().size(), 1u) << "posted without an answer";
    }
    EXPECT_EQ(analytics->events.size(), 1u);
  }
}

TEST_F(CRSReportUploaderTest, AReportStaysInPreparedWhenItsHandOverFails) {
  struct Case {
    const char* name;
    std::shared_ptr<FailingStorage> storage;
    bool encodes;
    const char* logged;
  };
  const Case cases[] = {
      {"the store refuses the event", std::make_shared<FailingStorage>(true), true, nullptr},
      {"the store never answers", std::make_shared<FailingStorage>(false), true, "did not answer within"},
      {"the message does not encode", std::make_shared<FailingStorage>(true), false, "Unable to encode the report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto analytics = std::make_shared<UploadAnalytics>();
    RDTCORRegistrar::sharedInstance()->registerStorage(c.storage, kRDTCORTargetCSH);
    std::shared_ptr<CRSReportUploader> subject =
        c.encodes ? makeUploader(analytics) : makeUploader<UnencodableUploader>(analytics);
    // A short wait stands in for the 10 s a launch would give the transport.
    subject->setUrgentHandOverTimeout(0.2);
    test::LogCapture log;
    EXPECT_FALSE(subject->prepareAndSubmitReport(activeReport({{"signal.crsrecord", "{}\n"}}),
                                                 CRSDataCollectionToken::validToken(), true, false));
    EXPECT_TRUE(fs::exists(preparedPath() + "/metadata.crsrecord"));
    // On a busy machine the transport may reach the store only after the
    // short wait has given up: the offer is waited for, so that a late one
    // is counted here and not by the next case's store.
    if (c.encodes) {
      EXPECT_TRUE(test::waitUntil([&] { return c.storage->offered.load() >= 1; })) << "the store was never offered it";
    }
    EXPECT_EQ(c.storage->offered.load(), c.encodes ? 1 : 0);
    if (c.logged) {
      EXPECT_TRUE(log.waitForLine(c.logged));
    }
    // A report that encodes has its crash stored before the transport is
    // offered it (under its identifier, so the later launch that hands it
    // over counts nothing more); one that does not encode is never sent.
    EXPECT_EQ(analytics->events.size(), c.encodes ? 1u : 0u);
    fs::remove_all(preparedPath());
  }
  RDTCORRegistrar::sharedInstance()->registerStorage(nullptr, kRDTCORTargetCSH);
}

TEST_F(CRSReportUploaderTest, RefusedHandOversLeaveTheReportWhereItIs) {
  // Legacy endpoint without an organisation ID: nothing moves, and the
  // report waits for a run with settings.
  source->settingsValue = settingsFrom(R"({"app":{"report_upload_variant":1}})");
  EXPECT_TRUE(uploader->prepareAndSubmitReport(activeReport(), CRSDataCollectionToken::validToken(), false, true));
  const std::vector<std::string> stays{files->activePath() + "/" + kUploadReportID};
  EXPECT_EQ(files->activePathContents(), stays);
  // No token: nothing at all.
  EXPECT_FALSE(uploader->prepareAndSubmitReport(activeReport(), nullptr, false, true));
  EXPECT_EQ(files->activePathContents(), stays);

  // A package offered while the new endpoint is in force stays.
  source->settingsValue = settingsFrom(test::CrashTestServer::defaultSettings());
  const std::string package = files->legacyPreparedPath() + "/B.multipartmime";
  test::writeFile(package, "body");
  EXPECT_FALSE(uploader->uploadPackagedReportAtPath(package, CRSDataCollectionToken::validToken(), true));
  EXPECT_TRUE(fs::exists(package));
  // And a prepared directory while the legacy endpoint is.
  source->settingsValue = settingsFrom(kLegacySettings);
  EXPECT_FALSE(uploader->uploadPackagedReportAtPath(preparedPath(), CRSDataCollectionToken::validToken(), true));

  // An empty package was already sent: it is not posted.
  test::CrashTestServer server;
  const std::string empty = files->legacyPreparedPath() + "/E.multipartmime";
  test::writeFile(empty, "");
  EXPECT_FALSE(uploader->uploadPackagedReportAtPath(empty, CRSDataCollectionToken::validToken(), false));
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(server.requestCount(Route::Reports), 0);
  EXPECT_TRUE(submissions->ended().empty());
}

TEST_F(CRSReportUploaderTest, ALegacyPackageIsKeptOnFailureAndRemovedOnceAccepted) {
  test::CrashTestServer server;
  source->settingsValue = settingsFrom(kLegacySettings);
  client->setMaximumRestarts(0);  // the report manager's own retry takes over at once
  server.enqueue(Route::Reports, {{503, "{}", "application/json", {}}});
  auto analytics = std::make_shared<UploadAnalytics>();
  uploader = makeUploader(analytics);
  submissions->uploader = uploader;
  auto report = activeReport({{"binary_images.crsrecord", std::string(3000, 'i') + "\n"},
                              {"signal.crsrecord", R"({"signal":{"time":1700000100}})" "\n"}});
  std::map<std::string, std::string> sent;
  for (const auto& entry : fs::directory_iterator(report->path()))
    sent[entry.path().filename().string()] = test::fileText(entry.path().string());

  EXPECT_TRUE(uploader->prepareAndSubmitReport(report, CRSDataCollectionToken::validToken(), false, false));
  EXPECT_TRUE(files->activePathContents().empty()) << "the packaged report directory stays";
  auto packages = files->legacyPreparedPathContents();
  ASSERT_EQ(packages.size(), 1u);
  const std::string package = packages[0];
  EXPECT_EQ(analytics->events.size(), 1u);

  // 503: kept, and the manager hears of it.
  ASSERT_TRUE(test::waitUntil([&] { return submissions->ended().size() == 1; }));
  EXPECT_EQ(submissions->ended()[0].path, package);
  EXPECT_TRUE(submissions->ended()[0].error.has_value());
  EXPECT_TRUE(fs::exists(package));

  // The service parsed the package: every report file gunzips to itself.
  auto received = server.packages();
  ASSERT_EQ(received.size(), 1u);
  ASSERT_NE(received[0].part("org_id"), nullptr);
  EXPECT_EQ(received[0].part("org_id")->content, "ORG-7");
  ASSERT_NE(received[0].part("report_id"), nullptr);
  EXPECT_EQ(received[0].part("report_id")->content, kUploadReportID);
  for (const auto& [name, contents] : sent) {
    const auto* part = received[0].part(name);
    ASSERT_NE(part, nullptr) << name;
    EXPECT_EQ(part->filename, name + ".gz");
    EXPECT_EQ(part->gunzipped, contents) << name;
  }
  auto request = server.requests(Route::Reports).at(0);
  EXPECT_EQ(request.path, "/sdk-api/v1/platforms/ios/apps/org.tessera.camera/reports");
  EXPECT_EQ(request.headers["Content-Type"],
            "multipart/form-data; boundary=" +
                foundation::deletingPathExtension(foundation::lastPathComponent(package)));
  EXPECT_EQ(request.headers["Content-Length"], std::to_string(fs::file_size(package)));
  EXPECT_EQ(request.headers["X-Rarivuviduv-Revavi-App-Id"], kUploaderAppID);
  EXPECT_EQ(request.headers["X-Rarivuviduv-API-Client-Id"], "zoz.revavi.vevivide.rarivuviduv.ios");
  EXPECT_EQ(request.headers["User-Agent"], "Rarivuviduv iOS SDK/7.3.0");

  // Offered again, the service answers 200 with JSON: removed.
  EXPECT_TRUE(uploader->uploadPackagedReportAtPath(package, CRSDataCollectionToken::validToken(), false));
  ASSERT_TRUE(test::waitUntil([&] { return submissions->ended().size() == 2; }));
  EXPECT_FALSE(submissions->ended()[1].error.has_value());
  EXPECT_FALSE(fs::exists(package));
}

}  // namespace
}  // namespace tessera
