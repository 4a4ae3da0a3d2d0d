// A report written by this test program, re-run as a child that crashes
// through the installed handlers, symbolicated here in the parent: the same
// executable, so the child's functions are named from its symbol table.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "crash/capture/CRSContext.h"
#include "crash/capture/CRSContextInitialize.h"
#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSFileReader.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/report/CRSInternalReport.h"
#include "crash/report/CRSProcessReportOperation.h"
#include "crash/report/CRSSymbolResolver.h"
#include "platform/process/FaultPort.h"
#include "tests/common/ChildRun.h"
#include "tests/common/ThreadSanitizer.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kChildHomeVariable = "TESSERA_CRASH_HANDLER_CHILD_HOME";

char* lockedPage = nullptr;

// Stores into a page that allows no access: UBSan would end a null store
// itself, before any fault.
__attribute__((noinline)) int crashingCompare(const void* left, const void* right) {
  *reinterpret_cast<volatile char*>(lockedPage) = 1;
  return *static_cast<const int*>(left) - *static_cast<const int*>(right);
}

__attribute__((noinline)) void sortIntoTheFault() {
  int values[] = {3, 1, 2};
  std::qsort(values, 3, sizeof(int), crashingCompare);
}

TEST(CRSHandlerReportChild, DISABLED_CrashThroughTheHandlers) {
  const std::string home = test::enterParentHome(kChildHomeVariable);
  ASSERT_FALSE(home.empty());
  lockedPage = static_cast<char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(lockedPage, MAP_FAILED);
  CRSContextInitData input;
  input.rootPath = home + "/report";
  input.previouslyCrashedFileRootPath = home;
  fs::create_directories(input.rootPath);
  ASSERT_TRUE(CRSContextInitialize(input));
  ASSERT_TRUE(test::waitUntil([] { return CRSContextIsInitialized() && process::serverThreadId() != 0; }));
  sortIntoTheFault();
  FAIL() << "the store did not fault";
}

TEST(CRSHandlerReportTest, AChildsCrashIsSymbolicatedWithItsOwnFunctionsAndLibc) {
  if (test::kUnderThreadSanitizer) GTEST_SKIP() << test::kCrashTimeCodeUnderThreadSanitizer;
  {
    test::ChildRun child = test::ChildRun::test("CRSHandlerReportChild.DISABLED_CrashThroughTheHandlers",
                                                {std::string(kChildHomeVariable) + "=" + test::homePath()},
                                                {.captureOutput = false,
                                                 .leakCheck = false,
                                                 .sanitizerSignals = false});
    EXPECT_TRUE(child.started());
    const test::ChildOutcome outcome = child.outcome();
    EXPECT_TRUE(outcome.ended && !outcome.exited) << "the child ends by its signal, not with status "
                                                  << outcome.exitStatus;
  }

  const std::string dir = test::homePath() + "/report";
  auto lines = CRSFileReadSections((dir + "/mach_exception.crsrecord").c_str(), false, nullptr);
  ASSERT_TRUE(lines && !lines->empty()) << "no report";
  EXPECT_EQ((*lines)[0][CRSRecordSection::kMachException][CRSRecordKey::kCodes][0], 2) << "a page without access";
  size_t crashed = SIZE_MAX;
  for (const json& line : *lines) {
    if (!line.contains(CRSRecordSection::kThreads)) continue;
    for (size_t i = 0; i < line[CRSRecordSection::kThreads].size(); ++i) {
      if (line[CRSRecordSection::kThreads][i].value(CRSRecordKey::kCrashed, false)) crashed = i;
    }
  }
  ASSERT_NE(crashed, SIZE_MAX);

  auto operation = std::make_shared<CRSProcessReportOperation>(CRSInternalReport::reportWithPath(dir, "id"),
                                                               std::make_shared<CRSSymbolResolver>());
  operation->start();
  std::ifstream in(dir + "/mach_exception.crsrecord.symbolicated");
  std::string line;
  std::getline(in, line);
  const json out = json::parse(line, nullptr, false);
  ASSERT_TRUE(out.is_object()) << line;
  const json& frames = out[CRSRecordSection::kThreads][crashed];
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0][CRSRecordKey::kSymbol],
            "tessera::(anonymous namespace)::crashingCompare(void const*, void const*)")
      << frames[0];
  EXPECT_TRUE(frames[0].value(CRSRecordKey::kRawSymbol, "").starts_with("_ZN7tessera")) << frames[0];
  bool libc = false, caller = false;
  for (const json& frame : frames) {
    libc = libc || frame[CRSRecordKey::kLibrary] == "libc.so.6";
    caller = caller || frame[CRSRecordKey::kSymbol] == "tessera::(anonymous namespace)::sortIntoTheFault()";
  }
  EXPECT_TRUE(libc) << frames;
  EXPECT_TRUE(caller) << frames;
}

}  // namespace
}  // namespace tessera
