#include "support/utilities/RULKeychainUtils.h"

#include "platform/foundation/FileManager.h"

namespace tessera {
namespace {

using foundation::Error;
using security::errSecItemNotFound;
using security::errSecSuccess;

bool fail(Error* error, const char* function, security::OSStatus status) {
  foundation::setError(error, RULKeychainUtils::keychainErrorWithFunction(function, status));
  return false;
}

void clear(Error* error) {
  if (error) *error = Error();
}

// Why the store's folder could not be read or written, for a status that
// says only that (errSecIO): the folder, and the system's reason, found by
// making the folder as the store does. Empty for a store of another kind.
std::string storeFolderFailure() {
  auto store = std::dynamic_pointer_cast<security::FileItemStore>(security::currentItemStore());
  if (!store) return {};
  const std::string& folder = store->directory();
  const std::string why = foundation::folderUnusableReason(*foundation::FileManager::defaultManager(), folder);
  return "The keychain folder \"" + folder + "\" " + (why.empty() ? "could not be read or written" : why);
}

}  // namespace

std::optional<foundation::Value::Data> RULKeychainUtils::getItemWithQuery(const security::ItemQuery& query,
                                                                          Error* error) {
  security::Item item;
  security::OSStatus status = security::SecItemCopyMatching(query, &item);
  if (status == errSecSuccess) {
    clear(error);
    return std::move(item.data);
  }
  if (status == errSecItemNotFound) {
    clear(error);
    return std::nullopt;
  }
  fail(error, "SecItemCopyMatching", status);
  return std::nullopt;
}

bool RULKeychainUtils::setItem(const foundation::Value::Data& item, const security::ItemQuery& withQuery,
                               Error* error) {
  // A failed look-up stops the write even when the caller wants no error
  // back: adding blindly could hide the item that is there.
  Error lookup;
  std::optional<foundation::Value::Data> existing = getItemWithQuery(withQuery, &lookup);
  if (lookup.isSet()) {
    foundation::setError(error, std::move(lookup));
    return false;
  }
  security::OSStatus status;
  const char* function;
  if (existing) {
    function = "SecItemUpdate";
    status = security::SecItemUpdate(withQuery, {.data = item});
  } else {
    function = "SecItemAdd";
    security::ItemQuery attributes = withQuery;
    attributes.accessibility = security::Accessibility::AfterFirstUnlockThisDeviceOnly;
    status = security::SecItemAdd(attributes, item);
  }
  if (status != errSecSuccess) return fail(error, function, status);
  clear(error);
  return true;
}

bool RULKeychainUtils::removeItemWithQuery(const security::ItemQuery& query, Error* error) {
  security::OSStatus status = security::SecItemDelete(query);
  if (status != errSecSuccess && status != errSecItemNotFound) return fail(error, "SecItemDelete", status);
  clear(error);
  return true;
}

Error RULKeychainUtils::keychainErrorWithFunction(const std::string& function, security::OSStatus status) {
  std::string reason = function + " (" + std::to_string(status) + ")";
  foundation::Value info =
      foundation::Value::dictionary({{foundation::kLocalizedFailureReasonKey, foundation::Value(reason)}});
  if (status == security::errSecIO) {
    if (std::string why = storeFolderFailure(); !why.empty()) info.set(foundation::kLocalizedDescriptionKey, why);
  }
  return Error(RULKeychainErrorDomain, 0, std::move(info));
}

}  // namespace tessera
