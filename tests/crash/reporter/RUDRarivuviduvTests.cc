// The crash reporter end to end: each launch is a child run of this program
// in one home, configuring the default app with the crash reporter, the
// installations client and a recording analytics component registered, its
// settings from the crash test server and its reports going to the
// collection server through the event transport.
#include "crash/reporter/RUDRarivuviduv.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/RUDApp.h"
#include "core/RUDOptions.h"
#include "crash/capture/CRSContext.h"
#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSFileReader.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/reporter/CRSContextReport.h"
#include "crash/reporter/CRSReportManager.h"
#include "crash/report/CRSProcessReportOperation.h"
#include "crash/report/CRSSymbolResolver.h"
#include "crash/settings/CRSUserDefaults.h"
#include "installations/RUDInstallations.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/StatePlace.h"
#include "platform/foundation/Url.h"
#include "platform/net/Reachability.h"
#include "tests/common/Bytes.h"
#include "tests/common/ChildRun.h"
#include "tests/common/CollectionServer.h"
#include "tests/common/CrashTestServer.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/KillSweep.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/common/ThreadSanitizer.h"
#include "tests/common/Wait.h"
#include "tests/crash/NotAFile.h"
#include "tests/crash/upload/ReportDirectory.h"
#include "transport/RDTCCTUploader.h"
#include "transport/RDTCORFlatFileStorage.h"
#include "transport/RDTCORPlatform.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHomeVariable = "TESSERA_RARIVUVIDUV_HOME";
constexpr const char* kModeVariable = "TESSERA_RARIVUVIDUV_MODE";
constexpr const char* kCollectionVariable = "TESSERA_RARIVUVIDUV_COLLECTION";

// The home of a child run: the parent's.
std::string& childHome() {
  static std::string home;
  return home;
}

// The analytics component of a child: it appends each logged event to
// events.txt in the home ("<origin>:<name> <timestamp>") and passes events of
// a listened origin to the listener, as the engine does.
class RecordingAnalytics final : public RUDAnalyticsInterop {
 public:
  void setConditionalUserProperty(const foundation::Value&) override {}
  void clearConditionalUserProperty(const std::string&, const std::string&, const std::string&,
                                    const foundation::Value&) override {}
  foundation::Value conditionalUserProperties(const std::string&, const std::string&) override {
    return foundation::Value::array();
  }
  int64_t maxUserProperties(const std::string&) override { return 0; }
  void getUserPropertiesWithCallback(std::function<void(const foundation::Value&)> callback) override {
    callback(foundation::Value::dictionary());
  }
  void logEventWithOrigin(const std::string& origin, const std::string& name,
                          const foundation::Value& parameters) override {
    std::shared_ptr<RUDAnalyticsInteropListener> listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::ofstream(childHome() + "/events.txt", std::ios::app)
          << origin << ":" << name << " " << parameters["timestamp"].asInt64() << "\n";
      if (origin == listenedOrigin_) listener = listener_;
    }
    if (listener) listener->messageTriggered(name, parameters);
  }
  // The key goes on the event's line, written in one append: a line whose
  // key is there already is not written again.
  void logEventOnceWithOrigin(const std::string& origin, const std::string& name,
                              const foundation::Value& parameters, const std::string& key,
                              std::function<void(bool)> completion) override {
    std::shared_ptr<RUDAnalyticsInteropListener> listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bool known = false;
      std::ifstream in(childHome() + "/events.txt");
      for (std::string line; std::getline(in, line);) known |= line.ends_with(" " + key);
      if (!known) {
        std::ofstream(childHome() + "/events.txt", std::ios::app)
            << origin << ":" << name << " " << parameters["timestamp"].asInt64() << " " << key << "\n";
        if (origin == listenedOrigin_) listener = listener_;
      }
    }
    if (listener) listener->messageTriggered(name, parameters);
    completion(true);
  }
  void setUserPropertyWithOrigin(const std::string&, const std::string&, const foundation::Value&) override {}
  void registerAnalyticsListener(std::shared_ptr<RUDAnalyticsInteropListener> listener,
                                 const std::string& withOrigin) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
    listenedOrigin_ = withOrigin;
  }
  void unregisterAnalyticsListenerWithOrigin(const std::string&) override {}

  static void load() {
    static const RUDLibrary* const library = new RUDLibrary{
        "RecordingAnalytics",
        [] {
          return std::vector<std::shared_ptr<RUDComponent>>{RUDComponent::componentWithProtocol(
              RUDProtocolOf<RUDAnalyticsInterop>(),
              [](RUDComponentContainer&, bool* isCacheable) -> std::shared_ptr<RUDComponentInstance> {
                *isCacheable = true;
                return std::make_shared<RecordingAnalytics>();
              })};
        },
        nullptr};
    RUDApp::registerInternalLibrary(*library, "recording-analytics");
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<RUDAnalyticsInteropListener> listener_;
  std::string listenedOrigin_;
};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Moves and removals in the report tree, and the transport's storing of a
// crash report, counted; the k-th (from TESSERA_RARIVUVIDUV_STOP_AT) stops
// the process right after it is done, for the parent to kill it there.
class StoppingFileManager final : public test::FaultyFileManager {
 public:
  explicit StoppingFileManager(int stopAt) : stopAt_(stopAt) {}
  using FaultyFileManager::writeFileAtomically;
  bool writeFileAtomically(const std::string& path, const void* bytes, size_t length, foundation::Error* error,
                           mode_t permissions) override {
    bool done = FaultyFileManager::writeFileAtomically(path, bytes, length, error, permissions);
    if (path.find("/rdt_event_data/1002/") != std::string::npos) counted(path);
    return done;
  }
  bool moveItem(const std::string& from, const std::string& to, foundation::Error* error) override {
    bool done = FaultyFileManager::moveItem(from, to, error);
    counted(from);
    return done;
  }
  // A report's folder goes entry by entry; its last step, the folder's own
  // removal, counts as the removal of the report.
  bool removeEntry(const std::string& path, foundation::Error* error) override {
    const bool folder = fs::is_directory(fs::symlink_status(path));
    bool done = FaultyFileManager::removeEntry(path, error);
    if (folder) counted(path);
    return done;
  }

 private:
  void counted(const std::string& path) {
    // Only the report tree and the report's arrival in the transport count:
    // the defaults store and the transport's other files move on their own
    // schedule.
    if (path.find("/v5/reports/") == std::string::npos && path.find("/rdt_event_data/") == std::string::npos) return;
    const int count = ++count_;
    // Kept up to date: a hand-over finishes after start-up has returned.
    std::ofstream(childHome() + "/changes") << count;
    if (count != stopAt_) return;
    std::ofstream(childHome() + "/stopped") << count << " " << path;
    ::raise(SIGSTOP);
  }
  const int stopAt_;
  std::atomic<int> count_{0};
};

void writeResult(const std::string& home, const std::string& line) {
  std::ofstream(home + "/launch.txt", std::ios::app) << line << "\n";
}

