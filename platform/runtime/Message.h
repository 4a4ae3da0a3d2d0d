// Message: a selector name bound to a C++ signature, the one way to send a
// message through the runtime. Declare each message once, next to the role
// that answers it, and use that constant everywhere:
//
//   inline constexpr runtime::Message<bool(const std::string& path)> kOpenPath{"openPath:"};
//   if (object.respondsToSelector(kOpenPath.selector())) kOpenPath.send(object, "/tmp");
//
// Sending looks up the receiver's class (and its superclasses) at call time,
// so a replaced method or a swapped class takes effect at once. Sending a
// message nobody answers, or calling an implementation made for another
// signature, is a programming error: it throws std::logic_error and nothing
// runs.
//
// implementationWithBlock() turns a lambda whose first parameter is the
// receiver (RuntimeObject& or a subclass reference) into an implementation.
//
// Thread safety: messages are constants; sending is as thread-safe as the
// implementation that runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "platform/runtime/Runtime.h"

namespace tessera::runtime {

namespace internal {

[[noreturn]] void throwUnanswered(const RuntimeObject& receiver, const char* selector);
[[noreturn]] void throwSignatureMismatch(const char* selector, const Imp& imp);
[[noreturn]] void throwWrongReceiver(const RuntimeObject& receiver, const char* expected);

// The receiver as the C++ type a method was written for.
template <class T>
T& receiverAs(RuntimeObject& self) {
  if constexpr (std::is_same_v<std::remove_cv_t<T>, RuntimeObject>) {
    return self;
  } else {
    T* typed = dynamic_cast<T*>(&self);
    if (!typed) throwWrongReceiver(self, typeid(T).name());
    return *typed;
  }
}

// The parts of a lambda's call operator: receiver type and signature.
template <class F>
struct BlockTraits : BlockTraits<decltype(&std::decay_t<F>::operator())> {};
template <class C, class R, class Self, class... A>
struct BlockTraits<R (C::*)(Self, A...) const> {
  using Receiver = std::remove_reference_t<Self>;
  using Signature = R(A...);
};
template <class C, class R, class Self, class... A>
struct BlockTraits<R (C::*)(Self, A...)> : BlockTraits<R (C::*)(Self, A...) const> {};

template <class Receiver, class Signature>
struct BlockAdapter;
template <class Receiver, class R, class... A>
struct BlockAdapter<Receiver, R(A...)> {
  template <class F>
  static Imp make(F&& block) {
    static_assert(std::is_base_of_v<RuntimeObject, std::remove_cv_t<Receiver>>,
                  "a block's first parameter is its receiver, a RuntimeObject reference");
    return makeImplementation(std::function<R(RuntimeObject&, A...)>(
        [block = std::forward<F>(block)](RuntimeObject& self, A... args) mutable -> R {
          return block(receiverAs<Receiver>(self), std::forward<A>(args)...);
        }));
  }
};

}  // namespace internal

template <class Signature>
class Message;

template <class R, class... A>
class Message<R(A...)> {
 public:
  using Function = std::function<R(RuntimeObject&, A...)>;

  constexpr explicit Message(const char* selector) : selector_(selector) {}

  constexpr const char* selector() const { return selector_; }
  MethodDescription description() const { return MethodDescription{selector_, &typeid(R(A...))}; }

  // Runs the implementation the receiver's class answers the selector with.
  // REQUIRES: the receiver answers it with this signature (see above).
  R send(RuntimeObject& receiver, A... args) const {
    Class* cls = receiver.objectClass();
    Imp imp = cls ? cls->methodImplementation(selector_) : nullptr;
    if (!imp) internal::throwUnanswered(receiver, selector_);
    return invoke(imp, receiver, std::forward<A>(args)...);
  }

  // Calls imp with the receiver, whatever the receiver's class (an original
  // implementation kept aside, a superclass's).
  // REQUIRES: imp is not null and has this signature.
  R invoke(const Imp& imp, RuntimeObject& receiver, A... args) const {
    const Function* function = imp ? imp->template function<R(A...)>() : nullptr;
    if (!function) internal::throwSignatureMismatch(selector_, imp);
    return (*function)(receiver, std::forward<A>(args)...);
  }

  // True when the receiver answers the selector with this signature.
  bool isAnsweredBy(const RuntimeObject& receiver) const {
    Class* cls = receiver.objectClass();
    Imp imp = cls ? cls->methodImplementation(selector_) : nullptr;
    return imp && imp->signature() == typeid(R(A...));
  }

  // An implementation of this message from a callable taking the receiver
  // first.
  Imp implementation(Function function) const { return makeImplementation(std::move(function)); }

 private:
  const char* selector_;
};

// The message every object answers (see RuntimeObject::description()).
inline constexpr Message<std::string()> kDescriptionMessage{"description"};

// An implementation from a lambda taking its receiver first (as
// RuntimeObject& or as a reference to a RuntimeObject subclass; a receiver
// of another class makes a call throw std::logic_error).
template <class F>
Imp implementationWithBlock(F&& block) {
  using Traits = internal::BlockTraits<F>;
  return internal::BlockAdapter<typename Traits::Receiver, typename Traits::Signature>::make(std::forward<F>(block));
}

}  // namespace tessera::runtime
