// A fault while GL starts, early in the camera's launch (before the window
// system and the camera screen are up, long before the service clients
// finish), still leaves a crash record: the child runs the application's own
// entry with a small library loaded ahead of EGL whose entry points fault,
// and the parent reads what the crash reporter wrote.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "crash/capture/CRSFileReader.h"
#include "crash/report/CRSInternalReport.h"
#include "crash/report/CRSProcessReportOperation.h"
#include "crash/report/CRSSymbolResolver.h"
#include "platform/ui/Application.h"
#include "tests/common/ChildRun.h"
#include "tests/common/RefusingPort.h"
#include "tests/common/TestHome.h"
#include "tests/common/ThreadSanitizer.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCrashChildHomeVariable = "TESSERA_LAUNCH_CRASH_CHILD_HOME";

TEST(LaunchCrashChild, DISABLED_LaunchUntilGLStarts) {
  ASSERT_FALSE(test::enterParentHome(kCrashChildHomeVariable).empty());
  ui::useOffscreenWindowSystem();
  char name[] = "tessera";
  char* argv[] = {name, nullptr};
  applicationMain(1, argv);
  ADD_FAILURE() << "the launch went through GL start without the fault";
}

// The report folders the launch left in the home: those holding a record of
// a fault.
std::vector<fs::path> faultRecords(const std::string& home) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (entry.path().filename() == "mach_exception.crsrecord") found.push_back(entry.path());
  }
  return found;
}

std::string filesIn(const std::string& home) {
  std::string list;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    list += "  " + entry.path().string().substr(home.size()) +
            (entry.is_regular_file() ? " (" + std::to_string(entry.file_size()) + " bytes)\n" : "/\n");
  }
  return list;
}

TEST(LaunchCrashTest, AFaultAsGLStartsLeavesARecordThatNamesIt) {
  if (test::kUnderThreadSanitizer) GTEST_SKIP() << test::kCrashTimeCodeUnderThreadSanitizer;
  test::RefusingPort services;
  {
    test::ChildRun child(test::ChildRun::test(
        "LaunchCrashChild.DISABLED_LaunchUntilGLStarts",
        {std::string(kCrashChildHomeVariable) + "=" + test::homePath(), "TESSERA_SERVICES_BASE=" + services.baseUrl(),
         std::string("LD_PRELOAD=") + TESSERA_GL_START_FAULT},
        {.captureOutput = false, .leakCheck = false, .sanitizerSignals = false}));
    const test::ChildOutcome outcome = child.outcome();
    ASSERT_TRUE(outcome.ended) << "the launch outlived the deadline";
    EXPECT_EQ(outcome.signal, SIGSEGV) << "the launch ended otherwise: exit status " << outcome.exitStatus;
  }

  // The fault port takes the fault before any signal handler.
  const std::vector<fs::path> records = faultRecords(test::homePath());
  ASSERT_EQ(records.size(), 1u) << "the home holds:\n" << filesIn(test::homePath());
  const auto sections = CRSFileReadSections(records[0].c_str(), false, nullptr);
  ASSERT_TRUE(sections && !sections->empty());
  const nlohmann::json& fault = (*sections)[0]["mach_exception"];
  EXPECT_EQ(fault.value("name", ""), "EXC_BAD_ACCESS") << fault;
  EXPECT_EQ(fault.value("code_name", ""), "KERN_INVALID_ADDRESS") << fault;
  ASSERT_EQ(fault["codes"].size(), 2u) << fault;
  EXPECT_EQ(fault["codes"][1], 0) << "the store through a null pointer";
  size_t crashed = SIZE_MAX;
  uint64_t pc = 0;
  for (const nlohmann::json& section : *sections) {
    if (!section.contains("threads")) continue;
    for (size_t i = 0; i < section["threads"].size(); ++i) {
      const nlohmann::json& thread = section["threads"][i];
      if (!thread.value("crashed", false)) continue;
      crashed = i;
      pc = thread["registers"].value("rip", uint64_t{0});
    }
  }
  ASSERT_NE(crashed, SIZE_MAX) << "no thread is marked as the one that faulted";

  // The faulting instruction lies in the library loaded ahead of EGL, as the
  // report's own image list places it.
  const std::string folder = records[0].parent_path().string();
  const auto images = CRSFileReadSections((folder + "/binary_images.crsrecord").c_str(), false, nullptr);
  ASSERT_TRUE(images);
  std::string faultingImage;
  for (const nlohmann::json& line : *images) {
    if (!line.contains("load")) continue;
    const uint64_t base = line["load"].value("base", uint64_t{0});
    if (base <= pc && pc - base < line["load"].value("size", uint64_t{0})) faultingImage = line["load"].value("path", "");
  }
  EXPECT_EQ(faultingImage, TESSERA_GL_START_FAULT) << "pc " << pc;

  // Symbolicated as the next launch does, which has not loaded the library:
  // its frames are named from its file all the same, and the fault came from
  // the screen's start inside the application's launch.
  auto operation = std::make_shared<CRSProcessReportOperation>(CRSInternalReport::reportWithPath(folder, "id"),
                                                               std::make_shared<CRSSymbolResolver>());
  operation->start();
  std::ifstream in(folder + "/mach_exception.crsrecord.symbolicated");
  std::string line;
  std::getline(in, line);
  const nlohmann::json report = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(report.is_object()) << line;
  const nlohmann::json& frames = report["threads"][crashed];
  const std::string library = fs::path(TESSERA_GL_START_FAULT).filename();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0]["library"], library) << frames[0];
  EXPECT_EQ(frames[0]["symbol"], "fault") << frames[0];
  bool screenStart = false;
  for (const nlohmann::json& frame : frames) {
    screenStart = screenStart || frame["symbol"] == "tessera::ui::Screen::mainScreen()";
  }
  EXPECT_TRUE(screenStart) << frames;
}

}  // namespace
}  // namespace tessera
