// Reports a killed launch left part-way, taken up by the next one: a report
// left in processing/ (killed perhaps in the middle of its symbolication) is
// symbolicated again, the cut copy dropped first; what is left in prepared/
// of a report the transport already delivered (killed while its folder was
// being removed) is only removed, its files not judged. Each launch is a
// child run of this program: the crash reporter after a real crash, with the
// real event transport to the collection service.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/RUDApp.h"
#include "crash/capture/CRSContext.h"
#include "crash/report/CRSFileManager.h"
#include "crash/reporter/RUDRarivuviduv.h"
#include "installations/RUDInstallations.h"
#include "platform/base/Log.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Url.h"
#include "platform/net/Reachability.h"
#include "tests/common/Bytes.h"
#include "tests/common/ChildRun.h"
#include "tests/common/CollectionServer.h"
#include "tests/common/CrashTestServer.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"
#include "tests/crash/upload/ReportDirectory.h"
#include "transport/RDTCCTUploader.h"
#include "transport/RDTCORFlatFileStorage.h"
#include "transport/RDTCORPlatform.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLeftoverHomeVariable = "TESSERA_LEFTOVER_HOME";
constexpr const char* kLeftoverModeVariable = "TESSERA_LEFTOVER_MODE";
constexpr const char* kLeftoverCollectionVariable = "TESSERA_LEFTOVER_COLLECTION";
constexpr const char* kCrashFileNames[] = {"exception.crsrecord", "mach_exception.crsrecord", "signal.crsrecord"};

std::string leftoverVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Whether the transport has sent everything it took: no event stored or
// batched (a temporary file of a write is none).
bool leftoverTransportEmpty() {
  for (const std::string& root :
       {RDTCORFlatFileStorage::eventDataStoragePath(), RDTCORFlatFileStorage::batchDataStoragePath()}) {
    std::error_code error;
    for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
      if (entry->is_regular_file() && !entry->path().filename().string().starts_with(".")) return false;
    }
  }
  return true;
}

// One launch; by mode:
//   crash    configures and faults;
//   deliver  configures, waits until no earlier report is left in the
//            folders and the transport has sent what it took, and writes the
//            lines logged at the default level to lines.txt in the home.
void runLeftoverLaunch() {
  const std::string home = test::enterParentHome(kLeftoverHomeVariable);
  ASSERT_FALSE(home.empty());
  const std::string mode = leftoverVariable(kLeftoverModeVariable);
  RDTCCTUploader::setTestServerURL(foundation::Url::fromString(leftoverVariable(kLeftoverCollectionVariable)));
  RDTCORReachability::sharedInstance()->setCallbackFlags(net::kNetworkReachabilityFlagsReachable);
  dispatch::RunLoop::markMainThread();
  test::LogCapture log;

  RUDInstallations::load();
  RUDRarivuviduv::load();
  RUDApp::configure();
  std::shared_ptr<RUDRarivuviduv> reporter = RUDRarivuviduv::rarivuviduv();
  ASSERT_NE(reporter, nullptr);
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return !reporter->startPromise()->isPending(); }, 60));

  if (mode == "crash") {
    ASSERT_TRUE(CRSContextIsInitialized());
    char* page = static_cast<char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(page, MAP_FAILED);
    *reinterpret_cast<volatile char*>(page) = 1;
    FAIL() << "the store did not fault";
  }

  CRSFileManager tree;
  // A report's folder is gone once it holds none of the report's files: what
  // else was in it stays, and the folder with it.
  auto reports = [&](const std::vector<std::string>& folders) {
    size_t count = 0;
    for (const std::string& folder : folders) {
      std::error_code error;
      for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        if (entry->is_directory() || !CRSFileManager::isReportFileName(entry->path().filename().string())) continue;
        ++count;
        break;
      }
    }
    return count;
  };
  auto delivered = [&] {
    return reports(tree.processingPathContents()) == 0 && reports(tree.preparedPathContents()) == 0 &&
           reports(tree.activePathContents()) == 1 && leftoverTransportEmpty();
  };
  // Looked at in short turns, the main queue running in between.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(test::kWaitDeadlineSeconds);
  while (!delivered() && std::chrono::steady_clock::now() < deadline)
    dispatch::RunLoop::runUntil([] { return false; }, 0.05);
  ASSERT_TRUE(delivered()) << "the launch never delivered the earlier report";
  std::ofstream out(home + "/lines.txt");
  for (const test::LogCapture::Line& line : log.entries())
    if (line.level <= base::LogLevel::Notice) out << line.text << "\n";
}

