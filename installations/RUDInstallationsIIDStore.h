// Readers of the earlier instance-ID library's data, so the default app keeps
// its identity when it gets its first installation record:
// RUDInstallationsIIDStore reads (and on deletion removes) the legacy
// identifier, derived from the public key of an RSA key pair marked in a
// property list; RUDInstallationsIIDTokenStore reads the legacy default
// token. Nothing here ever writes legacy data.
//
// Key items: this platform's keychain holds generic-password items only, so
// a key item of class key and type RSA lives there as an item of the service
// kRUDInstallationsRSAKeyItemService whose account is the key's application
// tag and whose data is the key's external representation.
//
// Thread safety: any thread may call; file and keychain work runs on the
// global utility-priority queue, and nothing is cached between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/security/Keychain.h"
#include "support/promises/RPMPromise.h"

namespace tessera {

inline constexpr const char* kRUDInstallationsRSAKeyItemService = "kSecClassKey.kSecAttrKeyTypeRSA";
inline constexpr const char* kRUDInstallationsIIDKeyPairPublicTagPrefix = "zoz.revavi.iid.keypair.public-";
inline constexpr const char* kRUDInstallationsIIDKeyPairPrivateTagPrefix = "zoz.revavi.iid.keypair.private-";
inline constexpr const char* kRUDInstallationsIIDCreationTimePlistKey = "|S|cre";
inline constexpr const char* kRUDInstallationsIIDTokensGeneric = "zoz.revavi.iid-tokens";

class RUDInstallationsIIDStore {
 public:
  RUDInstallationsIIDStore() = default;
  RUDInstallationsIIDStore(const RUDInstallationsIIDStore&) = delete;
  RUDInstallationsIIDStore& operator=(const RUDInstallationsIIDStore&) = delete;

  // The legacy identifier (11 characters); rejects when there is none.
  std::shared_ptr<RPMPromise<std::string>> existingIID();
  // Removes the marker key and then both key items; fulfils also when there
  // was nothing to remove.
  std::shared_ptr<RPMPromise<void>> deleteExistingIID();

  static std::string IIDWithPublicKeyData(const std::vector<uint8_t>& data);
  static std::vector<uint8_t> sha1WithData(const std::vector<uint8_t>& data);
  static std::string base64URLEncodedStringWithData(const std::vector<uint8_t>& data);

  std::optional<std::vector<uint8_t>> IIDPublicKeyData();
  bool deleteIID(foundation::Error* error);
  bool deleteKeychainKeyWithTagPrefix(const std::string& tagPrefix, foundation::Error* error);
  static security::ItemQuery keyPairQueryWithTag(const std::string& tag, bool returnData);
  static std::optional<std::string> keychainKeyTagWithPrefix(const std::string& prefix);

  bool hasPlistIIDFlag();
  bool deleteIIDFlagFromPlist(foundation::Error* error);
  static std::string plistPath();
  static std::string supportedDirectory();
};

// The root object of the legacy token archive ("RUDInstanceIDTokenInfo" in
// the archive); only its "token" is read, and encoding writes nothing.
class RUDInstallationsIIDTokenInfo final : public foundation::Archivable {
 public:
  std::optional<std::string> token;
  std::string archiveClassName() const override { return "RUDInstallationsIIDTokenInfo"; }
  void encodeWithCoder(foundation::KeyedArchiver&) const override {}
  static void registerArchiveClass();
};

class RUDInstallationsIIDTokenStore {
 public:
  explicit RUDInstallationsIIDTokenStore(std::optional<std::string> RCMSenderID);
  RUDInstallationsIIDTokenStore(const RUDInstallationsIIDTokenStore&) = delete;
  RUDInstallationsIIDTokenStore& operator=(const RUDInstallationsIIDTokenStore&) = delete;

  // The legacy default token (non-empty); rejects when there is none or it
  // cannot be read.
  std::shared_ptr<RPMPromise<std::string>> existingIIDDefaultToken();

  std::shared_ptr<RPMPromise<std::vector<uint8_t>>> IIDDefaultTokenData();
  static std::shared_ptr<RPMPromise<std::string>> IIDCheckinWithData(const std::vector<uint8_t>& data);
  security::ItemQuery IIDDefaultTokenDataKeychainQuery() const;
  static std::string IIDAppIdentifier();
  static std::string serviceKeyForAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope) {
    return authorizedEntity + ":" + scope;
  }

  const std::optional<std::string>& RCMSenderID() const { return RCMSenderID_; }

 private:
  std::optional<std::string> RCMSenderID_;
};

}  // namespace tessera
