// A report written by this test program, re-run as a child that crashes
// through the installed handlers, symbolicated here in the parent: the
// child's functions are named from the executable's symbol table, and those
// of a library only the child loaded from that library's file.
#include <dlfcn.h>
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
#include "platform/process/LoadedImages.h"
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

// Sets up the handlers into the parent's home, with a page to fault on.
void setUpForTheFault() {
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
}

TEST(CRSHandlerReportChild, DISABLED_CrashThroughTheHandlers) {
  ASSERT_NO_FATAL_FAILURE(setUpForTheFault());
  sortIntoTheFault();
  FAIL() << "the store did not fault";
}

TEST(CRSHandlerReportChild, DISABLED_CrashInALibraryLoadedAfterSetUp) {
  ASSERT_NO_FATAL_FAILURE(setUpForTheFault());
  void* library = ::dlopen(TESSERA_CRASH_IMAGE_FAULT, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  auto enter = reinterpret_cast<void (*)(char*)>(::dlsym(library, "crashTestFaultEnter"));
  ASSERT_NE(enter, nullptr);
  enter(lockedPage);
  FAIL() << "the store did not fault";
}

// Runs the child test until its crash; the crashed thread's index in the
// report's fault record.
size_t crashChild(const char* name) {
  {
    test::ChildRun child = test::ChildRun::test(name, {std::string(kChildHomeVariable) + "=" + test::homePath()},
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
  EXPECT_TRUE(lines && !lines->empty()) << "no report";
  if (!lines || lines->empty()) return SIZE_MAX;
  EXPECT_EQ((*lines)[0][CRSRecordSection::kMachException][CRSRecordKey::kCodes][0], 2) << "a page without access";
  size_t crashed = SIZE_MAX;
  for (const json& line : *lines) {
    if (!line.contains(CRSRecordSection::kThreads)) continue;
    for (size_t i = 0; i < line[CRSRecordSection::kThreads].size(); ++i) {
      if (line[CRSRecordSection::kThreads][i].value(CRSRecordKey::kCrashed, false)) crashed = i;
    }
  }
  EXPECT_NE(crashed, SIZE_MAX) << "no thread is marked as the one that faulted";
  return crashed;
}

// Symbolicates the report folder as the next launch does; its fault
// record's symbolicated threads.
json symbolicatedThreads(const std::string& dir) {
  auto operation = std::make_shared<CRSProcessReportOperation>(CRSInternalReport::reportWithPath(dir, "id"),
                                                               std::make_shared<CRSSymbolResolver>());
  operation->start();
  std::ifstream in(dir + "/mach_exception.crsrecord.symbolicated");
  std::string line;
  std::getline(in, line);
  const json out = json::parse(line, nullptr, false);
  return out.is_object() ? out[CRSRecordSection::kThreads] : json();
}

TEST(CRSHandlerReportTest, AChildsCrashIsSymbolicatedWithItsOwnFunctionsAndLibc) {
  if (test::kUnderThreadSanitizer) GTEST_SKIP() << test::kCrashTimeCodeUnderThreadSanitizer;
  const size_t crashed = crashChild("CRSHandlerReportChild.DISABLED_CrashThroughTheHandlers");
  ASSERT_NE(crashed, SIZE_MAX);
  const json threads = symbolicatedThreads(test::homePath() + "/report");
  ASSERT_TRUE(threads.is_array() && crashed < threads.size()) << threads;
  const json& frames = threads[crashed];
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

bool loadedHere(const std::string& path) {
  for (const process::LoadedImageRecord& image : process::loadedImageRecords()) {
    if (fs::path(image.path).filename() == fs::path(path).filename()) return true;
  }
  return false;
}

// The next launch has not loaded the library the crash happened in (a
// driver loaded in the run's first seconds): its frames are named from the
// library's file, found through the report's own image list; where that
// file is gone or another build, or the image has no build-id, they keep the
// library and their offset in it, and no name.
TEST(CRSHandlerReportTest, FramesInALibraryThisProcessNeverLoadedAreNamedFromItsFile) {
  if (test::kUnderThreadSanitizer) GTEST_SKIP() << test::kCrashTimeCodeUnderThreadSanitizer;
  const std::string file = fs::path(TESSERA_CRASH_IMAGE_FAULT).filename();
  ASSERT_FALSE(loadedHere(file)) << "only the child loads " << file;
  const size_t crashed = crashChild("CRSHandlerReportChild.DISABLED_CrashInALibraryLoadedAfterSetUp");
  ASSERT_NE(crashed, SIZE_MAX);
  const std::string dir = test::homePath() + "/report";

  // The library's range as the crashed run recorded it, and the crashed
  // thread's addresses.
  const auto images = CRSFileReadSections((dir + "/binary_images.crsrecord").c_str(), false, nullptr);
  ASSERT_TRUE(images);
  std::vector<json> imageLines = *images;
  json library;
  for (const json& line : imageLines) {
    if (line.contains(CRSRecordSection::kLoad) && line[CRSRecordSection::kLoad][CRSRecordKey::kPath] == TESSERA_CRASH_IMAGE_FAULT) {
      library = line[CRSRecordSection::kLoad];
    }
  }
  ASSERT_TRUE(library.is_object()) << "the crashed run recorded the library's load";
  const uint64_t base = library[CRSRecordKey::kBase];
  const uint64_t size = library[CRSRecordKey::kSize];
  const auto records = CRSFileReadSections((dir + "/mach_exception.crsrecord").c_str(), false, nullptr);
  json stack;
  for (const json& line : *records) {
    if (line.contains(CRSRecordSection::kThreads)) stack = line[CRSRecordSection::kThreads][crashed][CRSRecordKey::kStacktrace];
  }
  ASSERT_TRUE(stack.is_array());
  std::vector<size_t> inLibrary;
  for (size_t i = 0; i < stack.size(); ++i) {
    const uint64_t address = stack[i];
    if (address >= base && address - base < size) inLibrary.push_back(i);
  }

  const json threads = symbolicatedThreads(dir);
  ASSERT_TRUE(threads.is_array() && crashed < threads.size()) << threads;
  const json& frames = threads[crashed];
  ASSERT_EQ(frames.size(), stack.size());
  // The store, the function that goes down twice, the exported entry; then
  // the child's own test.
  const std::vector<std::string> expected = {"crashTestFaultStore", "crashTestFaultDescend", "crashTestFaultDescend",
                                             "crashTestFaultEnter"};
  ASSERT_EQ(inLibrary, (std::vector<size_t>{0, 1, 2, 3})) << frames;
  for (size_t i : inLibrary) {
    EXPECT_EQ(frames[i][CRSRecordKey::kLibrary], file) << i << ": " << frames[i];
    EXPECT_EQ(frames[i][CRSRecordKey::kSymbol], expected[i]) << i << ": " << frames[i];
    EXPECT_LT(frames[i][CRSRecordKey::kOffset].get<uint64_t>(), 256u) << i << ": " << frames[i];
  }
  EXPECT_TRUE(frames[4][CRSRecordKey::kSymbol].get<std::string>().find("DISABLED_CrashInALibraryLoadedAfterSetUp") !=
              std::string::npos)
      << frames[4];
  EXPECT_FALSE(loadedHere(file)) << "symbolication read the file; it loaded nothing";

  // The same report with the library's record changed as a later run could
  // find it.
  const std::string gone = fs::path(TESSERA_CRASH_IMAGE_FAULT).parent_path().string() + "/gone/" + file;
  std::string otherBuild = library[CRSRecordKey::kUuid];
  otherBuild[0] = otherBuild[0] == '0' ? '1' : '0';
  const std::pair<const char*, json> cases[] = {
      {"the file is gone", {{CRSRecordKey::kPath, gone}}},
      {"the file is another build", {{CRSRecordKey::kUuid, otherBuild}}},
      {"the image has no build-id", {{CRSRecordKey::kUuid, ""}}},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    std::ofstream out(dir + "/binary_images.crsrecord", std::ios::trunc);
    for (json line : imageLines) {
      if (line.contains(CRSRecordSection::kLoad) && line[CRSRecordSection::kLoad][CRSRecordKey::kBase] == base) {
        line[CRSRecordSection::kLoad].update(change);
      }
      out << line.dump() << "\n";
    }
    out.close();
    const json changed = symbolicatedThreads(dir);
    ASSERT_TRUE(changed.is_array() && crashed < changed.size()) << changed;
    for (size_t i : inLibrary) {
      EXPECT_EQ(changed[crashed][i], (json{{"symbol", nullptr}, {"offset", stack[i].get<uint64_t>() - base}, {"library", file}}))
          << i;
    }
    EXPECT_EQ(changed[crashed][4], frames[4]) << "the program's own frames are named as before";
  }
}

}  // namespace
}  // namespace tessera