TEST(CRSLeftoverChild, DISABLED_Launch) {
  runLeftoverLaunch();
  // Ended at once: the services' shutdown is not the subject.
  std::fflush(stdout);
  ::_exit(testing::Test::HasFailure() ? 1 : 0);
}

class CRSReportLeftoverTest : public testing::Test {
 protected:
  void SetUp() override { collection.setAnswer({200, ""}); }

  void launch(const std::string& mode) {
    const bool crash = mode == "crash";
    test::ChildRun child = test::ChildRun::test(
        "CRSLeftoverChild.DISABLED_Launch",
        {std::string(kLeftoverHomeVariable) + "=" + test::homePath(), std::string(kLeftoverModeVariable) + "=" + mode,
         std::string(kLeftoverCollectionVariable) + "=" + collection.baseUrl()},
        {.captureOutput = false, .leakCheck = false, .sanitizerSignals = !crash});
    const test::ChildOutcome outcome = child.outcome();
    if (crash) {
      EXPECT_EQ(outcome.signal, SIGSEGV) << "the crashing launch";
    } else {
      EXPECT_EQ(outcome.exitStatus, 0) << "the delivering launch";
    }
  }

  // The one report folder in active/: the crashed launch's, or the last
  // launch's own.
  std::string activeReport() {
    const std::vector<std::string> active = tree.activePathContents();
    return active.size() == 1 ? active[0] : "";
  }

