// The crash reporter end to end: each launch is a child run of this program
// in one home, configuring the default app with the crash reporter, the
// installations client and a recording analytics component registered, its
// settings from the crash test server and its reports going to the
// collection server through the event transport.
#include "crash/RUDRarivuviduv.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/RUDApp.h"
#include "crash/CRSContext.h"
#include "crash/CRSReportManager.h"
#include "installations/RUDInstallations.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Url.h"
#include "tests/common/ChildRun.h"
#include "tests/common/CollectionServer.h"
#include "tests/common/CrashTestServer.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"
#include "tests/crash/ReportDirectory.h"
#include "transport/RDTCCTUploader.h"
#include "platform/net/Reachability.h"
#include "transport/RDTCORPlatform.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

// These three variables are the whole interface from parent to child: childEnvironment() writes
// them and DISABLED_Launch reads them back, so both sides must use the same constants.
constexpr const char* kHomeVariable = "TESSERA_RARIVUVIDUV_HOME";
constexpr const char* kModeVariable = "TESSERA_RARIVUVIDUV_MODE";
constexpr const char* kCollectionVariable = "TESSERA_RARIVUVIDUV_COLLECTION";

// The home of a child run: the parent's.
std::string& childHome() {
  // DISABLED_Launch fills this in before the app is configured, because logEventWithOrigin()
  // builds its path from it. While it is still empty, that path would be "/events.txt".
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
    // The listener is copied under the lock and called after its release. mutex_ is not recursive,
    // so a listener that logged or registered from inside messageTriggered() would otherwise
    // deadlock. The shared pointer also keeps the listener alive for the call if another
    // registration replaces it meanwhile.
    std::shared_ptr<RUDAnalyticsInteropListener> listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The stream is a temporary, closed at the end of the statement, so the line has left the
      // process before a later fault can lose it. Append mode keeps the lines of earlier launches
      // in the same home, which the parent reads together.
      std::ofstream(childHome() + "/events.txt", std::ios::app)
          << origin << ":" << name << " " << parameters["timestamp"].asInt64() << "\n";
      if (origin == listenedOrigin_) listener = listener_;
    }
    if (listener) listener->messageTriggered(name, parameters);
  }
  void setUserPropertyWithOrigin(const std::string&, const std::string&, const foundation::Value&) override {}
  void registerAnalyticsListener(std::shared_ptr<RUDAnalyticsInteropListener> listener,
                                 const std::string& withOrigin) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // There is room for one listener: a later registration replaces both the listener and its
    // origin.
    listener_ = std::move(listener);
    listenedOrigin_ = withOrigin;
  }
  void unregisterAnalyticsListenerWithOrigin(const std::string&) override {}

  static void load() {
    // Built once and not deleted, so the reference handed to registerInternalLibrary() stays valid
    // until the process ends.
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
  // getenv() returns null for an unset variable, and a std::string must not be built from null;
  // such a variable reads as empty.
  const char* value = std::getenv(name);
  return value ? value : "";
}

