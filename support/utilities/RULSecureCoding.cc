/*
 * Wraps the keyed archiver and unarchiver so that their failures reach the caller as an Error. The
 * archive and unarchive calls run inside guarded, which turns a throw into an error and an empty
 * result, null or nullopt. For objects the allowed class names go to the unarchiver itself,
 * whereas plain values are decoded first and then checked kind by kind through the whole tree.
 */
#include "support/utilities/RULSecureCoding.h"

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

namespace tessera {
namespace {

using foundation::Error;
using foundation::Value;

// typeid on the reference gives the thrown object's actual type, and demangling makes it readable:
// St13runtime_error becomes std::runtime_error. If demangling fails, the mangled name is used. The
// buffer comes from malloc, so it is freed once copied; freeing null is harmless.
std::string typeName(const std::exception& exception) {
  const char* mangled = typeid(exception).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

Error notAllowedError(Value::Type type) {
  return Error::withDescription(foundation::kFoundationErrorDomain, foundation::kArchiveClassNotAllowedError,
                                std::string("The archive holds a value of a kind not allowed here: ") +
                                    Value::typeName(type));
}

// The first kind in the tree of `value` that is not among `types`, if any.
std::optional<Value::Type> firstRefusedType(const Value& value, const std::set<Value::Type>& types) {
  // A container must itself be allowed before its items are looked at: with strings alone allowed,
  // an array of strings is refused as an array. Dictionary keys aren't checked, and the first
  // refusal met going depth first is the one reported.
  if (!types.contains(value.type())) return value.type();
  if (value.isArray()) {
    for (const Value& item : value.asArray())
      if (auto refused = firstRefusedType(item, types)) return refused;
  } else if (value.isDictionary()) {
    for (const auto& [key, item] : value.asDictionary())
      if (auto refused = firstRefusedType(item, types)) return refused;
  }
  return std::nullopt;
}

// Runs an archiver call, turning anything it throws into an error.
template <typename Work>
auto guarded(Error* error, Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& exception) {
    foundation::setError(error, RULSecureCoding::archivingErrorWithException(exception));
  } catch (...) {
    foundation::setError(error, RULSecureCoding::archivingErrorWithException(std::runtime_error("unknown")));
  }
  return {};
}

}  // namespace

std::shared_ptr<foundation::Archivable> RULSecureCoding::unarchivedObjectOfClasses(
    const std::set<std::string>& classes, const Data& data, Error* error) {
  return guarded(error, [&] {
    // A separate error shows whether this call failed, whatever the caller's error held before; an
    // object returned alongside a failure is discarded.
    Error failure;
    auto object = foundation::KeyedUnarchiver::unarchivedObjectOfClasses(classes, data, &failure);
    if (failure.isSet()) {
      foundation::setError(error, std::move(failure));
      return std::shared_ptr<foundation::Archivable>();
    }
    return object;
  });
}

std::optional<Value> RULSecureCoding::unarchivedValueOfTypes(const std::set<Value::Type>& types, const Data& data,
                                                             Error* error) {
  return guarded(error, [&]() -> std::optional<Value> {
    std::optional<Value> value = foundation::KeyedUnarchiver::unarchivedValue(data, error);
    if (!value) return std::nullopt;
    // One refused item at any depth rejects the whole value; nothing partial is returned.
    if (auto refused = firstRefusedType(*value, types)) {
      foundation::setError(error, notAllowedError(*refused));
      return std::nullopt;
    }
    return value;
  });
}

std::optional<RULSecureCoding::Data> RULSecureCoding::archivedDataWithRootObject(
    const foundation::Archivable& object, Error* error) {
  return guarded(error, [&] { return foundation::KeyedArchiver::archivedDataWithRootObject(object, error); });
}

std::optional<RULSecureCoding::Data> RULSecureCoding::archivedDataWithRootObject(const Value& value,
                                                                                  Error* error) {
  return guarded(error, [&] { return foundation::KeyedArchiver::archivedDataWithRootObject(value, error); });
}

Error RULSecureCoding::archivingErrorWithException(const std::exception& exception) {
  // For something thrown that isn't a std::exception, guarded passes a runtime_error, so the text
  // gives the name std::runtime_error and the reason unknown.
  std::string reason = "NSKeyedArchiver exception with name: " + typeName(exception) +
                       ", reason: " + exception.what() + ", userInfo: (null)";
  return Error(RULSecureCodingErrorDomain, -1,
               Value::dictionary({{foundation::kLocalizedFailureReasonKey, Value(reason)}}));
}

// Uses the same domain and code as notAllowedError, so just the description tells a wrong root
// class from a refused kind of value.
Error RULSecureCoding::classMismatchError(const std::string& className) {
  return Error::withDescription(foundation::kFoundationErrorDomain, foundation::kArchiveClassNotAllowedError,
                                "The archive's root object is not of the class " + className);
}

}  // namespace tessera
