// The crash handlers in a real process: the crash fixture runs the whole
// set-up into report/ of the test's home and then dies one way or another.
// Each way must leave its record (the fault port's for faults the kernel
// made, the signal handler's for the rest, the terminate handler's before
// the abort) and still end the process by the signal it would have died of.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crash/capture/CRSContext.h"
#include "crash/capture/CRSContextInitialize.h"
#include "crash/capture/CRSException.h"
#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSFileReader.h"
#include "crash/capture/CRSMachException.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/capture/CRSSignal.h"
#include "crash/report/CRSReportUtilities.h"
#include "tests/common/Bytes.h"
#include "tests/common/ChildRun.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"
#include "tests/crash/capture/CrashFixtureRun.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string home() { return test::homePath(); }
std::string reportFile(const std::string& name) { return home() + "/report/" + name; }

void clearHome() {
  for (const char* name : {"report", "previously-crashed", "malloc-on-signal-stack.marker", "ready",
                           "foreign-handler-ran", "handlers", "blocker"}) {
    fs::remove_all(home() + "/" + name);
  }
}

std::vector<json> handlerSections(const std::string& name) {
  auto read = CRSFileReadSections(reportFile(name).c_str(), false, nullptr);
  return read ? *read : std::vector<json>{};
}

using test::fileText;

std::string hex(const std::string& plain) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : plain) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A crash file: its first section named `section`, holding `fields`, then the
// capture with exactly one crashed thread whose walk starts at its own pc.
void expectCrashFile(const std::string& file, const std::string& section, const json& fields,
                     const std::string& row) {
  const std::vector<json> lines = handlerSections(file);
  ASSERT_GE(lines.size(), 7u) << row << ": " << file;
  ASSERT_TRUE(lines[0].contains(section)) << row << ": " << lines[0];
  for (const auto& [key, value] : fields.items()) {
    EXPECT_EQ(lines[0][section][key], value) << row << ": " << key << " in " << lines[0];
  }
  json bySection;
  for (const json& line : lines) bySection.update(line);
  for (const char* name : {"threads", "runtime", "dispatch_queue_names", "thread_names", "storage"}) {
    EXPECT_TRUE(bySection.contains(name)) << row << ": " << name;
  }
  int crashed = 0;
  for (const json& thread : bySection[CRSRecordSection::kThreads]) {
    if (!thread.value(CRSRecordKey::kCrashed, false)) continue;
    ++crashed;
    EXPECT_NE(thread[CRSRecordKey::kRegisters][CRSRecordKey::kRip], 0u) << row;
    ASSERT_FALSE(thread[CRSRecordKey::kStacktrace].empty()) << row;
    EXPECT_EQ(thread[CRSRecordKey::kStacktrace][0], thread[CRSRecordKey::kRegisters][CRSRecordKey::kRip]) << row;
  }
  EXPECT_EQ(crashed, 1) << row;
}

struct CrashRow {
  std::string mode;
  std::string file;
  std::string section;
  json fields;
  int deathSignal;
  // The abort after a recorded exception is recorded by the signal handler.
  bool abortRecordToo = false;
  // The terminate handler allocates on its way; every other path must not.
  bool allocates = false;
  // Nothing was thrown, or the handler was entered again: no exception record.
  bool noExceptionRecord = false;
};

const uint64_t kSentByTgkill = static_cast<uint64_t>(-6);