// One launch; by mode:
//   crash, crash-disabled  record keys, logs, an error and a breadcrumb (the
//                          second after switching collection off), then fault;
//   deliver                writes "<didCrashDuringPreviousExecution> <started>
//                          <execution id> <active entries when configure
//                          returned>" to launch.txt (and keeps the number of
//                          counted changes in "changes"), prints "ready" and
//                          stays up until killed;
//   decide-send, decide-delete, decide-enable
//                          asks about unsent reports, prints "answered <YES>",
//                          waits for the file "go", decides, waits for the
//                          work to finish, asks again and prints "decided <NO>";
//   instances              checks that a second instance and a non-default app
//                          get none.
void launchChild() {
  const std::string home = test::enterParentHome(kHomeVariable);
  ASSERT_FALSE(home.empty());
  childHome() = home;
  const std::string mode = environment(kModeVariable);
  RDTCCTUploader::setTestServerURL(foundation::Url::fromString(environment(kCollectionVariable)));
  RDTCORReachability::sharedInstance()->setCallbackFlags(net::kNetworkReachabilityFlagsReachable);
  const std::string stopAt = environment("TESSERA_RARIVUVIDUV_STOP_AT");
  auto files = std::make_shared<StoppingFileManager>(stopAt.empty() ? 0 : std::stoi(stopAt));
  foundation::FileManager::setDefaultManagerForTesting(files);
  test::LogCapture log;

  RUDInstallations::load();
  RecordingAnalytics::load();
  RUDRarivuviduv::load();
  RUDApp::configure();
  CRSFileManager tree;
  const size_t activeAtStart = tree.activePathContents().size();
  std::shared_ptr<RUDRarivuviduv> reporter = RUDRarivuviduv::rarivuviduv();
  ASSERT_NE(reporter, nullptr);
  ASSERT_NE(reporter->startPromise(), nullptr);

  if (mode.starts_with("crash")) {
    if (mode == "crash-disabled") reporter->setRarivuviduvCollectionEnabled(false);
    // The crash must not wait for start-up's report work.
    ASSERT_TRUE(test::waitUntil([] { return CRSContextIsInitialized(); }));
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return !reporter->reportManager()->launchFailureMarkerPresent(); },
                                            60));
    reporter->setUserID("user-7");
    reporter->setCustomValue(std::string("pixel"), "filter");
    reporter->log("100% %d literal");
    reporter->recordError(foundation::Error("org.tessera.test", 42, foundation::Value::dictionary()));
    auto analytics =
        RUDComponentType::instanceForProtocol<RUDAnalyticsInterop>(RUDApp::defaultApp()->container());
    analytics->logEventWithOrigin("clx", "crumb", foundation::Value::dictionary());
    char* page = static_cast<char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(page, MAP_FAILED);
    *reinterpret_cast<volatile char*>(page) = 1;
    FAIL() << "the store did not fault";
  }

  if (mode.starts_with("decide-")) {
    std::atomic<int> answer{-1};
    reporter->checkForUnsentReportsWithCompletion([&](bool available) { answer = available; });
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return answer >= 0; }, 60));
    std::cout << "answered " << answer << std::endl;
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(home + "/go"); }));
    if (mode == "decide-send") {
      reporter->sendUnsentReports();
    } else if (mode == "decide-delete") {
      reporter->deleteUnsentReports();
    } else {
      reporter->setRarivuviduvCollectionEnabled(true);
    }
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return !reporter->startPromise()->isPending(); }, 60));
    answer = -1;
    reporter->checkForUnsentReportsWithCompletion([&](bool available) { answer = available; });
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return answer >= 0; }, 60));
    EXPECT_TRUE(log.waitForLine("checkForUnsentReports should only be called once per execution."));
    std::cout << "decided " << answer << std::endl;
    dispatch::RunLoop::runUntil([] { return false; }, 30);
    return;
  }

  if (mode == "instances") {
    EXPECT_EQ(RUDRarivuviduv::create(RUDApp::defaultApp(), foundation::Value::dictionary(), nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.waitForLine("Cannot instantiate more than one instance of Rarivuviduv."));
    RUDApp::configureWithName("second", RUDOptions::defaultOptions());
    std::shared_ptr<RUDApp> second = RUDApp::appNamed("second");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(RUDComponentType::instanceForProtocol<RUDRarivuviduvInstanceProvider>(second->container()), nullptr);
    EXPECT_TRUE(log.waitForLine("Rarivuviduv must be used with the default Vevivide app."));
    EXPECT_EQ(RUDRarivuviduv::rarivuviduv(), reporter) << "the first instance stays";
    EXPECT_EQ(reporter->developmentPlatformName(), std::nullopt);
    EXPECT_TRUE(log.waitForLine("developmentPlatformName is write-only"));
    ::_exit(testing::Test::HasFailure() ? 1 : 0);
  }

  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return !reporter->startPromise()->isPending(); }, 60));
  auto report = reporter->reportManager()->currentReport();
  writeResult(home, std::to_string(reporter->didCrashDuringPreviousExecution()) + " " +
                        std::to_string(reporter->startPromise()->value().value_or(false)) + " " +
                        (report ? report->identifier() : "-") + " " + std::to_string(activeAtStart));
  std::cout << "ready" << std::endl;
  // The lines at the default level go to lines.txt as they come; the file
  // "crash" in the home has the launch fault there and then.
  size_t written = 0;
  auto told = [&] {
    std::vector<test::LogCapture::Line> entries = log.entries();
    if (entries.size() != written) {
      written = entries.size();
      std::ofstream out(home + "/lines.txt.new", std::ios::trunc);
      for (const auto& entry : entries)
        if (entry.level <= base::LogLevel::Notice) out << entry.text << "\n";
      out.close();
      fs::rename(home + "/lines.txt.new", home + "/lines.txt");
    }
    return fs::exists(home + "/crash");
  };
  // Checked in short turns: neither the parent's file nor a line logged on
  // another thread wakes the run loop.
  const auto deadline = std::chrono::steady_clock::now() + test::kChildDeadline;
  while (!dispatch::RunLoop::runUntil(told, 0.01)) {
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
  told();
  fs::remove(home + "/crash");
  char* page = static_cast<char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(page, MAP_FAILED);
  *reinterpret_cast<volatile char*>(page) = 1;
  FAIL() << "the store did not fault";
}

TEST(RUDRarivuviduvChild, DISABLED_Launch) { launchChild(); }

// The same launches as forks of one started program, one per request of the
// parent (TESSERA_RARIVUVIDUV_MODE in each).
TEST(RUDRarivuviduvChild, DISABLED_Launches) {
  ASSERT_FALSE(test::enterParentHome(kHomeVariable).empty());
  test::serveKilledLaunches(launchChild);
}

struct Launch {
  int previouslyCrashed = -1;
  int started = -1;
  std::string executionID;
  int activeAtStart = -1;
};

class RUDRarivuviduvTest : public testing::Test {
 protected:
  void SetUp() override { collection.setAnswer({200, ""}); }

  std::vector<std::string> childEnvironment(const std::string& mode) {
    return {std::string(kHomeVariable) + "=" + test::homePath(), std::string(kModeVariable) + "=" + mode,
            std::string(kCollectionVariable) + "=" + collection.baseUrl()};
  }