// One launch. Writes launch.txt: "<didCrashDuringPreviousExecution>
// <started> <execution id>"; then, by mode:
//   crash     records keys, logs, an error and a breadcrumb, then faults;
//   deliver   stays up (the parent kills it) while its uploads go out.
TEST(RUDRarivuviduvChild, DISABLED_Launch) {
  // The DISABLED_ prefix keeps gtest from running this in an ordinary run; crashingRun() and
  // deliveringRun() ask for it by name. The home comes first because everything after it reads or
  // writes state there, and that state is what links one launch to the next.
  const std::string home = test::enterParentHome(kHomeVariable);
  ASSERT_FALSE(home.empty());
  childHome() = home;
  const std::string mode = environment(kModeVariable);
  // The upload address and the reachability flags are set before configure(), so that uploads
  // begun during start-up already go to the parent's server and do not depend on the machine's
  // real network.
  RDTCCTUploader::setTestServerURL(foundation::Url::fromString(environment(kCollectionVariable)));
  RDTCORReachability::sharedInstance()->setCallbackFlags(net::kNetworkReachabilityFlagsReachable);

  RUDInstallations::load();
  RecordingAnalytics::load();
  RUDRarivuviduv::load();
  RUDApp::configure();
  std::shared_ptr<RUDRarivuviduv> reporter = RUDRarivuviduv::rarivuviduv();
  ASSERT_NE(reporter, nullptr);
  ASSERT_NE(reporter->startPromise(), nullptr);

  if (mode == "crash") {
    // The crash must not wait for start-up's report work.
    ASSERT_TRUE(test::waitUntil([] { return CRSContextIsInitialized(); }));
    // Unlike the wait above, this one turns the run loop, so work queued on it can go on while the
    // marker is still present.
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return !reporter->reportManager()->launchFailureMarkerPresent(); },
                                            60));
    reporter->setUserID("user-7");
    reporter->setCustomValue(std::string("pixel"), "filter");
    // The percent signs show whether the text is ever treated as a format string: the parent looks
    // for exactly these characters in the log.
    reporter->log("100% %d literal");
    reporter->recordError(foundation::Error("org.tessera.test", 42, foundation::Value::dictionary()));
    auto analytics =
        RUDComponentType::instanceForProtocol<RUDAnalyticsInterop>(RUDApp::defaultApp()->container());
    // This takes the path of a real event: RecordingAnalytics writes "clx:crumb" to events.txt,
    // then passes the event to the listener if that origin is registered. The parent checks the
    // result as a breadcrumb in the log.
    analytics->logEventWithOrigin("clx", "crumb", foundation::Value::dictionary());
    // A store to a mapped page without access rights raises SIGSEGV dependably. Writing through a
    // null pointer would be undefined behaviour that the compiler may drop, and the volatile
    // access keeps this store in place too.
    char* page = static_cast<char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(page, MAP_FAILED);
    *reinterpret_cast<volatile char*>(page) = 1;
    FAIL() << "the store did not fault";
  }

  // Either outcome ends the wait. A rejected promise has no value, so value_or(false) below
  // records it as not started.
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return reporter->startPromise()->isFulfilled() || !reporter->startPromise()->isPending(); }, 60));
  auto report = reporter->reportManager()->currentReport();
  // The file is closed at the end of this statement, before "ready" is printed. The parent reads
  // it after seeing that line, so the order must stay. The "-" keeps the third field from being
  // empty, which the parent's >> could not read.
  std::ofstream(home + "/launch.txt") << reporter->didCrashDuringPreviousExecution() << " "
                                      << reporter->startPromise()->value().value_or(false) << " "
                                      << (report ? report->identifier() : "-") << "\n";
  std::cout << "ready" << std::endl;
  // The condition never holds, so the loop keeps turning for the uploads until the parent kills
  // the child or the limit passes.
  dispatch::RunLoop::runUntil([] { return false; }, 30);
}

// The fields of launch.txt as the parent reads them. A missing or empty file leaves the -1 values,
// which differ from a recorded 0 or 1.
struct Launch {
  int previouslyCrashed = -1;
  int started = -1;
  std::string executionID;
};

class RUDRarivuviduvTest : public testing::Test {
 protected:
  void SetUp() override {
    // The child's own faults go to the crash reporter, not to the sanitizer.
    const char* earlier = std::getenv("ASAN_OPTIONS");
    // An unset variable is kept apart from an empty one, so that TearDown() can restore either
    // state.
    savedAsanOptions_ = earlier ? std::optional<std::string>(earlier) : std::nullopt;
    // Earlier options go first because the sanitizer lets a later setting of the same flag win. It
    // reads them as a process starts, so they must be in the environment before a child is
    // launched.
    std::string options = earlier ? std::string(earlier) + ":" : "";
    ::setenv("ASAN_OPTIONS",
             (options + "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0:detect_leaks=0")
                 .c_str(),
             1);
    collection.setAnswer({200, ""});
  }
  void TearDown() override {
    if (savedAsanOptions_) {
      ::setenv("ASAN_OPTIONS", savedAsanOptions_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }

  std::vector<std::string> childEnvironment(const std::string& mode) {
    return {std::string(kHomeVariable) + "=" + test::homePath(), std::string(kModeVariable) + "=" + mode,
            std::string(kCollectionVariable) + "=" + collection.baseUrl()};
  }

  void crashingRun() {
    test::ChildRun child = test::ChildRun::test("RUDRarivuviduvChild.DISABLED_Launch", childEnvironment("crash"),
                                                {.captureOutput = false, .leakCheck = false});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), -1) << "the child ends by its fault";
  }

