/*
 * Checks how user key-values, log lines and recorded errors reach the record files of a report
 * directory, and how those files are compacted or rotated. A test opens a CrashTestContext,
 * records something, and reads the result back through the file reader, the merged key-value view
 * or the raw lines. Compaction and rotation can run on the logging queue, so the tests drain it
 * before they look at files or counters that such work changes. Paths come from _crsContext, while
 * the running counts and the active log path are in _crsWritableContext. The last two tests work
 * as a pair: one writes keys in a child process until the other kills it and reads what is left.
 */
#include "crash/capture/CRSUserLogging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "crash/capture/CRSFileReader.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/report/CRSReportUtilities.h"
#include "platform/base/Clock.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/process/SignalSafeIO.h"
#include "tests/common/ChildRun.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/crash/capture/CrashTestContext.h"
#include "tests/crash/NotAFile.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using test::CrashTestContext;

// The names sort differently as text than by number: "key 10" comes before "key 2". A test can
// therefore tell recording order from alphabetical order.
std::string key(int i) { return "key " + std::to_string(i); }

// Reads the user keys as the compacted and incremental files together give them. With decode
// false, keys and values stay in the hex form of the files. A failed read is reported as a test
// failure and yields an empty map, so the caller's own checks still run.
std::map<std::string, std::string> userKeys(bool decode = true) {
  auto entries = CRSUserLoggingGetCompactedKVEntries(&_crsContext->logging.userKVStorage, decode);
  EXPECT_TRUE(entries);
  return entries ? std::map<std::string, std::string>(entries->begin(), entries->end())
                 : std::map<std::string, std::string>();
}

// A file that cannot be read and a file without sections both come back as an empty vector, so
// callers assert the size before they index into the result.
std::vector<nlohmann::json> sections(const CrashTestContext& context, const std::string& name) {
  auto read = CRSFileReadSections(context.path(name).c_str(), false, nullptr);
  return read ? *read : std::vector<nlohmann::json>();
}

TEST(CRSUserLoggingTest, TheSixtyFourthKeyValueStartsACompaction) {
  CrashTestContext context;
  // Keys 0 to 62 make 63 writes, one short of the compaction; the drain that follows shows that
  // none was queued.
  for (int i = 0; i < 63; ++i) CRSUserLoggingRecordUserKeyValue(key(i).c_str(), "v");
  CrashTestContext::drainLoggingQueue();
  EXPECT_EQ(context.lines("user_incremental_kv.crsrecord").size(), 63u);
  EXPECT_FALSE(fs::exists(context.path("user_compacted_kv.crsrecord")));
  EXPECT_EQ(_crsWritableContext->logging.userKVCount, 63u);

  // The 64th write. The compaction it starts runs on the logging queue, so the files are settled
  // only after the drain.
  CRSUserLoggingRecordUserKeyValue(key(63).c_str(), "v");
  CrashTestContext::drainLoggingQueue();
  EXPECT_FALSE(fs::exists(context.path("user_incremental_kv.crsrecord")));
  EXPECT_EQ(context.lines("user_compacted_kv.crsrecord").size(), 64u);
  // The count restarts with the emptied incremental file, so the next compaction is again 64
  // writes away.
  EXPECT_EQ(_crsWritableContext->logging.userKVCount, 0u);
  EXPECT_EQ(userKeys().size(), 64u);
  // The compacted file is first written under a name with a leading dot, such as
  // .user_compacted_kv.crsrecord.tmp, so a dot file here would be an unfinished compaction.
  for (const auto& entry : fs::directory_iterator(context.directory())) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << "no temporary file is left behind";
  }
  // A compacted line is the same as an incremental one.
  EXPECT_EQ(context.lines("user_compacted_kv.crsrecord")[0], R"({"kv":{"key":"6b65792030","value":"76"}})");
}

