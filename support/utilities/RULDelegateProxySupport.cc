/*
 * Builds the tables and method copies that let a donor method stand in front of a delegate's own.
 * proxyDestinationSelector fills the subclass and the caller's table side by side, associate
 * stores a copy of that table with the object, and originalImplementation reads it back by
 * selector. No state is kept here: it lives in the class, the caller's table and the object.
 */
#include "support/utilities/RULDelegateProxySupport.h"

#include <cstdio>
#include <memory>

#include "platform/foundation/Uuid.h"
#include "support/utilities/RULLogger.h"

namespace tessera::delegate_proxy {

std::string messageCode(int64_t code) {
  // Large enough for the prefix, the longest 64-bit number with its sign, and the terminator. Code
  // 1009 gives "I-SWZ001009".
  char text[32];
  std::snprintf(text, sizeof(text), "I-SWZ%06ld", static_cast<long>(code));
  return text;
}

std::string substitute(std::string text, std::string_view argument) {
  // Text without the marker comes back unchanged.
  size_t at = text.find("%@");
  if (at != std::string::npos) text.replace(at, 2, argument);
  return text;
}

void log(const RULDelegateProxyTexts& texts, int64_t level, int64_t code, const std::string& message) {
  RULLoggerWrite(level, texts.service, false, messageCode(code), message);
}

// The same object yields the same key each time, which is why registering it again replaces its
// entry. Keys are distinct only among live objects.
std::string interceptorIdentifier(const runtime::RuntimeObject& interceptor) {
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(&interceptor));
  return std::string("RUL_") + address;
}

runtime::Imp implementationOfMethodSelector(std::string_view selector, const runtime::Class* fromClass) {
  return fromClass ? fromClass->methodImplementation(selector) : nullptr;
}

bool addInstanceMethod(std::string_view destination, std::string_view source, const runtime::Class* fromClass,
                       runtime::Class* toClass, const RULDelegateProxyTexts& texts) {
  runtime::Imp donor = implementationOfMethodSelector(source, fromClass);
  // A missing class or donor returns false without a log line; only a method that already exists
  // is logged.
  if (!toClass || !donor) return false;
  if (!toClass->addMethod(std::string(destination), donor)) {
    log(texts, 4, texts.methodExistsCode, substitute(texts.methodExists, destination));
    return false;
  }
  return true;
}

void proxyDestinationSelector(std::string_view destination, std::string_view source, const runtime::Class* fromClass,
                              runtime::Class* toClass, const runtime::Class* realClass, RULImplementationTable& table,
                              const RULDelegateProxyTexts& texts) {
  addInstanceMethod(destination, source, fromClass, toClass, texts);
  // Looked up in the real class, not the subclass, where the donor would be found and would end up
  // calling itself. The entry is written even when nothing was added.
  table[std::string(destination)] = implementationOfMethodSelector(destination, realClass);
}

void associate(runtime::RuntimeObject& object, const void* tableKey, const void* realClassKey,
               const RULImplementationTable& table, runtime::Class* realClass) {
  // Stores a snapshot, so later additions to the caller's table take effect only after another
  // associate call.
  object.setAssociatedObject(tableKey, std::make_shared<const RULImplementationTable>(table));
  object.setAssociatedObject(realClassKey, realClass);
}

RULImplementationTable associatedTable(const runtime::RuntimeObject& object, const void* tableKey) {
  auto table = object.associatedObjectAs<std::shared_ptr<const RULImplementationTable>>(tableKey);
  return table ? *table : RULImplementationTable();
}

runtime::Imp originalImplementation(const runtime::RuntimeObject& object, const void* tableKey,
                                    std::string_view selector) {
  auto table = object.associatedObjectAs<std::shared_ptr<const RULImplementationTable>>(tableKey);
  if (!table) return nullptr;
  auto it = table->find(selector);
  // Null covers no table, no entry and a recorded null alike, so check the result before calling
  // it.
  return it == table->end() ? nullptr : it->second;
}

std::string generatedSubclassName(const runtime::Class& realClass) {
  // The new UUID keeps class names distinct when one class is proxied more than once.
  return "RUL_" + realClass.name() + "-" + foundation::Uuid().uuidString();
}

}  // namespace tessera::delegate_proxy
