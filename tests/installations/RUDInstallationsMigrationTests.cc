// The default app's first record takes over the legacy instance ID, read from
// fixture files laid down the way the earlier library left them.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/RUDApp.h"
#include "tests/common/InstallationsTestServer.h"
#include "tests/installations/InstallationsTesting.h"
#include "installations/RUDInstallationsErrors.h"
#include "platform/foundation/PropertyList.h"
#include "platform/security/Keychain.h"
#include "platform/system/Bundle.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

using test::InstallationsTestServer;
using Call = InstallationsTestServer::Call;
using foundation::Value;

// The earlier library's token archive: root class "RUDInstanceIDTokenInfo".
class LegacyTokenInfo : public foundation::Archivable {
 public:
  // The token may be empty; the "empty token" case below relies on being able to archive one.
  explicit LegacyTokenInfo(std::string token) : token_(std::move(token)) {}
  std::string archiveClassName() const override { return "RUDInstanceIDTokenInfo"; }
  void encodeWithCoder(foundation::KeyedArchiver& coder) const override {
    coder.encodeObject(Value(token_), "token");
    coder.encodeObject(Value("*"), "scope");
  }

 private:
  std::string token_;
};

// Each writer lays down one piece of the legacy data, so a test can leave out a single piece.
// `firstRecord` must come after the writers, because it starts the request that looks for that
// data.
class MigrationTest : public testing::Test {
 protected:
  // SHA-1 of "legacy-public-key", first byte 0111xxxx, 8 bytes, URL-safe
  // base64 without padding.
  static constexpr const char* kLegacyIID = "cVq4D_6SnSI";

  void writeMarker() {
    const std::string path = RUDInstallationsIIDStore::plistPath();
    // The file can't be written while its directory is missing, which may be the case in a fresh
    // home.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The "other" entry has nothing to do with the identity. It is there so that the deletion test
    // can see whether unrelated entries survive.
    ASSERT_TRUE(foundation::PropertyList::writeFile(Value::dictionary({{"|S|cre", "1500000000"}, {"other", "kept"}}),
                                                    path, foundation::PropertyListFormat::Xml));
  }
  void writeKeys() {
    const std::string bundleID = system::Bundle::main()->bundleIdentifier();
    for (const char* prefix : {kRUDInstallationsIIDKeyPairPublicTagPrefix, kRUDInstallationsIIDKeyPairPrivateTagPrefix}) {
      security::ItemQuery key;
      key.service = kRUDInstallationsRSAKeyItemService;
      key.account = std::string(prefix) + bundleID;
      // The prefix is compared as a `std::string`, since comparing two `const char*` would compare
      // addresses. Only the public key's bytes determine `kLegacyIID`.
      const std::string data = prefix == std::string(kRUDInstallationsIIDKeyPairPublicTagPrefix) ? "legacy-public-key"
                                                                                                : "legacy-private-key";
      ASSERT_EQ(security::SecItemAdd(key, std::vector<uint8_t>(data.begin(), data.end())), security::errSecSuccess);
    }
  }
  void writeToken(const std::string& token) {
    security::ItemQuery item;
    // The service joins the sender ID and the scope with a colon, and the account is the bundle
    // identifier.
    item.service = "sender-1:*";
    item.account = system::Bundle::main()->bundleIdentifier();
    item.generic = kRUDInstallationsIIDTokensGeneric;
    auto archive = foundation::KeyedArchiver::archivedDataWithRootObject(LegacyTokenInfo(token));
    ASSERT_TRUE(archive);
    ASSERT_EQ(security::SecItemAdd(item, *archive), security::errSecSuccess);
  }
  // No record is stored yet, so asking for a token first creates and registers one. The wait uses
  // `EXPECT_TRUE` because `ASSERT_TRUE` can't be used in a function that returns a value. Callers
  // check the promise themselves.
  std::shared_ptr<RPMPromise<RUDInstallationsItem>> firstRecord(const std::string& appName) {
    rig = test::makeController(appName);
    auto promise = rig.controller->getAuthTokenForcingRefresh(false);
    EXPECT_TRUE(test::settle(promise));
    return promise;
  }

  // Declared before `rig` and so destroyed after it, which keeps the server up while the rig is
  // torn down.
  InstallationsTestServer server;
  test::ControllerRig rig;
};