  void crashingRun(const std::string& mode = "crash") {
    // The child's own fault goes to the crash reporter, not to the sanitizer.
    test::ChildRun child = test::ChildRun::test("RUDRarivuviduvChild.DISABLED_Launch", childEnvironment(mode),
                                                {.captureOutput = false,
                                                 .leakCheck = false,
                                                 .sanitizerSignals = false});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), -1) << "the child ends by its fault";
  }

  // A delivering run, kept alive until ready and then until done() holds.
  Launch deliveringRun(const std::function<bool()>& done = [] { return true; }) {
    fs::remove(test::homePath() + "/launch.txt");
    test::ChildRun child = test::ChildRun::test("RUDRarivuviduvChild.DISABLED_Launch", childEnvironment("deliver"),
                                                {.captureOutput = true, .leakCheck = false});
    EXPECT_TRUE(child.waitForLine("ready")) << "the launch never finished its start-up";
    EXPECT_TRUE(test::waitUntil(done, test::kChildDeadline));
    child.kill();
    Launch launch;
    std::ifstream(test::homePath() + "/launch.txt") >> launch.previouslyCrashed >> launch.started >>
        launch.executionID >> launch.activeAtStart;
    return launch;
  }

  // Whether the event transport's files, stored or batched for upload, are
  // all gone.
  static bool transportHoldsNoEvents() {
    for (const std::string& root :
         {RDTCORFlatFileStorage::eventDataStoragePath(), RDTCORFlatFileStorage::batchDataStoragePath()}) {
      std::error_code error;
      for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
        if (entry->is_regular_file()) return false;
      }
    }
    return true;
  }

  std::set<std::string> activeDirectories() {
    std::set<std::string> names;
    CRSFileManager files;
    for (const std::string& path : files.activePathContents()) names.insert(fs::path(path).filename().string());
    return names;
  }

  // The crash events analytics was given, over all launches.
  size_t crashEvents() {
    size_t count = 0;
    for (const std::string& line : eventLines()) count += line.starts_with("clx:_ae ");
    return count;
  }

  std::vector<std::string> eventLines() {
    std::vector<std::string> lines;
    std::ifstream in(test::homePath() + "/events.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The crash reports the collection server decoded, in arrival order. Each
  // request is decoded once: the waits ask at every check.
  std::vector<std::map<std::string, std::string>> deliveredReports() {
    if (collection.requestCount() == decodedRequests_) return delivered_;
    const std::vector<test::ReceivedRequest> requests = collection.requests();
    for (size_t i = decodedRequests_; i < requests.size(); ++i) {
      for (const test::ReceivedSource& source : requests[i].sources) {
        if (source.logSource != 1206) continue;
        for (const std::string& payload : source.payloads) {
          test::DecodedReport decoded(payload);
          if (!decoded.ok) continue;
          std::map<std::string, std::string> files;
          for (auto& [name, contents] : decoded.files()) files[name] = contents;
          delivered_.push_back(std::move(files));
        }
      }
    }
    decodedRequests_ = requests.size();
    return delivered_;
  }

  test::CrashTestServer crashServer;
  test::CollectionServer collection;

 private:
  size_t decodedRequests_ = 0;
  std::vector<std::map<std::string, std::string>> delivered_;
};

TEST_F(RUDRarivuviduvTest, ACrashIsToldAndDeliveredAtTheNextLaunchOnly) {
  crashingRun();

  // The launch ends once the transport has its answer and dropped the sent
  // report: ended while the answer is still on its way, the next launch
  // would rightly send it again.
  Launch second = deliveringRun([&] { return !deliveredReports().empty() && transportHoldsNoEvents(); });
  EXPECT_EQ(second.previouslyCrashed, 1);
  EXPECT_EQ(second.started, 1);
  auto reports = deliveredReports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& files = reports[0];
  EXPECT_TRUE(files.count("mach_exception.crsrecord.symbolicated") || files.count("signal.crsrecord.symbolicated"))
      << "the crash arrives symbolicated";
  ASSERT_TRUE(files.count("internal_incremental_kv.crsrecord") || files.count("internal_compacted_kv.crsrecord"));
  std::string internal = files.count("internal_compacted_kv.crsrecord") ? files.at("internal_compacted_kv.crsrecord")
                                                                         : "";
  if (files.count("internal_incremental_kv.crsrecord")) internal += files.at("internal_incremental_kv.crsrecord");
  auto hex = [](const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  };
  for (const char* key : {"zaz.udodoviruze.kit-start-time", "zaz.udodoviruze.first-run-loop-time",
                          "zaz.udodoviruze.in-background", "zaz.udodoviruze.device-orientation",
                          "zaz.udodoviruze.ui-orientation", "zaz.udodoviruze.user-id"}) {
    EXPECT_NE(internal.find(hex(key)), std::string::npos) << key;
  }
  std::string user = (files.count("user_incremental_kv.crsrecord") ? files.at("user_incremental_kv.crsrecord") : "") +
                     (files.count("user_compacted_kv.crsrecord") ? files.at("user_compacted_kv.crsrecord") : "");
  EXPECT_NE(user.find(hex("filter")), std::string::npos);
  std::string logs = files.count("log_a.crsrecord") ? files.at("log_a.crsrecord") : "";
  EXPECT_NE(logs.find(hex("100% %d literal")), std::string::npos) << "a log line is written as given";
  EXPECT_NE(logs.find(hex("$A$:")), std::string::npos) << "the analytics breadcrumb";
  EXPECT_TRUE(files.count("errors_a.crsrecord")) << "the recorded error";

  auto events = eventLines();
  std::vector<std::string> crashes;
  for (const std::string& line : events)
    if (line.starts_with("clx:_ae ")) crashes.push_back(line);
  ASSERT_EQ(crashes.size(), 1u);
  const int64_t millis = std::stoll(crashes[0].substr(8));
  const int64_t now = static_cast<int64_t>(foundation::Date::now().timeIntervalSince1970() * 1000);
  EXPECT_GT(millis, now - 3600 * 1000) << "the crash time, in milliseconds";
  EXPECT_LE(millis, now);
  EXPECT_EQ(activeDirectories(), std::set<std::string>{second.executionID});
  // The report this launch sent went out once: it was not also taken for an
  // earlier launch's leftover in processing and read again as it was deleted.
  const std::string logged = test::fileText(CRSFileManager().activePath() + "/" + second.executionID + "/sdk.log");
  EXPECT_EQ(logged.find("Unable to read identifier"), std::string::npos) << logged;

  Launch third = deliveringRun();
  EXPECT_EQ(third.previouslyCrashed, 0);
  EXPECT_EQ(deliveredReports().size(), 1u) << "nothing new to send";
}

// With collection off, reports of earlier runs wait for the application:
// sending, deleting or switching collection on decides; a second question
// is answered NO.
TEST_F(RUDRarivuviduvTest, WithCollectionOffReportsWaitForTheApplicationsDecision) {
  struct Case {
    const char* mode;
    bool delivered;
  };
  const Case cases[] = {{"decide-send", true}, {"decide-delete", false}, {"decide-enable", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(test::homePath() + "/Library");
    fs::remove(test::homePath() + "/go");
    const size_t before = deliveredReports().size();
    crashingRun("crash-disabled");
    CRSFileManager tree;
    ASSERT_EQ(tree.activePathContents().size(), 1u);
    const std::string earlier = tree.activePathContents()[0];

    test::ChildRun child = test::ChildRun::test("RUDRarivuviduvChild.DISABLED_Launch", childEnvironment(c.mode),
                                                {.captureOutput = true, .leakCheck = false});
    ASSERT_TRUE(child.waitForLine("answered 1"));
    EXPECT_EQ(deliveredReports().size(), before) << "nothing goes before the decision";
    EXPECT_TRUE(fs::exists(earlier));
    std::ofstream(test::homePath() + "/go") << "";
    ASSERT_TRUE(child.waitForLine("decided 0"));
    EXPECT_FALSE(fs::exists(earlier));
    if (c.delivered) {
      EXPECT_TRUE(test::waitUntil([&] { return deliveredReports().size() == before + 1; }, test::kChildDeadline));
    } else {
      EXPECT_TRUE(tree.processingPathContents().empty());
      EXPECT_TRUE(tree.preparedPathContents().empty());
      EXPECT_EQ(deliveredReports().size(), before);
    }
    child.kill();
  }
}

// A launch that finds the marker of a launch that died early hands the
// earlier reports over before its start-up returns.
TEST_F(RUDRarivuviduvTest, ALeftoverLaunchMarkerHandsEarlierReportsOverBeforeStartUpReturns) {
  crashingRun();
  CRSFileManager tree;
  ASSERT_EQ(tree.activePathContents().size(), 1u);
  std::ofstream(tree.structurePath() + "/launchmarker") << "";

  Launch launch = deliveringRun([&] { return deliveredReports().size() == 1; });
  EXPECT_EQ(launch.activeAtStart, 1) << "only the launch's own directory was left when start-up returned";
  EXPECT_EQ(activeDirectories(), std::set<std::string>{launch.executionID});
  EXPECT_FALSE(fs::exists(tree.structurePath() + "/launchmarker")) << "gone after the first main-queue turn";
}

TEST_F(RUDRarivuviduvTest, ASecondInstanceAndANonDefaultAppGetNone) {
  test::ChildRun child = test::ChildRun::test("RUDRarivuviduvChild.DISABLED_Launch", childEnvironment("instances"),
                                              {.captureOutput = false, .leakCheck = false});
  EXPECT_EQ(child.wait(), 0);
}

// A launch stopped and killed right after any one of its moves or removals
// in the report tree, right after the transport stored the report, or while
// its upload is held at the service, neither loses the earlier report nor
// sends it twice, and tells its crash exactly once: the next launch finishes
// the delivery. (A request held when its launch was killed got no answer:
// for the app it was not delivered, and it goes once more.)
TEST_F(RUDRarivuviduvTest, AKilledDeliveryLosesNoReport) {
  // A clean delivery counts the tree changes.
  crashingRun();
  deliveringRun([&] { return deliveredReports().size() == 1 && transportHoldsNoEvents(); });
  const int n = std::stoi(test::fileText(test::homePath() + "/changes"));
  ASSERT_GT(n, 0);
  std::set<std::string> cleanFiles;
  const auto first = deliveredReports();
  // A report found mid-processing goes without its symbolicated copies (a
  // symbolication that killed a launch is not tried again); the files the
  // crash wrote always go.
  auto raw = [](const std::string& name) { return !name.ends_with(".symbolicated"); };
  for (const auto& [name, contents] : first.at(0))
    if (raw(name)) cleanFiles.insert(name);

  for (int k = 1; k <= n + 1; ++k) {
    SCOPED_TRACE(k <= n ? "stopped after change " + std::to_string(k) : "killed with its upload held");
    fs::remove_all(test::homePath() + "/Library");
    fs::remove(test::homePath() + "/stopped");
    crashingRun();
    const size_t before = deliveredReports().size();
    const size_t toldBefore = crashEvents();
    const size_t requestsBefore = collection.requestCount();
    if (k > n) collection.holdRequests();
    {
      std::vector<std::string> environment = childEnvironment("deliver");
      if (k <= n) environment.push_back("TESSERA_RARIVUVIDUV_STOP_AT=" + std::to_string(k));
      test::ChildRun child = test::ChildRun::test("RUDRarivuviduvChild.DISABLED_Launch", environment,
                                                  {.captureOutput = false, .leakCheck = false});
      if (k <= n) {
        ASSERT_TRUE(test::waitUntil([] { return fs::exists(test::homePath() + "/stopped"); }, test::kChildDeadline));
      } else {
        ASSERT_TRUE(collection.waitForRequests(requestsBefore + 1));
      }
      child.kill();
    }
    const std::string stoppedAfter = k <= n ? test::fileText(test::homePath() + "/stopped") : "the held upload";
    SCOPED_TRACE("stopped after " + stoppedAfter);
    if (k > n) collection.release();
    const size_t expected = before + (k > n ? 2 : 1);
    // Ended once the hand-over is over: the crash is told before the
    // transport takes the report, under the report's identifier, so a
    // launch killed between the two tells it again to no effect.
    CRSFileManager tree;
    Launch next = deliveringRun([&] {
      return deliveredReports().size() >= expected && crashEvents() > toldBefore && transportHoldsNoEvents() &&
             tree.processingPathContents().empty() && tree.preparedPathContents().empty();
    });
    EXPECT_EQ(activeDirectories(), std::set<std::string>{next.executionID});
    EXPECT_TRUE(tree.preparedPathContents().empty());
    deliveringRun();
    EXPECT_EQ(deliveredReports().size(), expected) << "the earlier report is delivered once";
    EXPECT_EQ(crashEvents(), toldBefore + 1) << "its crash is told once";
    // Whole: the files of a clean delivery, every record line intact.
    const auto delivered = deliveredReports();
    for (size_t i = before; i < delivered.size(); ++i) {
      std::set<std::string> names;
      for (const auto& [name, contents] : delivered[i]) {
        if (raw(name)) names.insert(name);
        std::istringstream lines(contents);
        for (std::string line; std::getline(lines, line);)
          if (name.find(".crsrecord") != std::string::npos) {
            EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << name << " is torn: " << line;
          }
      }
      EXPECT_EQ(names, cleanFiles);
    }
  }
}

// A crash whose next launch meets a failing service (500) is kept and sent
// by a launch that meets a working one: one report accepted, one crash told.
TEST_F(RUDRarivuviduvTest, AReportRefusedWithAServerErrorIsSentByALaterLaunch) {
  crashingRun();
  collection.setAnswer({500, ""});
  CRSFileManager tree;
  deliveringRun([&] { return !deliveredReports().empty() && crashEvents() == 1 && tree.preparedPathContents().empty(); });
  const size_t refused = deliveredReports().size();
  EXPECT_FALSE(transportHoldsNoEvents()) << "the report was dropped after a server error";

  collection.setAnswer({200, ""});
  deliveringRun([&] { return deliveredReports().size() > refused && transportHoldsNoEvents(); });
  deliveringRun();
  EXPECT_EQ(deliveredReports().size(), refused + 1);
  EXPECT_TRUE(transportHoldsNoEvents());
  EXPECT_EQ(crashEvents(), 1u);
}

// Settings with "collect_reports" off delete earlier reports though
// collection is on; a directory with nothing worth sending goes too.
TEST_F(RUDRarivuviduvTest, ReportsAreDeletedWhenTheSettingsSayNotToCollectThem) {
  std::string settings = test::CrashTestServer::defaultSettings();
  const std::string on = R"("collect_reports":true)";
  settings.replace(settings.find(on), on.size(), R"("collect_reports":false)");
  crashServer.setSettings(settings);
  CRSFileManager tree;
  deliveringRun([&] { return fs::exists(tree.settingsFilePath()) && fs::exists(tree.settingsCacheKeyPath()); });
  crashingRun();
  const std::string idle = tree.activePath() + "/0123456789abcdef0123456789abcdef";
  test::writeFile(idle + "/metadata.crsrecord", test::metadataRecord());

  Launch launch = deliveringRun();
  EXPECT_EQ(activeDirectories(), std::set<std::string>{launch.executionID});
  // A report handed over is told to analytics before start-up's work ends.
  for (const std::string& line : eventLines()) EXPECT_FALSE(line.starts_with("clx:_ae")) << "a report was sent";
  EXPECT_TRUE(tree.processingPathContents().empty());
  EXPECT_TRUE(tree.preparedPathContents().empty());
}

// A crash whose record stayed empty (a disk that was full and had no space
// set aside) is not sent as if it were a whole report, and is removed.
TEST_F(RUDRarivuviduvTest, AReportWhoseCrashRecordIsEmptyIsNotSent) {
  CRSFileManager tree;
  const std::string emptied = tree.activePath() + "/0123456789abcdef0123456789abcdef";
  test::writeFile(emptied + "/metadata.crsrecord", test::metadataRecord());
  test::writeFile(emptied + "/signal.crsrecord", "");
  Launch launch = deliveringRun();
  EXPECT_EQ(activeDirectories(), std::set<std::string>{launch.executionID});
  for (const std::string& line : eventLines()) EXPECT_FALSE(line.starts_with("clx:_ae")) << "a report was sent";
  EXPECT_TRUE(tree.processingPathContents().empty());
  EXPECT_TRUE(tree.preparedPathContents().empty());
}

// --- Damaged and oversized state files. ----------------------------------------

// How a state file is damaged between two launches: its content, or what
// stands in its place instead of a file (test::NotAFile), or a file in the
// place of a folder.
enum class Damage {
  Empty,
  Garbage,
  CutInHalf,
  Oversized,
  LinkToLargeFile,
  LinkToDevZero,
  Fifo,
  Folder,
  FileForFolder,
};

// The damages that put something else in a file's place.
std::optional<test::NotAFile> notAFileOf(Damage damage) {
  switch (damage) {
    case Damage::LinkToLargeFile: return test::NotAFile::LinkToLargeFile;
    case Damage::LinkToDevZero: return test::NotAFile::LinkToDevZero;
    case Damage::Fifo: return test::NotAFile::Fifo;
    case Damage::Folder: return test::NotAFile::Folder;
    default: return std::nullopt;
  }
}

const char* damageName(Damage damage) {
  if (auto kind = notAFileOf(damage)) return test::notAFileName(*kind);
  switch (damage) {
    case Damage::Empty: return "empty";
    case Damage::Garbage: return "garbage";
    case Damage::CutInHalf: return "cut in half";
    case Damage::Oversized: return "oversized";
    case Damage::FileForFolder: return "a file in a folder's place";
    default: return "";
  }
}

constexpr Damage kDamages[] = {Damage::Empty, Damage::Garbage, Damage::CutInHalf, Damage::Oversized};
constexpr Damage kNotAFileDamages[] = {Damage::LinkToLargeFile, Damage::LinkToDevZero, Damage::Fifo, Damage::Folder};

// Damages the file at path, made from its content beforehand ("" when it
// has none): a cut that would end on a whole line ends inside it instead;
// an oversized file is made sparse, so the sweep stays fast. FileForFolder
// replaces the folder at path by a small file.
// Whether what stands at a report's path is still a report: a file, or a
// folder holding one of a report's files. What a report's removal keeps of
// what was not its own (a folder moved aside from a file's place) is none.
bool holdsReport(const std::string& path) {
  const fs::file_status status = fs::symlink_status(path);
  if (!fs::is_directory(status)) return fs::exists(status);
  std::error_code error;
  for (fs::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error))
    if (CRSFileManager::isReportFileName(entry->path().filename().string())) return true;
  return false;
}

void damageFile(const std::string& path, Damage damage) {
  if (auto kind = notAFileOf(damage)) {
    test::putInPlaceOf(path, *kind);
    return;
  }
  if (damage == Damage::FileForFolder) {
    fs::remove_all(path);
    test::writeFile(path, "x");
    return;
  }
  const std::string genuine = fs::exists(path) ? test::fileText(path) : "";
  std::string text;
  switch (damage) {
    case Damage::Empty: break;
    case Damage::Garbage: text = std::string("\x9f\x03\xe1\x7a\x00\xc4\x5b\xff", 8); break;
    case Damage::CutInHalf:
      text = genuine.substr(0, genuine.size() / 2);
      if (text.size() >= 2 && text.back() == '\n') text.resize(text.size() - 2);
      break;
    default: text = genuine; break;
  }
  test::writeFile(path, text);
  if (damage == Damage::Oversized) fs::resize_file(path, uint64_t{64} << 20);
}

// The crash time the sweep's template report is given, far from any time a
// launch crashes at: the crash records carry whole seconds, and a launch of
// a fast machine crashes within the second of the crash the template was
// made from, so only a time no launch can meet tells the template's copies'
// crashes from the launches' own.
constexpr int64_t kTemplateCrashTime = 1234567890;

// Sets the time of the crash record at path (the first section's "time") to
// kTemplateCrashTime; false when the record names no time.
bool setCrashTime(const std::string& path) {
  std::string text = test::fileText(path);
  const size_t lineEnd = std::min(text.find('\n'), text.size());
  const std::string key = std::string("\"") + CRSRecordKey::kTime + "\":";
  size_t at = text.find(key);
  if (at == std::string::npos || at > lineEnd) return false;
  at += key.size();
  while (at < lineEnd && text[at] == ' ') ++at;
  size_t end = at;
  while (end < lineEnd && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (end == at) return false;
  text.replace(at, end - at, std::to_string(kTemplateCrashTime));
  test::writeFile(path, text);
  return true;
}

// One case of the sweep: the folder the damaged file is in ("active",
// "processing" or "prepared" for a report's file; "tree" for a file of the
// crash reporter's tree or its defaults, with an intact report in active),
// what becomes of the report and a piece of the line the launch says ("" for
// none).
struct SweepCase {
  std::string folder;
  std::string file;
  Damage damage;
  bool kept;
  std::string line;
  // Named by exactly one line of the launch, when set.
  std::string namedOnce = {};
};

// The sweep's name for a report's own folder.
constexpr const char* kReportFolder = "<report>";

class CRSBadFileSweepTest : public RUDRarivuviduvTest {
 protected:
  // The report every case starts from: a real crash's, and for prepared/
  // the same symbolicated.
  void SetUp() override {
    RUDRarivuviduvTest::SetUp();
    // Every launch is a fork of one started program: starting the sanitized
    // program costs more than most launches do. Its launches end by their
    // own faults, which go to the crash reporter.
    launches_ = std::make_unique<test::KilledLaunchServer>(
        "RUDRarivuviduvChild.DISABLED_Launches",
        std::vector<std::string>{std::string(kHomeVariable) + "=" + test::homePath(),
                                 std::string(kCollectionVariable) + "=" + collection.baseUrl()},
        test::ChildOptions{.leakCheck = false, .sanitizerSignals = false});
    ASSERT_TRUE(launches_->start({std::string(kModeVariable) + "=crash"}));
    EXPECT_TRUE(launches_->ended().starts_with("signal ")) << "the child ends by its fault:\n"
                                                           << launches_->output();
    CRSFileManager tree;
    std::vector<std::string> active = tree.activePathContents();
    ASSERT_EQ(active.size(), 1u);
    // The crash may have cut the caching of the settings short (settings
    // without their cache key), which the next launch would rightly say:
    // the sweep starts from none.
    fs::remove_all(tree.settingsDirectoryPath());
    templateID_ = fs::path(active[0]).filename().string();
    template_ = test::homePath() + "/template";
    fs::rename(active[0], template_);
    for (const std::string& name : CRSInternalReport::crashFileNames()) {
      if (!fs::exists(template_ + "/" + name)) continue;
      crashFiles_.push_back(name);
      ASSERT_TRUE(setCrashTime(template_ + "/" + name)) << name << ": " << test::fileText(template_ + "/" + name);
      auto sections = CRSFileReadSections((template_ + "/" + name).c_str(), false, nullptr);
      ASSERT_TRUE(sections && !sections->empty());
      for (const auto& [section, value] : sections->front().items())
        ASSERT_EQ(value[CRSRecordKey::kTime].get<int64_t>(), kTemplateCrashTime) << name;
    }
    ASSERT_FALSE(crashFiles_.empty());
    symbolicated_ = test::homePath() + "/template-symbolicated";
    fs::copy(template_, symbolicated_, fs::copy_options::recursive);
    auto report = CRSInternalReport::reportWithPath(symbolicated_, templateID_);
    std::make_shared<CRSProcessReportOperation>(std::shared_ptr<CRSInternalReport>(std::move(report)),
                                                std::make_shared<CRSSymbolResolver>())
        ->start();
    for (const auto& entry : fs::directory_iterator(template_)) templateFiles_.push_back(entry.path().filename());
    std::sort(templateFiles_.begin(), templateFiles_.end());
  }

  // The cases of a report's files in a folder: every file of the report, or
  // those named, each with every damage given.
  std::vector<SweepCase> reportCases(const std::string& folder, std::vector<std::string> files,
                                     const std::vector<Damage>& damages) {
    if (files.empty()) files = templateFiles_;
    std::vector<SweepCase> cases;
    for (const std::string& file : files) {
      for (Damage damage : damages) cases.push_back(reportCase(folder, file, damage));
    }
    return cases;
  }

  SweepCase reportCase(const std::string& folder, const std::string& file, Damage damage) {
    const bool crashFile = std::find(crashFiles_.begin(), crashFiles_.end(), file) != crashFiles_.end();
    const std::string extension = fs::path(file).extension().string();
    // A file where the report's folder belongs holds no report: it is
    // moved aside and kept, with a line, in whichever folder it lies.
    if (file == kReportFolder) return {folder, file, damage, false, "Found a file of 1 byte where a report belongs"};
    if (file == "metadata.crsrecord") return {folder, file, damage, true, "had its metadata.crsrecord"};
    if (auto kind = notAFileOf(damage); kind && !crashFile) {
      return {folder, file, damage, true, "holds " + file + " (" + test::notAFileFound(*kind) + ")"};
    }
    if (crashFile && damage == Damage::CutInHalf) return {folder, file, damage, true, "holds " + file + " cut short"};
    if (crashFile && crashFiles_.size() == 1) return {folder, file, damage, false, "without a readable record"};
    if (crashFile) return {folder, file, damage, true, "holds " + file + " without a readable crash line"};
    // The log of the run and the space set aside for its crash files are
    // never read nor sent; an empty record holds nothing to distrust.
    if ((extension != ".crsrecord" && extension != ".symbolicated") || damage == Damage::Empty) {
      return {folder, file, damage, true, ""};
    }
    return {folder, file, damage, true, "holds " + file};
  }

  std::vector<SweepCase> treeCases(const std::vector<Damage>& damages) {
    std::vector<SweepCase> cases;
    if (damages.front() == Damage::FileForFolder) {
      cases.push_back({"tree", "settings", Damage::FileForFolder, true, " where the folder "});
      cases.push_back({"tree", "zaz.udodoviruze", Damage::FileForFolder, true,
                       "The crash reporter's settings folder " + treeFilePath("zaz.udodoviruze") +
                           " is a file of 1 byte where a folder belongs: it is moved to "});
      return cases;
    }
    if (notAFileOf(damages.front())) {
      for (Damage damage : damages) {
        // No file to read: the removal's line is the one that names it.
        for (const char* name : {"settings.json", "cache-key.json"}) {
          cases.push_back({"tree", name, damage, true, " where the file " + treeFilePath(name) + " belongs: it is ",
                           treeFilePath(name)});
        }
        cases.push_back({"tree", "CRSUserDefaults.plist", damage, true,
                         "The crash reporter's settings file " + treeFilePath("CRSUserDefaults.plist") + " is " +
                             test::notAFileFound(*notAFileOf(damage)) + ": it is " +
                             (damage == Damage::Folder ? "moved to " : "removed")});
        cases.push_back({"tree", "launchmarker", damage, true, "The launch marker"});
        cases.push_back({"tree", "previously-crashed", damage, true, "The crash marker"});
      }
      return cases;
    }
    for (Damage damage : damages) {
      cases.push_back({"tree", "settings.json", damage, true, "Could not load settings file data with error"});
      cases.push_back({"tree", "cache-key.json", damage, true, "Could not load settings cache key"});
      // An empty file holds nothing to keep; the rest is kept aside.
      cases.push_back({"tree", "CRSUserDefaults.plist", damage, true,
                       damage == Damage::Empty ? ""
                                               : "The crash reporter's settings file " +
                                                     treeFilePath("CRSUserDefaults.plist") + " "});
      // The markers count by their presence; only bytes in them are damage.
      const bool bytes = damage == Damage::Garbage || damage == Damage::Oversized;
      cases.push_back({"tree", "launchmarker", damage, true, bytes ? "The launch marker" : ""});
      cases.push_back({"tree", "previously-crashed", damage, true, bytes ? "The crash marker" : ""});
    }
    return cases;
  }

  std::string treeFilePath(const std::string& name) {
    CRSFileManager tree;
    if (name == "settings") return tree.settingsDirectoryPath();
    if (name == "zaz.udodoviruze") return fs::path(CRSUserDefaults().fileURL()).parent_path();
    if (name == "settings.json") return tree.settingsFilePath();
    if (name == "cache-key.json") return tree.settingsCacheKeyPath();
    if (name == "launchmarker") return tree.structurePath() + "/launchmarker";
    if (name == "previously-crashed") return tree.rootPath() + "/previously-crashed";
    return CRSUserDefaults().fileURL();
  }

  // A copy of the report named id in folder, its metadata naming it so.
  void placeReport(const std::string& folder, const std::string& id) {
    CRSFileManager tree;
    const std::string to = (folder == "processing" ? tree.processingPath()
                            : folder == "prepared" ? tree.preparedPath()
                                                   : tree.activePath()) +
                           "/" + id;
    fs::copy(folder == "prepared" ? symbolicated_ : template_, to, fs::copy_options::recursive);
    std::string metadata = test::fileText(to + "/metadata.crsrecord");
    for (size_t at; (at = metadata.find(templateID_)) != std::string::npos;) metadata.replace(at, templateID_.size(), id);
    test::writeFile(to + "/metadata.crsrecord", metadata);
  }

  // How many times each report arrived, by the identifier its metadata
  // names.
  std::map<std::string, int> deliveredIDs() {
    std::map<std::string, int> ids;
    for (const auto& files : deliveredReports()) {
      auto metadata = files.find("metadata.crsrecord");
      if (metadata == files.end()) continue;
      std::istringstream lines(metadata->second);
      for (std::string line; std::getline(lines, line);) {
        nlohmann::json section = nlohmann::json::parse(line, nullptr, false);
        if (section.is_object() && section.contains("identity")) {
          ++ids[section["identity"].value("session_id", "")];
          break;
        }
      }
    }
    return ids;
  }

  // Runs the cases one launch each. Each launch also sends the crash the
  // launch before it took (it ends by a fault once its work is done), so
  // every case shows that a new crash is still taken and sent.
  void sweep(const std::vector<SweepCase>& cases) {
    CRSFileManager tree;
    std::string newCrash;
    std::vector<std::string> kept, removed;
    // Crash events owed: one for each crash report sent.
    size_t told = 0;
    int number = 0;
    const auto started = std::chrono::steady_clock::now();
    if (cases.front().folder == "tree") {
      // The settings are there before the first damage.
      launch("", kept, removed, newCrash, told);
      if (testing::Test::HasFailure()) return;
    }
    for (const SweepCase& c : cases) {
      char id[33];
      std::snprintf(id, sizeof(id), "5eed%028x", ++number);
      SCOPED_TRACE(c.folder + "/" + c.file + " " + damageName(c.damage) + " (report " + id + ")");
      placeReport(c.folder == "tree" ? "active" : c.folder, id);
      damageFile(c.folder == "tree"           ? treeFilePath(c.file)
                 : c.file == kReportFolder ? reportPath(c.folder, id)
                                           : reportPath(c.folder, id) + "/" + c.file,
                 c.damage);
      (c.kept ? kept : removed).push_back(id);
      told += (c.kept ? 1 : 0) + (newCrash.empty() ? 0 : 1);
      launch(c.line, kept, removed, newCrash, told);
      if (c.file == kReportFolder) {
        EXPECT_EQ(test::fileText(reportPath(c.folder, id) + ".moved-aside-1"), "x") << "the file was not kept";
      }
      if (!c.namedOnce.empty()) {
        std::istringstream said(test::fileText(test::homePath() + "/lines.txt"));
        int naming = 0;
        for (std::string text; std::getline(said, text);) naming += text.find(c.namedOnce) != std::string::npos;
        EXPECT_EQ(naming, 1) << test::fileText(test::homePath() + "/lines.txt");
      }
      // The check removes an image list it cannot use, and said so; an
      // empty one is kept, and symbolication rightly finds nothing in it.
      if (c.file == "binary_images.crsrecord" && c.damage != Damage::Empty) {
        const std::string lines = test::fileText(test::homePath() + "/lines.txt");
        EXPECT_EQ(lines.find("Failed to read binary image file"), std::string::npos)
            << "a later step spoke again of the file the check removed:\n" << lines;
      }
      // The cases build on each other: the first failure ends the sweep.
      if (testing::Test::HasFailure()) return;
    }
    told += 1;
    launch("", kept, removed, newCrash, told);
    std::cout << "swept " << cases.size() << " cases in "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
              << " s" << std::endl;

    // The crash of every report sent is told once, with its time.
    std::vector<int64_t> times;
    for (const std::string& line : eventLines())
      if (line.starts_with("clx:_ae ")) times.push_back(std::stoll(line.substr(8)));
    EXPECT_EQ(times.size(), told) << "one crash event for each crash report sent";
    EXPECT_EQ(std::count(times.begin(), times.end(), 0), 0) << "a crash event without the crash's time";
    EXPECT_EQ(static_cast<size_t>(std::count(times.begin(), times.end(), kTemplateCrashTime * 1000)), kept.size())
        << "the damaged reports' crashes are told with the time of their record";
  }

  std::string reportPath(const std::string& folder, const std::string& id) {
    CRSFileManager tree;
    if (folder == "processing") return tree.processingPath() + "/" + id;
    if (folder == "prepared") return tree.preparedPath() + "/" + id;
    return tree.activePath() + "/" + id;
  }

  // One launch: it must get through its start-up, say the line (and say
  // nothing of damage when there is no line to say), send every
  // report that could be kept (and the crash of the launch before) once and
  // remove the others; then it is made to crash, and newCrash becomes the
  // identifier of its run.
  void launch(const std::string& line, const std::vector<std::string>& kept, const std::vector<std::string>& removed,
              std::string& newCrash, size_t told) {
    CRSFileManager tree;
    fs::remove(test::homePath() + "/launch.txt");
    fs::remove(test::homePath() + "/lines.txt");
    std::vector<std::string> expected = kept;
    if (!newCrash.empty()) expected.push_back(newCrash);
    const std::string linesPath = test::homePath() + "/lines.txt";
    const std::string launchPath = test::homePath() + "/launch.txt";
    const size_t errorsBefore = launches_->errorOutput().size();
    ASSERT_TRUE(launches_->start({std::string(kModeVariable) + "=deliver"}));
    // Each check reads the home's files and scans its folders.
    const auto pace = test::pauseBetweenCostlyChecks;
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(launchPath); }, test::kChildDeadline, pace))
        << "the launch did not get through its start-up:\n" << launches_->errorOutput().substr(errorsBefore);
    auto gone = [&](const std::string& id) {
      for (const char* folder : {"active", "processing", "prepared"})
        if (holdsReport(reportPath(folder, id))) return false;
      return true;
    };
    auto noReportIn = [&](const std::vector<std::string>& entries) {
      return std::none_of(entries.begin(), entries.end(), holdsReport);
    };
    auto done = [&] {
      if (!line.empty() && test::fileText(linesPath).find(line) == std::string::npos) return false;
      std::map<std::string, int> ids = deliveredIDs();
      for (const std::string& id : expected)
        if (ids[id] == 0) return false;
      for (const std::string& id : removed)
        if (!gone(id)) return false;
      return crashEvents() >= told && transportHoldsNoEvents() && noReportIn(tree.processingPathContents()) &&
             noReportIn(tree.preparedPathContents()) && fs::exists(tree.settingsFilePath()) &&
             fs::exists(tree.settingsCacheKeyPath());
    };
    EXPECT_TRUE(test::waitUntil(done, test::kChildDeadline, pace))
        << (line.empty() ? "" : "said \"" + line + "\"? lines:\n") << test::fileText(linesPath);
    if (line.empty()) {
      for (const char* damage : {"The report ", "A crash left the report", "The launch marker", "The crash marker",
                                 "Could not load settings", "Failed to read existing UserDefaults"}) {
        EXPECT_EQ(test::fileText(linesPath).find(damage), std::string::npos)
            << "a line about damage, though nothing was damaged:\n" << test::fileText(linesPath);
      }
    }
    std::ofstream(test::homePath() + "/crash") << "";
    EXPECT_TRUE(launches_->ended().starts_with("signal ")) << "the launch ends by its own fault:\n"
                                                           << launches_->output();
    // A folder that stood in a report file's place is kept, moved aside in
    // the report's folder, which its removal leaves with it, moved aside in
    // turn and said; the owner takes it away before the next case.
    for (const std::string& reports : {tree.activePath(), tree.processingPath(), tree.preparedPath()}) {
      for (const std::string& folder : tree.contentsOfDirectory(reports))
        EXPECT_TRUE(holdsReport(folder)) << folder << " is met as a report, holding none of a report's files";
      for (const auto& found : fs::directory_iterator(reports)) {
        const std::optional<foundation::MovedAside> aside = foundation::parseMovedAsidePath(found.path().string());
        if (!aside || !found.is_directory()) continue;
        bool copy = false;
        for (const auto& entry : fs::directory_iterator(found.path()))
          copy = copy || fs::exists(entry.path() / "inside");
        EXPECT_TRUE(copy) << found.path() << " was kept without a copy in it";
        EXPECT_NE(test::fileText(linesPath).find("The report " + aside->path +
                                                 " holds what is not the crash reporter's own"),
                  std::string::npos)
            << test::fileText(linesPath);
        fs::remove_all(found.path());
      }
    }
    if (line.starts_with("The crash marker")) {
      // Whatever stood in the marker's place, the one line says it: nothing
      // else goes on to remove it again.
      std::istringstream said(test::fileText(linesPath));
      int naming = 0;
      for (std::string text; std::getline(said, text);) naming += text.find("/previously-crashed") != std::string::npos;
      EXPECT_EQ(naming, 1) << test::fileText(linesPath);
    }
    // ThreadSanitizer's static thread storage is larger than the stack the
    // crash reporter sets aside for a thread of its own, and it says so when
    // that thread starts (a notice, not a report: the thread runs).
    std::string errors;
    std::istringstream errorLines(launches_->errorOutput().substr(errorsBefore));
    for (std::string text; std::getline(errorLines, text);) {
      if (test::kUnderThreadSanitizer && (text.find("Sanitizer: pre-allocated stack size is insufficient") !=
                                              std::string::npos ||
                                          text.find("Sanitizer: pthread_create is likely to fail") != std::string::npos))
        continue;
      errors += text + "\n";
    }
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    std::map<std::string, int> ids = deliveredIDs();
    for (const std::string& id : expected) EXPECT_EQ(ids[id], 1) << id << " arrives once";
    for (const std::string& id : removed) EXPECT_EQ(ids[id], 0) << id << " is not sent";
    Launch result;
    std::ifstream(test::homePath() + "/launch.txt") >> result.previouslyCrashed >> result.started >>
        result.executionID >> result.activeAtStart;
    ASSERT_EQ(result.started, 1) << "crash reporting runs";
    newCrash = result.executionID;
  }

  std::unique_ptr<test::KilledLaunchServer> launches_;
  std::string templateID_, template_, symbolicated_;
  std::vector<std::string> templateFiles_, crashFiles_;
};

