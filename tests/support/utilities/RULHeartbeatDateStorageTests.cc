/*
 * Checks a store that keeps one date per tag in a file. Dates are written through one store object
 * and read back through the same object, a second one or the static dictionary reader, so that
 * what reached the file is tested too. The tests cover first use, unreadable content, the size
 * limit, a failed write and two processes writing together. They share a file name and count
 * entries or expect tags to be missing, so each must start without files left by another test.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/FileManager.h"
#include "platform/system/Sandbox.h"
#include "support/utilities/RULHeartbeatDateStorage.h"
#include "support/utilities/RULSecureCoding.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/LogCapture.h"

namespace tessera {
namespace {

using foundation::Date;
using foundation::Value;

std::string expectedDirectory() { return system::applicationSupportDirectory() + "/Revavi/RUDApp"; }

TEST(RULHeartbeatDateStorageTest, FreshInstallationThenTagsAccumulate) {
  RULHeartbeatDateStorage storage("HEARTBEAT_INFO_STORAGE");
  EXPECT_FALSE(std::filesystem::exists(expectedDirectory()));  // creating a store touches nothing
  EXPECT_FALSE(storage.heartbeatDateForTag("GLOBAL").has_value());
  EXPECT_EQ(storage.fileURL(), expectedDirectory() + "/HEARTBEAT_INFO_STORAGE");

  // Quarter and half seconds have exact binary forms, so the checks below can demand equal dates
  // without a tolerance.
  const Date first = Date::fromTimeIntervalSince1970(1700000000.25);
  const Date second = Date::fromTimeIntervalSince1970(1700086400.5);
  EXPECT_TRUE(storage.setHearbeatDate(first, "GLOBAL"));
  EXPECT_TRUE(std::filesystem::exists(expectedDirectory() + "/HEARTBEAT_INFO_STORAGE"));
  EXPECT_TRUE(storage.setHearbeatDate(second, "rud-rc"));
  // Another store on the same file sees both; a later date replaces the earlier.
  RULHeartbeatDateStorage other("HEARTBEAT_INFO_STORAGE");
  EXPECT_EQ(other.heartbeatDateForTag("GLOBAL"), first);
  EXPECT_EQ(other.heartbeatDateForTag("rud-rc"), second);
  EXPECT_TRUE(other.setHearbeatDate(second, "GLOBAL"));
  // The first object has to pick up a write made through the second; answering from a copy of its
  // own last write would fail here.
  EXPECT_EQ(storage.heartbeatDateForTag("GLOBAL"), second);
  // Files are independent.
  EXPECT_FALSE(RULHeartbeatDateStorage("VEVIVIDE_DIAGNOSTICS_HEARTBEAT_DATE").heartbeatDateForTag("GLOBAL"));
}

TEST(RULHeartbeatDateStorageTest, UnreadableFileReadsEmptyAndIsReplaced) {
  foundation::Error error;
  // Both of these are complete archives that are wrong only in shape: a dictionary whose value is
  // a string, and a bare date with no dictionary around it.
  auto wrongKinds = RULSecureCoding::archivedDataWithRootObject(Value::dictionary({{"GLOBAL", "not a date"}}), &error);
  auto notDictionary = RULSecureCoding::archivedDataWithRootObject(Value(Date::fromTimeIntervalSince1970(5)), &error);
  ASSERT_TRUE(wrongKinds && notDictionary);
  RULHeartbeatDateStorage probe("probe");
  std::vector<uint8_t> valid;
  // The truncated case needs bytes that the store itself produced, so a real file is written first
  // and then cut.
  ASSERT_TRUE(probe.setHearbeatDate(Date::fromTimeIntervalSince1970(9), "GLOBAL"));
  valid = *foundation::FileManager::defaultManager()->readFile(probe.fileURL());

  // The truncated case drops just the last two bytes of a valid file, so nearly all of it still
  // looks well formed.
  struct Case {
    const char* name;
    std::vector<uint8_t> content;
  } cases[] = {
      {"empty", {}},
      {"garbage", std::vector<uint8_t>(100, 'g')},
      {"truncated archive", std::vector<uint8_t>(valid.begin(), valid.end() - 2)},
      {"dictionary of strings", *wrongKinds},
      {"a date, not a dictionary", *notDictionary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RULHeartbeatDateStorage storage("HEARTBEAT_INFO_STORAGE");
    ASSERT_TRUE(foundation::FileManager::defaultManager()->writeFileAtomically(storage.fileURL(), c.content));
    EXPECT_FALSE(storage.heartbeatDateForTag("GLOBAL").has_value());
    ASSERT_TRUE(storage.setHearbeatDate(Date::fromTimeIntervalSince1970(77), "new"));
    auto stored = RULHeartbeatDateStorage::heartbeatDictionaryWithFileURL(storage.fileURL());
    // Comparing the whole dictionary shows that nothing of the bad content is merged in. In the
    // dictionary of strings, for example, the old "GLOBAL" key must be gone after "new" is stored.
    EXPECT_EQ(stored, Value::dictionary({{"new", Date::fromTimeIntervalSince1970(77)}}));
  }
  // A folder where the file should be: nothing to read; it is moved aside
  // (kept), and the write puts the file in its place.
  RULHeartbeatDateStorage blocked("blocked");
  // The inner folder also serves as a marker: finding it under the moved-aside name shows that the
  // contents were kept along with the directory.
  std::filesystem::create_directories(blocked.fileURL() + "/inside");
  EXPECT_FALSE(blocked.heartbeatDateForTag("GLOBAL").has_value());
  EXPECT_TRUE(blocked.setHearbeatDate(Date::fromTimeIntervalSince1970(78), "GLOBAL"));
  EXPECT_EQ(blocked.heartbeatDateForTag("GLOBAL"), Date::fromTimeIntervalSince1970(78));
  EXPECT_TRUE(std::filesystem::exists(blocked.fileURL() + ".moved-aside-1/inside"));
}

// A write that would take the file past the bound its reader takes is
// refused with a line: the file keeps every date it held, and the next read
// takes it instead of setting it aside.
TEST(RULHeartbeatDateStorageTest, AWritePastTheReadBoundIsRefused) {
  RULHeartbeatDateStorage storage("HEARTBEAT_INFO_STORAGE");
  test::LogCapture log;
  // Long tags reach the limit in few writes. As plain text, about 65 tags of 1000 characters fill
  // 64 KiB (65536 bytes), so the cap of 200 in the loop only stops a run in which no write is
  // refused.
  const std::string longTag(1000, 't');
  int stored = 0;
  // The counter serves as date, tag suffix and number of successful writes. It rises only after a
  // write succeeds, so at the end it equals the number of entries the file must hold.
  while (storage.setHearbeatDate(Date::fromTimeIntervalSince1970(stored), longTag + std::to_string(stored))) {
    ASSERT_LT(++stored, 200) << "no write was refused";
  }
  EXPECT_TRUE(log.contains("The heartbeat file " + storage.fileURL() + " would hold ")) << testing::PrintToString(log.lines());
  EXPECT_LE(std::filesystem::file_size(storage.fileURL()), 64u * 1024);
  const Value kept = RULHeartbeatDateStorage::heartbeatDictionaryWithFileURL(storage.fileURL());
  EXPECT_EQ(kept.size(), static_cast<size_t>(stored));
  EXPECT_EQ(kept[longTag + "0"], Value(Date::fromTimeIntervalSince1970(0)));
  // A refusal must not block later writes. Tag 0 is already in the file, so only its date changes.
  EXPECT_TRUE(storage.setHearbeatDate(Date::fromTimeIntervalSince1970(1), longTag + "0")) << "no growth, stored";
  EXPECT_FALSE(std::filesystem::exists(storage.fileURL() + ".moved-aside-1"));
}

TEST(RULHeartbeatDateStorageTest, FailedWriteAnswersNo) {
  RULHeartbeatDateStorage storage("HEARTBEAT_INFO_STORAGE");
  {
    // The inner block confines the fault to the write. The read after it then shows that the
    // failed write left no date behind.
    test::FaultyFileManagerScope fullDisk({{.method = test::FaultyFileManager::Method::kWriteFileAtomically}});
    EXPECT_FALSE(storage.setHearbeatDate(Date::now(), "GLOBAL"));
  }
  EXPECT_FALSE(storage.heartbeatDateForTag("GLOBAL").has_value());
}

// Two processes updating different tags of one file at the same time: the
// lock keeps every read-modify-write whole, so no date is lost.
TEST(RULHeartbeatDateStorageTest, TwoProcessesWritingAtOnceLoseNoDate) {
  constexpr int kWrites = 40;
  // The store is built inside the lambda, which runs after the fork, so each process has its own
  // object and the two meet only at the file.
  auto writeTags = [](const std::string& prefix) {
    RULHeartbeatDateStorage storage("HEARTBEAT_INFO_STORAGE");
    bool ok = true;
    // A failed write is remembered but does not end the loop, so this side keeps competing for the
    // file through all 40 writes.
    for (int i = 0; i < kWrites; ++i)
      ok &= storage.setHearbeatDate(Date::fromTimeIntervalSince1970(1000 + i), prefix + std::to_string(i));
    return ok;
  };
  RULHeartbeatDateStorage("HEARTBEAT_INFO_STORAGE").fileURL();  // the folder exists before the race
  pid_t child = fork();
  // The child leaves through _exit so that it runs no exit handlers and never returns into the
  // test runner. Its exit status carries the result to the parent.
  if (child == 0) _exit(writeTags("child-") ? 0 : 1);
  EXPECT_TRUE(writeTags("parent-"));
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  Value stored = RULHeartbeatDateStorage::heartbeatDictionaryWithFileURL(
      RULHeartbeatDateStorage("HEARTBEAT_INFO_STORAGE").fileURL());
  // Two sides with 40 tags each give 80 entries. Each tag is written once, so one overwritten by a
  // stale copy would stay lost and lower the count.
  EXPECT_EQ(stored.size(), 2u * kWrites);
  for (const char* prefix : {"child-", "parent-"})
    for (int i = 0; i < kWrites; ++i)
      EXPECT_EQ(stored[prefix + std::to_string(i)], Value(Date::fromTimeIntervalSince1970(1000 + i))) << prefix << i;
}

}  // namespace
}  // namespace tessera
