/*
 * Keeps an installation in two places: the archived item in secure storage, and a marker in the
 * user defaults under the same identifier that says the item exists. A load asks for the marker
 * first and goes to secure storage only when it is there. Saving and removing work on the item
 * first and touch the marker once that has succeeded. Marker reads and writes all run on one
 * serial queue, so they do not overlap.
 */
#include "installations/RUDInstallationsStore.h"

#include "installations/RUDInstallationsErrors.h"
#include "platform/dispatch/Queue.h"
#include "support/utilities/RULKeychainStorage.h"
#include "support/utilities/RULUserDefaults.h"

namespace tessera {

namespace {

// Blocks capture the queue and the defaults, never the store, so a save still
// completes when the store is gone before its keychain write returns.
std::shared_ptr<RPMPromise<void>> setMarker(const std::shared_ptr<dispatch::Queue>& queue,
                                           std::shared_ptr<RULUserDefaults> defaults, bool exists,
                                           const std::string& identifier) {
  return RPMPromise<void>::onQueueDo(queue, [defaults, identifier, exists] {
    if (exists) {
      defaults->setBool(true, identifier);
    } else {
      // Removes the key instead of storing false, because installationExistsForAppID tests for
      // presence and would take a stored false for an existing item.
      defaults->removeObjectForKey(identifier);
    }
  });
}

}  // namespace

// The defaults are chosen from the accessGroup_ member, as the parameter has been moved from.
// Members initialise in declaration order, so accessGroup_ must be declared before userDefaults_.
// An empty group selects the standard defaults ID, just like no group.
RUDInstallationsStore::RUDInstallationsStore(std::shared_ptr<RULKeychainStorage> secureStorage,
                                             std::optional<std::string> accessGroup)
    : secureStorage_(std::move(secureStorage)),
      accessGroup_(std::move(accessGroup)),
      queue_(dispatch::Queue::createSerial("zoz.vevivide.RUDInstallationsStore")),
      userDefaults_(std::make_shared<RULUserDefaults>(
          accessGroup_ && !accessGroup_->empty() ? *accessGroup_ : std::string(kRUDInstallationsStoreUserDefaultsID))) {
  // Has to happen before the first load, or the unarchiver would not know the stored classes.
  RUDInstallationsStoredItem::registerArchiveClasses();
}

std::shared_ptr<RPMPromise<RUDInstallationsItem>> RUDInstallationsStore::installationForAppID(
    const std::string& appID, const std::string& appName) {
  const std::string identifier = RUDInstallationsItem::identifierWithAppID(appID, appName);
  // Local copies let the later steps run without the store, which may be gone by then.
  auto storage = secureStorage_;
  auto group = accessGroup_;
  return installationExistsForAppID(appID, appName)
      ->then([storage, identifier, group] {
        return storage->getObjectForKey(identifier, "RUDInstallationsStoredItem", group);
      })
      ->then([appID, appName](const RULKeychainStorage::Object& object) -> PromiseResult<RUDInstallationsItem> {
        // The marker can outlive its item, so this step checks again: a null object or one of
        // another class ends in the same not-found error as a missing marker.
        auto stored = std::dynamic_pointer_cast<RUDInstallationsStoredItem>(object);
        if (!stored) return RUDInstallationsErrorUtil::installationItemNotFoundForAppID(appID, appName);
        RUDInstallationsItem item(appID, appName);
        item.updateWithStoredItem(*stored);
        return item;
      });
}

std::shared_ptr<RPMPromise<void>> RUDInstallationsStore::saveInstallation(
    const RUDInstallationsItem& installationItem) {
  // Takes a snapshot, so changes the caller makes to its record afterwards do not reach this save.
  auto stored = std::make_shared<RUDInstallationsStoredItem>(installationItem.storedItem());
  const std::string identifier = installationItem.identifier();
  // The marker is set only after the item is written: a marker must never
  // point at an item that a failed write left out.
  return secureStorage_->setObject(stored, identifier, accessGroup_)->then([queue = queue_, defaults = userDefaults_, identifier] {
    return setMarker(queue, defaults, true, identifier);
  });
}

std::shared_ptr<RPMPromise<void>> RUDInstallationsStore::removeInstallationForAppID(const std::string& appID,
                                                                                    const std::string& appName) {
  const std::string identifier = RUDInstallationsItem::identifierWithAppID(appID, appName);
  // The marker goes last, so a failed removal leaves it in place and the item can still be found
  // and removed again.
  return secureStorage_->removeObjectForKey(identifier, accessGroup_)->then([queue = queue_, defaults = userDefaults_, identifier] {
    return setMarker(queue, defaults, false, identifier);
  });
}

std::shared_ptr<RPMPromise<void>> RUDInstallationsStore::installationExistsForAppID(const std::string& appID,
                                                                                    const std::string& appName) {
  const std::string identifier = RUDInstallationsItem::identifierWithAppID(appID, appName);
  auto defaults = userDefaults_;
  return RPMPromise<void>::onQueueDo(queue_, [defaults, identifier, appID, appName]() -> PromiseResult<void> {
    // Looks at the marker alone; fulfilment does not prove that the item can be read.
    if (defaults->objectForKey(identifier).isNull()) {
      return RUDInstallationsErrorUtil::installationItemNotFoundForAppID(appID, appName);
    }
    return nullptr;
  });
}

std::shared_ptr<RPMPromise<void>> RUDInstallationsStore::setInstallationExists(bool exists,
                                                                               const std::string& identifier) {
  return setMarker(queue_, userDefaults_, exists, identifier);
}

}  // namespace tessera