  // What the last delivering launch logged at the default level.
  std::vector<std::string> loggedLines() {
    std::vector<std::string> lines;
    std::istringstream in(test::fileText(test::homePath() + "/lines.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test::CrashTestServer crashServer;
  test::CollectionServer collection;
  CRSFileManager tree;
};

TEST_F(CRSReportLeftoverTest, AReportLeftInProcessingIsSymbolicatedAgain) {
  launch("crash");
  const std::string crashed = activeReport();
  ASSERT_FALSE(crashed.empty());
  // The launch was killed in processing/, while the crash files' companions
  // were being written.
  const std::string processing = tree.processingPath() + "/" + fs::path(crashed).filename().string();
  fs::rename(crashed, processing);
  std::vector<std::string> withThreads;
  for (const char* name : kCrashFileNames) {
    if (test::fileText(processing + "/" + name).find("\"threads\"") == std::string::npos) continue;
    withThreads.push_back(name);
    test::writeFile(processing + "/" + name + ".symbolicated", R"({"threads":[[{"symbol":"cra)");
  }
  ASSERT_FALSE(withThreads.empty()) << "the crash recorded no threads";

  launch("deliver");
  const auto reports = test::decodedCrashReports(collection.requests());
  ASSERT_EQ(reports.size(), 1u);
  for (const std::string& name : withThreads) {
    auto companion = reports[0].find(name + ".symbolicated");
    ASSERT_NE(companion, reports[0].end()) << name << " arrives without its symbolicated copy";
    const nlohmann::json line = nlohmann::json::parse(companion->second, nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << name << ".symbolicated is cut: " << companion->second;
    EXPECT_TRUE(line.contains("threads")) << line;
  }
  for (const std::string& line : loggedLines())
    EXPECT_EQ(line.find(".symbolicated"), std::string::npos) << "the cut copy was judged: " << line;
}

TEST_F(CRSReportLeftoverTest, WhatIsLeftInPreparedOfADeliveredReportIsOnlyRemoved) {
  launch("crash");
  const std::string crashed = activeReport();
  ASSERT_FALSE(crashed.empty());
  const std::string identifier = fs::path(crashed).filename().string();
  const std::string copy = test::homePath() + "/crashed-" + identifier;
  fs::copy(crashed, copy, fs::copy_options::recursive);
  launch("deliver");
  ASSERT_EQ(test::decodedCrashReports(collection.requests()).size(), 1u);

  // A launch killed while removing the delivered report's folder from
  // prepared/ left part of it: its metadata and crash record already gone.
  const std::string prepared = tree.preparedPath() + "/" + identifier;
  fs::copy(copy, prepared, fs::copy_options::recursive);
  fs::remove(prepared + "/metadata.crsrecord");
  for (const char* name : kCrashFileNames) {
    fs::remove(prepared + "/" + name);
    fs::remove(prepared + "/" + std::string(name) + ".symbolicated");
  }
  ASSERT_FALSE(fs::is_empty(prepared));

  launch("deliver");
  EXPECT_FALSE(fs::exists(prepared));
  EXPECT_EQ(test::decodedCrashReports(collection.requests()).size(), 1u) << "the report went again";
  for (const std::string& line : loggedLines())
    EXPECT_EQ(line.find(identifier), std::string::npos) << "the delivered report's files were judged: " << line;
}

// What stands at a pending report's files, its sdk.log and the crash marker
// instead of the files goes through the one clearing step, each said in a
// line: a folder holding a file is moved aside and kept, inside the report's
// folder, which keeps it after the report is delivered (its own files
// removed one by one), moved aside in turn and said once; a marker holding
// bytes is moved aside with them.
TEST_F(CRSReportLeftoverTest, WhatStandsAtAReportsFilesIsKeptThroughItsDeliveryAndSaid) {
  launch("crash");
  const std::string crashed = activeReport();
  ASSERT_FALSE(crashed.empty());
  const std::string identifier = fs::path(crashed).filename().string();
  const char* replaced[] = {"log_a.crsrecord", "binary_images.crsrecord", "internal_incremental_kv.crsrecord",
                            "metadata.crsrecord", "sdk.log"};
  for (const char* name : replaced) {
    fs::remove(crashed + "/" + name);
    test::writeFile(crashed + "/" + name + "/notes.txt", std::string("notes at ") + name);
  }
  const std::string marker = tree.rootPath() + "/previously-crashed";
  ASSERT_TRUE(fs::exists(marker)) << "the crash left its marker";
  test::writeFile(marker, std::string(4096, 'm'));

  launch("deliver");
  const auto reports = test::decodedCrashReports(collection.requests());
  ASSERT_EQ(reports.size(), 1u) << "the report goes without the files it lost";
  EXPECT_TRUE(std::any_of(std::begin(kCrashFileNames), std::end(kCrashFileNames),
                          [&](const char* name) { return reports[0].contains(name); }))
      << "with its crash";
  const std::vector<std::string> lines = loggedLines();
  auto said = [&](const std::string& text) {
    for (const std::string& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  };
  // Delivered from prepared/, where its folder stays with the copies.
  const std::string folder = tree.preparedPath() + "/" + identifier;
  for (const std::string name : {"log_a.crsrecord", "binary_images.crsrecord", "internal_incremental_kv.crsrecord"}) {
    EXPECT_TRUE(said("holds " + name + " (a folder): it is not sent and is moved aside to " + crashed + "/" + name +
                     ".moved-aside-1"))
        << name << testing::PrintToString(lines);
  }
  EXPECT_TRUE(said("had its metadata.crsrecord unusable (a folder, moved aside to " + crashed +
                   "/metadata.crsrecord.moved-aside-1): it is replaced"))
      << testing::PrintToString(lines);
  EXPECT_TRUE(said("holds a folder for its sdk.log: it is not read and is moved aside to " + crashed +
                   "/sdk.log.moved-aside-1"))
      << testing::PrintToString(lines);
  const std::string folderAside = folder + ".moved-aside-1";
  EXPECT_TRUE(said("The report " + folder +
                   " holds what is not the crash reporter's own (binary_images.crsrecord.moved-aside-1 (a folder), "
                   "internal_incremental_kv.crsrecord.moved-aside-1 (a folder), log_a.crsrecord.moved-aside-1 (a "
                   "folder), metadata.crsrecord.moved-aside-1 (a folder), sdk.log.moved-aside-1 (a folder)): it is "
                   "kept, with the folder, moved aside to " + folderAside))
      << testing::PrintToString(lines);
  for (const char* name : replaced) {
    EXPECT_EQ(test::fileText(folderAside + "/" + name + ".moved-aside-1/notes.txt"), std::string("notes at ") + name)
        << "kept with what it holds";
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_TRUE(said("The crash marker " + marker +
                   " holds 4096 bytes though it is made empty: it still counts as present, its content is not read "
                   "and it is moved aside to " + marker + ".moved-aside-1"))
      << testing::PrintToString(lines);
  EXPECT_EQ(test::fileText(marker + ".moved-aside-1"), std::string(4096, 'm'));
  EXPECT_FALSE(fs::exists(marker));
}

// A report folder kept for what is not the crash reporter's own is said by
// the launch that keeps it, and by no later one: a place spoiled before
// every launch (here the record of the last launch's report) costs one line
// a launch.
TEST_F(CRSReportLeftoverTest, AKeptReportFolderIsSaidByTheLaunchThatKeepsItAlone) {
  std::vector<std::string> spoiled;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    launch("deliver");
    const std::vector<std::string> lines = loggedLines();
    for (size_t earlier = 0; earlier < spoiled.size(); ++earlier) {
      const size_t naming = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(spoiled[earlier]) != std::string::npos;
      });
      EXPECT_EQ(naming, earlier + 1 == spoiled.size() ? 1u : 0u) << spoiled[earlier] << testing::PrintToString(lines);
    }
    if (!spoiled.empty()) {
      const std::string aside = spoiled.back() + ".moved-aside-1";
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("The report " + spoiled.back() + " holds what is not the crash reporter's own "
                         "(log_a.crsrecord (a folder)): it is kept, with the folder, moved aside to " + aside) !=
               std::string::npos;
      })) << testing::PrintToString(lines);
      EXPECT_EQ(test::fileText(aside + "/log_a.crsrecord/notes.txt"), "notes");
    }
    // The record this launch's report keeps in active/, a folder holding
    // someone's file in its place.
    std::string report;
    for (const std::string& path : tree.activePathContents())
      if (std::find(spoiled.begin(), spoiled.end(), path) == spoiled.end()) report = path;
    ASSERT_FALSE(report.empty());
    fs::remove(report + "/log_a.crsrecord");
    test::writeFile(report + "/log_a.crsrecord/notes.txt", "notes");
    spoiled.push_back(report);
  }
}

