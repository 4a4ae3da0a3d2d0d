// Crash-time behaviour that needs a real process without sanitizers: the
// crash fixture (tests/fixtures/crash) runs one scenario in the test's home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/ucontext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSFileReader.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/report/CRSInternalReport.h"
#include "crash/report/CRSProcessReportOperation.h"
#include "crash/report/CRSSymbolResolver.h"
#include "tests/common/Bytes.h"
#include "tests/common/TestHome.h"
#include "tests/crash/capture/CrashFixtureRun.h"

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
  return test::fileText(test::homePath() + "/" + name);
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

// The fixture's report symbolicated here: this process has not loaded the
// fixture's executable, whose frames are named from its file as the
// fixture's own loader named them; libc's as well.
TEST(CrashFixtureTest, AReportOfTheFixtureNamesItsFramesFromTheFilesItLoaded) {
  Outcome outcome = runFixture({"unwind", "qsort"});
  ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
  const std::vector<Frame> frames = readFrames();
  ASSERT_GE(frames.size(), 6u) << describe(frames);
  const std::string dir = test::homePath() + "/report";
  fs::create_directories(dir);
  fs::copy_file(test::homePath() + "/binary_images.crsrecord", dir + "/binary_images.crsrecord");
  nlohmann::json stacktrace = nlohmann::json::array();
  for (const Frame& frame : frames) stacktrace.push_back(frame.pc);
  std::ofstream(dir + "/signal.crsrecord") << nlohmann::json{{"threads", {{{"stacktrace", stacktrace}}}}}.dump()
                                           << "\n";

  auto operation = std::make_shared<CRSProcessReportOperation>(CRSInternalReport::reportWithPath(dir, "id"),
                                                               std::make_shared<CRSSymbolResolver>());
  operation->start();
  std::ifstream in(dir + "/signal.crsrecord.symbolicated");
  std::string line;
  std::getline(in, line);
  const nlohmann::json out = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(out.is_object()) << line;
  const nlohmann::json& symbolicated = out[CRSRecordSection::kThreads][0];
  ASSERT_EQ(symbolicated.size(), frames.size()) << out;
  size_t namedInLibc = 0, namedInFixture = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(frames[i].name);
    const bool inLibc = frames[i].name.starts_with("libc:");
    const std::string name = inLibc ? frames[i].name.substr(5) : frames[i].name;
    EXPECT_EQ(symbolicated[i][CRSRecordKey::kLibrary], inLibc ? "libc.so.6" : "tessera_crash_fixture");
    if (name.find('/') != std::string::npos) continue;  // the fixture's loader named no function
    EXPECT_EQ(symbolicated[i].value(CRSRecordKey::kRawSymbol, symbolicated[i][CRSRecordKey::kSymbol]), name);
    ++(inLibc ? namedInLibc : namedInFixture);
  }
  EXPECT_GE(namedInLibc, 1u) << describe(frames);
  EXPECT_GE(namedInFixture, 4u) << describe(frames);
}

TEST(CrashFixtureTest, WithTheTimeBoundSpentAThreadKeepsOnlyItsOwnPC) {
  Outcome outcome = runFixture({"unwind", "qsort", "0"});
  ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
  const std::vector<Frame> frames = readFrames();
  ASSERT_EQ(frames.size(), 1u) << describe(frames);
  EXPECT_EQ(frames[0].name, "tesseraFixtureCompare");
  EXPECT_NE(readHomeFile("sdk.log").find("the time allowed for the capture has passed"), std::string::npos);
}

// Figures of a /proc copy the fixture made right after its capture.
uint64_t procField(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
}

void expectNear(uint64_t actual, uint64_t expected, uint64_t tolerance, const char* what) {
  const uint64_t distance = actual > expected ? actual - expected : expected - actual;
  EXPECT_LE(distance, tolerance) << what << ": captured " << actual << ", /proc " << expected;
}

nlohmann::json readCapture() {
  auto sections = CRSFileReadSections((test::homePath() + "/capture.crsrecord").c_str(), false, nullptr);
  nlohmann::json bySection = nlohmann::json::object();
  if (sections) {
    for (const auto& section : *sections) bySection.update(section);
  }
  return bySection;
}

