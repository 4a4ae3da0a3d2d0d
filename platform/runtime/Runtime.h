// Runtime: the small dynamic object model used where behaviour must be found
// or changed while the program runs: classes registered and looked up by
// name, messages (selector names) answered through per-class tables of
// type-erased implementations that can be added and replaced at run time,
// classes generated at run time and given to one object (its class pointer
// is swapped), protocols that name the messages a role answers, and objects
// associated with an object for its lifetime.
//
// Only classes and objects that opt in take part: a C++ class derives from
// RuntimeObject, registers its runtime class once (ClassBuilder.h, usually
// from a function-local static, so no static-initialiser order is involved)
// and hands it to the RuntimeObject constructor. Everything else stays plain
// C++. Messages are sent through typed Message constants (Message.h).
//
// Every class is also an object: its class is its metaclass, which holds the
// class methods. Registered classes and protocols live until the process
// ends; a class allocated but never registered is freed with its owner.
//
// Thread safety: every function and method may be called from any thread.
// Class tables are guarded by one process-wide lock that is never held while
// an implementation runs, so implementations may use the runtime freely.
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/base/ThreadAnnotations.h"

namespace tessera::runtime {

class Class;
class Protocol;
class RuntimeObject;

// The C++ callable behind a method of signature R(A...): the receiver comes
// first, then the message's arguments.
template <class Signature>
struct MethodFunction;
template <class R, class... A>
struct MethodFunction<R(A...)> {
  using type = std::function<R(RuntimeObject&, A...)>;
};

// One method implementation: a callable and the signature it was made for.
// Immutable; shared between the tables that hold it.
class Implementation {
 public:
  template <class R, class... A>
  explicit Implementation(std::function<R(RuntimeObject&, A...)> function)
      : function_(std::move(function)), signature_(&typeid(R(A...))) {}

  // The signature R(A...) (receiver excluded): the implementation's type
  // encoding. A message of another signature cannot call it.
  const std::type_info& signature() const { return *signature_; }

  // The callable when the implementation has exactly that signature, else
  // null.
  template <class Signature>
  const typename MethodFunction<Signature>::type* function() const {
    return std::any_cast<typename MethodFunction<Signature>::type>(&function_);
  }

 private:
  std::any function_;
  const std::type_info* signature_;
};

// An implementation as tables hold it; null means "none". Two Imps are the
// same implementation exactly when they point to the same object.
using Imp = std::shared_ptr<const Implementation>;

// An implementation of the callable, or null for an empty one.
template <class R, class... A>
Imp makeImplementation(std::function<R(RuntimeObject&, A...)> function) {
  if (!function) return nullptr;
  return std::make_shared<const Implementation>(std::move(function));
}

// What a protocol says of one message: its selector and signature.
struct MethodDescription {
  std::string selector;
  const std::type_info* signature = nullptr;
};

// The base of every object that takes part in the runtime.
class RuntimeObject {
 public:
  // REQUIRES: cls is a registered class (or null for an object that answers
  // nothing).
  explicit RuntimeObject(Class* cls);
  // Releases the associated objects.
  virtual ~RuntimeObject();
  RuntimeObject(const RuntimeObject&) = delete;
  RuntimeObject& operator=(const RuntimeObject&) = delete;

  // The object's current class (for a class object, its metaclass).
  Class* objectClass() const { return class_.load(std::memory_order_acquire); }
  // Gives the object another class and returns the previous one. Refused,
  // returning null and changing nothing, when cls is null, a metaclass or
  // not registered, when the object is itself a class, or when cls's
  // instance size differs from the current class's (the object's storage
  // was laid out for that size).
  Class* setObjectClass(Class* cls);

  // True when the object's class or one of its superclasses has a method for
  // the selector.
  bool respondsToSelector(std::string_view selector) const;
  // True when the object's class is cls or a subclass of it.
  bool isKindOfClass(const Class* cls) const;
  // True when the object's class or a superclass adopts the protocol.
  bool conformsToProtocol(const Protocol* protocol) const;
  // The answer to the "description" message; the root class answers
  // "<ClassName: 0x...>" with the class's name and the object's address.
  std::string description();

  // Associated objects: values kept with the object under a key (an
  // address the caller owns), retained until replaced, removed, or the
  // object goes. Setting an empty value removes the key.
  void setAssociatedObject(const void* key, std::any value);
  // The value under key, or an empty value.
  std::any associatedObject(const void* key) const;
  // The value under key when it holds a T, else T().
  template <class T>
  T associatedObjectAs(const void* key) const {
    std::any value = associatedObject(key);
    if (const T* typed = std::any_cast<T>(&value)) return *typed;
    return T();
  }
  // Releases every associated value.
  void removeAssociatedObjects();

 private:
  friend class Class;
  struct Associations;

