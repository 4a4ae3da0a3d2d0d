/*
 * Keeps classes and protocols in one process-wide registry whose reader/writer lock also guards
 * every class's table. A class is allocated together with its metaclass, filled with methods,
 * protocols and variables, and then registered, which passes ownership to the registry and makes
 * it findable by name. Queries on an object load its atomic class pointer, then search that
 * class's table and those up the superclass chain. Associated values stay outside the registry,
 * under a mutex of their own in each object. The helpers at the end turn misuse into
 * std::logic_error.
 */
#include "platform/runtime/Runtime.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Message.h"

namespace tessera::runtime {

namespace {

// The process-wide tables. Never destroyed: objects may still send messages
// while the process exits.
struct Registry {
  // Guards every class's methods, protocols and variables, and the maps below.
  base::SharedMutex mutex;
  // Points into ownedClasses, which does the owning. The transparent comparator lets a string_view
  // be looked up without building a std::string.
  std::map<std::string, Class*, std::less<>> classes GUARDED_BY(mutex);
  std::vector<std::unique_ptr<Class>> ownedClasses GUARDED_BY(mutex);
  std::map<std::string, std::unique_ptr<const Protocol>, std::less<>> protocols GUARDED_BY(mutex);
};

// Built on first use, so a class registered during static initialisation of another source file
// already finds its tables. The language makes concurrent first calls wait for the one
// construction.
Registry& registry() {
  static auto* const instance = new Registry;
  return *instance;
}

std::string defaultDescription(const RuntimeObject& object) {
  const Class* cls = object.objectClass();
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(&object));
  return "<" + (cls ? cls->name() : std::string("nil")) + ": " + address + ">";
}

}  // namespace

// --- RuntimeObject -------------------------------------------------------------

struct RuntimeObject::Associations {
  std::map<const void*, std::any> values;
};

RuntimeObject::RuntimeObject(Class* cls) : class_(cls) {}

// Defined here, after Associations, because destroying the unique_ptr member needs the complete
// type.
RuntimeObject::~RuntimeObject() { removeAssociatedObjects(); }

Class* RuntimeObject::setObjectClass(Class* cls) {
  if (!cls || cls->isMetaclass() || !cls->isRegistered()) return nullptr;
  Class* current = objectClass();
  // A failed exchange reloads current, so both checks run again on the class another thread has
  // just set. The class returned is therefore exactly the one displaced, and its size was compared
  // with the new one.
  do {
    // A class object is recognised by its own class being a metaclass. An object without a class
    // is refused too, as there is no instance size to compare with.
    if (!current || current->isMetaclass()) return nullptr;
    if (current->instanceSize() != cls->instanceSize()) return nullptr;
  } while (!class_.compare_exchange_weak(current, cls, std::memory_order_acq_rel));
  return current;
}

bool RuntimeObject::respondsToSelector(std::string_view selector) const {
  const Class* cls = objectClass();
  return cls && cls->instancesRespondToSelector(selector);
}

bool RuntimeObject::isKindOfClass(const Class* cls) const {
  const Class* own = objectClass();
  return own && cls && own->isSubclassOfClass(cls);
}

bool RuntimeObject::conformsToProtocol(const Protocol* protocol) const {
  const Class* cls = objectClass();
  return cls && cls->conformsToProtocol(protocol);
}

// An object with no class, or whose class chain lacks the message, still gets a text; with a null
// class it starts with "<nil: ".
std::string RuntimeObject::description() {
  if (kDescriptionMessage.isAnsweredBy(*this)) return kDescriptionMessage.send(*this);
  return defaultDescription(*this);
}

void RuntimeObject::setAssociatedObject(const void* key, std::any value) {
  std::any released;  // freed after the lock is dropped: its destructor may use this object
  {
    base::MutexLock lock(associationsMutex_);
    if (!value.has_value()) {
      if (!associations_) return;
      auto it = associations_->values.find(key);
      if (it == associations_->values.end()) return;
      released = std::move(it->second);
      associations_->values.erase(it);
      return;
    }
    if (!associations_) associations_ = std::make_unique<Associations>();
    // A new key gets an empty slot here, so released stays empty; for a known key it takes the old
    // value out before the new one goes in.
    std::any& slot = associations_->values[key];
    released = std::move(slot);
    slot = std::move(value);
  }
}

// Returns a copy made under the lock, so the caller's value outlasts a later replacement or
// removal of the key.
std::any RuntimeObject::associatedObject(const void* key) const {
  base::MutexLock lock(associationsMutex_);
  if (!associations_) return {};
  auto it = associations_->values.find(key);
  return it == associations_->values.end() ? std::any() : it->second;
}

void RuntimeObject::removeAssociatedObjects() {
  // Takes the whole map out under the lock and frees it after the inner block, so a value's
  // destructor can call back into this object without deadlocking on the mutex. A later set starts
  // a new map.
  std::unique_ptr<Associations> released;
  {
    base::MutexLock lock(associationsMutex_);
    released = std::move(associations_);
  }
}

