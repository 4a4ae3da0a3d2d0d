/*
 * These tests follow a crash report folder through its life on disk: how it is judged from the
 * files in it, how damaged files are mended or dropped, how the folder tree is made and cleared,
 * and how custom keys are added. makeReport, writeLines and placeFile build folders in the test
 * home, which CRSInternalReport, CRSCheckReportFiles, CRSCheckMarkerFile and CRSFileManager then
 * work on. Much of the behaviour shows up as log lines, which LogCapture collects; since the log
 * is written on its own queue, the tests wait for a line before they look at what was said.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crash/capture/CRSUtilities.h"
#include "crash/report/CRSFileManager.h"
#include "crash/report/CRSInternalReport.h"
#include "crash/report/CRSReport.h"
#include "crash/report/CRSReportCheck.h"
#include "tests/common/Bytes.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/crash/capture/CrashTestContext.h"
#include "tests/crash/NotAFile.h"
#include "tests/crash/upload/ReportDirectory.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using test::homePath;
using Method = test::FaultyFileManager::Method;

// Replaces what the file held and ends each line with a newline. Sizes expected further down count
// that newline: "kept" makes a file of 5 bytes.
void writeLines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path);
  for (const auto& line : lines) out << line << "\n";
}

// One section to a line, and the position matters: metadataSection is asked for identity at 0 and
// application at 2. The null install_id is there to be read back as a JSON null.
const char* kMetadata[] = {
    R"({"identity":{"session_id":"0123456789abcdef0123456789abcdef","started_at":1700000000,"build_version":"1.2.3","install_id":null}})",
    R"({"host":{"os_display_version":"6.1.0","os_build_version":"#1 SMP","platform":"linux"}})",
    R"({"application":{"build_version":"42","display_version":"4.2"}})",
};

// Makes a report folder with whole metadata and one record per named file. The mach exception's
// time is 100 seconds after the signal's, so a test can tell from the date which record it was
// taken from; the other files get a line that has no time.
std::string makeReport(const std::string& name, const std::vector<std::string>& files) {
  std::string dir = homePath() + "/" + name;
  fs::create_directories(dir);
  writeLines(dir + "/metadata.crsrecord", {kMetadata[0], kMetadata[1], kMetadata[2]});
  for (const std::string& file : files) {
    if (file == "mach_exception.crsrecord") {
      writeLines(dir + "/" + file, {R"({"mach_exception":{"time":1700000200}})"});
    } else if (file == "signal.crsrecord") {
      writeLines(dir + "/" + file, {R"({"signal":{"time":1700000100}})", R"({"threads":[]})"});
    } else {
      writeLines(dir + "/" + file, {R"({"x":{}})"});
    }
  }
  return dir;
}

// Logs and key-value files alone are not worth sending. Errors and custom exceptions are, without
// making the report a crash; any of the three crash files makes it both. The crash date comes from
// the mach exception before the signal: with both present it is 1700000200, not 1700000100. An
// exception record without a time gives no date by itself, and beside a signal the signal's time
// is used.
TEST(CRSInternalReportTest, WhichFilesExistDecideSubmissionCrashAndCrashDate) {
  struct Case {
    std::vector<std::string> files;
    bool needsToBeSubmitted;
    bool isCrash;
    std::optional<double> crashedOn;
  };
  const Case cases[] = {
      {{}, false, false, std::nullopt},
      {{"log_a.crsrecord", "user_incremental_kv.crsrecord", "internal_compacted_kv.crsrecord"}, false, false,
       std::nullopt},
      {{"errors_a.crsrecord"}, true, false, std::nullopt},
      {{"errors_b.crsrecord"}, true, false, std::nullopt},
      {{"custom_exception_b.crsrecord"}, true, false, std::nullopt},
      {{"exception.crsrecord"}, true, true, std::nullopt},
      {{"signal.crsrecord"}, true, true, 1700000100},
      {{"mach_exception.crsrecord"}, true, true, 1700000200},
      {{"signal.crsrecord", "mach_exception.crsrecord"}, true, true, 1700000200},
      {{"exception.crsrecord", "signal.crsrecord"}, true, true, 1700000100},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    auto report = CRSInternalReport::reportWithPath(makeReport("r" + std::to_string(index++), c.files));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->needsToBeSubmitted(), c.needsToBeSubmitted);
    EXPECT_EQ(report->isCrash(), c.isCrash);
    auto date = report->crashedOnDate();
    // Stops the test when just one side has a date, so that the comparison below never reads an
    // empty optional.
    ASSERT_EQ(date.has_value(), c.crashedOn.has_value());
    if (date) {
      EXPECT_EQ(date->timeIntervalSince1970(), *c.crashedOn);
    }
  }
}

TEST(CRSInternalReportTest, ReadsMetadataAndFollowsAMovedDirectory) {
  std::string dir = makeReport("first", {"errors_a.crsrecord"});
  auto report = CRSInternalReport::reportWithPath(dir);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->identifier(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(report->bundleVersion(), "42");
  EXPECT_EQ(report->bundleShortVersionString(), "4.2");
  EXPECT_EQ(report->OSVersion(), "6.1.0");
  EXPECT_EQ(report->OSBuildVersion(), "#1 SMP");
  EXPECT_EQ(report->dateCreated()->timeIntervalSince1970(), 1700000000);

  // The number is the line of the metadata file and the name is the section expected on it.
  CRSRecordIdentity identity(*report->metadataSection(0, "identity"));
  EXPECT_EQ(identity.build_version, nlohmann::json("1.2.3"));
  // A field written as null is kept as a JSON null, while a field that is not there, like the
  // platform of the empty host below, is an unset optional.
  EXPECT_EQ(identity.install_id, nlohmann::json(nullptr));
  CRSRecordApplication application(*report->metadataSection(2, "application"));
  EXPECT_EQ(application.display_version, nlohmann::json("4.2"));
  CRSRecordHost host(nlohmann::json::object());
  EXPECT_FALSE(host.platform);

  std::string moved = homePath() + "/moved";
  fs::rename(dir, moved);
  // The report still points at the old path, where no files are left, so there is nothing to send.
  // The answer changes once setPath names the new place: file presence is looked up again at each
  // question, not remembered from construction.
  EXPECT_FALSE(report->needsToBeSubmitted());
  report->setPath(moved);
  EXPECT_TRUE(report->needsToBeSubmitted());
  EXPECT_EQ(report->directoryName(), "moved");
  std::vector<std::string> crashFiles;
  // The folder holds errors_a.crsrecord and none of these three files: the enumeration names the
  // candidates in the current path without checking that they exist, so a caller has to cope with
  // a missing one.
  report->enumerateSymbolicatableFilesInContent([&](const std::string& path) { crashFiles.push_back(path); });
  EXPECT_EQ(crashFiles, (std::vector<std::string>{moved + "/exception.crsrecord", moved + "/mach_exception.crsrecord",
                                                  moved + "/signal.crsrecord"}));
}

// The folder is named by the run's identifier: metadata that names none
// (missing, damaged, larger than a run writes) costs the report its facts,
// not the report. Only what is no folder gives none.
TEST(CRSInternalReportTest, MetadataWithoutASessionIdNamesTheReportByItsFolder) {
  test::LogCapture log;
  const std::vector<std::vector<std::string>> metadata = {
      {},
      {"not json", R"({"host":{}})"},
      {R"({"identity":{"started_at":1}})"},
      {R"({"identity":{"session_id":null}})"},
      {kMetadata[0]},  // made larger than a run writes below
  };
  int index = 0;
  for (const auto& lines : metadata) {
    // Each folder gets a name of its own, m0 to m4, since that name is the identifier the report
    // is expected to fall back to.
    const std::string name = "m" + std::to_string(index++);
    std::string dir = homePath() + "/" + name;
    fs::create_directories(dir);
    if (!lines.empty()) writeLines(dir + "/metadata.crsrecord", lines);
    // index has already been advanced, so this holds for the last entry. Its first line is a good
    // identity, and the growth leaves that line as it was; the length, one byte over the maximum,
    // is what makes the session id go unused.
    if (index == static_cast<int>(metadata.size())) {
      fs::resize_file(dir + "/metadata.crsrecord", kCRSMetadataMaximumLength + 1);
    }
    auto report = CRSInternalReport::reportWithPath(dir);
    ASSERT_TRUE(report) << dir;
    EXPECT_EQ(report->identifier(), name);
  }
  // Nothing there is said; a file there is no report either, said by the
  // removal that follows.
  EXPECT_FALSE(CRSInternalReport::reportWithPath(homePath() + "/missing"));
  EXPECT_TRUE(log.waitForLine("Unable to read identifier at path " + homePath() + "/missing"));
  EXPECT_FALSE(CRSInternalReport::reportWithPath(homePath() + "/m0/metadata.crsrecord"));
  // An empty path or an empty identifier gives no report, even when the other argument is filled
  // in.
  EXPECT_FALSE(CRSInternalReport::reportWithPath("", "id"));
  EXPECT_FALSE(CRSInternalReport::reportWithPath("/x", ""));

  // A short metadata file reads as absent for the lookups past its end.
  std::string dir = homePath() + "/short";
  fs::create_directories(dir);
  // With the identity line alone, the host line at 1 and the application line at 2 lie past the
  // end. The lookups that need them give unset optionals, and the report itself is still made.
  writeLines(dir + "/metadata.crsrecord", {kMetadata[0]});
  auto report = CRSInternalReport::reportWithPath(dir);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->bundleVersion());
  EXPECT_FALSE(report->OSVersion());
}

// What a report's files hold after the check, the crash's first: a record
// cut short keeps its whole lines (and the time the run wrote it), damaged
// metadata gives way to its whole sections named by the folder, and a report
// with nothing usable to send is judged so.
// Puts at path what a case names: "<fifo>", "<folder>", "<link-zero>",
// "<link-large>" (test::NotAFile), or else a file with the text.
void placeFile(const std::string& path, const std::string& contents) {
  const std::map<std::string, test::NotAFile> kinds = {{"<fifo>", test::NotAFile::Fifo},
                                                       {"<folder>", test::NotAFile::Folder},
                                                       {"<link-zero>", test::NotAFile::LinkToDevZero},
                                                       {"<link-large>", test::NotAFile::LinkToLargeFile}};
  // The match is on the whole text, so record contents, even damaged ones, go to the branch that
  // writes a regular file.
  if (auto kind = kinds.find(contents); kind != kinds.end()) {
    test::putInPlaceOf(path, kind->second);
  } else {
    test::writeFile(path, contents);
  }
}

TEST(CRSReportCheckTest, MendsWhatCanBeKeptAndJudgesTheRest) {
  const std::string signal = R"({"signal":{"time":1700000100}})";
  const std::string threads = R"({"threads":[]})";
  struct Case {
    // Also the name of the report's folder, and so the identifier that replaces lost metadata: the
    // metadataGarbage case expects a session_id of "metadataGarbage".
    const char* name;
    std::map<std::string, std::string> files;  // written over the report's
    bool usable;
    std::map<std::string, std::optional<std::string>> after;  // nullopt: removed
    // A part of the log line is enough, which is why some cases give just a few words of it.
    std::string line;
  };
  const std::string intactMetadata = std::string(kMetadata[0]) + "\n" + kMetadata[1] + "\n" + kMetadata[2] + "\n";
  // In "cut" the third line stops at {"thr, so the two whole lines before it stay; in "zeros" 4096
  // null bytes after a whole line go the same way. A torn first line is different: the crash
  // record itself is lost, and the threads line after it does not make the report usable. A
  // damaged file beside a good signal record is removed and the report still goes. Mended metadata
  // is written anew from the parsed sections, which is why its keys come out in sorted order, not
  // in the order of kMetadata.
  const Case cases[] = {
      {"cut", {{"signal.crsrecord", signal + "\n" + threads + "\n{\"thr"}}, true,
       {{"signal.crsrecord", signal + "\n" + threads + "\n"}}, "holds signal.crsrecord cut short (1 damaged lines"},
      {"zeros", {{"signal.crsrecord", signal + "\n" + std::string(4096, '\0')}}, true,
       {{"signal.crsrecord", signal + "\n"}}, "cut short"},
      {"firstLineTorn", {{"signal.crsrecord", "{\"sig\n" + threads + "\n"}}, false, {}, "without a readable record"},
      {"otherCrashFileDamaged", {{"signal.crsrecord", signal + "\n"}, {"exception.crsrecord", "\x9f\x03"}}, true,
       {{"exception.crsrecord", std::nullopt}}, "holds exception.crsrecord without a readable crash line"},
      {"garbageLog", {{"signal.crsrecord", signal + "\n"}, {"log_a.crsrecord", "\x9f\x03"}}, true,
       {{"log_a.crsrecord", std::nullopt}}, "holds log_a.crsrecord (no readable line)"},
      {"emptyErrorsOnly", {{"errors_a.crsrecord", ""}}, false, {}, "holds no readable record to send"},
      {"metadataCut",
       {{"signal.crsrecord", signal + "\n"}, {"metadata.crsrecord", std::string(kMetadata[0]) + "\n{\"host\":{\"os"}},
       true,
       {{"metadata.crsrecord", R"({"identity":{"build_version":"1.2.3","install_id":null,)"
                               R"("session_id":"0123456789abcdef0123456789abcdef","started_at":1700000000}})"
                               "\n"}},
       "had its metadata.crsrecord damaged (1 of its lines): it is replaced by one keeping 1 of its sections"},
      {"metadataGarbage", {{"signal.crsrecord", signal + "\n"}, {"metadata.crsrecord", "\x9f\x03"}}, true,
       {{"metadata.crsrecord", "{\"identity\":{\"session_id\":\"metadataGarbage\"}}\n"}},
       "and the report goes with the identifier metadataGarbage from its folder's name"},
      // What is not a regular file is never opened as one: no wait on a
      // FIFO, no read through a link, and the line says what was there.
      {"crashFifo", {{"signal.crsrecord", "<fifo>"}}, false, {}, "(signal.crsrecord: a FIFO)"},
      {"otherCrashLinkToZero", {{"signal.crsrecord", signal + "\n"}, {"exception.crsrecord", "<link-zero>"}},
       true, {{"exception.crsrecord", std::nullopt}}, "holds exception.crsrecord (a symbolic link)"},
      {"logLinkToLarge", {{"signal.crsrecord", signal + "\n"}, {"log_a.crsrecord", "<link-large>"}}, true,
       {{"log_a.crsrecord", std::nullopt}}, "holds log_a.crsrecord (a symbolic link)"},
      {"errorsFolder", {{"signal.crsrecord", signal + "\n"}, {"errors_a.crsrecord", "<folder>"}}, true,
       {{"errors_a.crsrecord", std::nullopt}}, "holds errors_a.crsrecord (a folder)"},
      {"imagesFifo", {{"signal.crsrecord", signal + "\n"}, {"binary_images.crsrecord", "<fifo>"}}, true,
       {{"binary_images.crsrecord", std::nullopt}}, "holds binary_images.crsrecord (a FIFO)"},
      {"metadataFifo", {{"signal.crsrecord", signal + "\n"}, {"metadata.crsrecord", "<fifo>"}}, true,
       {{"metadata.crsrecord", "{\"identity\":{\"session_id\":\"metadataFifo\"}}\n"}},
       "had its metadata.crsrecord unusable (a FIFO)"},
      {"metadataFolder", {{"signal.crsrecord", signal + "\n"}, {"metadata.crsrecord", "<folder>"}}, true,
       {{"metadata.crsrecord", "{\"identity\":{\"session_id\":\"metadataFolder\"}}\n"}},
       "had its metadata.crsrecord unusable (a folder, moved aside to " + homePath() +
           "/metadataFolder/metadata.crsrecord.moved-aside-1)"},
      {"metadataLinkToLarge", {{"signal.crsrecord", signal + "\n"}, {"metadata.crsrecord", "<link-large>"}}, true,
       {{"metadata.crsrecord", "{\"identity\":{\"session_id\":\"metadataLinkToLarge\"}}\n"}},
       "had its metadata.crsrecord unusable (a symbolic link)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    const std::string dir = homePath() + "/" + c.name;
    fs::create_directories(dir);
    // Whole metadata goes in first and the case's files are put over it, so a case that does not
    // name the metadata file starts from a good one.
    test::writeFile(dir + "/metadata.crsrecord", intactMetadata);
    for (const auto& [name, contents] : c.files) placeFile(dir + "/" + name, contents);
    // The map is sorted by name, so this is the alphabetically first file of the case, not the
    // first one written in the table.
    const std::string first = dir + "/" + c.files.begin()->first;
    // An hour before the file was placed, so a file that was rewritten without having its time
    // restored stands out clearly.
    const auto written = fs::last_write_time(first) - std::chrono::hours(1);
    // symlink_status looks at the entry itself. A link is left alone here, since setting its time
    // would change the file it points to.
    if (fs::is_regular_file(fs::symlink_status(first))) fs::last_write_time(first, written);
    auto report = CRSInternalReport::reportWithPath(dir);
    ASSERT_TRUE(report);
    EXPECT_EQ(CRSCheckReportFiles(*report), c.usable);
    EXPECT_TRUE(log.waitForLine(c.line)) << testing::PrintToString(log.lines());
    for (const auto& [name, contents] : c.after) {
      if (!contents) {
        EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
        continue;
      }
      // The entry itself must be a regular file: a link left in place, even one to a regular file,
      // would fail here.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/" + name))) << name;
      EXPECT_EQ(test::fileText(dir + "/" + name), *contents) << name;
    }
    // The time was set back on the alphabetically first file, so it can be checked when that is
    // the signal record of a usable report. That holds for "cut" and "zeros", the two cases in
    // which the record is shortened.
    if (c.usable && c.files.begin()->first == "signal.crsrecord") {
      EXPECT_LT(std::chrono::abs(fs::last_write_time(dir + "/signal.crsrecord") - written), std::chrono::milliseconds(1))
          << "the time the run wrote it is kept";
    }
    if (c.usable) {
      // Judged once: a second look finds nothing to say.
      log.clear();
      EXPECT_TRUE(CRSCheckReportFiles(*report));
      // The log is written in order on a queue of its own.
      CRSErrorLog("checked again");
      ASSERT_TRUE(log.waitForLine("checked again"));
      // The one line is the "checked again" written just above, so the second check added none.
      EXPECT_EQ(log.lines().size(), 1u) << testing::PrintToString(log.lines());
    }
  }
}

// A marker counts by its presence: bytes in one are said and left, anything
// but a file in its place is said and removed, an empty one says nothing.
TEST(CRSReportCheckTest, AMarkerIsJudgedWithoutReadingIt) {
  const std::string marker = homePath() + "/marker";
  struct Case {
    std::string what;
    std::function<void()> place;
    std::string line;  // "" for none
    bool left;
  };
  // The message for "bytes" counts the three of "xyz". The file is moved to a name ending in
  // .moved-aside-1, while an empty marker stays where it is and is the one case with left set to
  // true.
  std::vector<Case> cases = {
      {"empty", [&] { test::writeFile(marker, ""); }, "", true},
      {"bytes", [&] { test::writeFile(marker, "xyz"); },
       "holds 3 bytes though it is made empty: it still counts as present, its content is not read and it is moved "
       "aside to " + marker + ".moved-aside-1",
       false},
  };
  // A folder holding a file is kept aside with what it holds; the rest
  // holds nothing and is removed.
  for (test::NotAFile kind : test::kNotAFiles) {
    // kind is captured by value because the function runs in a later loop, after this loop's
    // variable is gone; marker outlives both loops and can be captured by reference.
    cases.push_back({test::notAFileName(kind), [&, kind] { test::putInPlaceOf(marker, kind); },
                     std::string("is ") + test::notAFileFound(kind) +
                         ", not the empty file it is made as: it still counts as present and is " +
                         (test::notAFileHoldsData(kind) ? "moved aside to " + marker + ".moved-aside-1" : "removed"),
                     false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    // The marker and its moved-aside copy are both cleared, so that each case starts with the path
    // free and can expect the number 1 in the new name again.
    fs::remove_all(marker);
    fs::remove_all(marker + ".moved-aside-1");
    c.place();
    CRSCheckMarkerFile(marker, "test marker");
    // A line written after the check: once it has arrived, whatever the check logged is there too,
    // and a count of one line means that the check said nothing.
    CRSErrorLog("checked");
    ASSERT_TRUE(log.waitForLine("checked"));
    if (c.line.empty()) {
      EXPECT_EQ(log.lines().size(), 1u) << testing::PrintToString(log.lines());
    } else {
      EXPECT_TRUE(log.waitForLine("The test marker " + marker + " " + c.line)) << testing::PrintToString(log.lines());
    }
    // symlink_status tells whether an entry is still at the path without following a link, so a
    // link that was left behind would count as present whatever it points to.
    EXPECT_EQ(fs::exists(fs::symlink_status(marker)), c.left);
    if (c.what == test::notAFileName(test::NotAFile::Folder)) {
      EXPECT_EQ(test::fileText(marker + ".moved-aside-1/inside"), "x") << "what the folder held is kept";
    }
    if (c.what == "bytes") {
      EXPECT_EQ(test::fileText(marker + ".moved-aside-1"), "xyz") << "the bytes are kept";
    }
  }
  // 64 << 20 is 67108864 bytes, the size of the file the large link points to. Clearing the link
  // must not have cut or removed its target.
  EXPECT_EQ(fs::file_size(test::largeLinkTarget()), uint64_t{64} << 20);
}

TEST(CRSFileManagerTest, TreeUnderTheCachesDirectory) {
  CRSFileManager files;
  // The application's bundle identifier is a folder of the path, which keeps the files of two
  // applications apart; the settings and reports lie below it in v5.
  std::string root = homePath() + "/Library/Caches/zaz.udodoviruze.data/" + CRSApplicationGetBundleIdentifier();
  EXPECT_EQ(CRSApplicationGetBundleIdentifier(), "org.tessera.camera");
  EXPECT_EQ(files.rootPath(), root);
  EXPECT_EQ(files.settingsFilePath(), root + "/v5/settings/settings.json");
  EXPECT_EQ(files.settingsCacheKeyPath(), root + "/v5/settings/cache-key.json");
  EXPECT_EQ(files.legacyPreparedPath(), root + "/v5/reports/prepared-legacy");

  // One call makes the four folders checked below. The pending folder is not among them, and a
  // caller that needs it has to make it.
  ASSERT_TRUE(files.createReportDirectories());
  for (const char* name : {"active", "processing", "prepared", "prepared-legacy"}) {
    EXPECT_TRUE(fs::is_directory(root + "/v5/reports/" + name)) << name;
  }
  EXPECT_FALSE(fs::exists(files.pendingPath()));
  // Makes the folder for one run under active and returns its path. It must be open to its owner
  // alone, mode 0700, whatever default permissions the process runs with.
  auto run = files.setupNewPathForExecutionIdentifier("abc");
  ASSERT_TRUE(run);
  EXPECT_EQ(*run, files.activePath() + "/abc");
  EXPECT_EQ(fs::status(*run).permissions() & fs::perms::all, static_cast<fs::perms>(0700));
  // Existing: success, and a folder an earlier version left open is closed.
  fs::permissions(*run, static_cast<fs::perms>(0755));
  // The folder was set to 0755 just before. Success for a folder that exists already also means
  // its mode is put back to 0700.
  EXPECT_TRUE(files.createDirectoryAtPath(*run));
  EXPECT_EQ(fs::status(*run).permissions() & fs::perms::all, static_cast<fs::perms>(0700));
}

// Something else standing where a folder of the tree belongs would keep the
// folder from ever being made, or lead reports elsewhere: it is cleared, with
// a line, and the folder made. A file there may be someone's: it is moved
// aside and kept; a link or a FIFO holds nothing and is removed.
TEST(CRSFileManagerTest, WhatStandsInAFoldersPlaceIsClearedForTheFolder) {
  CRSFileManager files(homePath() + "/root");
  // The whole tree is made first, so that each case replaces a folder that was really there and
  // the rest of the tree is in order.
  ASSERT_TRUE(files.createReportDirectories());
  const std::string elsewhere = homePath() + "/elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    std::string folder;
    std::function<void(const std::string&)> place;
    const char* found;
    bool kept;
  };
  const Case cases[] = {
      {files.activePath(), [](const std::string& at) { test::writeFile(at, "x"); }, "a file of 1 byte", true},
      {files.processingPath(), [](const std::string& at) { test::writeFile(at, "x"); }, "a file of 1 byte", true},
      {files.preparedPath(), [](const std::string& at) { test::writeFile(at, "x"); }, "a file of 1 byte", true},
      {files.preparedPath(), [&](const std::string& at) { fs::create_symlink(elsewhere, at); }, "a symbolic link",
       false},
      {files.structurePath(), [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, "a FIFO",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    test::LogCapture log;
    // Clears the folder with its contents and the copy an earlier case moved aside. preparedPath
    // is used by two cases, and a file left at its .moved-aside-1 name would get in the way of the
    // checks on that name.
    fs::remove_all(c.folder);
    fs::remove_all(c.folder + ".moved-aside-1");
    c.place(c.folder);
    EXPECT_TRUE(files.createReportDirectories());
    const std::string fate = c.kept ? "moved aside to " + c.folder + ".moved-aside-1" : std::string("removed");
    // The line must name what was found, the folder it stood in for and what became of it, so
    // someone whose file was moved can find it again.
    EXPECT_TRUE(log.waitForLine(std::string("Found ") + c.found + " where the folder " + c.folder +
                                " belongs: it is " + fate + " and the folder made"))
        << testing::PrintToString(log.lines());
    if (c.kept) {
      EXPECT_EQ(test::fileText(c.folder + ".moved-aside-1"), "x") << "the file is kept";
    }
    // Checked without following links: if the symbolic link to elsewhere were still in place of
    // prepared, a check that followed it would see a folder and pass.
    for (const std::string& folder : {files.activePath(), files.processingPath(), files.preparedPath()})
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder))) << folder;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was made through the link";
}

TEST(CRSFileManagerTest, HiddenEntriesAreNeitherListedNorRemoved) {
  CRSFileManager files(homePath() + "/root");
  std::string dir = homePath() + "/list";
  fs::create_directories(dir + "/sub");
  writeLines(dir + "/.hidden", {"x"});
  writeLines(dir + "/a.multipartmime", {"x"});
  std::set<std::string> seen;
  // The callback gets the full path and the extension without its dot. A subfolder is listed like
  // a file, here with an empty extension, and .hidden is passed over.
  files.enumerateFilesInDirectory(dir, [&](const std::string& path, const std::string& extension) {
    seen.insert(path + "|" + extension);
  });
  EXPECT_EQ(seen, (std::set<std::string>{dir + "/a.multipartmime|multipartmime", dir + "/sub|"}));
  // A folder that does not exist reads as an empty one, and further down emptying it counts as
  // success, so callers need not check for it first.
  EXPECT_TRUE(files.contentsOfDirectory(homePath() + "/missing").empty());

  EXPECT_TRUE(files.removeContentsOfDirectoryAtPath(dir));
  EXPECT_TRUE(fs::exists(dir + "/.hidden"));
  // The listing is empty although .hidden is still in the folder: an empty listing does not mean
  // that the folder itself could be removed.
  EXPECT_EQ(files.contentsOfDirectory(dir).size(), 0u);
  EXPECT_TRUE(files.removeContentsOfDirectoryAtPath(homePath() + "/missing"));
}

// A delivered report's folder loses what the crash reporter wrote in it and
// nothing else: a dotfile, a compressed backup, a name one character off, a
// folder and a link under its own names are kept, with the folder, aside and
// said. A legacy package goes only under a package's name.
TEST(CRSFileManagerTest, AReportLosesOnlyWhatTheCrashReporterWrote) {
  CRSFileManager files(homePath() + "/root");
  ASSERT_TRUE(files.createReportDirectories());
  const std::string outside = homePath() + "/outside";
  writeLines(outside, {"elsewhere"});
  // own says whether the crash reporter writes a file of this name. Its record names also count
  // with .reserved, .symbolicated and .gz added, or as a hidden temporary file. The extension is
  // not enough: notes.crsrecord is not its own, and neither is metadata.crsrecor, which lacks a
  // letter.
  const struct {
    const char* name;
    bool own;
  } entries[] = {
      {"metadata.crsrecord", true},
      {"signal.crsrecord", true},
      {"signal.crsrecord.reserved", true},
      {"signal.crsrecord.symbolicated", true},
      {"signal.crsrecord.symbolicated.gz", true},
      {"log_a.crsrecord.gz", true},
      {"sdk.log", true},
      {".metadata.crsrecord.tmp-Ab12Cd", true},
      {".user_compacted_kv.crsrecord.tmp", true},
      {".my-notes", false},
      {"photos-backup.tar.gz", false},
      {"metadata.crsrecord2", false},
      {"metadata.crsrecor", false},
      {"notes.crsrecord", false},
      {"sdk.log.old", false},
  };
  const std::string report = files.processingPath() + "/0123456789abcdef0123456789abcdef";
  fs::create_directories(report);
  for (const auto& entry : entries) {
    // Each file holds its own name and a newline, so one that was kept can be told by its text. It
    // also gives the size in the log: photos-backup.tar.gz has 20 characters, hence 21 bytes.
    writeLines(report + "/" + entry.name, {entry.name});
    EXPECT_EQ(CRSFileManager::isReportFileName(entry.name), entry.own) << entry.name;
  }
  // These two entries have names of the crash reporter's own but are a folder and a link. The name
  // alone does not decide: it has to be a regular file to be deleted.
  fs::create_directories(report + "/exception.crsrecord");
  writeLines(report + "/exception.crsrecord/inside", {"someone's"});
  fs::create_symlink(outside, report + "/errors_a.crsrecord");

  test::LogCapture log;
  // Success means that the report is gone from its path, not that everything in it was deleted:
  // what was not the crash reporter's own is now in the folder moved aside.
  EXPECT_TRUE(files.removeItemAtPath(report));
  const std::string aside = report + ".moved-aside-1";
  EXPECT_FALSE(fs::exists(report));
  for (const auto& entry : entries) {
    if (entry.own) {
      EXPECT_FALSE(fs::exists(aside + "/" + entry.name)) << entry.name;
    } else {
      EXPECT_EQ(test::fileText(aside + "/" + entry.name), std::string(entry.name) + "\n") << entry.name;
    }
  }
  EXPECT_EQ(test::fileText(aside + "/exception.crsrecord/inside"), "someone's\n");
  EXPECT_TRUE(fs::is_symlink(aside + "/errors_a.crsrecord"));
  // The link was kept as a link, and the file it points to still has its text.
  EXPECT_EQ(test::fileText(outside), "elsewhere\n");
  EXPECT_TRUE(log.waitForLine("The report " + report + " holds what is not the crash reporter's own (.my-notes (a file"))
      << testing::PrintToString(log.lines());
  EXPECT_TRUE(log.waitForLine("photos-backup.tar.gz (a file of 21 bytes)")) << testing::PrintToString(log.lines());
  // Only what was left is counted as a report by its own files: none.
  for (const std::string& name : files.contentsOfDirectory(files.processingPath())) ADD_FAILURE() << name;

  // A legacy package goes; a file of another name in its folder is kept.
  const std::string package = files.legacyPreparedPath() + "/0123.multipartmime";
  const std::string backup = files.legacyPreparedPath() + "/photos-backup.tar.gz";
  writeLines(package, {"package"});
  writeLines(backup, {"someone's"});
  // The package goes for good because of its .multipartmime name. The backup is moved aside
  // instead, and that too returns true, since its path is free afterwards. "someone's" and a
  // newline make the 10 bytes of the message.
  EXPECT_TRUE(files.removeItemAtPath(package));
  EXPECT_FALSE(fs::exists(package));
  EXPECT_TRUE(files.removeItemAtPath(backup));
  EXPECT_EQ(test::fileText(backup + ".moved-aside-1"), "someone's\n");
  EXPECT_TRUE(log.waitForLine("Found a file of 10 bytes where a report belongs, " + backup)) << testing::PrintToString(log.lines());

  // A file the crash reporter wrote outside reports goes only under its own
  // name: a marker, yes; someone's file at a path it was handed, no.
  writeLines(files.rootPath() + "/launchmarker", {""});
  writeLines(files.rootPath() + "/my-marker", {"kept"});
  // With Wrote::kFile the name decides again, but the outcome for a foreign file differs from that
  // in a report folder: my-marker stays at its path, and the call returns false.
  EXPECT_TRUE(files.removeItemAtPath(files.rootPath() + "/launchmarker", CRSFileManager::Wrote::kFile));
  EXPECT_FALSE(fs::exists(files.rootPath() + "/launchmarker"));
  EXPECT_FALSE(files.removeItemAtPath(files.rootPath() + "/my-marker", CRSFileManager::Wrote::kFile));
  EXPECT_EQ(test::fileText(files.rootPath() + "/my-marker"), "kept\n");
  EXPECT_TRUE(log.waitForLine("Kept a file of 5 bytes at " + files.rootPath() + "/my-marker")) << testing::PrintToString(log.lines());
}

TEST(CRSFileManagerTest, FailuresReturnFalseAndLog) {
  CRSFileManager files(homePath() + "/root");
  test::LogCapture log;

  // Moving onto an item of the same name fails and leaves both in place.
  fs::create_directories(homePath() + "/to");
  writeLines(homePath() + "/item", {"from"});
  writeLines(homePath() + "/to/item", {"to"});
  // The second argument is the folder to move into; the item keeps its name there. to/item exists
  // already, so the move is refused and the source stays.
  EXPECT_FALSE(files.moveItemAtPath(homePath() + "/item", homePath() + "/to"));
  EXPECT_TRUE(log.waitForLine("Failed to move file: "));
  EXPECT_TRUE(fs::exists(homePath() + "/item"));
  // The overloads that take pointers accept null: they return false and log it, as the removal of
  // a null path does below.
  EXPECT_FALSE(files.moveItemAtPath(nullptr, &files.rootPath()));
  EXPECT_TRUE(log.waitForLine("Failed to move file, inputs invalid"));

  EXPECT_FALSE(files.removeItemAtPath(nullptr));
  EXPECT_TRUE(log.waitForLine("Failed to remove file (null): (null)"));
  // An unset optional means the size could not be read, which keeps a missing file apart from an
  // empty one of size 0. The item that does exist holds "from" and a newline, 5 bytes.
  EXPECT_FALSE(files.fileSizeAtPath(homePath() + "/missing"));
  EXPECT_TRUE(log.waitForLine("Unable to read file size: "));
  EXPECT_EQ(files.fileSizeAtPath(homePath() + "/item"), 5u);

  // Creating "active" fails: the other three are not tried.
  test::FaultyFileManagerScope faulty({{.method = Method::kCreateDirectory, .posixError = EACCES}});
  // The fault is put in place after the steps above, which needed real files. A single failure is
  // counted because creation stops at the first folder that cannot be made, so processing is not
  // there afterwards.
  EXPECT_FALSE(files.createReportDirectories());
  EXPECT_EQ(faulty->failures(), 1);
  EXPECT_FALSE(fs::exists(files.processingPath()));
  // With folder creation still failing there is no path to give, and the caller gets an unset
  // optional, not the path of a folder that does not exist.
  EXPECT_FALSE(files.setupNewPathForExecutionIdentifier("abc"));
  // One cause, said once in a launch (by this test, or by an earlier one in
  // this process): later folders go to the debug log.
  EXPECT_TRUE(CRSFileManager::folderNotMadeSaid());
  size_t said = 0;
  for (const test::LogCapture::Line& line : log.entries()) {
    if (line.level <= base::LogLevel::Error && line.text.find("files cannot be kept") != std::string::npos) ++said;
  }
  // Zero passes as well as one: when an earlier test of the same process has used up the message,
  // this capture does not see it.
  EXPECT_LE(said, 1u) << testing::PrintToString(log.lines());
}

TEST(CRSReportTest, PrefetchedReportsAreReadOnly) {
  // The context sets up the process-wide logging state and its queue before values are recorded,
  // and its destructor waits for blocks still queued.
  test::CrashTestContext context;
  std::string dir = makeReport("kv", {"signal.crsrecord"});
  // The pointer is shared because both CRSReport objects below are made on this one report, which
  // lets one show what the other wrote.
  auto internal = std::shared_ptr<CRSInternalReport>(CRSInternalReport::reportWithPath(dir));
  ASSERT_TRUE(internal);

  CRSReport writable(internal);
  EXPECT_TRUE(writable.canRecordNewValues());
  writable.setObjectValue("blue", "colour");
  writable.setUserIdentifier("someone");
  // Setting the identifier does not make this getter return it. That something was written shows
  // at the end, where the internal key-value file is in the report's folder.
  EXPECT_FALSE(writable.userIdentifier());

  // The second argument makes the report read-only. Setting a value on it is silently dropped:
  // "other" is missing from the keys read below.
  CRSReport prefetched(internal, true);
  EXPECT_FALSE(prefetched.canRecordNewValues());
  prefetched.setObjectValue("ignored", "other");
  // The prefetched report sees "blue", which the writable one stored, so the keys come from the
  // report's files and not from the object they were set on.
  EXPECT_EQ(prefetched.customKeys(), (std::map<std::string, std::string>{{"colour", "blue"}}));
  EXPECT_EQ(writable.readCustomKeys(), (std::map<std::string, std::string>{{"colour", "blue"}}));
  EXPECT_TRUE(prefetched.isCrash());
  // Read-only reports still give the facts of the crash; the date is the time in the signal record
  // that makeReport wrote.
  EXPECT_EQ(prefetched.crashedOnDate()->timeIntervalSince1970(), 1700000100);
  EXPECT_EQ(prefetched.identifier(), "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(fs::exists(dir + "/internal_incremental_kv.crsrecord"));
}

}  // namespace
}  // namespace tessera
