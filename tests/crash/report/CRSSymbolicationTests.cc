#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/report/CRSInternalReport.h"
#include "crash/report/CRSProcessReportOperation.h"
#include "crash/report/CRSSymbolResolver.h"
#include "platform/foundation/FileManager.h"
#include "platform/process/ElfReader.h"
#include "platform/process/LoadedImages.h"
#include "tests/common/Bytes.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

// A function of this executable that is not exported: only the file's symbol
// table names it.
__attribute__((noinline)) int symbolicationTarget(int n) {
  volatile int sum = 0;
  for (int i = 0; i < n; ++i) sum = sum + i * 7 + (sum >> 3);
  for (int i = 0; i < n; ++i) sum = sum - i * 5 + (sum << 1);
  return sum;
}

}  // namespace
}  // namespace tessera

// Two functions laid end to end, so that the address just before the second
// lies in the first (hidden: not exported).
asm(R"(
  .text
  .globl crsTestFirst
  .hidden crsTestFirst
  .type crsTestFirst, @function
crsTestFirst:
  nop
  nop
  nop
  ud2
  .size crsTestFirst, 5
  .globl crsTestSecond
  .hidden crsTestSecond
  .type crsTestSecond, @function
crsTestSecond:
  ret
  .size crsTestSecond, 1
)");
extern "C" void crsTestSecond();

namespace tessera {
namespace {

std::string uuidOf(const process::LoadedImageRecord& image) {
  char uuid[33];
  process::buildIdUuid(image.buildId.data(), image.buildId.size(), uuid);
  return uuid;
}

std::optional<process::LoadedImageRecord> loadedImage(bool mainProgram, const char* name = "") {
  for (const auto& image : process::loadedImageRecords()) {
    if (mainProgram ? image.isMainProgram : image.path.find(name) != std::string::npos) return image;
  }
  return std::nullopt;
}

// The crashed run had the executable at another address than this one.
constexpr uint64_t kShift = 0x10000000;

struct Report {
  std::string dir = test::homePath() + "/report";
  Report() { fs::create_directories(dir); }
  void write(const std::string& name, const std::vector<nlohmann::json>& lines) const {
    std::ofstream out(dir + "/" + name);
    for (const auto& line : lines) out << line.dump() << "\n";
  }
  nlohmann::json symbolicated(const std::string& name) const {
    std::ifstream in(dir + "/" + name + ".symbolicated");
    std::string line;
    std::getline(in, line);
    return nlohmann::json::parse(line, nullptr, false);
  }
};

nlohmann::json loadLine(uint64_t base, uint64_t size, const std::string& uuid, const std::string& path) {
  return {{"load", {{"base", base}, {"size", size}, {"uuid", uuid}, {"path", path}}}};
}

// The executable's record names a place it is no longer at: the same build,
// loaded here, is read instead.
TEST(CRSSymbolicationTest, FramesAreNamedDemangledAndPlaced) {
  auto executable = loadedImage(true);
  auto libc = loadedImage(false, "libc.so.6");
  ASSERT_TRUE(executable && libc);
  ASSERT_FALSE(uuidOf(*executable).empty()) << "the test program carries a build-id";
  const uint64_t target = reinterpret_cast<uintptr_t>(&symbolicationTarget);
  const uint64_t second = reinterpret_cast<uintptr_t>(&crsTestSecond);
  const uint64_t libcFunction = reinterpret_cast<uintptr_t>(&::getppid);
  ASSERT_TRUE(libc->contains(libcFunction));

  Report report;
  report.write("binary_images.crsrecord",
               {loadLine(executable->base + kShift, executable->size, uuidOf(*executable), "/old/place/tessera_app"),
                loadLine(libc->base, libc->size, uuidOf(*libc), libc->path),
                loadLine(0x1000, 0x1000, "00000000000000000000000000000000", "/gone/libold.so"),
                {{"unload", {{"base", 0x1000}, {"path", "/gone/libold.so"}}}},
                loadLine(0x1000, 0x2000, "11111111111111111111111111111111", "/gone/libnew.so"),
                {{"load", {{"base", nullptr}, {"size", 1}}}}});
  report.write("signal.crsrecord",
               {{{"signal", {{"time", 1}}}},
                {{"threads",
                  {{{"stacktrace", {target + kShift + 9, second + kShift, libcFunction + 1, 0x1800, 0x20}}},
                   {{"stacktrace", nlohmann::json::array()}}}}}});
  auto internal = CRSInternalReport::reportWithPath(report.dir, "id");
  auto operation =
      std::make_shared<CRSProcessReportOperation>(std::move(internal), std::make_shared<CRSSymbolResolver>());
  operation->start();
  EXPECT_EQ(operation->symbolResolver()->binaryImages().size(), 3u)
      << "load lines with base and size, of images not unloaded since";

  nlohmann::json out = report.symbolicated("signal.crsrecord");
  ASSERT_TRUE(out.is_object()) << out;
  const nlohmann::json& frames = out[CRSRecordSection::kThreads][0];
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0][CRSRecordKey::kSymbol], "tessera::(anonymous namespace)::symbolicationTarget(int)");
  EXPECT_TRUE(frames[0][CRSRecordKey::kRawSymbol].get<std::string>().starts_with("_ZN7tessera")) << frames[0];
  EXPECT_EQ(frames[0][CRSRecordKey::kOffset], 9);
  EXPECT_EQ(frames[0][CRSRecordKey::kLibrary], "tessera_app");
  // A return address at a function's start belongs to the code before it.
  EXPECT_EQ(frames[1][CRSRecordKey::kSymbol], "crsTestFirst");
  EXPECT_EQ(frames[1][CRSRecordKey::kOffset], 3);
  EXPECT_EQ(frames[2][CRSRecordKey::kSymbol], "getppid");
  EXPECT_FALSE(frames[2].contains(CRSRecordKey::kRawSymbol)) << "a plain name is written once";
  EXPECT_EQ(frames[2][CRSRecordKey::kOffset], 1);
  EXPECT_EQ(frames[2][CRSRecordKey::kLibrary], "libc.so.6");
  // The range of an unloaded library taken by another, whose file is gone:
  // the library and the offset in it, no name.
  EXPECT_EQ(frames[3], (nlohmann::json{{"symbol", nullptr}, {"offset", 0x800}, {"library", "libnew.so"}}));
  EXPECT_EQ(frames[4], (nlohmann::json{{"symbol", nullptr}, {"offset", 0}, {"library", nullptr}})) << "no image";
  EXPECT_EQ(out[CRSRecordSection::kThreads][1], nlohmann::json::array());
  // Crash files that are absent get no companion.
  EXPECT_FALSE(fs::exists(report.dir + "/exception.crsrecord.symbolicated"));
}