TEST_F(MigrationTest, TheDefaultAppTakesOverTheLegacyIdentityAndSendsItsTokenOnce) {
  writeMarker();
  writeKeys();
  writeToken("legacy-default-token");
  auto record = firstRecord(kRUDDefaultAppName);
  ASSERT_TRUE(record->value()) << record->error()->description();
  EXPECT_EQ(record->value()->vevivideInstallationID, kLegacyIID);
  // The server received the legacy token during registration, while the record that came back no
  // longer holds it, so a later request has nothing to send again.
  EXPECT_EQ(server.installations()[kLegacyIID].migrationToken, "legacy-default-token");
  EXPECT_FALSE(record->value()->IIDDefaultToken);

  // Deleting the installation removes the legacy marker and keys, nothing else.
  test::drainMainQueue();
  // Work left on the main queue has been run by now, so it can't mix with the deletion.
  auto deletion = rig.controller->deleteInstallation();
  ASSERT_TRUE(test::settle(deletion));
  ASSERT_TRUE(deletion->isFulfilled()) << deletion->error()->description();
  auto plist = foundation::PropertyList::readFile(RUDInstallationsIIDStore::plistPath());
  ASSERT_TRUE(plist);
  // Only the marker entry goes. The file itself stays, along with its other entries.
  EXPECT_TRUE((*plist)["|S|cre"].isNull());
  EXPECT_EQ((*plist)["other"], Value("kept"));
  security::ItemQuery keys;
  keys.service = kRUDInstallationsRSAKeyItemService;
  // The query names the service but no account, so it would match either key. Not found therefore
  // means that both are gone.
  EXPECT_EQ(security::SecItemCopyMatching(keys, nullptr), security::errSecItemNotFound);
}

TEST_F(MigrationTest, IncompleteOrForeignLegacyDataGivesANewFID) {
  struct Case {
    const char* name;
    bool marker, keys;
    const char* token;  // nullptr: no token item
    const char* appName;
  };
  // Each row spoils one condition and keeps the others: marker, token item, non-empty token, keys,
  // default app name. The last row has complete legacy data, which an app with another name must
  // not take over.
  const Case cases[] = {
      {"no marker", false, true, "t", kRUDDefaultAppName},
      {"no token item", true, true, nullptr, kRUDDefaultAppName},
      {"empty token", true, true, "", kRUDDefaultAppName},
      {"no public key", true, false, "t", kRUDDefaultAppName},
      {"another app", true, true, "t", "secondary-app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left. Otherwise its marker or keys would still be there for a
    // row that is meant to lack them.
    test::resetHome();
    if (c.marker) writeMarker();
    if (c.keys) writeKeys();
    if (c.token) writeToken(c.token);
    auto record = firstRecord(c.appName);
    ASSERT_TRUE(record->value()) << record->error()->description();
    // A generated FID has 22 characters, while the legacy ID encodes 8 bytes in 11, so the length
    // tells which one was used.
    EXPECT_EQ(record->value()->vevivideInstallationID->size(), 22u);
    // The legacy token goes to the server only along with the legacy identity. A new FID is
    // registered without it, even where a usable token item exists.
    EXPECT_FALSE(server.installations()[*record->value()->vevivideInstallationID].migrationToken);
    // Runs the work this row has queued before the next one resets the home under it.
    test::drainMainQueue();
  }
}

TEST_F(MigrationTest, TheTokenReaderRejectsCorruptData) {
  RUDInstallationsIIDTokenStore store(std::string("sender-1"));
  // Three bytes that are no archive, and then no bytes at all. Both must reject the promise rather
  // than yield an empty token.
  for (const std::vector<uint8_t>& data : {std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>()}) {
    auto token = RUDInstallationsIIDTokenStore::IIDCheckinWithData(data);
    ASSERT_TRUE(test::settle(token));
    EXPECT_TRUE(token->error());
  }
  // This test has written no token item, and the lookup reports that with the same reason as
  // unreadable data, so callers can't tell the two apart by the text.
  auto missing = store.existingIIDDefaultToken();
  ASSERT_TRUE(test::settle(missing));
  ASSERT_TRUE(missing->error());
  EXPECT_EQ(missing->error()->localizedFailureReason(),
            "IID token data stored in Keychain is corrupted or in an incompatible format.");
  // Nothing to delete is no failure.
  RUDInstallationsIIDStore IIDStore;
  auto deletion = IIDStore.deleteExistingIID();
  ASSERT_TRUE(test::settle(deletion));
  EXPECT_TRUE(deletion->isFulfilled());
}

}  // namespace
}  // namespace tessera