TEST(CRSHandlerTest, EachWayOfDyingLeavesItsRecordAndEndsByItsSignal) {
  const std::vector<CrashRow> rows = {
      {"null", "mach_exception.crsrecord", CRSRecordSection::kMachException,
       {{"exception", 1}, {"codes", {1, 0}}, {"name", "EXC_BAD_ACCESS"}, {"code_name", "KERN_INVALID_ADDRESS"},
        {"original_ports", 0}},
       SIGSEGV},
      {"null-worker", "mach_exception.crsrecord", CRSRecordSection::kMachException,
       {{"exception", 1}, {"codes", {1, 0}}, {"code_name", "KERN_INVALID_ADDRESS"}}, SIGSEGV},
      {"abort", "signal.crsrecord", CRSRecordSection::kSignal,
       {{"number", 6}, {"code", kSentByTgkill}, {"name", "SIGABRT"}, {"code_name", "ABORT"}}, SIGABRT},
      {"throw-runtime", "exception.crsrecord", CRSRecordSection::kException,
       {{"type", "c++"}, {"name", hex("std::runtime_error")}, {"reason", hex("the reason")}}, SIGABRT, true, true},
      {"throw-cstring", "exception.crsrecord", CRSRecordSection::kException,
       {{"type", "c++"}, {"name", hex("const char *")}, {"reason", hex("a C string")}}, SIGABRT, true, true},
      {"throw-int", "exception.crsrecord", CRSRecordSection::kException,
       {{"type", "c++"}, {"name", hex("int")}, {"reason", ""}}, SIGABRT, true, true},
      {"terminate", "signal.crsrecord", CRSRecordSection::kSignal, {{"number", 6}, {"name", "SIGABRT"}}, SIGABRT, false,
       true, true},
      {"terminate-again", "signal.crsrecord", CRSRecordSection::kSignal, {{"number", 6}, {"name", "SIGABRT"}}, SIGABRT,
       false, true, true},
      {"overflow", "mach_exception.crsrecord", CRSRecordSection::kMachException,
       {{"exception", 1}, {"name", "EXC_BAD_ACCESS"}}, SIGSEGV},
      {"overflow-worker", "mach_exception.crsrecord", CRSRecordSection::kMachException,
       {{"exception", 1}, {"name", "EXC_BAD_ACCESS"}}, SIGSEGV},
      {"overflow-thread", "mach_exception.crsrecord", CRSRecordSection::kMachException,
       {{"exception", 1}, {"name", "EXC_BAD_ACCESS"}}, SIGSEGV},
      {"divide", "mach_exception.crsrecord", CRSRecordSection::kMachException,
       {{"exception", 3}, {"name", "EXC_ARITHMETIC"}, {"code_name", nullptr}}, SIGFPE},
      // The kernel reports an int3 with SI_KERNEL and no address.
      {"int3", "mach_exception.crsrecord", CRSRecordSection::kMachException,
       {{"exception", 6}, {"codes", {128, 0}}, {"name", "EXC_BREAKPOINT"}}, SIGTRAP},
      {"wait", "signal.crsrecord", CRSRecordSection::kSignal,
       {{"number", 11}, {"code", 0}, {"address", 0}, {"name", "SIGSEGV"}, {"code_name", nullptr}}, SIGSEGV},
  };
  for (const CrashRow& row : rows) {
    clearHome();
    test::ChildRun child = test::startFixture({"crash", row.mode});
    if (row.mode == "wait") {
      // A SIGSEGV sent by another process.
      ASSERT_TRUE(test::waitUntil([] { return fs::exists(home() + "/ready"); }));
      ::kill(child.pid(), SIGSEGV);
    }
    const test::FixtureOutcome outcome = test::waitForFixture(child);
    EXPECT_EQ(outcome.signal, row.deathSignal) << row.mode << " exited with " << outcome.exitStatus;
    expectCrashFile(row.file, row.section, row.fields, row.mode);
    if (row.file == "exception.crsrecord") {
      EXPECT_FALSE(handlerSections(row.file)[0][CRSRecordSection::kException].contains(CRSRecordKey::kFrames))
          << row.mode;
    }
    if (row.abortRecordToo) {
      expectCrashFile("signal.crsrecord", CRSRecordSection::kSignal, {{"number", 6}, {"name", "SIGABRT"}},
                      row.mode + " (abort)");
    }
    if (row.noExceptionRecord) {
      EXPECT_FALSE(fs::exists(reportFile("exception.crsrecord"))) << row.mode;
    }
    if (row.section == "mach_exception") {
      EXPECT_FALSE(fs::exists(reportFile("signal.crsrecord"))) << row.mode;
    }
    if (!row.allocates) {
      EXPECT_FALSE(fs::exists(home() + "/malloc-on-signal-stack.marker")) << row.mode;
    }
    EXPECT_TRUE(fs::exists(home() + "/previously-crashed")) << row.mode;
  }
}

