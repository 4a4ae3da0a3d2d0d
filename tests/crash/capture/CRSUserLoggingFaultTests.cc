// The log lines of the A/B files under failing writes and under SIGKILL: a
// reader finds the earlier lines and then new ones in order, whole; a write
// the disk cut short costs its own line only, and a line written once the
// disk works again is never lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSFileReader.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/capture/CRSUserLogging.h"
#include "platform/process/SignalSafeIO.h"
#include "tests/common/ChildRun.h"
#include "tests/common/FaultSweep.h"
#include "tests/common/KillPoints.h"
#include "tests/common/TestHome.h"
#include "tests/crash/capture/CrashTestContext.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using test::CrashTestContext;

constexpr const char* kFaultChildHomeVariable = "TESSERA_CRASH_LOG_CHILD_HOME";

// Lines of one size (121 bytes in the file) that sort by their number.
std::string line(int number) {
  char text[16];
  std::snprintf(text, sizeof text, "%06d ", number);
  return text + std::string(33, '.');
}

struct LogFiles {
  std::vector<int> numbers;  // of the lines that parse, both files, sorted
  int unparsed = 0;          // lines that do not parse
  int unparsedNotLast = 0;   // of them, those not at the end of their file
};

LogFiles readLogs(const std::string& folder) {
  LogFiles found;
  for (const char* name : {"log_a.crsrecord", "log_b.crsrecord"}) {
    std::ifstream in(folder + "/" + name, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string text; std::getline(in, text);) lines.push_back(text);
    for (size_t i = 0; i < lines.size(); ++i) {
      nlohmann::json parsed = nlohmann::json::parse(lines[i], nullptr, false);
      std::optional<std::string> message;
      if (!parsed.is_discarded() && parsed.contains(CRSRecordSection::kLog) &&
          parsed[CRSRecordSection::kLog][CRSRecordKey::kMsg].is_string())
        message = CRSFileHexDecodeString(parsed[CRSRecordSection::kLog][CRSRecordKey::kMsg].get<std::string>());
      if (!message) {
        ++found.unparsed;
        if (i + 1 < lines.size()) ++found.unparsedNotLast;
        continue;
      }
      found.numbers.push_back(std::atoi(message->c_str()));
    }
  }
  std::sort(found.numbers.begin(), found.numbers.end());
  return found;
}

std::string described(const std::vector<int>& numbers) {
  std::string text;
  for (int number : numbers) text += std::to_string(number) + " ";
  return text;
}

// The signal-safe writes as the sweep's seam.
test::FaultSweep::Seam writeSeam() {
  return {[](int n, bool persistent) { process::failWriteForTesting(n, persistent); },
          [] { return static_cast<int>(process::writeCallsForTesting()); },
          [] { return static_cast<int>(process::writeFaultsForTesting()); }};
}

TEST(CRSUserLoggingFaultTest, AFailingWriteCostsOnlyTheLinesItCut) {
  struct Case {
    const char* name;
    uint32_t maxSize;
  };
  // Three earlier lines fill 363 bytes: with 400 the first new line swaps
  // the files.
  for (const Case& c : {Case{"crash log lines", 64000}, Case{"crash log lines across a swap", 400}}) {
    test::CrashSettings settings;
    settings.logBufferSize = c.maxSize;
    CrashTestContext context(settings);
    test::FaultSweep sweep;
    sweep.name = c.name;
    sweep.seam = writeSeam();
    sweep.prepare = [&] {
      CrashTestContext::drainLoggingQueue();
      fs::remove(context.path("log_a.crsrecord"));
      fs::remove(context.path("log_b.crsrecord"));
      _crsWritableContext->logging.activeUserLogPath = _crsContext->logging.logStorage.aPath;
      for (int i = 1; i <= 3; ++i) CRSLogToStorage(line(i));
    };
    sweep.operation = [] {
      for (int i = 4; i <= 6; ++i) CRSLogToStorage(line(i));
      return true;
    };
    sweep.reportsOutcome = false;  // logging reports nothing
    sweep.read = [&] { return described(readLogs(context.directory()).numbers); };
    // The earlier lines, then new ones in order. A fault that passes (a cut
    // write, and its rest failing) costs the one line it cut; one that stays
    // costs every line from it on.
    sweep.acceptable = [](const std::string& found, bool persistent) {
      std::istringstream in(found);
      std::vector<int> numbers;
      for (int number; in >> number;) numbers.push_back(number);
      if (numbers.size() < 3 || std::vector<int>(numbers.begin(), numbers.begin() + 3) != std::vector<int>{1, 2, 3})
        return false;
      std::vector<int> added(numbers.begin() + 3, numbers.end());
      if (!std::is_sorted(added.begin(), added.end()) ||
          std::adjacent_find(added.begin(), added.end()) != added.end())
        return false;
      if (persistent) {
        for (size_t i = 0; i < added.size(); ++i)
          if (added[i] != static_cast<int>(4 + i)) return false;
        return true;
      }
      return added.size() >= 2;
    };
    sweep.retry = false;
    test::runFaultSweep(sweep);
  }
}

