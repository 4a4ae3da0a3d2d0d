/*
 * Replaces and reads methods of runtime classes, treating a class method as an instance method of
 * the metaclass so that one path serves both kinds. Installing and reading an implementation each
 * run as a synchronous block on one shared serial queue and hand their result back through a
 * local. Installing reports only success, so a hook that wants to call the former method must read
 * it before it installs its own.
 */
#include "support/utilities/RULSwizzler.h"

#include <string>

#include "platform/dispatch/Queue.h"

namespace tessera {

namespace {

const std::shared_ptr<dispatch::Queue>& swizzlerQueue() {
  // The pointer is never freed, so the queue outlives static destruction and stays usable during
  // exit.
  static auto* const queue = new std::shared_ptr<dispatch::Queue>(dispatch::Queue::createSerial("zoz.revavi.RULSwizzler"));
  return *queue;
}

// The class holding the instance methods, or the metaclass holding the
// class methods.
template <class C>
C* target(C* cls, bool isClassSelector) {
  return isClassSelector ? cls->metaclass() : cls;
}

}  // namespace

bool RULSwizzler::swizzleClass(runtime::Class* cls, std::string_view selector, bool isClassSelector,
                               runtime::Imp block) {
  if (!cls || selector.empty() || !block) return false;
  bool installed = false;
  swizzlerQueue()->sync([&] {
    runtime::Class* targetClass = target(cls, isClassSelector);
    if (!targetClass) return;
    // The lookup includes inherited methods, so an override must match the signature of the method
    // it hides. With no method at all, a block of any signature is added.
    runtime::Imp existing = targetClass->methodImplementation(selector);
    if (existing && existing->signature() != block->signature()) return;
    targetClass->replaceMethod(std::string(selector), block);
    installed = true;
  });
  return installed;
}

runtime::Imp RULSwizzler::currentImplementationForClass(const runtime::Class* cls, std::string_view selector,
                                                        bool isClassSelector) {
  if (!cls || selector.empty()) return nullptr;
  runtime::Imp implementation;
  swizzlerQueue()->sync([&] {
    if (const runtime::Class* targetClass = target(cls, isClassSelector)) {
      implementation = targetClass->methodImplementation(selector);
    }
  });
  return implementation;
}

bool RULSwizzler::selector(std::string_view selector, const runtime::Class* existsInClass, bool isClassSelector) {
  if (!existsInClass || selector.empty()) return false;
  const runtime::Class* targetClass = target(existsInClass, isClassSelector);
  // A class is an instance of its metaclass, so asking about the metaclass's instances answers for
  // class methods.
  return targetClass && targetClass->instancesRespondToSelector(selector);
}

std::vector<std::shared_ptr<runtime::RuntimeObject>> RULSwizzler::ivarObjectsForObject(
    const runtime::RuntimeObject& object) {
  std::vector<std::shared_ptr<runtime::RuntimeObject>> values;
  const runtime::Class* cls = object.objectClass();
  if (!cls) return values;
  for (const runtime::Class::Ivar& ivar : cls->ivars()) {
    // A variable without an object reader is passed over, and so is one whose object is null;
    // positions in the result therefore need not match positions in the class's list.
    if (!ivar.objectValue) continue;
    if (std::shared_ptr<runtime::RuntimeObject> value = ivar.objectValue(object)) values.push_back(std::move(value));
  }
  return values;
}

}  // namespace tessera
