/*
 * Checks that small string values can be written, read and deleted in the device keychain, keyed
 * by an identifier together with an app ID. The wrapper is used through static calls, and state
 * passes between them through the keychain, so the order of steps inside each test matters. Two
 * tests go beneath the wrapper, to the item store or its file, to set up content that the wrapper
 * itself would not write.
 */
#include "measurement/store/APMKeychainWrapper.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/FileManager.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

// Serves as the app ID in wrapper calls and as the service name when the item store is used
// directly; both must match to reach the same item.
constexpr const char* kApp = "org.tessera.camera";

TEST(APMKeychainWrapperTest, UpsertReadAndDelete) {
  EXPECT_FALSE(APMKeychainWrapper::upsertKeychainValue("", "_pfo", kApp));
  EXPECT_TRUE(APMKeychainWrapper::upsertKeychainValue("1", "_pfo", kApp));
  EXPECT_FALSE(APMKeychainWrapper::upsertKeychainValue("", "_pfo", kApp));
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kApp), "1") << "an empty write changes nothing";
  EXPECT_TRUE(APMKeychainWrapper::upsertKeychainValue("2", "_pfo", kApp));
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kApp), "2");
  EXPECT_TRUE(APMKeychainWrapper::upsertKeychainValue("9", "_pfo", "other.app"));
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kApp), "2") << "one item per app ID";

  // With either half of the key blank, writing and searching fail and reading gives no value.
  for (auto [identifier, app] : {std::pair{"", kApp}, std::pair{"_pfo", ""}}) {
    EXPECT_FALSE(APMKeychainWrapper::upsertKeychainValue("3", identifier, app));
    EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier(identifier, app), std::nullopt);
    EXPECT_FALSE(APMKeychainWrapper::searchDirectoryForIdentifier(identifier, app));
  }
  APMKeychainWrapper::deleteKeychainValueWithIdentifier("_pfo", kApp);
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kApp), std::nullopt);
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", "other.app"), "9");
}

TEST(APMKeychainWrapperTest, PreviousFirstOpenCountOutlivesTheHome) {
  ASSERT_TRUE(APMKeychainWrapper::upsertKeychainValue("4", "_pfo", kApp));
  // The application's data is removed and made anew; the device keychain
  // lies outside it.
  std::filesystem::remove_all(test::homePath());
  std::filesystem::create_directories(test::homePath());
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kApp), "4");
  // Guards the premise of the test: were the keychain inside the home, removing the home would
  // take the item with it.
  EXPECT_FALSE(test::deviceKeychainPath().starts_with(test::homePath()));
}

TEST(APMKeychainWrapperTest, CorruptKeychainFileHoldsNothingAndIsReplaced) {
  auto store = std::make_shared<security::FileItemStore>(security::deviceKeychainDirectory());
  auto files = foundation::FileManager::defaultManager();
  // Nothing has been written through the wrapper in this test yet, so the directory may not exist
  // and the raw write below needs it.
  files->createDirectory(store->directory(), true);
  // The length 10 is given because the text begins with a zero byte; measured as a C string it
  // would be empty.
  ASSERT_TRUE(files->writeFileAtomically(store->pathForService(kApp), std::string_view("\x00\x01not ours", 10)));
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kApp), std::nullopt);
  // Content that cannot be read must not block later writes.
  EXPECT_TRUE(APMKeychainWrapper::upsertKeychainValue("1", "_pfo", kApp));
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kApp), "1");
}

TEST(APMKeychainWrapperTest, OlderLayoutIsMigrated) {
  // An item written without the generic attribute, as an older layout did.
  security::ItemQuery older;
  older.service = kApp;
  older.account = "_pfo";
  // The item is added straight to the wrapper's own store, since the older layout has to be in
  // place before migration is asked about.
  auto store = APMKeychainWrapper::itemStore();
  ASSERT_EQ(store->add(older, {'5'}), security::errSecSuccess);
  EXPECT_TRUE(APMKeychainWrapper::isMigrationNeededForIdentifier("_pfo", kApp));
  APMKeychainWrapper::migrateKeychainDataToStringWithIdentifier("_pfo", kApp);
  // Migration has to settle the question as well as keep the value: a second check finds nothing
  // left to do, and "5" is still readable.
  EXPECT_FALSE(APMKeychainWrapper::isMigrationNeededForIdentifier("_pfo", kApp));
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", kApp), "5");
}

}  // namespace
}  // namespace tessera
