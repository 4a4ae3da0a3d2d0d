#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/foundation/Paths.h"
#include "platform/security/Keychain.h"
#include "support/promises/RPMPromise.h"
#include "support/utilities/RULKeychainStorage.h"
#include "support/utilities/RULKeychainUtils.h"
#include "support/utilities/RULSecureCoding.h"
#include "tests/support/utilities/UtilitiesTesting.h"

namespace tessera {
namespace {

using foundation::Error;
using security::ItemQuery;
using security::OSStatus;
using test::TestRecord;
using test::waitFor;

constexpr const char* kService = "zoz.vevivide.RUDInstallations.installations";

// Counts the calls that reach the keychain and can make reads fail; forwards
// everything else to the home's file store.
class CountingStore : public security::ItemStore {
 public:
  std::atomic<int> reads{0}, writes{0};
  std::atomic<OSStatus> readStatus{security::errSecSuccess};

  OSStatus copyMatching(const ItemQuery& q, security::Item* item) override {
    ++reads;
    if (readStatus != security::errSecSuccess) return readStatus;
    return files_.copyMatching(q, item);
  }
  OSStatus add(const ItemQuery& q, const std::vector<uint8_t>& data) override {
    ++writes;
    return files_.add(q, data);
  }
  OSStatus update(const ItemQuery& q, const security::ItemChanges& changes) override {
    ++writes;
    return files_.update(q, changes);
  }
  OSStatus remove(const ItemQuery& q) override {
    ++writes;
    return files_.remove(q);
  }

 private:
  security::FileItemStore files_{security::defaultKeychainDirectory()};
};

class RULKeychainStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestRecord::register_();
    security::setCurrentItemStore(store_);
  }
  void TearDown() override { security::setCurrentItemStore(nullptr); }

  // The settled object, or the rejection's error.
  std::shared_ptr<TestRecord> get(RULKeychainStorage& storage, const std::string& key, Error* error = nullptr,
                                  std::optional<std::string> group = std::nullopt) {
    auto promise = storage.getObjectForKey(key, "TestRecord", group);
    EXPECT_TRUE(waitFor(promise));
    if (promise->isRejected() && error) *error = *promise->error();
    EXPECT_TRUE(error || !promise->isRejected()) << promise->error()->description();
    return std::dynamic_pointer_cast<TestRecord>(promise->value().value_or(nullptr));
  }
  std::optional<Error> set(RULKeychainStorage& storage, const std::string& key, std::shared_ptr<TestRecord> record,
                           std::optional<std::string> group = std::nullopt) {
    auto promise = storage.setObject(std::move(record), key, group);
    EXPECT_TRUE(waitFor(promise));
    return promise->error();
  }

  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>();
};

TEST_F(RULKeychainStorageTest, ReadsGoToTheKeychainOnlyOnCacheMisses) {
  RULKeychainStorage storage(kService);
  // No item: nil, and nil is not cached.
  EXPECT_EQ(get(storage, "fid"), nullptr);
  EXPECT_EQ(get(storage, "fid"), nullptr);
  EXPECT_EQ(store_->reads, 2);

  ASSERT_FALSE(set(storage, "fid", std::make_shared<TestRecord>("abc", 1)));
  int readsBefore = store_->reads;
  auto cached = get(storage, "fid");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->name, "abc");
  EXPECT_EQ(store_->reads, readsBefore);  // answered from the cache

  // A read from the keychain is cached too.
  storage.resetInMemoryCache();
  EXPECT_EQ(get(storage, "fid")->name, "abc");
  EXPECT_EQ(get(storage, "fid")->name, "abc");
  EXPECT_EQ(store_->reads, readsBefore + 1);

  // The cache keeps five objects; the least recently used goes first.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(set(storage, "k" + std::to_string(i), std::make_shared<TestRecord>("v", i)));
  readsBefore = store_->reads;
  EXPECT_EQ(get(storage, "k4")->number, 4);
  EXPECT_EQ(store_->reads, readsBefore);
  EXPECT_EQ(get(storage, "fid")->name, "abc");
  EXPECT_EQ(store_->reads, readsBefore + 1);
}