TEST(CRSUserLoggingTest, ANullValueRemovesTheKeyBeforeAndAfterCompaction) {
  CrashTestContext context;
  CRSUserLoggingRecordUserKeyValue("gone", "1");
  // Quotes and a two-byte character show that the hex form needs no JSON escaping and survives the
  // round trip.
  CRSUserLoggingRecordUserKeyValue("kept", "quote \" and \xc3\xa9");
  CRSUserLoggingRecordUserKeyValue("gone", nullptr);
  // A removal is one more appended line whose value is null; the earlier line for "gone" stays in
  // the file and is overridden when the entries are merged.
  EXPECT_EQ(context.lines("user_incremental_kv.crsrecord").back(), R"({"kv":{"key":"676f6e65","value":null}})");
  EXPECT_EQ(userKeys(), (std::map<std::string, std::string>{{"kept", "quote \" and \xc3\xa9"}}));
  EXPECT_EQ(userKeys(false), (std::map<std::string, std::string>{{"6b657074", "71756f7465202220616e6420c3a9"}}));
  CRSUserLoggingCompactKVEntries(&_crsContext->logging.userKVStorage);
  EXPECT_EQ(userKeys(), (std::map<std::string, std::string>{{"kept", "quote \" and \xc3\xa9"}}));
  // Three incremental lines become one: the compaction drops the removed key altogether and
  // carries no null line forward.
  EXPECT_EQ(context.lines("user_compacted_kv.crsrecord").size(), 1u);
}

TEST(CRSUserLoggingTest, SeventyKeysKeepTheFirstSixtyFour) {
  CrashTestContext context;
  // The first 64 writes are compacted together, and keys 64 to 69 then go to a new incremental
  // file.
  for (int i = 0; i < 70; ++i) CRSUserLoggingRecordUserKeyValue(key(i).c_str(), std::to_string(i).c_str());
  CrashTestContext::drainLoggingQueue();
  EXPECT_EQ(userKeys().size(), 70u) << "six keys wait in the incremental file";
  // This compaction merges 64 and 6 entries into 70, which is above the limit. The limit applies
  // when compacting, not when reading, hence the 70 keys seen just before.
  CRSUserLoggingCompactKVEntries(&_crsContext->logging.userKVStorage);
  std::map<std::string, std::string> kept = userKeys();
  ASSERT_EQ(kept.size(), 64u);
  // Keys are kept in the order they were first recorded. Had they been cut in alphabetical order,
  // "key 9" would be among those lost.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(kept[key(i)], std::to_string(i));
  EXPECT_NE(context.text("sdk.log").find("Truncating KV set, which is above max 64"), std::string::npos);
}

TEST(CRSUserLoggingTest, KeysAreNotRecordedBeforeInitialisationOrWithABadKey) {
  // The false leaves initialisation open until the test completes it below.
  CrashTestContext context({}, false);
  CRSUserLoggingRecordUserKeyValue("early", "1");
  CRSUserLoggingRecordUserKeyValue(nullptr, "1");
  // Address 8 is not null but cannot be read, so a null check alone would not stop it.
  CRSUserLoggingRecordInternalKeyValue(reinterpret_cast<const char*>(8), "1");
  EXPECT_FALSE(fs::exists(context.path("user_incremental_kv.crsrecord")));
  EXPECT_NE(context.text("sdk.log").find("User provided bad key"), std::string::npos);
  // The start-up writer does not wait for initialisation.
  CRSUserLoggingWriteInternalKeyValue("launch", "yes");
  EXPECT_EQ(context.lines("internal_incremental_kv.crsrecord").size(), 1u);
  // From here on the recording calls write as well, which the last call of this test relies on.
  ASSERT_TRUE(CRSContextCompleteInitialization());
  auto internal = CRSUserLoggingGetCompactedKVEntries(&_crsContext->logging.internalKVStorage, true);
  ASSERT_TRUE(internal);
  EXPECT_EQ(*internal, (CRSKeyValues{{"launch", "yes"}}));
  // Without a storage to read there is no result at all, as opposed to an empty set of keys.
  EXPECT_FALSE(CRSUserLoggingGetCompactedKVEntries(nullptr, true));
  // A value that cannot be read is treated like a null one: the key is good, so a removal line is
  // written for it.
  CRSUserLoggingRecordUserKeyValue("value", reinterpret_cast<const char*>(8));
  EXPECT_EQ(context.lines("user_incremental_kv.crsrecord"),
            std::vector<std::string>{R"({"kv":{"key":"76616c7565","value":null}})"});
}