// A library without a symbol table: its exported functions are named by its
// dynamic symbols, the one it keeps to itself by nothing, and keeps only its
// library and its offset in it.
TEST(CRSSymbolicationTest, AStrippedLibraryNamesOnlyItsExportedFunctions) {
  void* handle = ::dlopen(TESSERA_CRASH_IMAGE_STRIPPED, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto hiddenOf = reinterpret_cast<int (*(*)())(int)>(::dlsym(handle, "crashTestStrippedHiddenFunction"));
  const uint64_t exported = reinterpret_cast<uintptr_t>(::dlsym(handle, "crashTestStrippedExported"));
  ASSERT_TRUE(hiddenOf && exported);
  const uint64_t hidden = reinterpret_cast<uintptr_t>(hiddenOf());
  auto library = loadedImage(false, "tessera_crash_test_image_stripped");
  ASSERT_TRUE(library);

  Report report;
  report.write("binary_images.crsrecord", {loadLine(library->base, library->size, uuidOf(*library), library->path)});
  report.write("signal.crsrecord", {{{"threads", {{{"stacktrace", {exported + 1, hidden + 1}}}}}}});
  auto operation = std::make_shared<CRSProcessReportOperation>(CRSInternalReport::reportWithPath(report.dir, "id"),
                                                               std::make_shared<CRSSymbolResolver>());
  operation->start();
  nlohmann::json out = report.symbolicated("signal.crsrecord");
  ASSERT_TRUE(out.is_object()) << out;
  const nlohmann::json& frames = out[CRSRecordSection::kThreads][0];
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0][CRSRecordKey::kSymbol], "crashTestStrippedExported");
  EXPECT_EQ(frames[0][CRSRecordKey::kOffset], 1);
  const std::string file = fs::path(library->path).filename();
  EXPECT_EQ(frames[0][CRSRecordKey::kLibrary], file);
  EXPECT_EQ(frames[1], (nlohmann::json{{"symbol", nullptr}, {"offset", hidden + 1 - library->base}, {"library", file}}));
  ::dlclose(handle);
}