// Keys the same way: the keys stored before are never lost, whatever write
// fails, a compaction included (the second new key makes one due).
TEST(CRSUserLoggingFaultTest, AFailingWriteNeverCostsAKeyStoredBefore) {
  CrashTestContext context;
  CRSKeyValueStorage* storage = &_crsContext->logging.userKVStorage;
  test::FaultSweep sweep;
  sweep.name = "crash keys with a compaction";
  sweep.seam = writeSeam();
  sweep.prepare = [&] {
    CrashTestContext::drainLoggingQueue();
    fs::remove(context.path("user_incremental_kv.crsrecord"));
    fs::remove(context.path("user_compacted_kv.crsrecord"));
    _crsWritableContext->logging.userKVCount = 0;
    for (const char* key : {"a", "b", "c"}) CRSUserLoggingRecordUserKeyValue(key, "old");
    _crsWritableContext->logging.userKVCount = storage->maxIncrementalCount - 2;
  };
  sweep.operation = [] {
    for (const char* key : {"d", "e", "f"}) CRSUserLoggingRecordUserKeyValue(key, "new");
    return true;
  };
  sweep.reportsOutcome = false;
  sweep.read = [storage] {
    std::string text;
    if (auto entries = CRSUserLoggingGetCompactedKVEntries(storage, true)) {
      std::map<std::string, std::string> sorted(entries->begin(), entries->end());
      for (const auto& [key, value] : sorted) text += key + "=" + value + " ";
    }
    return text;
  };
  // Every earlier key; of the new ones, all but the one a passing fault cut,
  // or those before a fault that stays.
  sweep.acceptable = [](const std::string& found, bool persistent) {
    if (found.rfind("a=old b=old c=old ", 0) != 0) return false;
    const std::string added = found.substr(std::string("a=old b=old c=old ").size());
    if (persistent) return added.empty() || added == "d=new " || added == "d=new e=new ";
    return added == "d=new e=new " || added == "d=new f=new " || added == "e=new f=new ";
  };
  sweep.retry = false;
  test::runFaultSweep(sweep);
}

// Logs numbered lines into small A/B files (a swap every few lines) and
// prints each number once its line is written, until it is killed.
TEST(CRSUserLoggingKillChild, DISABLED_LogUntilKilled) {
  const std::string home = test::enterParentHome(kFaultChildHomeVariable);
  ASSERT_FALSE(home.empty());
  test::CrashSettings settings;
  settings.logBufferSize = 1000;
  CrashTestContext context(settings, true, home + "/report");
  for (int n = 1;; ++n) {
    CRSLogToStorage(line(n));
    const std::string reported = std::to_string(n) + "\n";
    (void)!::write(STDOUT_FILENO, reported.data(), reported.size());
  }
}

TEST(CRSUserLoggingFaultTest, KilledWhileLoggingTheFilesHoldTheLatestLinesWhole) {
  SCOPED_TRACE(test::killSeedTrace());
  for (int steps : test::killPoints(5, 1, 250)) {
    SCOPED_TRACE("killed after " + std::to_string(steps) + " reported lines");
    fs::remove_all(test::homePath() + "/report");
    test::ChildRun child = test::ChildRun::test("CRSUserLoggingKillChild.DISABLED_LogUntilKilled",
                                                {std::string(kFaultChildHomeVariable) + "=" + test::homePath()},
                                                {.leakCheck = false});
    ASSERT_TRUE(child.started());
    int reported = 0;
    while (reported < steps) {
      std::optional<std::string> text = child.readLine();
      ASSERT_TRUE(text) << "the child stopped after " << reported << " lines";
      reported = std::atoi(text->c_str());
    }
    ASSERT_TRUE(child.kill());
    while (std::optional<std::string> text = child.readLine()) reported = std::atoi(text->c_str());

    LogFiles found = readLogs(test::homePath() + "/report");
    EXPECT_EQ(found.unparsedNotLast, 0) << "a torn line inside a file";
    EXPECT_LE(found.unparsed, 1) << "only the line being written may be cut";
    ASSERT_FALSE(found.numbers.empty());
    // The earlier file and the active one: one run of consecutive lines up
    // to the last reported (or the one after it, written but not reported).
    const std::vector<int>& numbers = found.numbers;
    EXPECT_TRUE(numbers.back() == reported || numbers.back() == reported + 1)
        << "last line " << numbers.back() << " after " << reported << " reported";
    for (size_t i = 1; i < numbers.size(); ++i)
      ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "a gap or a repeat in " << described(numbers);
    EXPECT_GE(numbers.size(), std::min<size_t>(reported, 8)) << "at least the lines of one full file";
  }
}

}  // namespace
}  // namespace tessera
