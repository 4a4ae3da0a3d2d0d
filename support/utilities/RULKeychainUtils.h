// RULKeychainUtils: the three keychain calls the storage classes need (read,
// write, delete one generic-password item) with the error conventions they
// rely on: a missing item is never an error; any other failing status becomes
// an error of "zoz.rul.keychain.ErrorDomain", code 0, whose failure reason
// names the call and the status, such as "SecItemCopyMatching (-25308)". A
// store that could not be read or written (errSecIO) is also described: its
// folder and the system's reason ("... cannot be used: Not a directory").
//
// Stateless: class methods only, callable from any thread (the keychain
// serialises its own writers).
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/security/Keychain.h"

namespace tessera {

inline constexpr const char* RULKeychainErrorDomain = "zoz.rul.keychain.ErrorDomain";

class RULKeychainUtils {
 public:
  RULKeychainUtils() = delete;

  // The data of the first item matching the query. When nothing matches:
  // nothing, and *error cleared. On any other failure: nothing, and *error set
  // for "SecItemCopyMatching" with the status.
  static std::optional<foundation::Value::Data> getItemWithQuery(const security::ItemQuery& query,
                                                                 foundation::Error* error);

  // Replaces the data of the item matching the query, or adds a new item
  // (accessible after first unlock, this device only) when there is none; an
  // existing item keeps its other attributes. True on success (*error
  // cleared); false with *error set for the failing call otherwise.
  static bool setItem(const foundation::Value::Data& item, const security::ItemQuery& withQuery,
                      foundation::Error* error);

  // Deletes the items matching the query. True when they were deleted or none
  // existed (*error cleared); false with *error set for "SecItemDelete".
  static bool removeItemWithQuery(const security::ItemQuery& query, foundation::Error* error);

  // The error for a failing keychain call: code 0, failure reason
  // "<function> (<status>)".
  static foundation::Error keychainErrorWithFunction(const std::string& function, security::OSStatus status);
};

}  // namespace tessera