// The abort after an uncaught exception is captured while the threads the
// exception's capture parked or traced are just being let go: the second
// record still holds every one of them, each with its registers, and names
// them alike (the fixture throws once every thread has named itself).
TEST(CRSHandlerTest, AnUncaughtExceptionAndTheAbortAfterItHoldTheSameThreads) {
  clearHome();
  const test::FixtureOutcome outcome = test::runFixture({"crash", "throw-threads"});
  ASSERT_NE(outcome.exitStatus, 8) << "some thread of the fixture never named itself";
  EXPECT_EQ(outcome.signal, SIGABRT) << "exited with " << outcome.exitStatus;
  json records[2];
  const char* files[2] = {"exception.crsrecord", "signal.crsrecord"};
  for (int i = 0; i < 2; ++i) {
    records[i] = json::object();
    for (const json& line : handlerSections(files[i])) records[i].update(line);
    ASSERT_TRUE(records[i].contains(CRSRecordSection::kThreads)) << files[i];
    for (const json& thread : records[i][CRSRecordSection::kThreads]) {
      EXPECT_EQ(thread[CRSRecordKey::kRegisters].size(), 18u) << files[i] << ": " << thread;
      EXPECT_FALSE(thread[CRSRecordKey::kStacktrace].empty()) << files[i] << ": " << thread;
    }
  }
  auto sorted = [](json names) {
    std::vector<std::string> list = names.get<std::vector<std::string>>();
    std::sort(list.begin(), list.end());
    return list;
  };
  const auto names = sorted(records[0][CRSRecordSection::kThreadNames]);
  EXPECT_EQ(names, sorted(records[1][CRSRecordSection::kThreadNames]));
  EXPECT_EQ(std::count(names.begin(), names.end(), "fixture-idle"), 6);
  EXPECT_EQ(std::count(names.begin(), names.end(), "fixture-blocked"), 3);
  EXPECT_EQ(records[0][CRSRecordSection::kThreads].size(), records[1][CRSRecordSection::kThreads].size());
}

// The fixture runs on a small disk of its own (a tmpfs in a mount namespace
// of its own), fills it after set-up and faults: the space set aside at
// set-up still takes the whole record. The disk goes with the namespace, so
// the script copies the report out first.
TEST(CRSHandlerTest, ADiskFilledAfterSetUpStillTakesTheCrashRecord) {
  if (const auto refusal = test::mountNamespaceRefusal()) GTEST_SKIP() << *refusal;
  clearHome();
  const std::string disk = home() + "/disk";
  fs::create_directories(disk);
  const std::string script =
      "mount -t tmpfs -o size=8m tmpfs \"$1\" || exit 90; cd \"$1\" || exit 91; \"$2\" crash full-disk > \"$3/fill.txt\"; "
      "status=$?; cp -r report \"$3/\"; exit $status";
  const int status =
      test::ChildRun({"unshare", ::geteuid() == 0 ? "-m" : "-rm", "--propagation", "private", "sh", "-c", script, "sh",
                      disk, TESSERA_CRASH_FIXTURE, home()},
                     {}, {.captureOutput = false, .leakCheck = false})
          .wait(3 * test::kWaitDeadline);
  EXPECT_EQ(status, 128 + SIGSEGV) << "the fixture ends by its fault (90: the disk was not mounted)";
  EXPECT_EQ(fileText(home() + "/fill.txt"), "disk full\n");
  expectCrashFile("mach_exception.crsrecord", CRSRecordSection::kMachException,
                  {{"exception", 1}, {"name", "EXC_BAD_ACCESS"}}, "full disk");
  EXPECT_FALSE(fs::exists(reportFile("mach_exception.crsrecord.reserved")));
  EXPECT_TRUE(fs::exists(reportFile("signal.crsrecord.reserved"))) << "the other crash files keep their space";
}

