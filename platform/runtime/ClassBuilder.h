// ClassBuilder<T>: describes the runtime class of the C++ class T (a
// RuntimeObject) and registers it. Call it once, from a function-local
// static, so that the class exists from its first use on whatever the
// linking order:
//
//   runtime::Class* Door::runtimeClass() {
//     static runtime::Class* const cls = runtime::ClassBuilder<Door>("Door")
//         .protocol(openableProtocol())
//         .method(kOpenMessage, &Door::open)
//         .registerClass();
//     return cls;
//   }
//   Door::Door() : RuntimeObject(runtimeClass()) {}
//
// (The type's class is runtimeClass(); an object's current class is
// RuntimeObject::objectClass(), so neither name hides the other.)
//
// Methods are member functions of T or lambdas taking the receiver first
// (T& or RuntimeObject&); class methods are lambdas taking the Class first.
// An instance whose C++ type is not a T makes a call of T's member methods
// throw std::logic_error instead of running them on the wrong type.
//
// Thread safety: a builder is used by one thread; registerClass() may race
// with any other runtime use.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/runtime/Message.h"
#include "platform/runtime/Runtime.h"

namespace tessera::runtime {

namespace internal {
// Throws std::logic_error: the class cannot be made as described.
[[noreturn]] void throwBadClass(const std::string& name, const std::string& reason);
// Throws when a method of cls answers a selector of an adopted protocol with
// another signature than the protocol's.
void checkProtocolSignatures(const Class& cls);
}  // namespace internal

template <class T>
class ClassBuilder {
  static_assert(std::is_base_of_v<RuntimeObject, T>, "runtime classes describe RuntimeObject subclasses");

 public:
  // superclass null: a direct subclass of rootClass(). REQUIRES: sizeof(T)
  // is at least the superclass's instance size and the name is free.
  explicit ClassBuilder(std::string name, Class* superclass = nullptr) {
    Class* super = superclass ? superclass : rootClass();
    if (sizeof(T) < super->instanceSize()) internal::throwBadClass(name, "smaller than its superclass");
    class_ = allocateClassPair(super, name, sizeof(T) - super->instanceSize());
    if (!class_) internal::throwBadClass(name, "the name is taken or the superclass unusable");
  }

  template <class R, class... A>
  ClassBuilder& method(const Message<R(A...)>& message, R (T::*member)(A...)) {
    return add<T>(*class_, message, [member](T& self, A... args) -> R {
      return (self.*member)(std::forward<A>(args)...);
    });
  }
  template <class R, class... A>
  ClassBuilder& method(const Message<R(A...)>& message, R (T::*member)(A...) const) {
    return add<T>(*class_, message, [member](T& self, A... args) -> R {
      return (self.*member)(std::forward<A>(args)...);
    });
  }
  // block(T& or RuntimeObject& receiver, A... arguments).
  template <class R, class... A, class F>
    requires(!std::is_member_function_pointer_v<std::decay_t<F>>)
  ClassBuilder& method(const Message<R(A...)>& message, F&& block) {
    if constexpr (std::is_invocable_r_v<R, F&, RuntimeObject&, A...>) {
      return add<RuntimeObject>(*class_, message, std::forward<F>(block));
    } else {
      return add<T>(*class_, message, std::forward<F>(block));
    }
  }
  // block(Class& receiver, A... arguments).
  template <class R, class... A, class F>
  ClassBuilder& classMethod(const Message<R(A...)>& message, F&& block) {
    return add<Class>(*class_->metaclass(), message, std::forward<F>(block));
  }

  ClassBuilder& protocol(const Protocol* protocol) {
    class_->addProtocol(protocol);
    return *this;
  }

  // An instance variable holding an object.
  template <class U>
  ClassBuilder& objectIvar(std::string name, std::shared_ptr<U> T::*member) {
    static_assert(std::is_base_of_v<RuntimeObject, U>, "object variables hold RuntimeObjects");
    class_->addIvar(Class::Ivar{std::move(name), [member](const RuntimeObject& self) -> std::shared_ptr<RuntimeObject> {
                                  const T* typed = dynamic_cast<const T*>(&self);
                                  return typed ? std::shared_ptr<RuntimeObject>(typed->*member) : nullptr;
                                }});
    return *this;
  }
  // An instance variable of any other kind.
  ClassBuilder& ivar(std::string name) {
    class_->addIvar(Class::Ivar{std::move(name), nullptr});
    return *this;
  }

  // Registers the class and returns it. Throws std::logic_error when the
  // name was taken meanwhile or a method disagrees with an adopted
  // protocol's signature. REQUIRES: called once.
  Class* registerClass() {
    internal::checkProtocolSignatures(*class_);
    std::string name = class_->name();
    Class* registered = registerClassPair(std::move(class_));
    if (!registered) internal::throwBadClass(name, "the name is taken");
    return registered;
  }

 private:
  // The implementation always has the message's exact signature, whatever
  // the parameter types the block spells.
  template <class Receiver, class R, class... A, class F>
  ClassBuilder& add(Class& target, const Message<R(A...)>& message, F&& block) {
    Imp imp = message.implementation([block = std::forward<F>(block)](RuntimeObject& self, A... args) mutable -> R {
      return block(internal::receiverAs<Receiver>(self), std::forward<A>(args)...);
    });
    if (!target.addMethod(message.selector(), std::move(imp))) {
      internal::throwBadClass(class_->name(), std::string("two methods for ") + message.selector());
    }
    return *this;
  }

  std::unique_ptr<Class> class_;
};

}  // namespace tessera::runtime