// A new store (a new process's empty cache) finds what another process wrote.
TEST_F(RULKeychainStorageTest, ItemsSurviveARestartAndRemovalIsFinal) {
  security::setCurrentItemStore(nullptr);
  pid_t child = fork();
  if (child == 0) {
    Error error;
    auto data = RULSecureCoding::archivedDataWithRootObject(TestRecord("from another process", 7), &error);
    // Plain calls only: the child inherits no dispatch threads.
    bool ok = data && RULKeychainUtils::setItem(*data, ItemQuery{.service = kService, .account = "fid"}, &error);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  RULKeychainStorage storage(kService);
  auto record = get(storage, "fid");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "from another process");
  EXPECT_EQ(record->number, 7);

  auto removed = storage.removeObjectForKey("fid", std::nullopt);
  ASSERT_TRUE(waitFor(removed));
  EXPECT_TRUE(removed->isFulfilled());
  EXPECT_EQ(get(storage, "fid"), nullptr);
  EXPECT_EQ(get(*std::make_unique<RULKeychainStorage>(kService), "fid"), nullptr);
  // Removing what is not there succeeds.
  auto again = storage.removeObjectForKey("fid", std::nullopt);
  ASSERT_TRUE(waitFor(again));
  EXPECT_TRUE(again->isFulfilled());
}