// Every thread of a capture has all its registers and a stack, only the
// stack and instruction pointers (and says so), or none at all (and says
// so): never zeros in place of registers. Returns how many have all.
size_t expectEveryThreadCapturedOrMarked(const nlohmann::json& threads) {
  size_t complete = 0;
  for (size_t i = 0; i < threads.size(); ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    const auto& thread = threads[i];
    const auto& registers = thread[CRSRecordKey::kRegisters];
    if (thread.value(CRSRecordKey::kUncaptured, false)) {
      EXPECT_TRUE(registers.empty()) << thread;
      EXPECT_TRUE(thread[CRSRecordKey::kStacktrace].empty()) << thread;
    } else {
      const bool partial = thread.value(CRSRecordKey::kPartialRegisters, false);
      EXPECT_EQ(registers.size(), partial ? 2u : 18u) << thread;
      EXPECT_NE(registers.value(CRSRecordKey::kRsp, uint64_t{0}), 0u) << thread;
      EXPECT_NE(registers.value(CRSRecordKey::kRip, uint64_t{0}), 0u) << thread;
      const auto& stack = thread[CRSRecordKey::kStacktrace];
      EXPECT_EQ(stack.empty() ? nlohmann::json(0) : stack[0], registers.value(CRSRecordKey::kRip, uint64_t{0}))
          << "its pc first: " << thread;
      complete += partial || registers.size() != 18 ? 0 : 1;
    }
  }
  return complete;
}

