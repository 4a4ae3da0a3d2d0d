// RULSecureCoding: keyed archiving with secure decoding that reports every
// failure as an Error and never throws. Used to store objects in the keychain
// and dates in the heartbeat file.
//
// Two kinds of root: an object (a foundation::Archivable whose class is
// registered with the archiver) or a plain value (strings, numbers, data,
// dates, arrays and dictionaries). Decoding names what it accepts: the class
// names of the objects, or the kinds of the plain values; anything else in
// the archive is refused with an error.
//
// Stateless: every method may run concurrently on any thread.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Value.h"

namespace tessera {

inline constexpr const char* RULSecureCodingErrorDomain = "RULSecureCodingError";

class RULSecureCoding {
 public:
  RULSecureCoding() = delete;

  using Data = foundation::Value::Data;

  // The root object of the archive when its class is one of `classes`; null
  // with *error set when the archive is unsound, holds a class outside the
  // set, or decoding failed.
  static std::shared_ptr<foundation::Archivable> unarchivedObjectOfClasses(const std::set<std::string>& classes,
                                                                           const Data& data,
                                                                           foundation::Error* error);
  // The same with one class, cast to the type registered under it.
  template <typename T>
  static std::shared_ptr<T> unarchivedObjectOfClass(const std::string& className, const Data& data,
                                                    foundation::Error* error) {
    std::shared_ptr<foundation::Archivable> object = unarchivedObjectOfClasses({className}, data, error);
    if (!object) return nullptr;
    auto typed = std::dynamic_pointer_cast<T>(object);
    if (!typed) foundation::setError(error, classMismatchError(className));
    return typed;
  }

  // The root plain value of the archive when it and every value inside it
  // (dictionary keys aside) is of one of `types`; nothing, with *error set,
  // otherwise.
  static std::optional<foundation::Value> unarchivedValueOfTypes(const std::set<foundation::Value::Type>& types,
                                                                 const Data& data, foundation::Error* error);

  // The archive of the object or value; nothing with *error set when it
  // cannot be archived.
  static std::optional<Data> archivedDataWithRootObject(const foundation::Archivable& object,
                                                        foundation::Error* error);
  static std::optional<Data> archivedDataWithRootObject(const foundation::Value& value, foundation::Error* error);

  // An error describing an exception raised while archiving: domain
  // "RULSecureCodingError", code -1, failure reason "NSKeyedArchiver exception
  // with name: <type>, reason: <what()>, userInfo: (null)".
  static foundation::Error archivingErrorWithException(const std::exception& exception);

 private:
  static foundation::Error classMismatchError(const std::string& className);
};

}  // namespace tessera
