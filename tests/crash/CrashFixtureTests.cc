// Crash-time behaviour that needs a real process without sanitizers: the
// crash fixture (tests/fixtures/crash) runs one scenario in the test's home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "crash/CRSFile.h"
#include "tests/common/TestHome.h"
#include "tests/crash/CrashFixtureRun.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

using Outcome = test::FixtureOutcome;
using test::runFixture;

TEST(CrashFixtureTest, WritesIntoEachGuardPageAndTheProtectedContextDieBySegmentationFault) {
  const std::vector<std::vector<std::string>> scenarios = {
      {"guard", "first"}, {"guard", "middle"}, {"guard", "last"}, {"protected"}};
  for (const auto& scenario : scenarios) {
    Outcome outcome = runFixture(scenario);
    EXPECT_EQ(outcome.signal, SIGSEGV) << scenario.back() << " exited with " << outcome.exitStatus;
  }
}

// A file-size limit makes the write that crosses it fail with EFBIG: the
// process goes on, the lines before it stay whole and the torn one is
// skipped by the reader.
TEST(CrashFixtureTest, WritesCutShortByTheFileSizeLimitLoseOnlyTheirLine) {
  Outcome outcome = runFixture({"efbig", "1000"});
  ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
  EXPECT_EQ(outcome.exitStatus, 0);
  const std::string path = test::homePath() + "/records.crsrecord";
  EXPECT_EQ(fs::file_size(path), 1000u);
  auto sections = CRSFileReadSections(path.c_str(), false, nullptr);
  ASSERT_TRUE(sections);
  ASSERT_GE(sections->size(), 5u);
  EXPECT_LT(sections->size(), 100u);
  for (size_t i = 0; i < sections->size(); ++i) {
    EXPECT_EQ((*sections)[i]["record"]["index"], i);
    EXPECT_EQ((*sections)[i]["record"]["text"], "a line of a record file, long enough to be cut");
  }
}

TEST(CrashFixtureTest, AHandlerOnTheSignalStackWritesRecordsWithoutAllocating) {
  Outcome outcome = runFixture({"altstack"});
  ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
  EXPECT_EQ(outcome.exitStatus, 0);
  const std::string home = test::homePath();
  auto sections = CRSFileReadSections((home + "/signal.crsrecord").c_str(), false, nullptr);
  ASSERT_TRUE(sections);
  EXPECT_EQ(sections->size(), 1u);
  EXPECT_FALSE(fs::exists(home + "/malloc-on-signal-stack.marker"));

  // The marker itself works: a handler that does allocate leaves it.
  outcome = runFixture({"altstack", "malloc"});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_TRUE(fs::exists(home + "/malloc-on-signal-stack.marker"));
}

struct Frame {
  uint64_t pc = 0;
  unsigned repeats = 0;
  std::string name;
};

std::vector<Frame> readFrames() {
  std::vector<Frame> frames;
  std::ifstream in(test::homePath() + "/frames.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Frame frame;
    fields >> std::hex >> frame.pc >> std::dec >> frame.repeats >> frame.name;
    frames.push_back(frame);
  }
  return frames;
}

std::string describe(const std::vector<Frame>& frames) {
  std::string text;
  for (const Frame& frame : frames) text += frame.name + " x" + std::to_string(frame.repeats) + "\n";
  return text;
}

