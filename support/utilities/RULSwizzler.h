// RULSwizzler: replaces a method of a runtime class by a block and reads a
// method's current implementation, one change at a time on the private
// serial queue "zoz.revavi.RULSwizzler", so that a read never sees a change
// half made through this class. Used to hook methods of platform classes
// that take part in the runtime.
//
// A block takes the receiver first, then the method's arguments:
//
//   runtime::Imp saved = RULSwizzler::currentImplementationForClass(cls, "viewDidAppear:", false);
//   RULSwizzler::swizzleClass(cls, "viewDidAppear:", false, [saved](runtime::RuntimeObject& self, bool animated) {
//     kViewDidAppear.invoke(saved, self, animated);
//     ...
//   });
//
// Thread safety: every method may be called from any thread, but not from a
// block already running on the swizzler's queue.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/Message.h"
#include "platform/runtime/Runtime.h"

namespace tessera {

class RULSwizzler {
 public:
  RULSwizzler() = delete;

  // Installs block as the class's method for the selector (the metaclass's
  // for a class method), replacing the method the class itself has or
  // adding one that overrides an inherited method; instances of the other
  // kind are unaffected. Refused (false, nothing changes) for a null class,
  // an empty selector or block, or a block whose signature differs from the
  // method the class answers the selector with (a call through that method
  // could not reach it).
  static bool swizzleClass(runtime::Class* cls, std::string_view selector, bool isClassSelector, runtime::Imp block);
  template <class F>
  static bool swizzleClass(runtime::Class* cls, std::string_view selector, bool isClassSelector, F&& block) {
    return swizzleClass(cls, selector, isClassSelector, runtime::implementationWithBlock(std::forward<F>(block)));
  }

  // The implementation the class (or its metaclass) answers the selector
  // with, inherited ones included; null for a null class, an empty selector
  // or no such method. A null class or empty selector does not touch the
  // queue.
  static runtime::Imp currentImplementationForClass(const runtime::Class* cls, std::string_view selector,
                                                    bool isClassSelector);

  // True when the class (its metaclass for class methods) answers the
  // selector, inherited methods included.
  static bool selector(std::string_view selector, const runtime::Class* existsInClass, bool isClassSelector);

  // The values of the object instance variables declared by the object's
  // own class (not its superclasses), in declaration order; variables that
  // hold no object are skipped.
  static std::vector<std::shared_ptr<runtime::RuntimeObject>> ivarObjectsForObject(const runtime::RuntimeObject& object);
};

}  // namespace tessera