// Two threads fault at once: as they come (race), and with the port's
// server holding the first fault's request until the second fault has
// reached the signal handler (race-held), which must wait for the record
// rather than end the process before it is written. The process ends after
// the record: by the first fault raised again, or with status 1 from the
// second.
TEST(CRSHandlerTest, TwoThreadsFaultingTogetherGiveOneRecord) {
  for (const char* mode : {"race", "race-held"}) {
    clearHome();
    const test::FixtureOutcome outcome = test::runFixture({"crash", mode});
    EXPECT_TRUE(outcome.signal == SIGSEGV || outcome.exitStatus == 1)
        << mode << ": " << outcome.signal << " " << outcome.exitStatus;
    expectCrashFile("mach_exception.crsrecord", CRSRecordSection::kMachException,
                    {{"exception", 1}, {"name", "EXC_BAD_ACCESS"}}, mode);
    int records = 0;
    for (const json& line : handlerSections("mach_exception.crsrecord")) {
      records += line.contains(CRSRecordSection::kMachException) ? 1 : 0;
    }
    EXPECT_EQ(records, 1) << mode;
    EXPECT_FALSE(fs::exists(reportFile("signal.crsrecord"))) << mode;
    if (std::string(mode) == "race-held") {
      // The second fault came in before the record and was parked in the
      // handler like any other thread.
      const std::string log = fileText(reportFile("sdk.log"));
      const size_t second = log.find("Signal: 11");
      ASSERT_NE(second, std::string::npos) << log;
      EXPECT_LT(second, log.find("Recording mach exception")) << log;
      json record;
      for (const json& line : handlerSections("mach_exception.crsrecord")) record.update(line);
      const json& names = record[CRSRecordSection::kThreadNames];
      const auto at = std::find(names.begin(), names.end(), "fixture-second");
      ASSERT_NE(at, names.end()) << names;
      const json& thread = record[CRSRecordSection::kThreads][at - names.begin()];
      EXPECT_EQ(thread[CRSRecordKey::kRegisters].size(), 18u) << thread;
      EXPECT_FALSE(thread[CRSRecordKey::kStacktrace].empty()) << thread;
    }
  }
}

// A program's own SIGSEGV handler and alternate stack, and an ignored
// SIGTRAP, all set before set-up: after the record the fault recurs under
// that handler, which still finds SIGTRAP ignored.
TEST(CRSHandlerTest, AnEarlierHandlerRunsAfterTheRecordAndAnIgnoredSignalStaysIgnored) {
  clearHome();
  const test::FixtureOutcome outcome = test::runFixture({"crash", "foreign"});
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitStatus, 7);
  EXPECT_EQ(fileText(home() + "/foreign-handler-ran"), "trap ignored\n");
  expectCrashFile("mach_exception.crsrecord", CRSRecordSection::kMachException, {{"exception", 1}}, "foreign");
}

// On main (the context's signal stack) and on a queue worker, whose own
// signal stack must hold the whole capture.
TEST(CRSHandlerTest, AFaultAfterThePortServerEndedIsRecordedByTheSignalHandler) {
  for (const char* mode : {"port-ended", "port-ended-worker"}) {
    clearHome();
    const test::FixtureOutcome outcome = test::runFixture({"crash", mode});
    EXPECT_EQ(outcome.signal, SIGSEGV) << mode;
    expectCrashFile("signal.crsrecord", CRSRecordSection::kSignal,
                    {{"number", 11}, {"code", 1}, {"address", 0}, {"name", "SIGSEGV"}, {"code_name", nullptr}},
                    mode);
    EXPECT_FALSE(fs::exists(reportFile("mach_exception.crsrecord"))) << mode;
    EXPECT_FALSE(fs::exists(home() + "/malloc-on-signal-stack.marker")) << mode;
  }
}

// The handlers are in place before set-up has finished: the fault is not
// lost and the process still ends by it.
TEST(CRSHandlerTest, AFaultDuringSetUpStillEndsTheProcessByItsSignal) {
  clearHome();
  const test::FixtureOutcome outcome = test::runFixture({"crash", "during-set-up"});
  EXPECT_EQ(outcome.signal, SIGSEGV) << "exited with " << outcome.exitStatus;
}