// A link where a crash record or the crash marker belongs, dangling or not,
// is removed and said; a report whose only crash record it was is said and
// removed, never dropped without a word.
TEST_F(CRSReportLeftoverTest, ALinkAtTheOnlyCrashRecordOrTheMarkerIsRemovedAndSaid) {
  launch("crash");
  const std::string crashed = activeReport();
  ASSERT_FALSE(crashed.empty());
  std::string crash;
  for (const char* name : kCrashFileNames) {
    if (fs::exists(crashed + "/" + name)) crash = name;
    fs::remove(crashed + "/" + name);
  }
  ASSERT_FALSE(crash.empty()) << "the crash left its record";
  fs::create_symlink(crashed + "/nowhere", crashed + "/" + crash);
  const std::string marker = tree.rootPath() + "/previously-crashed";
  fs::remove(marker);
  fs::create_symlink(tree.rootPath() + "/nowhere", marker);

  launch("deliver");
  EXPECT_TRUE(test::decodedCrashReports(collection.requests()).empty());
  const std::vector<std::string> lines = loggedLines();
  auto said = [&](const std::string& text) {
    for (const std::string& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(said("A crash left the report " + crashed +
                   " without a readable record (" + crash + ": a symbolic link): it is not sent and is removed"))
      << testing::PrintToString(lines);
  EXPECT_FALSE(fs::exists(fs::symlink_status(crashed)));
  EXPECT_TRUE(said("The crash marker " + marker +
                   " is a symbolic link, not the empty file it is made as: it still counts as present and is "
                   "removed"))
      << testing::PrintToString(lines);
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
}

}  // namespace
}  // namespace tessera
