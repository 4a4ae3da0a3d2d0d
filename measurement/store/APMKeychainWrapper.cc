/*
 * Stores short strings as keychain items addressed by app ID and identifier, with no state of its
 * own beyond a process-wide migration flag. Writes, value reads and deletes build their query in
 * one place, which also turns away empty keys. A write first reads the value to choose between
 * update and add, and the first value read runs the migration, so an older item gains its generic
 * attribute before it is searched for with one.
 */
#include "measurement/store/APMKeychainWrapper.h"

#include "measurement/store/APMText.h"
#include "platform/dispatch/Once.h"

namespace tessera {

// Each call makes a new store object over the same directory, so callers share the items through
// that directory and not through the object.
std::shared_ptr<security::ItemStore> APMKeychainWrapper::itemStore() {
  return std::make_shared<security::FileItemStore>(security::deviceKeychainDirectory());
}

std::optional<security::ItemQuery> APMKeychainWrapper::searchDirectoryForIdentifier(const std::string& identifier,
                                                                                    const std::string& appID) {
  if (identifier.empty() || appID.empty()) return std::nullopt;
  security::ItemQuery query;
  query.service = appID;
  query.account = identifier;
  query.generic = identifier;
  return query;
}

// Reading before choosing the call also runs the pending migration, so an older item can be found
// by the generic attribute the update query carries.
bool APMKeychainWrapper::upsertKeychainValue(const std::string& value, const std::string& identifier,
                                             const std::string& appID) {
  std::optional<security::ItemQuery> query = searchDirectoryForIdentifier(identifier, appID);
  if (value.empty() || !query) return false;
  query->accessibility = security::Accessibility::AlwaysThisDeviceOnly;
  std::vector<uint8_t> data(value.begin(), value.end());
  std::shared_ptr<security::ItemStore> store = itemStore();
  std::optional<std::string> existing = keychainValueWithIdentifier(identifier, appID);
  security::OSStatus status;
  if (existing && !existing->empty()) {
    // The accessibility stays part of what the update searches for.
    security::ItemChanges changes;
    changes.data = std::move(data);
    status = store->update(*query, changes);
  } else {
    status = store->add(*query, data);
  }
  return status == security::errSecSuccess;
}

std::optional<std::string> APMKeychainWrapper::keychainValueWithIdentifier(const std::string& identifier,
                                                                           const std::string& appID) {
  // One flag serves the whole process: the first call's identifier and app ID are the ones
  // migrated, and later calls go straight to the read.
  static dispatch::OnceFlag migration;
  dispatch::once(migration, [&] { migrateKeychainDataToStringWithIdentifier(identifier, appID); });
  std::optional<std::vector<uint8_t>> data = keychainDataWithIdentifier(identifier, appID);
  // An item with no bytes counts as absent here, whereas the data method returns its empty vector.
  // Bytes that are not UTF-8 also read as absent.
  if (!data || data->empty()) return std::nullopt;
  std::string text(data->begin(), data->end());
  if (!APMIsValidUTF8(text)) return std::nullopt;
  return text;
}

std::optional<std::vector<uint8_t>> APMKeychainWrapper::keychainDataWithIdentifier(const std::string& identifier,
                                                                                  const std::string& appID) {
  std::optional<security::ItemQuery> query = searchDirectoryForIdentifier(identifier, appID);
  if (!query) return std::nullopt;
  security::Item item;
  if (itemStore()->copyMatching(*query, &item) != security::errSecSuccess) return std::nullopt;
  return item.data;
}

void APMKeychainWrapper::deleteKeychainValueWithIdentifier(const std::string& identifier, const std::string& appID) {
  std::optional<security::ItemQuery> query = searchDirectoryForIdentifier(identifier, appID);
  if (query) itemStore()->remove(*query);
}

namespace {

// The item of the identifier whatever its generic attribute (an item of the
// older layout has none).
std::optional<security::Item> itemOfAnyLayout(security::ItemStore& store, const std::string& identifier,
                                              const std::string& appID) {
  if (identifier.empty() || appID.empty()) return std::nullopt;
  security::ItemQuery query;
  query.service = appID;
  query.account = identifier;
  security::Item item;
  if (store.copyMatching(query, &item) != security::errSecSuccess) return std::nullopt;
  return item;
}

}  // namespace

// The presence of the generic attribute decides, not its content. A missing item answers false.
bool APMKeychainWrapper::isMigrationNeededForIdentifier(const std::string& identifier, const std::string& appID) {
  std::optional<security::Item> item = itemOfAnyLayout(*itemStore(), identifier, appID);
  return item && !item->generic.has_value();
}

// Works on the store directly, since keychainValueWithIdentifier would re-enter the once block
// this runs in.
void APMKeychainWrapper::migrateKeychainDataToStringWithIdentifier(const std::string& identifier,
                                                                   const std::string& appID) {
  std::shared_ptr<security::ItemStore> store = itemStore();
  std::optional<security::Item> item = itemOfAnyLayout(*store, identifier, appID);
  if (!item || item->generic.has_value() || item->data.empty()) return;
  // The query leaves out the generic attribute because the item being changed has none yet. The
  // changes set no data, and the update's status is dropped, as a read follows either way.
  security::ItemQuery query;
  query.service = appID;
  query.account = identifier;
  security::ItemChanges changes;
  changes.account = identifier;
  changes.generic = identifier;
  store->update(query, changes);
}

}  // namespace tessera