// Which damages a swept file meets: its content's, what is no file put in
// its place, or (for a folder) a file in its place.
enum class Damages { Content, NotAFile, FileForFolder };

// A file of the sweep: its folder and name ("<crash>" is the report's crash
// record, "<report>" the report's own folder). The space set aside for the
// crash file that fired is gone from the report; damaged, it is one left
// behind.
struct SweptFile {
  const char* folder;
  const char* file;
  Damages damages = Damages::Content;
};
void PrintTo(const SweptFile& f, std::ostream* out) { *out << f.folder << "/" << f.file; }

class CRSBadFileSweep : public CRSBadFileSweepTest, public testing::WithParamInterface<SweptFile> {};

// Each file in turn empty, garbage, cut in half and oversized, a launch after
// each: no crash, the line said, every report that could be kept arrives
// once, and a new crash is still taken and sent.
TEST_P(CRSBadFileSweep, Damaged) {
  const std::string folder = GetParam().folder;
  std::string file = GetParam().file;
  if (file.starts_with("<crash>")) file = crashFiles_[0] + file.substr(7);
  const std::vector<Damage> damages =
      GetParam().damages == Damages::Content    ? std::vector<Damage>(std::begin(kDamages), std::end(kDamages))
      : GetParam().damages == Damages::NotAFile ? std::vector<Damage>(std::begin(kNotAFileDamages),
                                                                      std::end(kNotAFileDamages))
                                                : std::vector<Damage>{Damage::FileForFolder};
  std::vector<SweepCase> cases;
  if (folder == "tree") {
    for (const SweepCase& c : treeCases(damages))
      if (c.file == file) cases.push_back(c);
  } else {
    cases = reportCases(folder, {file}, damages);
  }
  ASSERT_FALSE(cases.empty());
  sweep(cases);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CRSBadFileSweep,
    testing::Values(SweptFile{"active", "metadata.crsrecord"}, SweptFile{"active", "<crash>"},
                    SweptFile{"active", "binary_images.crsrecord"}, SweptFile{"active", "log_a.crsrecord"},
                    SweptFile{"active", "errors_a.crsrecord"}, SweptFile{"active", "internal_incremental_kv.crsrecord"},
                    SweptFile{"active", "user_incremental_kv.crsrecord"}, SweptFile{"active", "sdk.log"},
                    SweptFile{"active", "signal.crsrecord.reserved"},
                    SweptFile{"active", "mach_exception.crsrecord.reserved"},
                    SweptFile{"active", "exception.crsrecord.reserved"}, SweptFile{"processing", "metadata.crsrecord"},
                    SweptFile{"processing", "<crash>"}, SweptFile{"prepared", "metadata.crsrecord"},
                    SweptFile{"prepared", "<crash>"}, SweptFile{"prepared", "<crash>.symbolicated"},
                    SweptFile{"tree", "settings.json"}, SweptFile{"tree", "cache-key.json"},
                    SweptFile{"tree", "CRSUserDefaults.plist"}, SweptFile{"tree", "launchmarker"},
                    SweptFile{"tree", "previously-crashed"},
                    // A link to a large file, a link to /dev/zero, a FIFO and a
                    // folder in the file's place.
                    SweptFile{"active", "metadata.crsrecord", Damages::NotAFile},
                    SweptFile{"active", "<crash>", Damages::NotAFile},
                    SweptFile{"active", "binary_images.crsrecord", Damages::NotAFile},
                    SweptFile{"active", "log_a.crsrecord", Damages::NotAFile},
                    SweptFile{"processing", "<crash>", Damages::NotAFile},
                    SweptFile{"prepared", "<crash>.symbolicated", Damages::NotAFile},
                    SweptFile{"tree", "settings.json", Damages::NotAFile},
                    SweptFile{"tree", "cache-key.json", Damages::NotAFile},
                    SweptFile{"tree", "CRSUserDefaults.plist", Damages::NotAFile},
                    SweptFile{"tree", "launchmarker", Damages::NotAFile},
                    SweptFile{"tree", "previously-crashed", Damages::NotAFile},
                    // A file in a folder's place.
                    SweptFile{"active", "<report>", Damages::FileForFolder},
                    SweptFile{"processing", "<report>", Damages::FileForFolder},
                    SweptFile{"prepared", "<report>", Damages::FileForFolder},
                    SweptFile{"tree", "settings", Damages::FileForFolder},
                    SweptFile{"tree", "zaz.udodoviruze", Damages::FileForFolder}),
    [](const testing::TestParamInfo<SweptFile>& info) {
      std::string name = std::string(info.param.folder) + "_" + info.param.file;
      if (info.param.damages == Damages::NotAFile) name += "_not_a_file";
      if (info.param.damages == Damages::FileForFolder) name += "_file_for_folder";
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// The set-up input comes from the report objects: after the install ID was
// replaced, the report's metadata names the new one, with the run's session
// and the settings' limits in force.
TEST(CRSContextReportTest, TheReportsMetadataIsRewrittenWithTheReplacedInstallID) {
  auto tree = std::make_shared<CRSFileManager>(test::homePath() + "/tree");
  ASSERT_TRUE(tree->createReportDirectories());
  const std::string session = "00112233445566778899aabbccddeeff";
  std::optional<std::string> path = tree->setupNewPathForExecutionIdentifier(session);
  ASSERT_TRUE(path);
  auto report = CRSInternalReport::reportWithPath(*path, session);
  ASSERT_NE(report, nullptr);
  CRSSettings settings(tree, CRSApplicationIdentifierModel::create());
  CRSInstallIdentifierModel model(nullptr, std::make_shared<CRSUserDefaults>());
  model.setInstallID("INSTALL-NEW");

  CRSContextInitData input = CRSContextInitDataForReport(*report, settings, model, *tree);
  EXPECT_EQ(input.rootPath, *path);
  EXPECT_EQ(input.previouslyCrashedFileRootPath, tree->rootPath());
  EXPECT_EQ(input.maxKeyValues, settings.maxCustomKeys());
  EXPECT_EQ(input.maxLogSize, settings.logBufferSize());

  CRSContextUpdateMetadata(*report, settings, model, *tree);
  auto sections = CRSFileReadSections(report->metadataPath().c_str(), false, nullptr);
  ASSERT_TRUE(sections && !sections->empty());
  EXPECT_EQ((*sections)[0][CRSRecordSection::kIdentity][CRSRecordKey::kInstallId], "INSTALL-NEW");
  EXPECT_EQ((*sections)[0][CRSRecordSection::kIdentity][CRSRecordKey::kSessionId], session);
}

}  // namespace
}  // namespace tessera
