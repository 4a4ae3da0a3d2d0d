// The keychain: generic-password items that outlive the process, kept in a
// per-user store that only its owner can read. An item belongs to a service and
// is identified within it by its account and access group; it carries an
// optional generic attribute, an accessibility class and its value data.
//
// The Sec* functions work on the current item store: by default the file store
// of the current home (one mode-0600 file per service under
// <home>/Library/Keychains, each replaced atomically), so damage to one
// service's file never touches another service's items. Tests may put a
// wrapping store in its place to inject failures.
//
// Thread safety: every function and every ItemStore below may be called from
// any thread; the file store serialises its read-modify-write cycles with a
// file lock, so concurrent writers in different threads or processes lose
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/OwnFiles.h"

namespace tessera::security {

using OSStatus = int32_t;

// Status codes, with the numbers callers compare against and print.
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecIO = -36;                         // the store could not be read or written
inline constexpr OSStatus errSecDuplicateItem = -25299;           // add: the item already exists
inline constexpr OSStatus errSecItemNotFound = -25300;            // no item matches
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;   // the store is locked

// When an item may be read. The store keeps the class with the item and
// matches on it; on this system every item is readable whenever its owner runs.
enum class Accessibility : uint8_t {
  WhenUnlocked = 0,  // what an item gets when the adder names no class
  AfterFirstUnlockThisDeviceOnly = 1,
  AlwaysThisDeviceOnly = 2,
};

// One stored item.
struct Item {
  std::string service;
  std::string account;
  std::string accessGroup;  // "" is the application's own group
  std::optional<std::string> generic;
  Accessibility accessibility = Accessibility::WhenUnlocked;
  std::vector<uint8_t> data;
};

// Selects the items of one service; an attribute left unset matches any value.
// When adding, the same structure gives the new item's attributes: an unset
// account or access group is "", an unset accessibility is WhenUnlocked.
struct ItemQuery {
  std::string service;
  std::optional<std::string> account;
  std::optional<std::string> accessGroup;
  std::optional<std::string> generic;
  std::optional<Accessibility> accessibility;
};

// What an update changes in every matching item; unset fields stay.
struct ItemChanges {
  std::optional<std::string> account;
  std::optional<std::string> generic;
  std::optional<Accessibility> accessibility;
  std::optional<std::vector<uint8_t>> data;
};

// The operations behind the Sec* functions. Implementations must be safe to
// call from any thread.
class ItemStore {
 public:
  virtual ~ItemStore() = default;
  // The first item matching `query` into *result (may be null).
  // errSecItemNotFound when none matches.
  virtual OSStatus copyMatching(const ItemQuery& query, Item* result) = 0;
  // A new item with the attributes of `attributes` and `data`.
  // errSecDuplicateItem when an item with the same account and access group
  // exists in the service.
  virtual OSStatus add(const ItemQuery& attributes, const std::vector<uint8_t>& data) = 0;
  // Applies `changes` to every matching item. errSecItemNotFound when none
  // matches; errSecDuplicateItem (nothing changed) when the change would give
  // two items the same account and access group.
  virtual OSStatus update(const ItemQuery& query, const ItemChanges& changes) = 0;
  // Deletes every matching item. errSecItemNotFound when none matches.
  virtual OSStatus remove(const ItemQuery& query) = 0;
};

// The file store: one file per service in `directory` (created mode 0700 when
// missing), each written mode 0600 to a temporary file and renamed into place.
// Every call reads the file afresh; nothing is cached. A file that cannot be
// decoded (truncated, tampered, not ours) holds no items: reads find nothing
// and the next write replaces it. A file is read without following a link or
// waiting on a FIFO, and only up to a bound; what stands in its place that is
// not such a file, and what stands in the folder's place that is not a folder,
// holds no items either and is put out of the way with one line
// (platform/foundation/StateFile.h), so the next write makes the file there.
class FileItemStore final : public ItemStore {
 public:
  explicit FileItemStore(std::string directory);
  FileItemStore(const FileItemStore&) = delete;
  FileItemStore& operator=(const FileItemStore&) = delete;

  OSStatus copyMatching(const ItemQuery& query, Item* result) override;
  OSStatus add(const ItemQuery& attributes, const std::vector<uint8_t>& data) override;
  OSStatus update(const ItemQuery& query, const ItemChanges& changes) override;
  OSStatus remove(const ItemQuery& query) override;

  const std::string& directory() const { return directory_; }
  // The file that holds `service`'s items.
  std::string pathForService(const std::string& service) const;

 private:
  std::string directory_;
};

// <home>/Library/Keychains of the current home.
std::string defaultKeychainDirectory();
// The names the item store makes in its folder, and its writes' temporaries.
const foundation::OwnNames& keychainFiles();

// The environment variable naming the device keychain's folder.
inline constexpr const char* kDeviceKeychainEnvironmentVariable = "TESSERA_DEVICE_KEYCHAIN";
// The folder of the items that outlive the application's data (its home
// folder removed and made anew), as a device's keychain outlives a
// reinstallation: $TESSERA_DEVICE_KEYCHAIN when set and not empty, else
// $XDG_STATE_HOME/tessera/device-keychain, else
// ~/.local/state/tessera/device-keychain (the user's home from $HOME or the
// password database); empty, so that every call fails, when no user home
// can be found. Never inside the home. Read on every call.
std::string deviceKeychainDirectory();

// The store the Sec* functions use: the one set by setCurrentItemStore, else a
// file store on defaultKeychainDirectory() (resolved at each call, so it
// follows the home).
std::shared_ptr<ItemStore> currentItemStore();
// Replaces the store the Sec* functions use; null goes back to the file store.
void setCurrentItemStore(std::shared_ptr<ItemStore> store);

// The keychain calls, on the current store (see ItemStore for each contract).
OSStatus SecItemCopyMatching(const ItemQuery& query, Item* result);
OSStatus SecItemAdd(const ItemQuery& attributes, const std::vector<uint8_t>& data);
OSStatus SecItemUpdate(const ItemQuery& query, const ItemChanges& changes);
OSStatus SecItemDelete(const ItemQuery& query);

}  // namespace tessera::security