// A second thread faults once the signal handler has written its first
// line: it waits in the handler for the record, which is written whole and
// once, and the process ends after it (by the first fault, or with status 1
// from the second).
TEST(CRSHandlerTest, AFaultWhileTheSignalHandlerRecordsWaitsForTheRecord) {
  clearHome();
  const test::FixtureOutcome outcome = test::runFixture({"crash", "fault-while-recording"});
  EXPECT_TRUE(outcome.signal == SIGSEGV || outcome.exitStatus == 1) << outcome.signal << " " << outcome.exitStatus;
  expectCrashFile("signal.crsrecord", CRSRecordSection::kSignal, {{"number", 11}, {"name", "SIGSEGV"}},
                  "fault while recording");
  int records = 0;
  for (const json& line : handlerSections("signal.crsrecord")) {
    records += line.contains(CRSRecordSection::kSignal) ? 1 : 0;
  }
  EXPECT_EQ(records, 1);
}

TEST(CRSHandlerTest, TheCheckNamesAHandlerInstalledAfterOurs) {
  clearHome();
  const test::FixtureOutcome outcome = test::runFixture({"crash", "check"});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(fileText(home() + "/stderr.txt"),
            "[Rarivuviduv] The signal SIGBUS has a non-Rarivuviduv handler (tesseraForeignSignalHandler).  This will "
            "interfere with reporting.\n");
}

TEST(CRSHandlerTest, NamesOfSignalsAndExceptions) {
  struct SignalName {
    int number;
    const char* name;
    const char* codeName;
  };
  // Linux's numbers: 7 is SIGBUS, 31 SIGSYS; 10 and 12 are user signals here.
  const SignalName signalNames[] = {{4, "SIGILL", nullptr},  {5, "SIGTRAP", nullptr}, {6, "SIGABRT", "ABORT"},
                                    {7, "SIGBUS", nullptr},  {8, "SIGFPE", nullptr},  {11, "SIGSEGV", nullptr},
                                    {31, "SIGSYS", nullptr}, {10, "UNKNOWN", nullptr}, {12, "UNKNOWN", nullptr},
                                    {0, "UNKNOWN", nullptr}};
  for (const SignalName& row : signalNames) {
    EXPECT_STREQ(CRSSignalNameLookup(row.number), row.name) << row.number;
    EXPECT_EQ(CRSSignalCodeNameLookup(row.number) == nullptr, row.codeName == nullptr) << row.number;
  }
  struct ExceptionName {
    int type;
    int64_t firstCode;
    const char* name;
    const char* codeName;
  };
  const ExceptionName exceptionNames[] = {{1, 1, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS"},
                                          {1, 2, "EXC_BAD_ACCESS", "KERN_PROTECTION_FAILURE"},
                                          {1, 0, "EXC_BAD_ACCESS", nullptr},
                                          {2, 1, "EXC_BAD_INSTRUCTION", nullptr},
                                          {3, 2, "EXC_ARITHMETIC", nullptr},
                                          {6, 128, "EXC_BREAKPOINT", nullptr},
                                          {12, 0, "EXC_GUARD", nullptr},
                                          {5, 1, nullptr, nullptr}};
  for (const ExceptionName& row : exceptionNames) {
    const char* name = CRSMachExceptionNameLookup(row.type);
    const char* codeName = CRSMachExceptionCodeNameLookup(row.type, row.firstCode);
    EXPECT_EQ(std::string(name ? name : "(none)"), std::string(row.name ? row.name : "(none)")) << row.type;
    EXPECT_EQ(std::string(codeName ? codeName : "(none)"), std::string(row.codeName ? row.codeName : "(none)"))
        << row.type << " " << row.firstCode;
  }
}

TEST(CRSHandlerTest, SetUpWithoutAReportFolderStopsAfterAllocating) {
  CRSContextInitData input;
  input.previouslyCrashedFileRootPath = home();
  EXPECT_FALSE(CRSContextInitialize(input));
  EXPECT_NE(_crsAllocator, nullptr);
  EXPECT_NE(CRSExceptionQueue(), nullptr);
  EXPECT_FALSE(CRSContextIsInitialized());
  EXPECT_NE(std::get_terminate(), &CRSTerminateHandler);
  process::SignalAction action;
  ASSERT_TRUE(process::readAction(SIGSEGV, &action));
  EXPECT_FALSE(process::actionIsCrashHandler(action));
}

void otherTerminateHandler() { std::abort(); }

TEST(CRSHandlerTest, TheTerminateCheckWarnsOfAnotherHandlerOnly) {
  // The warning is for the application's log, which the reporter connects.
  CRSConnectApplicationLogToCore();
  const std::terminate_handler earlier = std::set_terminate(CRSTerminateHandler);
  {
    test::LogCapture log;
    CRSExceptionCheckHandlers();
    std::set_terminate(otherTerminateHandler);
    CRSExceptionCheckHandlers();
    std::set_terminate(earlier);
    ASSERT_TRUE(log.waitForLine("Warning: std::get_terminate is '"));
    const std::vector<std::string> warnings = log.linesContaining("std::get_terminate");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("tessera_crash_capture_tests'"), std::string::npos) << warnings[0];
  }
}