// A compaction whose new file cannot be written whole (a write cut short by
// a disk that fills up) keeps every key: the old compacted file stays and
// the incremental file is not removed. The set kept in memory since the
// first compaction is what the second writes out.
TEST(CRSUserLoggingTest, AFailedCompactionLosesNoKey) {
  CrashTestContext context;
  for (int i = 0; i < 10; ++i) CRSUserLoggingRecordUserKeyValue(key(i).c_str(), "old");
  CRSUserLoggingCompactKVEntries(&_crsContext->logging.userKVStorage);
  // Keys 5 to 9 are written again and 10 to 14 are new, so the incremental file both overrides and
  // extends the compacted one.
  for (int i = 5; i < 15; ++i) CRSUserLoggingRecordUserKeyValue(key(i).c_str(), "new");
  process::failWriteForTesting(1);
  CRSUserLoggingCompactKVEntries(&_crsContext->logging.userKVStorage);
  // Without this check the test would also pass if the compaction had never tried to write.
  EXPECT_GT(process::writeFaultsForTesting(), 0) << "the compaction met the fault";
  process::failWriteForTesting(0);
  std::map<std::string, std::string> keys = userKeys();
  ASSERT_EQ(keys.size(), 15u);
  // Keys 0 to 4 come from the old compacted file, 5 to 14 from the incremental file that was kept:
  // 15 in all.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(keys[key(i)], i < 5 ? "old" : "new") << i;
  EXPECT_TRUE(fs::exists(context.path("user_incremental_kv.crsrecord")));
  EXPECT_FALSE(fs::exists(context.path(".user_compacted_kv.crsrecord.tmp")));
}

// A key-value file that cannot be read is never deleted unread: what stands
// there is cleared out of the writer's way through the one step and said,
// a folder moved aside with what it holds, and the keys the other file holds
// still count. After a compaction, what stands at the incremental file is
// taken only when it is the file written there.
TEST(CRSUserLoggingTest, AKeyValueFileThatCannotBeReadIsMovedAsideNotDeleted) {
  // The lines awaited below go to the application's log, which has to be connected for the capture
  // to see them.
  CRSConnectApplicationLogToCore();
  CrashTestContext context;
  const std::string compacted = context.path("user_compacted_kv.crsrecord");
  const std::string incremental = context.path("user_incremental_kv.crsrecord");
  CRSUserLoggingRecordUserKeyValue("kept", "1");
  CrashTestContext::drainLoggingQueue();
  // With a single key recorded no compaction has run, so the name is free for a folder.
  fs::create_directories(compacted);
  // A file inside makes the loss visible: if the folder were deleted instead of moved, its text
  // could not be read back below.
  std::ofstream(compacted + "/notes.txt") << "someone's notes";
  {
    test::LogCapture log;
    // Reading is what moves the folder aside. The key is still found because it stands in the
    // incremental file.
    EXPECT_EQ(userKeys(), (std::map<std::string, std::string>{{"kept", "1"}}));
    EXPECT_TRUE(log.waitForLine("The file " + compacted + " cannot be read (a folder): it is moved aside to " +
                                compacted + ".moved-aside-1"))
        << testing::PrintToString(log.lines());
  }
  EXPECT_EQ(test::fileText(compacted + ".moved-aside-1/notes.txt"), "someone's notes");
  CRSUserLoggingCompactKVEntries(&_crsContext->logging.userKVStorage);
  EXPECT_EQ(context.lines("user_compacted_kv.crsrecord").size(), 1u) << "the compaction writes in its place";

  // A folder in the incremental file's place when a compaction removes it.
  fs::create_directories(incremental);
  std::ofstream(incremental + "/notes.txt") << "more notes";
  {
    test::LogCapture log;
    CRSUserLoggingCompactKVEntries(&_crsContext->logging.userKVStorage);
    EXPECT_TRUE(log.waitForLine(incremental + " cannot be read (a folder): it is moved aside to " + incremental +
                                ".moved-aside-1"))
        << testing::PrintToString(log.lines());
  }
  EXPECT_EQ(test::fileText(incremental + ".moved-aside-1/notes.txt"), "more notes");
  // The key now comes from the compacted file alone, since nothing is left at the incremental
  // path.
  EXPECT_EQ(userKeys(), (std::map<std::string, std::string>{{"kept", "1"}}));
}

