// APMKeychainWrapper: small string values of the measurement engine kept in
// the device keychain, where they outlive the application's data (the count
// of earlier first opens, "_pfo", under the bundle identifier). Items are
// generic passwords: service = the app ID, account and generic attribute =
// the identifier, value = the text in UTF-8, accessible always on this device
// only.
//
// The items live in the device keychain (security::deviceKeychainDirectory()),
// not in the home's keychain, so clearing the application's data keeps them.
// An empty identifier or app ID makes every operation a no-op. Nothing is
// logged and nothing raises: writes answer false, reads nullopt (a missing
// item and an unreadable one look the same). The first read of a process
// rewrites an item of an older layout (no generic attribute) once.
//
// Thread-safety: class methods, callable from any thread (the store locks
// its own file).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/Keychain.h"

namespace tessera {

class APMKeychainWrapper {
 public:
  APMKeychainWrapper() = delete;

  // Adds or updates the item; false for an empty value, an empty identifier
  // or app ID, or a failed keychain call.
  static bool upsertKeychainValue(const std::string& value, const std::string& identifier, const std::string& appID);
  static std::optional<std::string> keychainValueWithIdentifier(const std::string& identifier,
                                                                const std::string& appID);
  static void deleteKeychainValueWithIdentifier(const std::string& identifier, const std::string& appID);
  static std::optional<std::vector<uint8_t>> keychainDataWithIdentifier(const std::string& identifier,
                                                                        const std::string& appID);
  // The search query for the item; nullopt unless both strings are non-empty.
  static std::optional<security::ItemQuery> searchDirectoryForIdentifier(const std::string& identifier,
                                                                         const std::string& appID);
  static bool isMigrationNeededForIdentifier(const std::string& identifier, const std::string& appID);
  static void migrateKeychainDataToStringWithIdentifier(const std::string& identifier, const std::string& appID);

  // The device keychain the wrapper works on.
  static std::shared_ptr<security::ItemStore> itemStore();
};

}  // namespace tessera