// --- Protocol -------------------------------------------------------------------

Protocol::Protocol(std::string name, std::vector<MethodDescription> methods)
    : name_(std::move(name)), methods_(std::move(methods)) {}

const MethodDescription* Protocol::methodDescription(std::string_view selector) const {
  for (const MethodDescription& method : methods_) {
    if (method.selector == selector) return &method;
  }
  return nullptr;
}

// --- Class ----------------------------------------------------------------------

struct Class::Table {
  std::map<std::string, Imp, std::less<>> methods;
  std::vector<const Protocol*> protocols;
  std::vector<Ivar> ivars;
};

Class::Class(std::string name, Class* superclass, size_t instanceSize, bool isMetaclass)
    : RuntimeObject(nullptr),
      name_(std::move(name)),
      superclass_(superclass),
      instanceSize_(instanceSize),
      isMetaclass_(isMetaclass),
      table_(std::make_unique<Table>()) {
  // The base was given a null class because the metaclass does not exist yet. Metaclasses get no
  // metaclass of their own, which ends the recursion, and their class pointer stays null. The
  // metaclass chain mirrors the class chain: if B derives from A, B's metaclass has A's metaclass
  // as superclass, so class methods are inherited by the same walk as instance methods.
  if (!isMetaclass) {
    // Uses name_, since the parameter name has already been moved from.
    ownedMetaclass_.reset(new Class(name_, superclass ? superclass->metaclass() : nullptr, 0, true));
    class_.store(ownedMetaclass_.get(), std::memory_order_release);
  }
}

Class::~Class() = default;

// Needs no lock, since superclass_ is const. A null cls gives false, because the loop ends before
// c becomes null.
bool Class::isSubclassOfClass(const Class* cls) const {
  for (const Class* c = this; c; c = c->superclass_) {
    if (c == cls) return true;
  }
  return false;
}

// One reader lock covers the whole walk, so no table changes between steps. The returned Imp
// shares ownership, so the implementation stays alive for the caller even if replaceMethod swaps
// it out straight afterwards.
Imp Class::methodImplementation(std::string_view selector) const {
  base::ReaderLock lock(registry().mutex);
  for (const Class* c = this; c; c = c->superclass_) {
    auto it = c->table_->methods.find(selector);
    if (it != c->table_->methods.end()) return it->second;
  }
  return nullptr;
}

Imp Class::ownMethodImplementation(std::string_view selector) const {
  base::ReaderLock lock(registry().mutex);
  auto it = table_->methods.find(selector);
  return it == table_->methods.end() ? nullptr : it->second;
}

bool Class::instancesRespondToSelector(std::string_view selector) const {
  return methodImplementation(selector) != nullptr;
}

bool Class::addMethod(std::string selector, Imp imp) {
  if (!imp) return false;
  base::WriterLock lock(registry().mutex);
  return table_->methods.emplace(std::move(selector), std::move(imp)).second;
}

Imp Class::replaceMethod(std::string selector, Imp imp) {
  if (!imp) return nullptr;
  Imp previous;  // released after the lock is dropped
  {
    base::WriterLock lock(registry().mutex);
    // An absent selector gets a null slot, so previous comes back null. Only this class's table is
    // touched: replacing an inherited method adds an override here and leaves the superclass as it
    // was.
    Imp& slot = table_->methods[std::move(selector)];
    previous = std::move(slot);
    slot = std::move(imp);
  }
  return previous;
}

std::vector<std::string> Class::methodSelectors() const {
  base::ReaderLock lock(registry().mutex);
  std::vector<std::string> selectors;
  for (const auto& [selector, imp] : table_->methods) selectors.push_back(selector);
  return selectors;
}

bool Class::addProtocol(const Protocol* protocol) {
  if (!protocol) return false;
  base::WriterLock lock(registry().mutex);
  auto& protocols = table_->protocols;
  if (std::find(protocols.begin(), protocols.end(), protocol) == protocols.end()) protocols.push_back(protocol);
  return true;
}

// Protocols are compared by address, not by name.
bool Class::conformsToProtocol(const Protocol* protocol) const {
  if (!protocol) return false;
  base::ReaderLock lock(registry().mutex);
  for (const Class* c = this; c; c = c->superclass_) {
    const auto& protocols = c->table_->protocols;
    if (std::find(protocols.begin(), protocols.end(), protocol) != protocols.end()) return true;
  }
  return false;
}

std::vector<const Protocol*> Class::protocols() const {
  base::ReaderLock lock(registry().mutex);
  return table_->protocols;
}

bool Class::addIvar(Ivar ivar) {
  if (isMetaclass_ || isRegistered()) return false;
  base::WriterLock lock(registry().mutex);
  table_->ivars.push_back(std::move(ivar));
  return true;
}

std::vector<Class::Ivar> Class::ivars() const {
  base::ReaderLock lock(registry().mutex);
  return table_->ivars;
}

// --- Registry -------------------------------------------------------------------