// A whole process in one capture: 1,100 idle threads, a named one, one in a
// named queue, three blocking every signal (they cannot park, so a tracer
// reads them), and the faulting main thread.
TEST(CrashFixtureTest, ACaptureListsEveryThreadWithNamesLabelsAndFigures) {
  Outcome outcome = runFixture({"capture"});
  ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
  const std::string home = test::homePath();
  const nlohmann::json bySection = readCapture();
  const auto& threads = bySection[CRSRecordSection::kThreads];
  const auto& names = bySection[CRSRecordSection::kThreadNames];
  const auto& labels = bySection[CRSRecordSection::kDispatchQueueNames];
  ASSERT_GE(threads.size(), 1106u);
  ASSERT_EQ(names.size(), threads.size());
  ASSERT_EQ(labels.size(), threads.size());

  // The fault's registers are the kernel's, each under its own name.
  const std::string faultBytes = readHomeFile("fault-registers.bin");
  ASSERT_EQ(faultBytes.size(), NGREG * sizeof(greg_t));
  std::vector<uint64_t> fault(NGREG);
  std::memcpy(fault.data(), faultBytes.data(), faultBytes.size());
  const std::pair<const char*, int> kernelOrder[] = {
      {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI},
      {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},
      {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15}, {"rip", REG_RIP}, {"eflags", REG_EFL}};
  int crashed = 0;
  for (const auto& thread : threads) {
    if (!thread.value(CRSRecordKey::kCrashed, false)) continue;
    ++crashed;
    ASSERT_EQ(thread[CRSRecordKey::kRegisters].size(), std::size(kernelOrder));
    for (const auto& [name, index] : kernelOrder)
      EXPECT_EQ(thread[CRSRecordKey::kRegisters][name], fault[index]) << name;
    ASSERT_FALSE(thread[CRSRecordKey::kStacktrace].empty());
    EXPECT_EQ(thread[CRSRecordKey::kStacktrace][0], fault[REG_RIP]) << "the fault's own pc first";
    EXPECT_GE(thread[CRSRecordKey::kStacktrace].size(), 3u) << "the fixture's frames under the fault";
  }
  EXPECT_EQ(crashed, 1);

  // Parked or traced, every thread shows its registers and stack, the ones
  // that block every signal included.
  EXPECT_EQ(expectEveryThreadCapturedOrMarked(threads), threads.size());
  const auto named = std::find(names.begin(), names.end(), "capture-named");
  EXPECT_NE(named, names.end());
  EXPECT_EQ(std::count(names.begin(), names.end(), "capture-blocked"), 3);
  EXPECT_NE(std::find(labels.begin(), labels.end(), "capture.fixture.queue"), labels.end());

  EXPECT_EQ(bySection[CRSRecordSection::kRuntime],
            nlohmann::json::parse(R"({"objc_selector":"","crash_info_entries":[]})"));

  // The figures, against the /proc copies taken just after: sizes in bytes
  // (pages and KiB converted), CPU times in microseconds.
  const auto& stats = bySection[CRSRecordSection::kProcessStats];
  for (const char* key : {"active", "inactive", "wired", "freeMem", "free_mem", "virtual", "resident", "user_time",
                          "sys_time"}) {
    ASSERT_TRUE(stats.contains(key)) << key;
  }
  EXPECT_EQ(stats[CRSRecordKey::kFreeMemCamelCase], stats[CRSRecordKey::kFreeMem]);
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  std::istringstream statm(readHomeFile("statm.txt"));
  uint64_t sizePages = 0, residentPages = 0;
  ASSERT_TRUE(statm >> sizePages >> residentPages);
  constexpr uint64_t kMiB = 1024 * 1024;
  expectNear(stats[CRSRecordKey::kVirtual], sizePages * page, 16 * kMiB, "virtual");
  expectNear(stats[CRSRecordKey::kResident], residentPages * page, 16 * kMiB, "resident");
  const std::string meminfo = readHomeFile("meminfo.txt");
  expectNear(stats[CRSRecordKey::kActive], procField(meminfo, "\nActive:") * 1024, 256 * kMiB, "active");
  expectNear(stats[CRSRecordKey::kInactive], procField(meminfo, "\nInactive:") * 1024, 256 * kMiB, "inactive");
  expectNear(stats[CRSRecordKey::kWired], procField(meminfo, "\nUnevictable:") * 1024, 256 * kMiB, "wired");
  expectNear(stats[CRSRecordKey::kFreeMem], procField(meminfo, "\nMemFree:") * 1024, 256 * kMiB, "free");
  // utime and stime are fields 14 and 15 of stat, in clock ticks, after the
  // parenthesised name.
  const std::string stat = readHomeFile("stat.txt");
  std::istringstream afterName(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(afterName), {}};
  ASSERT_GE(fields.size(), 13u);
  const uint64_t tick = 1000000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  // The copy comes after the capture, and the resumed threads run on in
  // between for as long as a busy machine makes them: the captured times can
  // only be below the copy's (two ticks allowed for its rounding).
  const uint64_t userAfter = std::stoull(fields[11]) * tick, sysAfter = std::stoull(fields[12]) * tick;
  EXPECT_LE(stats[CRSRecordKey::kUserTime].get<uint64_t>(), userAfter + 2 * tick) << "user_time, /proc " << userAfter;
  EXPECT_LE(stats[CRSRecordKey::kSysTime].get<uint64_t>(), sysAfter + 2 * tick) << "sys_time, /proc " << sysAfter;
  EXPECT_GT(stats[CRSRecordKey::kSysTime].get<uint64_t>(), 0u) << "starting 1,100 threads takes system time";

  struct statfs disk {};
  ASSERT_EQ(::statfs(home.c_str(), &disk), 0);
  EXPECT_EQ(bySection[CRSRecordSection::kStorage][CRSRecordKey::kTotal],
            static_cast<uint64_t>(disk.f_blocks) * disk.f_bsize);
  EXPECT_TRUE(fs::exists(home + "/previously-crashed"));
  EXPECT_FALSE(fs::exists(home + "/malloc-on-signal-stack.marker")) << "the capture allocated";
}

// Where tracing is refused, the threads that block every signal show the
// stack and instruction pointers the kernel keeps for a blocked thread, and
// are marked as holding only those.
TEST(CrashFixtureTest, WithoutTracingBlockedThreadsKeepTheirStackAndPCAndSaySo) {
  Outcome outcome = runFixture({"capture", "proc"});
  ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
  const nlohmann::json bySection = readCapture();
  const auto& threads = bySection[CRSRecordSection::kThreads];
  const auto& names = bySection[CRSRecordSection::kThreadNames];
  ASSERT_GE(threads.size(), 1106u);
  ASSERT_EQ(names.size(), threads.size());
  expectEveryThreadCapturedOrMarked(threads);
  int blocked = 0;
  for (size_t i = 0; i < threads.size(); ++i) {
    if (names[i] != "capture-blocked") continue;
    ++blocked;
    EXPECT_TRUE(threads[i].value(CRSRecordKey::kPartialRegisters, false)) << threads[i];
  }
  EXPECT_EQ(blocked, 3);
}

}  // namespace
}  // namespace tessera