TEST(CRSSymbolicationTest, NothingIsWrittenWithoutImagesOrWhereTheOutputCannotBe) {
  test::LogCapture log;
  Report report;
  report.write("signal.crsrecord", {{{"threads", {{{"stacktrace", {1, 2}}}}}}});
  auto operation = std::make_shared<CRSProcessReportOperation>(CRSInternalReport::reportWithPath(report.dir, "id"),
                                                               std::make_shared<CRSSymbolResolver>());
  operation->start();
  EXPECT_FALSE(fs::exists(report.dir + "/signal.crsrecord.symbolicated"));
  // A missing image list is not read; one that is there but yields nothing
  // is said.
  report.write("binary_images.crsrecord", {});
  EXPECT_FALSE(std::make_shared<CRSSymbolResolver>()->loadBinaryImagesFromFile(report.dir + "/binary_images.crsrecord"));
  ASSERT_TRUE(log.waitForLine("Failed to read binary image file " + report.dir + "/binary_images.crsrecord"));
  EXPECT_EQ(log.lines().size(), 1u) << testing::PrintToString(log.lines());
  fs::remove(report.dir + "/binary_images.crsrecord");

  report.write("exception.crsrecord", {{{"exception", {{"name", "x"}}}}});
  auto resolver = std::make_shared<CRSSymbolResolver>();
  EXPECT_FALSE(CRSProcessReportOperation::symbolicateFile(report.dir + "/exception.crsrecord", resolver));
  fs::create_directories(report.dir + "/signal.crsrecord.symbolicated/blocked");
  EXPECT_TRUE(CRSProcessReportOperation::symbolicateFile(report.dir + "/signal.crsrecord", resolver));
  EXPECT_TRUE(log.waitForLine("Failed to create output file"));
  EXPECT_FALSE(resolver->loadBinaryImagesFromFile(""));
}

// The atomic writes the file manager made, as its hook saw them, with what
// the companion's path held when the temporary file was written.
struct CompanionWrites {
  static inline std::vector<std::pair<foundation::AtomicWriteStep, std::string>> steps;
  static inline std::string heldMeanwhile;
  static void hook(foundation::AtomicWriteStep step, const std::string& path) {
    steps.emplace_back(step, path);
    if (step == foundation::AtomicWriteStep::kTemporaryWritten) {
      std::ifstream in(path);
      heldMeanwhile.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
};

// A companion is stored whole or not at all: a launch killed while it is
// written (between the two steps) finds the companion as it was before,
// here a cut one that an interrupted earlier processing left.
TEST(CRSSymbolicationTest, ACompanionIsStoredInOneAtomicWrite) {
  Report report;
  report.write("signal.crsrecord", {{{"threads", {{{"stacktrace", {0x20}}}}}}});
  const std::string companion = report.dir + "/signal.crsrecord.symbolicated";
  std::ofstream(companion) << R"({"threads":[[{"sym)";
  CompanionWrites::steps.clear();
  auto previous = foundation::FileManager::setAtomicWriteStepHookForTesting(&CompanionWrites::hook);
  EXPECT_TRUE(CRSProcessReportOperation::symbolicateFile(report.dir + "/signal.crsrecord",
                                                         std::make_shared<CRSSymbolResolver>()));
  foundation::FileManager::setAtomicWriteStepHookForTesting(previous);

  const std::vector<std::pair<foundation::AtomicWriteStep, std::string>> expected = {
      {foundation::AtomicWriteStep::kTemporaryWritten, companion}, {foundation::AtomicWriteStep::kRenamed, companion}};
  EXPECT_EQ(CompanionWrites::steps, expected);
  EXPECT_EQ(CompanionWrites::heldMeanwhile, R"({"threads":[[{"sym)") << "written in place";
  // The record writer's own line: keys in their order, one line.
  EXPECT_EQ(test::fileText(companion), R"({"threads":[[{"symbol":null,"offset":0,"library":null}]]})" "\n");
}

TEST(CRSDemangleOperationTest, ItaniumNamesAndTheirBlockInvokeForms) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"_ZN3foo3barEv", "foo::bar()"},
      {"__ZN3foo3barEv_block_invoke", "foo::bar()_block_invoke"},
      {"__ZN3foo3barEv_block_invoke_2", "foo::bar()_block_invoke_2"},
      {"__Z_block_invoke", std::nullopt},
      {"__ZN3foo3barEv", std::nullopt},
      {"_Zbogus", std::nullopt},
      {"_Z", std::nullopt},
      {"main", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(CRSDemangleOperation::demangleSymbol(name), expected) << (name ? name : "(null)");
  }
  EXPECT_EQ(CRSDemangleOperation::demangleCppSymbol("_ZSt9terminatev"), "std::terminate()");
}

}  // namespace
}  // namespace tessera
