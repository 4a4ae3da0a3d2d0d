// The machinery the application-delegate and scene-delegate proxies share:
// their interceptor tables (identifier → weak container), the copying of
// donor methods into a generated subclass while the real class's
// implementations are kept in a table associated with the proxied object,
// and the log lines these steps write. Each proxy passes its own texts,
// codes and association key.
//
// Thread safety: the functions may be called from any thread; the tables
// are thread-safe (RULMutableDictionary) and notifications walk a snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/Runtime.h"
#include "support/utilities/RULMutableDictionary.h"

namespace tessera {

// Selector name → the real class's implementation of it (null when the real
// class has none), as kept with a proxied object.
using RULImplementationTable = std::map<std::string, runtime::Imp, std::less<>>;

// Holds an interceptor without keeping it alive.
class RULWeakObjectContainer {
 public:
  RULWeakObjectContainer() = default;
  explicit RULWeakObjectContainer(const std::shared_ptr<runtime::RuntimeObject>& object) : object_(object) {}
  // Null once the object is gone.
  std::shared_ptr<runtime::RuntimeObject> object() const { return object_.lock(); }
  void setObject(const std::shared_ptr<runtime::RuntimeObject>& object) { object_ = object; }

 private:
  std::weak_ptr<runtime::RuntimeObject> object_;
};

// The log lines of one proxy; each text is followed by its argument, if
// any. Codes are printed with the format "I-SWZ%06ld".
struct RULDelegateProxyTexts {
  const char* service;
  int64_t nilInterceptorCode;
  const char* nilInterceptor;
  int64_t notConformingCode;
  const char* notConforming;
  int64_t noIdentifierCode;
  const char* noIdentifier;
  int64_t emptyIdentifierCode;
  const char* emptyIdentifier;
  int64_t notRegisteredCode;
  const char* notRegistered;  // + identifier
  int64_t methodExistsCode;
  const char* methodExists;  // "%@" stands for the selector
  int64_t interceptorGoneCode;
  const char* interceptorGone;  // "%@" stands for the identifier
};

namespace delegate_proxy {

// "I-SWZ" followed by the code in six digits.
std::string messageCode(int64_t code);
// text with its first "%@" replaced by argument.
std::string substitute(std::string text, std::string_view argument);
// Writes one line at the level (3 error ... 7 debug) without forcing it.
void log(const RULDelegateProxyTexts& texts, int64_t level, int64_t code, const std::string& message);

// "RUL_" followed by the object's address as "%p" prints it.
std::string interceptorIdentifier(const runtime::RuntimeObject& interceptor);

// The table of identifier → container of one proxy.
template <class Container>
using InterceptorTable = RULMutableDictionary<std::shared_ptr<Container>>;

// Refuses (logging) a null interceptor or one that does not adopt protocol;
// otherwise stores a weak container under the interceptor's identifier
// (replacing any earlier one) and returns the identifier.
template <class Container>
std::optional<std::string> registerInterceptor(InterceptorTable<Container>& table,
                                               const std::shared_ptr<runtime::RuntimeObject>& interceptor,
                                               const runtime::Protocol* protocol, const RULDelegateProxyTexts& texts) {
  if (!interceptor) {
    log(texts, 3, texts.nilInterceptorCode, texts.nilInterceptor);
    return std::nullopt;
  }
  if (!interceptor->conformsToProtocol(protocol)) {
    log(texts, 3, texts.notConformingCode, texts.notConforming);
    return std::nullopt;
  }
  std::string identifier = interceptorIdentifier(*interceptor);
  if (identifier.empty()) {
    log(texts, 3, texts.noIdentifierCode, texts.noIdentifier);
    return std::nullopt;
  }
  table.setObject(std::make_shared<Container>(interceptor), identifier);
  return identifier;
}

// Removes the entry when its interceptor still exists; otherwise (no entry,
// or its interceptor gone) logs and leaves the table as it is.
template <class Container>
void unregisterInterceptor(InterceptorTable<Container>& table, std::string_view identifier,
                           const RULDelegateProxyTexts& texts) {
  if (identifier.empty()) {
    log(texts, 3, texts.emptyIdentifierCode, texts.emptyIdentifier);
    return;
  }
  std::string key(identifier);
  std::optional<std::shared_ptr<Container>> container = table.objectForKey(key);
  if (!container || !*container || !(*container)->object()) {
    log(texts, 3, texts.notRegisteredCode, texts.notRegistered + key);
    return;
  }
  table.removeObjectForKey(key);
}

// Calls callback with every registered interceptor that answers the
// selector, over a snapshot of the table; entries whose interceptor is gone
// are logged and removed.
template <class Container>
void notifyInterceptors(InterceptorTable<Container>& table, std::string_view selector,
                        const std::function<void(runtime::RuntimeObject& interceptor)>& callback,
                        const RULDelegateProxyTexts& texts) {
  if (!callback) return;
  for (const auto& [identifier, container] : table.dictionary()) {
    std::shared_ptr<runtime::RuntimeObject> interceptor = container ? container->object() : nullptr;
    if (!interceptor) {
      log(texts, 4, texts.interceptorGoneCode, substitute(texts.interceptorGone, identifier));
      table.removeObjectForKey(identifier);
      continue;
    }
    if (interceptor->respondsToSelector(selector)) callback(*interceptor);
  }
}

// The class's instance implementation for the selector (inherited ones
// count), or null.
runtime::Imp implementationOfMethodSelector(std::string_view selector, const runtime::Class* fromClass);

// Adds to toClass, under destination, fromClass's implementation of source.
// When toClass itself already has a method of that name, logs and adds
// nothing. Returns whether it added.
bool addInstanceMethod(std::string_view destination, std::string_view source, const runtime::Class* fromClass,
                       runtime::Class* toClass, const RULDelegateProxyTexts& texts);

// Copies the donor into the subclass under destination and records in table
// the real class's implementation of destination (a null one when it has
// none).
void proxyDestinationSelector(std::string_view destination, std::string_view source, const runtime::Class* fromClass,
                              runtime::Class* toClass, const runtime::Class* realClass, RULImplementationTable& table,
                              const RULDelegateProxyTexts& texts);

// Keeps a copy of the table and the real class with the proxied object.
void associate(runtime::RuntimeObject& object, const void* tableKey, const void* realClassKey,
               const RULImplementationTable& table, runtime::Class* realClass);
// The table kept with the object (empty when none).
RULImplementationTable associatedTable(const runtime::RuntimeObject& object, const void* tableKey);
// The real implementation recorded for the selector with the object, or null.
runtime::Imp originalImplementation(const runtime::RuntimeObject& object, const void* tableKey,
                                    std::string_view selector);

// "RUL_" + class name + "-" + a new UUID string.
std::string generatedSubclassName(const runtime::Class& realClass);

}  // namespace delegate_proxy

}  // namespace tessera