TEST(CRSUserLoggingTest, LogLinesCarryTheMessageAndTimeAndRotateBySize) {
  // The clock is held still before anything is logged, so the time in the line can be compared
  // exactly.
  base::ManualClockScope clock;
  test::CrashSettings settings;
  settings.logBufferSize = 350;
  CrashTestContext context(settings);
  CRSLog("hello %s %d", "world", 7);
  std::vector<nlohmann::json> lines = sections(context, "log_a.crsrecord");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(CRSFileHexDecodeString(lines[0][CRSRecordSection::kLog][CRSRecordKey::kMsg].get<std::string>()),
            "hello world 7");
  EXPECT_EQ(lines[0][CRSRecordSection::kLog][CRSRecordKey::kTime],
            static_cast<uint64_t>(base::ManualClock::kDefaultWallTime * 1000));

  // The first line is 67 bytes, a filler's 121: the third filler makes log_a
  // larger than 350 bytes, so the next line goes to log_b.
  const std::string filler(40, 'x');
  // After two fillers log_a holds 67 + 2 * 121 = 309 bytes, still within 350; the third brings it
  // to 430.
  for (int i = 0; i < 3; ++i) CRSLogToStorage(filler);
  CrashTestContext::drainLoggingQueue();
  // The switch follows the write that passes the limit, so the active path has changed before the
  // next line arrives.
  EXPECT_EQ(_crsWritableContext->logging.activeUserLogPath, _crsContext->logging.logStorage.bPath);
  CRSLogToStorage("first in b");
  CrashTestContext::drainLoggingQueue();
  // The greeting and all three fillers: the line that passes the limit stays whole in the file it
  // was written to.
  EXPECT_EQ(sections(context, "log_a.crsrecord").size(), 4u);
  EXPECT_EQ(sections(context, "log_b.crsrecord").size(), 1u);
  // Filling log_b swaps back to log_a, emptied first.
  for (int i = 0; i < 3; ++i) CRSLogToStorage(filler);
  CrashTestContext::drainLoggingQueue();
  CRSLogToStorage("first in a again");
  CrashTestContext::drainLoggingQueue();
  lines = sections(context, "log_a.crsrecord");
  // log_a held four lines before the swap, so a single one proves it was emptied and not appended
  // to.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(CRSFileHexDecodeString(lines[0][CRSRecordSection::kLog][CRSRecordKey::kMsg].get<std::string>()),
            "first in a again");
}

TEST(CRSUserLoggingTest, ALogFileRemovedBetweenLinesStartsAgainFromNothing) {
  test::CrashSettings settings;
  settings.logBufferSize = 350;
  CrashTestContext context(settings);
  // A filler's line is 121 bytes: two fit, a third would pass 350.
  const std::string filler(40, 'x');
  for (int i = 0; i < 2; ++i) CRSLogToStorage(filler);
  CrashTestContext::drainLoggingQueue();
  // The file goes away behind the logger's back with 242 bytes in it. If those still counted, the
  // next filler would make 363 and move the log to log_b.
  fs::remove(context.path("log_a.crsrecord"));
  for (int i = 0; i < 2; ++i) CRSLogToStorage(filler);
  CrashTestContext::drainLoggingQueue();
  EXPECT_EQ(sections(context, "log_a.crsrecord").size(), 2u);
  EXPECT_FALSE(fs::exists(context.path("log_b.crsrecord"))) << "the removed lines still counted towards the size";
  EXPECT_EQ(_crsWritableContext->logging.activeUserLogPath, _crsContext->logging.logStorage.aPath);
}

