// RUDInstallationsStore: one installation record per app, kept in the
// keychain (service "zoz.vevivide.RUDInstallations.installations", account =
// the record's identifier) with an existence marker in a preferences suite
// (the access group's, else "zoz.vevivide.RUDInstallations"). The keychain
// outlives a removal of the app while the suite does not, so an item without
// its marker is left from an earlier install: it is never read and is
// overwritten by the next save.
//
// Thread safety: any thread may call. Marker reads and writes run on the
// serial queue "zoz.vevivide.RUDInstallationsStore", keychain work on the
// storage utility's queues, and promise continuations on the promises'
// default queue (the main queue).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "installations/RUDInstallationsItem.h"
#include "support/promises/RPMPromise.h"

namespace tessera {

namespace dispatch {
class Queue;
}
class RULKeychainStorage;
class RULUserDefaults;

inline constexpr const char* kRUDInstallationsStoreUserDefaultsID = "zoz.vevivide.RUDInstallations";

class RUDInstallationsStore {
 public:
  RUDInstallationsStore(std::shared_ptr<RULKeychainStorage> secureStorage, std::optional<std::string> accessGroup);
  RUDInstallationsStore(const RUDInstallationsStore&) = delete;
  RUDInstallationsStore& operator=(const RUDInstallationsStore&) = delete;

  // The stored record with the given app ID and name; rejects with the
  // not-found error when the marker or the item is missing, and with the
  // keychain or decoding error as it comes.
  std::shared_ptr<RPMPromise<RUDInstallationsItem>> installationForAppID(const std::string& appID,
                                                                         const std::string& appName);
  // Writes the item, then sets the marker.
  std::shared_ptr<RPMPromise<void>> saveInstallation(const RUDInstallationsItem& installationItem);
  // Deletes the item, then clears the marker.
  std::shared_ptr<RPMPromise<void>> removeInstallationForAppID(const std::string& appID, const std::string& appName);
  // Fulfils when the marker is set, rejects with the not-found error otherwise.
  std::shared_ptr<RPMPromise<void>> installationExistsForAppID(const std::string& appID, const std::string& appName);
  std::shared_ptr<RPMPromise<void>> setInstallationExists(bool exists, const std::string& forItemWithIdentifier);

  const std::optional<std::string>& accessGroup() const { return accessGroup_; }
  const std::shared_ptr<RULKeychainStorage>& secureStorage() const { return secureStorage_; }

 private:
  std::shared_ptr<RULKeychainStorage> secureStorage_;
  std::optional<std::string> accessGroup_;
  std::shared_ptr<dispatch::Queue> queue_;
  std::shared_ptr<RULUserDefaults> userDefaults_;
};

}  // namespace tessera