std::string readHomeFile(const char* name) {
  std::ifstream in(test::homePath() + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fixture's code has no frame pointers: every frame past the fault comes
// from the call-frame tables, through libc's own.
TEST(CrashFixtureTest, AFaultInAQsortComparatorUnwindsThroughLibcToMain) {
  Outcome outcome = runFixture({"unwind", "qsort"});
  ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
  const std::vector<Frame> frames = readFrames();
  ASSERT_GE(frames.size(), 6u) << describe(frames);
  EXPECT_EQ(frames[0].name, "tesseraFixtureCompare") << describe(frames);
  size_t next = 1;
  EXPECT_TRUE(frames[next].name.starts_with("libc:")) << describe(frames);
  while (next < frames.size() && frames[next].name.starts_with("libc:")) ++next;
  const char* callers[] = {"tesseraFixtureC", "tesseraFixtureB", "tesseraFixtureA"};
  for (const char* caller : callers) {
    ASSERT_LT(next, frames.size()) << describe(frames);
    EXPECT_EQ(frames[next++].name, caller) << describe(frames);
  }
  bool reachedMain = false;
  for (; next < frames.size(); ++next) reachedMain = reachedMain || frames[next].name == "main";
  EXPECT_TRUE(reachedMain) << describe(frames);
}

// An overflow faults on the first instruction that touches the guard: the
// walk folds the recursion into one repeated pc and goes on to the thread's
// start, without a trace line in the log.
TEST(CrashFixtureTest, AnOverflowOfASmallThreadFoldsTheRecursionAndReachesTheThreadStart) {
  Outcome outcome = runFixture({"unwind", "overflow"});
  ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
  const std::vector<Frame> frames = readFrames();
  ASSERT_GE(frames.size(), 4u) << describe(frames);
  EXPECT_EQ(frames[0].name, "tesseraFixtureRecurse");
  EXPECT_EQ(frames[1].name, "tesseraFixtureRecurse");
  // 128 KiB of frames of at least 64 bytes.
  EXPECT_GT(frames[1].repeats, 500u) << describe(frames);
  EXPECT_LT(frames[1].repeats, 128u * 1024 / 16) << describe(frames);
  EXPECT_EQ(frames[2].name, "tesseraFixtureThreadMain") << describe(frames);
  EXPECT_TRUE(frames[3].name.starts_with("libc:")) << describe(frames);
  EXPECT_EQ(readHomeFile("sdk.log").find("DW_CFA"), std::string::npos);
}

// The main stack holds about a hundred thousand frames of the recursion: they
// count against the repeat limit, not the frame limit, and main still shows
// below them. The time bound is set far beyond what a busy machine needs.
TEST(CrashFixtureTest, AnOverflowOfTheMainStackStillListsMain) {
  Outcome outcome = runFixture({"unwind", "main", "600000000000"});
  ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
  const std::vector<Frame> frames = readFrames();
  ASSERT_GE(frames.size(), 3u) << describe(frames);
  EXPECT_EQ(frames[1].name, "tesseraFixtureRecurse");
  EXPECT_GT(frames[1].repeats, 10000u) << describe(frames);
  bool reachedMain = false;
  for (const Frame& frame : frames) reachedMain = reachedMain || frame.name == "main";
  EXPECT_TRUE(reachedMain) << describe(frames);
}

TEST(CrashFixtureTest, WithTheTimeBoundSpentAThreadKeepsOnlyItsOwnPC) {
  Outcome outcome = runFixture({"unwind", "qsort", "0"});
  ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
  const std::vector<Frame> frames = readFrames();
  ASSERT_EQ(frames.size(), 1u) << describe(frames);
  EXPECT_EQ(frames[0].name, "tesseraFixtureCompare");
  EXPECT_NE(readHomeFile("sdk.log").find("the time allowed for the capture has passed"), std::string::npos);
}

// A whole process in one capture: 500 idle threads, a named one, one in a
// named queue, one blocking every signal (it keeps empty registers once the
// parking deadline has passed), and the faulting main thread.
TEST(CrashFixtureTest, ACaptureListsEveryThreadWithNamesLabelsAndFigures) {
  Outcome outcome = runFixture({"capture"});
  ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
  const std::string home = test::homePath();
  auto sections = CRSFileReadSections((home + "/capture.crsrecord").c_str(), false, nullptr);
  ASSERT_TRUE(sections);
  nlohmann::json bySection;
  for (const auto& section : *sections) bySection.update(section);
  const auto& threads = bySection["threads"];
  const auto& names = bySection["thread_names"];
  const auto& labels = bySection["dispatch_queue_names"];
  ASSERT_GE(threads.size(), 503u);
  ASSERT_EQ(names.size(), threads.size());
  ASSERT_EQ(labels.size(), threads.size());

  int crashed = 0;
  for (const auto& thread : threads) {
    if (!thread.value("crashed", false)) continue;
    ++crashed;
    EXPECT_NE(thread["registers"]["rip"], 0u);
    ASSERT_FALSE(thread["stacktrace"].empty());
    EXPECT_EQ(thread["stacktrace"][0], thread["registers"]["rip"]) << "the fault's own pc first";
    EXPECT_GE(thread["stacktrace"].size(), 3u) << "the fixture's frames under the fault";
  }
  EXPECT_EQ(crashed, 1);
  const auto named = std::find(names.begin(), names.end(), "capture-named");
  EXPECT_NE(named, names.end());
  const auto blocked = std::find(names.begin(), names.end(), "capture-blocked");
  ASSERT_NE(blocked, names.end());
  const auto& silent = threads[blocked - names.begin()];
  EXPECT_EQ(silent["registers"]["rsp"], 0u);
  EXPECT_TRUE(silent["stacktrace"].empty());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "capture.fixture.queue"), labels.end());

  EXPECT_EQ(bySection["runtime"], nlohmann::json::parse(R"({"objc_selector":"","crash_info_entries":[]})"));
  const auto& stats = bySection["process_stats"];
  for (const char* key : {"active", "inactive", "wired", "freeMem", "free_mem", "virtual", "resident", "user_time",
                          "sys_time"}) {
    EXPECT_TRUE(stats.contains(key)) << key;
  }
  EXPECT_EQ(stats["freeMem"], stats["free_mem"]);
  EXPECT_GT(stats["resident"].get<uint64_t>(), 0u);
  EXPECT_LE(stats["resident"].get<uint64_t>(), stats["virtual"].get<uint64_t>());
  EXPECT_GT(bySection["storage"]["total"].get<uint64_t>(), 0u);
  EXPECT_TRUE(fs::exists(home + "/previously-crashed"));
  EXPECT_FALSE(fs::exists(home + "/malloc-on-signal-stack.marker")) << "the capture allocated";
}

}  // namespace
}  // namespace tessera