  std::atomic<Class*> class_;
  mutable base::Mutex associationsMutex_;
  std::unique_ptr<Associations> associations_ GUARDED_BY(associationsMutex_);
};

// A named set of messages that a class may adopt. Immutable once made.
class Protocol {
 public:
  Protocol(std::string name, std::vector<MethodDescription> methods);
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  const std::string& name() const { return name_; }
  const std::vector<MethodDescription>& methods() const { return methods_; }
  // The description of the selector, or null when the protocol does not
  // name it.
  const MethodDescription* methodDescription(std::string_view selector) const;

 private:
  std::string name_;
  std::vector<MethodDescription> methods_;
};

// A class: a name, a superclass, an instance size, a table of methods
// (selector → implementation), adopted protocols and declared instance
// variables. Its metaclass (its objectClass()) holds the class methods.
class Class final : public RuntimeObject {
 public:
  // An instance variable a class declares. objectValue reads it from an
  // instance when it holds an object (null for other kinds of variable).
  struct Ivar {
    std::string name;
    std::function<std::shared_ptr<RuntimeObject>(const RuntimeObject&)> objectValue;
  };

  ~Class() override;

  const std::string& name() const { return name_; }
  // Null for a root class (and for the metaclass of a root class).
  Class* superclass() const { return superclass_; }
  bool isMetaclass() const { return isMetaclass_; }
  // The class holding this class's class methods; null for a metaclass.
  Class* metaclass() const { return objectClass(); }
  size_t instanceSize() const { return instanceSize_; }
  bool isRegistered() const { return registered_.load(std::memory_order_acquire); }
  // True when this is cls or one of its subclasses.
  bool isSubclassOfClass(const Class* cls) const;

  // The implementation this class or its nearest superclass has for the
  // selector, or null.
  Imp methodImplementation(std::string_view selector) const;
  // This class's own implementation, ignoring superclasses, or null.
  Imp ownMethodImplementation(std::string_view selector) const;
  bool instancesRespondToSelector(std::string_view selector) const;
  // Adds a method; false (and nothing changes) when imp is null or this
  // class itself already has a method for the selector (an inherited one
  // does not count: the new method overrides it).
  bool addMethod(std::string selector, Imp imp);
  // Sets this class's method for the selector, adding it when absent, and
  // returns the implementation it had before (null when it had none). A null
  // imp changes nothing and returns null.
  Imp replaceMethod(std::string selector, Imp imp);
  // The selectors of this class's own methods, sorted.
  std::vector<std::string> methodSelectors() const;

  // Adopts the protocol (again: no effect). False for a null protocol.
  bool addProtocol(const Protocol* protocol);
  // True when this class or a superclass adopts the protocol.
  bool conformsToProtocol(const Protocol* protocol) const;
  // The protocols this class itself adopts, in order.
  std::vector<const Protocol*> protocols() const;

  // Declares an instance variable; only before the class is registered
  // (false afterwards, or for a metaclass).
  bool addIvar(Ivar ivar);
  // The variables this class declares (not its superclasses'), in order.
  std::vector<Ivar> ivars() const;

 private:
  friend std::unique_ptr<Class> allocateClassPair(Class* superclass, std::string name, size_t extraBytes);
  friend Class* registerClassPair(std::unique_ptr<Class> cls);
  struct Table;

  Class(std::string name, Class* superclass, size_t instanceSize, bool isMetaclass);

  const std::string name_;
  Class* const superclass_;
  const size_t instanceSize_;
  const bool isMetaclass_;
  std::atomic<bool> registered_{false};
  std::unique_ptr<Table> table_;
  std::unique_ptr<Class> ownedMetaclass_;
};

// The root class "RuntimeObject": instances answer "description".
Class* rootClass();

// The registered class of that name, or null.
Class* lookUpClass(std::string_view name);

// A new class (with its metaclass) not yet registered: subclass of
// superclass (a root class when null), its instance size the superclass's
// plus extraBytes. Null when the name is empty or already registered, or
// when superclass is a metaclass or not registered. Methods, protocols and
// variables may be added before registerClassPair(); dropping the result
// disposes of the class.
std::unique_ptr<Class> allocateClassPair(Class* superclass, std::string name, size_t extraBytes = 0);
// Makes the class known by name (and usable with setObjectClass) for the
// rest of the process and returns it; null, disposing of the class, when
// another class took the name meanwhile or cls is null.
Class* registerClassPair(std::unique_ptr<Class> cls);

// Registers a protocol for the rest of the process and returns it.
// Throws std::logic_error when the name is taken (misuse at set-up).
const Protocol* registerProtocol(std::string name, std::vector<MethodDescription> methods);
// The registered protocol of that name, or null.
const Protocol* lookUpProtocol(std::string_view name);

}  // namespace tessera::runtime