TEST(CRSHandlerTest, AReportFolderThatCannotBeWrittenStillLetsTheProcessDieByItsSignal) {
  clearHome();
  const test::FixtureOutcome outcome = test::runFixture({"crash", "unwritable"});
  EXPECT_EQ(outcome.signal, SIGSEGV) << "exited with " << outcome.exitStatus;
  EXPECT_FALSE(fs::exists(home() + "/blocker/report"));
}

TEST(CRSHandlerTest, WithATracerAttachedNothingIsInstalledButTheMetadataIsWritten) {
  if (const auto refusal = test::tracingRefusal()) GTEST_SKIP() << *refusal;
  clearHome();
  test::ChildRun child = test::startFixture({"crash", "debugger"});
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr), 0) << "ptrace";
  const test::FixtureOutcome outcome = test::waitForFixture(child);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(fileText(home() + "/handlers"), "other\nother\nother\nother\nother\nother\nother\nterminate other\n");
  EXPECT_NE(fileText(reportFile("sdk.log")).find("Debugger present - not installing handlers"), std::string::npos);
  EXPECT_EQ(handlerSections("metadata.crsrecord").size(), 4u);
}

TEST(CRSHandlerTest, SetUpWritesFourMetadataLinesAndTheNinthCustomExceptionOpensFileB) {
  clearHome();
  const test::FixtureOutcome outcome = test::runFixture({"crash", "custom"});
  EXPECT_EQ(outcome.exitStatus, 0);

  const std::vector<json> metadata = handlerSections("metadata.crsrecord");
  ASSERT_EQ(metadata.size(), 4u);
  const char* names[] = {"identity", "host", "application", "executable"};
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(metadata[i].contains(names[i])) << metadata[i];
  const json& identity = metadata[0][CRSRecordSection::kIdentity];
  EXPECT_EQ(identity[CRSRecordKey::kGenerator], "Rarivuviduv iOS SDK/7.3.0");
  EXPECT_EQ(identity[CRSRecordKey::kDisplayVersion], "7.3.0");
  EXPECT_EQ(identity[CRSRecordKey::kSessionId], "fixture-session");
  EXPECT_EQ(identity[CRSRecordKey::kInstallId], "fixture-install");
  EXPECT_EQ(identity[CRSRecordKey::kBetaToken], "");
  EXPECT_EQ(identity[CRSRecordKey::kAbsoluteLogTimestamps], true);
  EXPECT_TRUE(metadata[2][CRSRecordSection::kApplication][CRSRecordKey::kCustomBundleId].is_null());
  EXPECT_TRUE(metadata[3][CRSRecordSection::kExecutable].contains(CRSRecordKey::kUuid));
  const std::string raw = fileText(reportFile("metadata.crsrecord"));
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 4);

  const std::vector<json> a = handlerSections("custom_exception_a.crsrecord");
  const std::vector<json> b = handlerSections("custom_exception_b.crsrecord");
  ASSERT_EQ(a.size(), 8u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0][CRSRecordSection::kException][CRSRecordKey::kType], "custom");
  EXPECT_EQ(a[0][CRSRecordSection::kException][CRSRecordKey::kName], hex("custom 0"));
  EXPECT_EQ(b[0][CRSRecordSection::kException][CRSRecordKey::kName], hex("custom 8"));
  EXPECT_FALSE(b[0][CRSRecordSection::kException].contains(CRSRecordKey::kFrames));
}

}  // namespace
}  // namespace tessera