// The cut lands on a code point: a surrogate pair across the limit is left
// out whole, so the line's hex still decodes as UTF-8.
TEST(CRSUserLoggingTest, ALongLogMessageIsCutBeforeASplitSurrogatePair) {
  // The warning is for the application's log, which the reporter connects.
  CRSConnectApplicationLogToCore();
  CrashTestContext context;
  test::LogCapture log;
  const std::string emoji = "\xf0\x9f\x98\x80";  // two UTF-16 units
  // 63999 units and the two of the emoji make 64001, so the limit of 64000 falls between the
  // halves of the pair.
  std::string message(63999, 'a');
  message += emoji;
  message += std::string(70000 - 64001, 'b');
  // Length is counted in UTF-16 units, not bytes: the emoji takes four bytes but two units, so
  // this message has 70002 bytes and 70000 units.
  ASSERT_EQ(CRSUTF16Length(message), 70000u);
  CRSLogToStorage(message);
  CrashTestContext::drainLoggingQueue();
  std::vector<nlohmann::json> lines = sections(context, "log_a.crsrecord");
  ASSERT_EQ(lines.size(), 1u) << "the line stays";
  std::optional<std::string> written =
      CRSFileHexDecodeString(lines[0][CRSRecordSection::kLog][CRSRecordKey::kMsg].get<std::string>());
  ASSERT_TRUE(written);
  // One unit less than the limit is written, because the pair is left out whole and nothing after
  // it is pulled forward.
  EXPECT_EQ(*written, std::string(63999, 'a'));
  EXPECT_TRUE(log.waitForLine("Attempted to write 70000 bytes, but 64000 is the maximum size of the log. Truncating to "
                           "64000 bytes."));

  struct Case {
    std::string text;
    // The expected value is the number of bytes in the longest prefix of at most three units that
    // splits no character.
    size_t units, prefixBytesAt3;
  };
  // For "ab" and the emoji, a third unit would split the pair, so two bytes remain. Three two-byte
  // characters give six. The invalid byte 0xff counts as one unit of one byte.
  for (const Case& c : {Case{"abc", 3, 3}, Case{"ab" + emoji, 4, 2}, Case{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4, 6},
                        Case{"a\xff" + emoji, 4, 2}}) {
    EXPECT_EQ(CRSUTF16Length(c.text), c.units) << c.text;
    EXPECT_EQ(CRSUTF16PrefixBytes(c.text, 3), c.prefixBytesAt3) << c.text;
  }
}

TEST(CRSUserLoggingTest, ALogBeforeInitialisationWritesNothingAndWarns) {
  CrashTestContext context({}, false);
  test::LogCapture log;
  CRSLog("too early %d", 1);
  EXPECT_FALSE(fs::exists(context.path("log_a.crsrecord")));
  // The message is formatted before it is turned away, so the warning shows its arguments filled
  // in.
  EXPECT_TRUE(log.waitForLine("cannot be recorded. The message was: \ntoo early 1"));
}

TEST(CRSUserLoggingTest, RecordedErrorsCarryTheirFactsAndRotateByCount) {
  test::CrashSettings settings;
  // This limit counts errors, unlike logBufferSize, which counts bytes.
  settings.errorLogBufferSize = 2;
  CrashTestContext context(settings);
  foundation::Error plain("zoz.test", -42);
  // One value is a string with quotes and one a number, because both are written as text: the
  // number 3 is read back as "3".
  foundation::Value::Dictionary info{{"reason", foundation::Value("disk \"full\"")}, {"count", foundation::Value(3)}};
  foundation::Error detailed("zoz.test", 7, foundation::Value(info));
  foundation::Value extra(foundation::Value::Dictionary{{"screen", foundation::Value("camera")}});

  CRSUserLoggingRecordError(&plain, nullptr);
  CRSUserLoggingRecordError(&detailed, &extra);
  CrashTestContext::drainLoggingQueue();
  std::vector<nlohmann::json> errors = sections(context, "errors_a.crsrecord");
  ASSERT_EQ(errors.size(), 2u);
  const nlohmann::json& first = errors[0][CRSRecordSection::kError];
  EXPECT_EQ(CRSFileHexDecodeString(first[CRSRecordKey::kDomain].get<std::string>()), "zoz.test");
  EXPECT_EQ(first[CRSRecordKey::kCode], -42);
  EXPECT_GT(first[CRSRecordKey::kTime].get<uint64_t>(), 1600000000u);
  ASSERT_TRUE(first[CRSRecordKey::kStacktrace].is_array());
  EXPECT_GE(first[CRSRecordKey::kStacktrace].size(), 2u);
  EXPECT_FALSE(first.contains(CRSRecordKey::kInfo)) << "no user info, no key";
  EXPECT_FALSE(first.contains(CRSRecordKey::kExtraInfo));
  const nlohmann::json& second = errors[1][CRSRecordSection::kError];
  ASSERT_EQ(second[CRSRecordKey::kInfo].size(), 2u);
  std::map<std::string, std::string> described;
  // User info is stored as pairs of hex strings, key then value. Collecting them in a map keeps
  // the checks independent of the order of the pairs.
  for (const auto& pair : second[CRSRecordKey::kInfo]) {
    described[*CRSFileHexDecodeString(pair[0].get<std::string>())] = *CRSFileHexDecodeString(pair[1].get<std::string>());
  }
  EXPECT_EQ(described["reason"], "disk \"full\"");
  EXPECT_EQ(described["count"], "3");
  ASSERT_EQ(second[CRSRecordKey::kExtraInfo].size(), 1u);

  // Two errors fill errors_a: the third starts errors_b.
  CRSUserLoggingRecordError(&plain, nullptr);
  CrashTestContext::drainLoggingQueue();
  EXPECT_EQ(sections(context, "errors_b.crsrecord").size(), 1u);
  // The count belongs to the active file: it had reached 2 for errors_a and starts again with
  // errors_b.
  EXPECT_EQ(_crsWritableContext->logging.errorsCount, 1u);
}