  // A delivering run, kept alive until ready and then until done() holds.
  Launch deliveringRun(const std::function<bool()>& done = [] { return true; }) {
    // Without this, a launch that failed early would be judged by the file of the launch before
    // it.
    fs::remove(test::homePath() + "/launch.txt");
    test::ChildRun child = test::ChildRun::test("RUDRarivuviduvChild.DISABLED_Launch", childEnvironment("deliver"),
                                                {.captureOutput = true, .leakCheck = false});
    EXPECT_TRUE(child.waitForLine("ready")) << "the launch never finished its start-up";
    // done() runs in the parent while the child is still up, so it can wait for an upload to
    // arrive. The default holds at once, and the child is then killed as soon as it is ready.
    EXPECT_TRUE(test::waitUntil(done));
    child.kill();
    Launch launch;
    std::ifstream(test::homePath() + "/launch.txt") >> launch.previouslyCrashed >> launch.started >>
        launch.executionID;
    return launch;
  }

  std::set<std::string> activeDirectories() {
    std::set<std::string> names;
    CRSFileManager files;
    for (const std::string& path : files.activePathContents()) names.insert(fs::path(path).filename().string());
    return names;
  }

  std::vector<std::string> eventLines() {
    std::vector<std::string> lines;
    std::ifstream in(test::homePath() + "/events.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The crash reports the collection server decoded, in arrival order.
  std::vector<std::map<std::string, std::string>> deliveredReports() {
    // The list is rebuilt from all the requests received so far on each call. That lets
    // deliveringRun() poll it, and it makes counts cumulative over the launches of a test.
    std::vector<std::map<std::string, std::string>> reports;
    for (const test::ReceivedRequest& request : collection.requests()) {
      for (const test::ReceivedSource& source : request.sources) {
        if (source.logSource != 1206) continue;
        for (const std::string& payload : source.payloads) {
          test::DecodedReport decoded(payload);
          if (!decoded.ok) continue;
          std::map<std::string, std::string> files;
          for (auto& [name, contents] : decoded.files()) files[name] = contents;
          reports.push_back(std::move(files));
        }
      }
    }
    return reports;
  }

  test::CrashTestServer crashServer;
  test::CollectionServer collection;

 private:
  std::optional<std::string> savedAsanOptions_;
};

TEST_F(RUDRarivuviduvTest, ACrashIsToldAndDeliveredAtTheNextLaunchOnly) {
  crashingRun();

  Launch second = deliveringRun([&] { return !deliveredReports().empty(); });
  EXPECT_EQ(second.previouslyCrashed, 1);
  EXPECT_EQ(second.started, 1);
  auto reports = deliveredReports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& files = reports[0];
  EXPECT_TRUE(files.count("mach_exception.crsrecord.symbolicated") || files.count("signal.crsrecord.symbolicated"))
      << "the crash arrives symbolicated";
  ASSERT_TRUE(files.count("internal_incremental_kv.crsrecord") || files.count("internal_compacted_kv.crsrecord"));
  // Key-value pairs may sit in the compacted file, the incremental one or both, so the two are
  // joined before the search.
  std::string internal = files.count("internal_compacted_kv.crsrecord") ? files.at("internal_compacted_kv.crsrecord")
                                                                         : "";
  if (files.count("internal_incremental_kv.crsrecord")) internal += files.at("internal_incremental_kv.crsrecord");
  // Keys and log text are searched for in lower-case hexadecimal, two digits a byte: "filter"
  // becomes 66696c746572. The unsigned char keeps bytes above 127 from giving a negative index.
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
  // "clx:_ae " is eight characters long, so the number starts at index 8: "clx:_ae 1700000000000"
  // gives 1700000000000. The space in the prefix also keeps out longer event names that begin the
  // same way.
  const int64_t millis = std::stoll(crashes[0].substr(8));
  const int64_t now = static_cast<int64_t>(foundation::Date::now().timeIntervalSince1970() * 1000);
  // A time given in seconds would be about a thousand times smaller and fall below this bound.
  EXPECT_GT(millis, now - 3600 * 1000) << "the crash time, in milliseconds";
  EXPECT_LE(millis, now);
  // The crashed launch's directory is gone once its report is delivered, leaving the one belonging
  // to the second launch itself.
  EXPECT_EQ(activeDirectories(), std::set<std::string>{second.executionID});

  // The second launch ended by the parent's kill and not by a fault, so the third must not report
  // a crash. The report count stays at 1 because it still includes the earlier delivery.
  Launch third = deliveringRun();
  EXPECT_EQ(third.previouslyCrashed, 0);
  EXPECT_EQ(deliveredReports().size(), 1u) << "nothing new to send";
}

}  // namespace
}  // namespace tessera