Class* rootClass() {
  // The static runs this once, and "description" is added before registration, so no lookup by
  // name can find the root class without it.
  static Class* const root = [] {
    auto cls = allocateClassPair(nullptr, "RuntimeObject", sizeof(RuntimeObject));
    cls->addMethod(kDescriptionMessage.selector(),
                   kDescriptionMessage.implementation([](RuntimeObject& self) { return defaultDescription(self); }));
    return registerClassPair(std::move(cls));
  }();
  return root;
}

Class* lookUpClass(std::string_view name) {
  Registry& r = registry();
  base::ReaderLock lock(r.mutex);
  auto it = r.classes.find(name);
  return it == r.classes.end() ? nullptr : it->second;
}

std::unique_ptr<Class> allocateClassPair(Class* superclass, std::string name, size_t extraBytes) {
  if (name.empty()) return nullptr;
  if (superclass && (superclass->isMetaclass() || !superclass->isRegistered())) return nullptr;
  // An early check only: the lock is released on return, so registerClassPair tests the name
  // again.
  if (lookUpClass(name)) return nullptr;
  // With a superclass of 64 bytes and 16 extra, the size is 80. With no extra bytes it equals the
  // superclass's, which is what lets setObjectClass move an object from one to the other.
  size_t size = (superclass ? superclass->instanceSize() : 0) + extraBytes;
  return std::unique_ptr<Class>(new Class(std::move(name), superclass, size, false));
}

Class* registerClassPair(std::unique_ptr<Class> cls) {
  if (!cls || cls->isMetaclass()) return nullptr;
  Registry& r = registry();
  base::WriterLock lock(r.mutex);
  // Test and insertion share one writer lock, so of two classes allocated under the same name just
  // the first to arrive is registered.
  if (r.classes.count(cls->name())) return nullptr;
  Class* registered = cls.get();
  // Both flags are set before the class enters the map, so a class found by name already counts as
  // registered, and so does its metaclass.
  registered->registered_.store(true, std::memory_order_release);
  registered->ownedMetaclass_->registered_.store(true, std::memory_order_release);
  r.classes.emplace(registered->name(), registered);
  r.ownedClasses.push_back(std::move(cls));
  return registered;
}

const Protocol* registerProtocol(std::string name, std::vector<MethodDescription> methods) {
  Registry& r = registry();
  base::WriterLock lock(r.mutex);
  // An empty name throws as well.
  if (name.empty() || r.protocols.count(name)) throw std::logic_error("runtime: protocol name taken: " + name);
  auto protocol = std::make_unique<const Protocol>(name, std::move(methods));
  // Taken before the owning pointer moves into the map; the move leaves the protocol at the same
  // address.
  const Protocol* registered = protocol.get();
  r.protocols.emplace(std::move(name), std::move(protocol));
  return registered;
}

const Protocol* lookUpProtocol(std::string_view name) {
  Registry& r = registry();
  base::ReaderLock lock(r.mutex);
  auto it = r.protocols.find(name);
  return it == r.protocols.end() ? nullptr : it->second.get();
}

// --- Misuse reports -------------------------------------------------------------

namespace internal {

void throwUnanswered(const RuntimeObject& receiver, const char* selector) {
  const Class* cls = receiver.objectClass();
  throw std::logic_error(std::string("runtime: ") + (cls ? cls->name() : "nil") + " does not answer " + selector);
}

// A null imp means nothing was found for the selector; otherwise one exists but was made for other
// types.
void throwSignatureMismatch(const char* selector, const Imp& imp) {
  throw std::logic_error(std::string("runtime: ") + (imp ? "implementation of another signature for " : "no implementation for ") +
                         selector);
}

void throwWrongReceiver(const RuntimeObject& receiver, const char* expected) {
  const Class* cls = receiver.objectClass();
  throw std::logic_error(std::string("runtime: receiver of class ") + (cls ? cls->name() : "nil") +
                         " is not of C++ type " + expected);
}

void throwBadClass(const std::string& name, const std::string& reason) {
  throw std::logic_error("runtime: cannot make class " + name + ": " + reason);
}

// Collects the protocols of cls and its superclasses, then checks the implementation cls would
// actually use, inherited or its own. A message without an implementation passes, as does one
// whose description has no signature. The registry lock is taken anew inside each call and not
// held in between, so throwing here leaves nothing locked.
void checkProtocolSignatures(const Class& cls) {
  std::vector<const Protocol*> adopted;
  for (const Class* c = &cls; c; c = c->superclass()) {
    std::vector<const Protocol*> own = c->protocols();
    adopted.insert(adopted.end(), own.begin(), own.end());
  }
  for (const Protocol* protocol : adopted) {
    for (const MethodDescription& method : protocol->methods()) {
      Imp imp = cls.methodImplementation(method.selector);
      if (imp && method.signature && imp->signature() != *method.signature) {
        throwBadClass(cls.name(), method.selector + " differs from protocol " + protocol->name());
      }
    }
  }
}

}  // namespace internal

}  // namespace tessera::runtime