TEST(CRSUserLoggingTest, WithErrorsDisabledNothingIsWritten) {
  test::CrashSettings settings;
  // Zero switches error recording off; it does not mean a buffer without limit.
  settings.errorLogBufferSize = 0;
  CrashTestContext context(settings);
  foundation::Error error("zoz.test", 1);
  CRSUserLoggingRecordError(&error, nullptr);
  CrashTestContext::drainLoggingQueue();
  EXPECT_FALSE(fs::exists(context.path("errors_a.crsrecord")));
  EXPECT_FALSE(fs::exists(context.path("errors_b.crsrecord")));
}

constexpr const char* kChildHomeVariable = "TESSERA_CRASH_CHILD_HOME";
// Below the limit of 64 keys, so a compaction has no reason to drop one and a missing key means a
// real loss.
constexpr int kChildKeys = 40;

// Rewrites 40 keys round after round, reporting each write once it has
// returned, until it is killed. Compactions run every 64 writes.
TEST(CRSUserLoggingKillChild, DISABLED_WriteKeysUntilKilled) {
  const std::string home = test::enterParentHome(kChildHomeVariable);
  ASSERT_FALSE(home.empty());
  CrashTestContext context({}, true, std::string(home) + "/report");
  // The round is the stored value and only grows, which lets the parent tell an old value from a
  // newer one.
  for (int round = 0;; ++round) {
    for (int i = 0; i < kChildKeys; ++i) {
      CRSUserLoggingRecordUserKeyValue(key(i).c_str(), std::to_string(round).c_str());
      // The line is sent after the recording call has returned, and by a direct write, so no
      // report waits in a buffer when the kill comes.
      const std::string line = std::to_string(i) + " " + std::to_string(round) + "\n";
      (void)!::write(STDOUT_FILENO, line.data(), line.size());
    }
  }
}

TEST(CRSUserLoggingTest, AProcessKilledWhileCompactingLosesNoKey) {
  test::ChildRun child = test::ChildRun::test("CRSUserLoggingKillChild.DISABLED_WriteKeysUntilKilled",
                                              {std::string(kChildHomeVariable) + "=" + test::homePath()});
  ASSERT_TRUE(child.started());

  // Several compactions' worth of writes, then the kill lands wherever the
  // child is: often inside a compaction.
  std::map<int, int> lastRound;
  size_t reported = 0;
  // 471 reports: eleven full rounds of 40 keys, 0 to 10, and then keys 0 to 30 of round 11.
  while (reported < 64 * 7 + 23) {
    std::optional<std::string> line = child.readLine();
    // The output ended early, so the child is gone; the kill below then fails the test.
    if (!line) break;
    int index = -1, round = -1;
    if (std::sscanf(line->c_str(), "%d %d", &index, &round) == 2) {
      lastRound[index] = round;
      ++reported;
    }
  }
  ASSERT_TRUE(child.kill()) << "the child ended by itself";
  ASSERT_EQ(lastRound.size(), static_cast<size_t>(kChildKeys));

  // Opened only once the child is dead, so that one process at a time works on the files in the
  // shared home.
  CrashTestContext reader;
  std::map<std::string, std::string> keys = userKeys();
  for (const auto& [index, round] : lastRound) {
    // Checked first because indexing the map would add an empty value for a missing key, and
    // std::stoi throws on that.
    ASSERT_TRUE(keys.count(key(index))) << key(index) << " was lost";
    // A higher round is fine: the child may have recorded more between the last line read here and
    // the kill. A lower one means a reported write was lost.
    EXPECT_GE(std::stoi(keys[key(index)]), round) << key(index);
  }
}

}  // namespace
}  // namespace tessera
