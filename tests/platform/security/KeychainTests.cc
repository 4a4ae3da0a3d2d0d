/*
 * Exercises the keychain calls from adding an item to deleting it, and then the files in which the
 * default store keeps the items. Most tests build an ItemQuery with query, call the Sec functions
 * and compare the text that readData returns. Tests that look at the disk build a FileItemStore on
 * the default folder to learn which file belongs to a service. Other tests fork, to show that
 * items outlive a process and that writers in several processes do not overwrite one another. The
 * count of service files holds only if the keychain folder starts out empty.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/security/Keychain.h"
#include "tests/common/Bytes.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"

namespace tessera::security {
namespace {

namespace fs = std::filesystem;

using test::bytes;

// An account left out stays unset and matches any account, which is not the same as an empty one.
ItemQuery query(const std::string& service, std::optional<std::string> account = std::nullopt) {
  ItemQuery q;
  q.service = service;
  q.account = std::move(account);
  return q;
}

std::string readData(const ItemQuery& q) {
  Item item;
  if (SecItemCopyMatching(q, &item) != errSecSuccess) return "<none>";
  return std::string(item.data.begin(), item.data.end());
}

// Runs body in a child process and returns its exit status (0 = success).
int inChildProcess(const std::function<bool()>& body) {
  pid_t pid = fork();
  // _exit ends the child without running the exit handlers or flushing the stdio buffers it
  // inherited from the test process. The result travels as an exit code because a failed
  // expectation in the child would not reach the parent's test result.
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status; 99 keeps that apart from the 0 and 1 that body
  // can produce.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

std::string keychainDirectory() { return defaultKeychainDirectory(); }

TEST(KeychainTest, AddCopyUpdateDeleteFollowTheStatusRules) {
  ItemQuery attributes = query("svc", "alice");
  attributes.accessibility = Accessibility::AfterFirstUnlockThisDeviceOnly;
  // A null result pointer asks just for the status. Copy, update and delete all have to report a
  // missing item, and the update must not create one, or the add below would fail as a duplicate.
  EXPECT_EQ(SecItemCopyMatching(query("svc", "alice"), nullptr), errSecItemNotFound);
  EXPECT_EQ(SecItemUpdate(query("svc", "alice"), {.data = bytes("x")}), errSecItemNotFound);
  EXPECT_EQ(SecItemDelete(query("svc", "alice")), errSecItemNotFound);

  ASSERT_EQ(SecItemAdd(attributes, bytes("one")), errSecSuccess);
  // The second add is refused and does not overwrite: the data read next is still "one".
  EXPECT_EQ(SecItemAdd(attributes, bytes("two")), errSecDuplicateItem);
  EXPECT_EQ(readData(query("svc", "alice")), "one");

  // An update of the data keeps the accessibility given when the item was added.
  ASSERT_EQ(SecItemUpdate(query("svc", "alice"), {.data = bytes("two")}), errSecSuccess);
  Item item;
  ASSERT_EQ(SecItemCopyMatching(query("svc", "alice"), &item), errSecSuccess);
  EXPECT_EQ(std::string(item.data.begin(), item.data.end()), "two");
  EXPECT_EQ(item.accessibility, Accessibility::AfterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(item.service, "svc");
  // An item added without an access group comes back with the empty group.
  EXPECT_EQ(item.accessGroup, "");

  ASSERT_EQ(SecItemDelete(query("svc", "alice")), errSecSuccess);
  EXPECT_EQ(SecItemCopyMatching(query("svc", "alice"), nullptr), errSecItemNotFound);
  EXPECT_EQ(SecItemDelete(query("svc", "alice")), errSecItemNotFound);
}

TEST(KeychainTest, QueriesMatchOnEveryAttributeTheyName) {
  ItemQuery plain = query("svc", "id");
  ItemQuery grouped = query("svc", "id");
  grouped.accessGroup = "group.a";
  ItemQuery tagged = query("svc", "other");
  tagged.generic = "tag";
  tagged.accessibility = Accessibility::AlwaysThisDeviceOnly;
  ASSERT_EQ(SecItemAdd(plain, bytes("plain")), errSecSuccess);
  // The access group is part of an item's identity: same account, new item.
  ASSERT_EQ(SecItemAdd(grouped, bytes("grouped")), errSecSuccess);
  ASSERT_EQ(SecItemAdd(tagged, bytes("tagged")), errSecSuccess);
  // Shares the account "id" with two items of "svc", so a lookup or delete that ignored the
  // service would show up below.
  ASSERT_EQ(SecItemAdd(query("another", "id"), bytes("another")), errSecSuccess);

  // An empty group is a value to match, not a wildcard: it picks the plain item over the grouped
  // one, which has the same service and account.
  ItemQuery inDefaultGroup = query("svc", "id");
  inDefaultGroup.accessGroup = "";
  // Leaves the account unset. Just one item of the service carries this tag, so the answer does
  // not depend on which match a lookup returns first.
  ItemQuery byGeneric = query("svc");
  byGeneric.generic = "tag";
  // The account exists but the tag differs; one attribute that does not match is enough to rule
  // the item out.
  ItemQuery wrongGeneric = query("svc", "other");
  wrongGeneric.generic = "nope";
  ItemQuery byAccessibility = query("svc");
  byAccessibility.accessibility = Accessibility::AlwaysThisDeviceOnly;
  struct Case {
    const char* name;
    ItemQuery query;
    std::string expected;
  } cases[] = {
      {"group given", grouped, "grouped"},
      {"default group given", inDefaultGroup, "plain"},
      {"generic only", byGeneric, "tagged"},
      {"generic differs", wrongGeneric, "<none>"},
      {"accessibility only", byAccessibility, "tagged"},
      {"other service", query("another"), "another"},
      {"unknown account", query("svc", "nobody"), "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readData(c.query), c.expected);
  }

  // Unset attributes match any value: one delete takes both "id" items.
  ASSERT_EQ(SecItemDelete(query("svc", "id")), errSecSuccess);
  // Finding the grouped item gone shows that the delete did not stop at one match. The items with
  // another account or another service have to remain.
  EXPECT_EQ(readData(grouped), "<none>");
  EXPECT_EQ(readData(query("svc", "other")), "tagged");
  EXPECT_EQ(readData(query("another", "id")), "another");
}

TEST(KeychainTest, UpdateThatWouldDuplicateAnItemChangesNothing) {
  ASSERT_EQ(SecItemAdd(query("svc", "a"), bytes("A")), errSecSuccess);
  ASSERT_EQ(SecItemAdd(query("svc", "b"), bytes("B")), errSecSuccess);
  // Asks for a taken account and new data in one call. If the data were written before the
  // duplicate was noticed, "a" would read "Z" afterwards.
  EXPECT_EQ(SecItemUpdate(query("svc", "a"), {.account = "b", .data = bytes("Z")}), errSecDuplicateItem);
  EXPECT_EQ(readData(query("svc", "a")), "A");
  EXPECT_EQ(readData(query("svc", "b")), "B");
  // Renaming to a free account works and keeps the data.
  ASSERT_EQ(SecItemUpdate(query("svc", "a"), {.account = "c", .generic = "g"}), errSecSuccess);
  EXPECT_EQ(readData(query("svc", "c")), "A");
  EXPECT_EQ(readData(query("svc", "a")), "<none>");
}

TEST(KeychainTest, ItemsSurviveTheProcessAndOnlyTheOwnerCanReadThem) {
  // Another process writes; this one reads the files afresh.
  ASSERT_EQ(inChildProcess([] {
              ItemQuery q = query("zoz.survivor", "key");
              return SecItemAdd(q, bytes("kept")) == errSecSuccess &&
                     SecItemAdd(query("second.service", "k"), bytes("also")) == errSecSuccess;
            }),
            0);
  EXPECT_EQ(readData(query("zoz.survivor", "key")), "kept");
  EXPECT_EQ(readData(query("second.service", "k")), "also");

  struct stat st {};
  ASSERT_EQ(stat(keychainDirectory().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, so a directory's 040700 compares
  // as 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(keychainDirectory())) {
    std::string name = entry.path().filename().string();
    // The lock file belongs to no service; counting it would fail both the suffix check and the
    // total of two.
    if (name == ".lock") continue;
    ++files;
    EXPECT_TRUE(name.ends_with(".keychain")) << name << " (a temporary file left behind?)";
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(files, 2);  // one file per service
  // No one else may read the stored data.
  const std::string content = test::fileText(FileItemStore(keychainDirectory()).pathForService("zoz.survivor"));
  EXPECT_NE(content.find("kept"), std::string::npos);  // sanity: it is the file holding the item
}

TEST(KeychainTest, ServiceNamesNeverEscapeTheStoreFolder) {
  // Covers an empty name, path separators, parent steps, a name longer than a file name may be and
  // an embedded zero byte. The explicit length 8 keeps "nul", the zero and "byte" together;
  // without it the string would end at "nul".
  const std::string names[] = {"", "zoz.vevivide.RUDInstallations.installations", "1234:*", "../../escape",
                               "a/b\\c", std::string(300, 'x'), std::string("nul\0byte", 8)};
  for (const std::string& service : names) {
    SCOPED_TRACE(service.substr(0, 20));
    ASSERT_EQ(SecItemAdd(query(service, "acct"), bytes("v:" + service)), errSecSuccess);
    std::string path = FileItemStore(keychainDirectory()).pathForService(service);
    // A name used as it stands would fail here: with "../../escape" the parent would be the folder
    // followed by "../..".
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(keychainDirectory()));
    // Common Linux file systems take at most 255 bytes in a file name, so the service of 300
    // characters cannot appear in full.
    EXPECT_LE(fs::path(path).filename().string().size(), 255u);
  }
  // Reads back after all the adds, and each value contains its service name, so two services that
  // overwrote each other in one file would be noticed.
  for (const std::string& service : names) EXPECT_EQ(readData(query(service, "acct")), "v:" + service);
}

// A damaged service file holds no items: reads find nothing, the next write
// replaces it, and the other services' items are untouched.
TEST(KeychainTest, CorruptServiceFileReadsEmptyAndIsReplaced) {
  ASSERT_EQ(SecItemAdd(query("victim", "k"), bytes("secret")), errSecSuccess);
  ASSERT_EQ(SecItemAdd(query("bystander", "k"), bytes("safe")), errSecSuccess);
  FileItemStore store(keychainDirectory());
  const std::string victim = store.pathForService("victim");
  const std::string good = test::fileText(victim);
  std::string flipped = good;
  // Changes a single bit in the middle and keeps the length, so a check of the size alone would
  // not notice the damage.
  flipped[flipped.size() / 2] ^= 0x01;
  // Holds a well-formed file of the wrong service. Put in the victim's place, it must not pass as
  // the victim's items.
  std::string otherService;
  {
    std::ifstream in(store.pathForService("bystander"), std::ios::binary);
    otherService.assign((std::istreambuf_iterator<char>(in)), {});
  }
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"truncated by one byte", good.substr(0, good.size() - 1)},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"one bit flipped", flipped},
      {"garbage", std::string(4096, '\x5a')},
      {"another service's file", otherService},
      {"valid file with a trailing byte", good + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Writes past the store, straight to the service's path. The inner block closes the stream,
      // so the damaged content is in the file before the lookups begin.
      std::ofstream out(victim, std::ios::binary | std::ios::trunc);
      out << c.content;
    }
    EXPECT_EQ(SecItemCopyMatching(query("victim", "k"), nullptr), errSecItemNotFound);
    EXPECT_EQ(SecItemUpdate(query("victim", "k"), {.data = bytes("x")}), errSecItemNotFound);
    // The add has to succeed on top of the damage, not report a duplicate. It also leaves a valid
    // file, which the next round overwrites in full.
    ASSERT_EQ(SecItemAdd(query("victim", "k"), bytes("fresh")), errSecSuccess);
    EXPECT_EQ(readData(query("victim", "k")), "fresh");
    EXPECT_EQ(readData(query("bystander", "k")), "safe");
  }
}

// A change that would take a service file past the bound its reader takes
// is refused with a line, and the file keeps the items it held: it is never
// written to be set aside, with every secret in it, at the next read.
TEST(KeychainTest, AChangePastTheReadBoundIsRefused) {
  ASSERT_EQ(SecItemAdd(query("svc", "small"), bytes("kept")), errSecSuccess);
  const std::string path = FileItemStore(keychainDirectory()).pathForService("svc");
  const auto before = fs::file_size(path);
  test::LogCapture log;
  // The data alone is 64 MiB, or 67108864 bytes, before anything else the file has to hold.
  EXPECT_EQ(SecItemAdd(query("svc", "large"), std::vector<uint8_t>(64 << 20, 1)), errSecIO);
  EXPECT_TRUE(log.contains("The keychain file " + path + " would hold ")) << testing::PrintToString(log.lines());
  EXPECT_EQ(fs::file_size(path), before);
  EXPECT_EQ(readData(query("svc", "small")), "kept");
  EXPECT_EQ(SecItemCopyMatching(query("svc", "large"), nullptr), errSecItemNotFound);
  // Comes after the reads above, because a read is what would have set an oversized file aside.
  EXPECT_FALSE(fs::exists(path + ".moved-aside-1"));
}

TEST(KeychainTest, ConcurrentWritersInThreadsAndProcessesLoseNothing) {
  constexpr int kPerWriter = 25;
  // All writers add to the one service, and so to one file, where a writer working from an old
  // copy would drop the items of another. A failed add is remembered in ok while the rest still
  // run.
  auto addMany = [](const std::string& prefix) {
    bool ok = true;
    for (int i = 0; i < kPerWriter; ++i)
      ok &= SecItemAdd(query("shared", prefix + std::to_string(i)), bytes(prefix)) == errSecSuccess;
    return ok;
  };
  // Forks before the threads start: a child gets just the calling thread, and a lock held by
  // another thread at that moment would stay locked in it.
  pid_t child = fork();
  if (child == 0) _exit(addMany("child") ? 0 : 1);
  std::vector<std::thread> threads;
  // Takes t by value because the loop changes it while the threads run. addMany is taken by
  // reference, which holds because the threads are joined before it goes out of scope.
  for (int t = 0; t < 3; ++t) threads.emplace_back([&, t] { EXPECT_TRUE(addMany("t" + std::to_string(t))); });
  for (auto& thread : threads) thread.join();
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Looks for all 100 items, 25 from each of four writers, once the threads and the child have
  // ended.
  for (const std::string prefix : {"child", "t0", "t1", "t2"})
    for (int i = 0; i < kPerWriter; ++i)
      EXPECT_EQ(readData(query("shared", prefix + std::to_string(i))), prefix) << prefix << i;
}

// The Sec* functions follow the store a test puts in place, and go back to
// the home's file store afterwards.
TEST(KeychainTest, ReplacementStoreReceivesTheCalls) {
  // Answers all four calls with a status that no other test here expects, so seeing it proves that
  // the call reached this store.
  class Locked final : public ItemStore {
   public:
    OSStatus copyMatching(const ItemQuery&, Item*) override { return errSecInteractionNotAllowed; }
    OSStatus add(const ItemQuery&, const std::vector<uint8_t>&) override { return errSecInteractionNotAllowed; }
    OSStatus update(const ItemQuery&, const ItemChanges&) override { return errSecInteractionNotAllowed; }
    OSStatus remove(const ItemQuery&) override { return errSecInteractionNotAllowed; }
  };
  setCurrentItemStore(std::make_shared<Locked>());
  EXPECT_EQ(SecItemAdd(query("svc", "k"), bytes("v")), errSecInteractionNotAllowed);
  EXPECT_EQ(SecItemCopyMatching(query("svc", "k"), nullptr), errSecInteractionNotAllowed);
  // Null brings the file store back; without this, later tests in the same process would still get
  // the refusing store. The add that follows succeeds instead of reporting a duplicate, so the
  // refused one left nothing in the files.
  setCurrentItemStore(nullptr);
  EXPECT_EQ(SecItemAdd(query("svc", "k"), bytes("v")), errSecSuccess);
  EXPECT_EQ(readData(query("svc", "k")), "v");
}

}  // namespace
}  // namespace tessera::security