TEST_F(RULKeychainStorageTest, RewritingAKeyReplacesOnlyTheData) {
  // An item that exists already, with its own accessibility.
  ItemQuery existing = RULKeychainStorage(kService).keychainQueryWithKey("fid", "group.shared");
  existing.accessibility = security::Accessibility::WhenUnlocked;
  ASSERT_EQ(security::SecItemAdd(existing, {1, 2, 3}), security::errSecSuccess);

  RULKeychainStorage storage(kService);
  ASSERT_FALSE(set(storage, "fid", std::make_shared<TestRecord>("first", 1), "group.shared"));
  ASSERT_FALSE(set(storage, "fid", std::make_shared<TestRecord>("second", 2), "group.shared"));
  security::Item item;
  ASSERT_EQ(security::SecItemCopyMatching(storage.keychainQueryWithKey("fid", "group.shared"), &item),
            security::errSecSuccess);
  EXPECT_EQ(item.accessibility, security::Accessibility::WhenUnlocked);
  EXPECT_EQ(item.accessGroup, "group.shared");
  storage.resetInMemoryCache();
  EXPECT_EQ(get(storage, "fid", nullptr, "group.shared")->name, "second");

  // A fresh key is added accessible after first unlock, this device only.
  ASSERT_FALSE(set(storage, "new", std::make_shared<TestRecord>("n", 0)));
  ASSERT_EQ(security::SecItemCopyMatching(storage.keychainQueryWithKey("new", std::nullopt), &item),
            security::errSecSuccess);
  EXPECT_EQ(item.accessibility, security::Accessibility::AfterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(item.accessGroup, "");
}

TEST_F(RULKeychainStorageTest, FailuresRejectWithTheirErrors) {
  RULKeychainStorage storage(kService);
  ASSERT_FALSE(set(storage, "fid", std::make_shared<TestRecord>("kept", 1)));
  storage.resetInMemoryCache();

  // A locked keychain.
  store_->readStatus = security::errSecInteractionNotAllowed;
  Error error;
  EXPECT_EQ(get(storage, "fid", &error), nullptr);
  EXPECT_EQ(error.domain(), "zoz.rul.keychain.ErrorDomain");
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(error.localizedFailureReason(), "SecItemCopyMatching (-25308)");
  // A write looks the item up first, so it fails the same way and adds nothing.
  int writesBefore = store_->writes;
  auto failedWrite = set(storage, "fid", std::make_shared<TestRecord>("lost", 2));
  ASSERT_TRUE(failedWrite);
  EXPECT_EQ(failedWrite->localizedFailureReason(), "SecItemCopyMatching (-25308)");
  EXPECT_EQ(store_->writes, writesBefore);
  // ... but the failed write's object stays in the cache and answers reads.
  EXPECT_EQ(get(storage, "fid")->name, "lost");
  store_->readStatus = security::errSecSuccess;

  // An object that cannot be archived changes nothing in the keychain.
  auto unarchivable = std::make_shared<TestRecord>("bad", 3);
  unarchivable->failEncoding = true;
  writesBefore = store_->writes;
  auto archiveFailure = set(storage, "fid", unarchivable);
  ASSERT_TRUE(archiveFailure);
  EXPECT_EQ(archiveFailure->domain(), "TestRecordDomain");
  EXPECT_EQ(store_->writes, writesBefore);
  storage.resetInMemoryCache();
  EXPECT_EQ(get(storage, "fid")->name, "kept");

  // Item data that is not an archive of the class rejects with the decoder's error.
  ASSERT_EQ(security::SecItemUpdate(storage.keychainQueryWithKey("fid", std::nullopt), {.data = {{9, 9, 9}}}),
            security::errSecSuccess);
  storage.resetInMemoryCache();
  Error decodeError;
  EXPECT_EQ(get(storage, "fid", &decodeError), nullptr);
  EXPECT_TRUE(decodeError.isSet());
  EXPECT_NE(decodeError.domain(), "zoz.rul.keychain.ErrorDomain");
}

TEST(RULKeychainUtilsTest, ErrorsNameTheCallAndStatus) {
  Error error = RULKeychainUtils::keychainErrorWithFunction("SecItemDelete", -25308);
  EXPECT_EQ(error.domain(), "zoz.rul.keychain.ErrorDomain");
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(error.localizedFailureReason(), "SecItemDelete (-25308)");
  // A missing item is never an error.
  Error slot = RULKeychainUtils::keychainErrorWithFunction("stale", 1);
  ItemQuery query{.service = "none", .account = "none"};
  EXPECT_FALSE(RULKeychainUtils::getItemWithQuery(query, &slot).has_value());
  EXPECT_FALSE(slot.isSet());
  slot = RULKeychainUtils::keychainErrorWithFunction("stale", 1);
  EXPECT_TRUE(RULKeychainUtils::removeItemWithQuery(query, &slot));
  EXPECT_FALSE(slot.isSet());
}

// A keychain whose folder cannot be used says which folder and why, not
// only the call's status; a file standing where the folder belongs is put
// aside (kept) and the folder made, so the item is stored.
TEST(RULKeychainUtilsTest, AStoreThatCannotBeWrittenNamesItsFolderAndWhy) {
  const std::string library = foundation::libraryDirectoryPath();
  const std::string folder = security::defaultKeychainDirectory();
  struct Case {
    const char* what;
    std::string file;  // made a plain file
    const char* why;   // null: the item is stored
  };
  const Case cases[] = {
      {"the home's Library is a file", library, "cannot be used: Not a directory"},
      {"the keychain's folder is a file", folder, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(library);
    std::filesystem::create_directories(std::filesystem::path(c.file).parent_path());
    std::ofstream(c.file) << "not a folder";
    Error error;
    const bool stored = RULKeychainUtils::setItem({1, 2, 3}, ItemQuery{.service = kService, .account = "fid"}, &error);
    if (c.why == nullptr) {
      EXPECT_TRUE(stored) << error.localizedDescription();
      EXPECT_TRUE(std::filesystem::is_directory(folder));
      EXPECT_TRUE(std::filesystem::is_regular_file(folder + ".moved-aside-1")) << "the file in the folder's place is kept";
      continue;
    }
    EXPECT_FALSE(stored);
    EXPECT_EQ(error.domain(), "zoz.rul.keychain.ErrorDomain");
    EXPECT_EQ(error.localizedFailureReason().rfind("SecItem", 0), 0u) << error.localizedFailureReason();
    EXPECT_EQ(error.localizedDescription(), "The keychain folder \"" + folder + "\" " + c.why);
  }
  std::filesystem::remove_all(library);

  // Saying why makes nothing: a missing folder stays missing.
  Error error = RULKeychainUtils::keychainErrorWithFunction("SecItemAdd", security::errSecIO);
  EXPECT_EQ(error.localizedDescription(), "The keychain folder \"" + folder + "\" could not be read or written");
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the message made the folder";
}

}  // namespace
}  // namespace tessera
