/*
 * Exercises a runtime whose classes, methods, protocols and instance variables are built and
 * changed while the program runs. A typed Message joins a selector to a C++ signature; sending it
 * searches the receiver's class and then its superclasses, and throws when nothing fits.
 * Registered classes last as long as the process, so the tests that change methods do so on
 * freshly named subclasses and leave the shared Speaker class as it was. The last test sends from
 * several threads while methods and object classes are being swapped.
 */
#include "platform/runtime/Runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Message.h"

namespace tessera::runtime {
namespace {

// The lookup goes by the selector string, and the template argument is the signature the found
// method must have. Two messages may share a selector and differ in signature, which the tests
// below use to provoke a mismatch.
constexpr Message<std::string(int times)> kRepeatMessage{"repeat:"};
constexpr Message<int()> kCountMessage{"count"};
constexpr Message<std::string()> kKindMessage{"kind"};
constexpr Message<std::shared_ptr<RuntimeObject>(std::string word)> kMakeMessage{"makeWithWord:"};

class Speaker : public RuntimeObject {
 public:
  // cls lets a test give a plain C++ Speaker a class made at run time, so that sends go through
  // that class first.
  explicit Speaker(std::string word, Class* cls = runtimeClass()) : RuntimeObject(cls), word_(std::move(word)) {}

  static Class* runtimeClass() {
    // The local static builds and registers the class once, on the first call, even if several
    // threads arrive together. A second registration would fail, as the name is then taken.
    static Class* const cls =
        ClassBuilder<Speaker>("Speaker")
            .method(kRepeatMessage, &Speaker::repeat)
            .method(kKindMessage, [](RuntimeObject&) { return std::string("speaker"); })
            .classMethod(kMakeMessage,
                         [](Class&, std::string word) -> std::shared_ptr<RuntimeObject> {
                           // This must not run while the static above is being initialised: the
                           // constructor's default argument calls runtimeClass() again, and
                           // re-entering that initialisation is undefined.
                           return std::make_shared<Speaker>(std::move(word));
                         })
            .ivar("word_")
            .objectIvar("partner", &Speaker::partner)
            .registerClass();
    return cls;
  }

  // A count of zero or less gives an empty string.
  std::string repeat(int times) const {
    std::string text;
    for (int i = 0; i < times; ++i) text += word_;
    return text;
  }

  std::shared_ptr<RuntimeObject> partner;

 private:
  // Registered by name alone, so its ivar has no objectValue reader; partner is registered with a
  // member pointer and has one.
  std::string word_;
};

// A subclass that adds a method and overrides none.
class LoudSpeaker : public Speaker {
 public:
  // The class is passed up explicitly. With the default argument the object would count as a plain
  // Speaker at run time and would not answer "count".
  LoudSpeaker() : Speaker("HEY", runtimeClass()) {}
  static Class* runtimeClass() {
    // Asking for the superclass here registers Speaker first, whichever of the two classes a test
    // touches first.
    static Class* const cls = ClassBuilder<LoudSpeaker>("LoudSpeaker", Speaker::runtimeClass())
                                  .method(kCountMessage, [](LoudSpeaker&) { return 3; })
                                  .registerClass();
    return cls;
  }
};

// A C++ type that is not a Speaker, for receivers of the wrong type.
class Stranger : public RuntimeObject {
 public:
  // Takes any class, so an object can claim Speaker's runtime class without being a C++ Speaker.
  explicit Stranger(Class* cls) : RuntimeObject(cls) {}
};

// A name no class or protocol of the process has yet: registered names stay
// taken for the life of the process, also when the tests run again.
std::string fresh(const std::string& stem) {
  // One counter serves all stems: if the third call is fresh("Twin"), it gives "Twin3". It is not
  // synchronised, so call it from the test's own thread.
  static int count = 0;
  return stem + std::to_string(++count);
}

// A fresh registered subclass of Speaker, unique to the calling test, for
// tests that change methods.
Class* freshSpeakerSubclass(const std::string& stem) {
  // No extra instance bytes are asked for, so the instance size stays that of Speaker and a C++
  // Speaker can take the class.
  auto pair = allocateClassPair(Speaker::runtimeClass(), fresh(stem));
  return registerClassPair(std::move(pair));
}

TEST(RuntimeTest, ClassesAreFoundByNameOnceRegistered) {
  Class* speaker = Speaker::runtimeClass();
  EXPECT_EQ(lookUpClass("Speaker"), speaker);
  EXPECT_EQ(lookUpClass("RuntimeObject"), rootClass());
  EXPECT_EQ(speaker->superclass(), rootClass());
  EXPECT_EQ(speaker->instanceSize(), sizeof(Speaker));
  EXPECT_EQ(lookUpClass("Nobody"), nullptr);
  EXPECT_EQ(lookUpClass(""), nullptr);

  // A fixed name works here even when the tests run again, because this pair is never registered
  // and so never takes the name.
  auto pending = allocateClassPair(speaker, "Pending");
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->instanceSize(), speaker->instanceSize()) << "no extra bytes asked";
  EXPECT_EQ(lookUpClass("Pending"), nullptr) << "allocated is not registered";
  EXPECT_FALSE(pending->isRegistered());
}

TEST(RuntimeTest, AllocatingAClassPairRefusesUnusableNamesAndSuperclasses) {
  Class* speaker = Speaker::runtimeClass();
  auto unregistered = allocateClassPair(speaker, "Unregistered");
  struct Case {
    const char* what;
    Class* superclass;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{"taken name", speaker, "Speaker"},
                                         {"empty name", speaker, ""},
                                         {"metaclass superclass", speaker->metaclass(), "FromMeta"},
                                         {"unregistered superclass", unregistered.get(), "FromUnregistered"}}) {
    EXPECT_EQ(allocateClassPair(c.superclass, c.name), nullptr) << c.what;
  }
  EXPECT_EQ(registerClassPair(nullptr), nullptr);

  // Two pairs racing for one name: the second to register loses and is freed.
  std::string twin = fresh("Twin");
  // Both allocations succeed, since a name is taken by registration and not by allocation.
  auto first = allocateClassPair(speaker, twin);
  auto second = allocateClassPair(speaker, twin);
  Class* winner = registerClassPair(std::move(first));
  EXPECT_EQ(registerClassPair(std::move(second)), nullptr);
  EXPECT_EQ(lookUpClass(twin), winner);
}

TEST(RuntimeTest, MessagesRunTheImplementationOfTheReceiversClassOrItsSuperclasses) {
  auto speaker = std::make_shared<Speaker>("la");
  LoudSpeaker loud;
  EXPECT_EQ(kRepeatMessage.send(*speaker, 3), "lalala");
  EXPECT_EQ(kRepeatMessage.send(loud, 2), "HEYHEY") << "inherited";
  EXPECT_EQ(kCountMessage.send(loud), 3);
  EXPECT_TRUE(loud.respondsToSelector("count"));
  EXPECT_FALSE(speaker->respondsToSelector("count"));
  EXPECT_TRUE(loud.isKindOfClass(Speaker::runtimeClass()));
  EXPECT_FALSE(speaker->isKindOfClass(LoudSpeaker::runtimeClass()));

  // Class methods live in the metaclass: the class answers, instances do not.
  Class& cls = *Speaker::runtimeClass();
  EXPECT_TRUE(cls.respondsToSelector("makeWithWord:"));
  EXPECT_FALSE(speaker->respondsToSelector("makeWithWord:"));
  EXPECT_FALSE(cls.respondsToSelector("repeat:"));
  // The receiver is the class itself, so the lookup starts in its metaclass and finds the factory.
  std::shared_ptr<RuntimeObject> made = kMakeMessage.send(cls, "yo");
  EXPECT_EQ(kRepeatMessage.send(*made, 2), "yoyo");
  EXPECT_TRUE(LoudSpeaker::runtimeClass()->respondsToSelector("makeWithWord:")) << "class methods inherit";
}

TEST(RuntimeTest, MisdirectedMessagesThrowInsteadOfRunning) {
  Speaker speaker("a");
  EXPECT_THROW(kCountMessage.send(speaker), std::logic_error) << "unanswered";
  // Same selector as kRepeatMessage, but with long for int. The lookup finds a method, and the
  // signature check then refuses to run it; isAnsweredBy reports the same mismatch as false
  // without throwing.
  constexpr Message<std::string(long times)> wrongSignature{"repeat:"};
  EXPECT_THROW(wrongSignature.send(speaker, 2L), std::logic_error);
  EXPECT_FALSE(wrongSignature.isAnsweredBy(speaker));
  EXPECT_TRUE(kRepeatMessage.isAnsweredBy(speaker));
  // invoke is handed the implementation and does no lookup; with null there is nothing to run, so
  // it throws.
  EXPECT_THROW(kRepeatMessage.invoke(nullptr, speaker, 1), std::logic_error);

  // A member method never runs on an object of another C++ type.
  Stranger stranger(Speaker::runtimeClass());
  // The lookup succeeds, because the stranger's class is Speaker's. The receiver's C++ type is
  // what stops the call: Speaker::repeat would read a word_ that a Stranger does not have.
  EXPECT_THROW(kRepeatMessage.send(stranger, 1), std::logic_error);
  EXPECT_EQ(kKindMessage.send(stranger), "speaker") << "methods written for any receiver still run";

  // An object without a class answers no selector, and a send to it throws like any other
  // unanswered message.
  RuntimeObject nothing(nullptr);
  EXPECT_FALSE(nothing.respondsToSelector("repeat:"));
  EXPECT_THROW(kRepeatMessage.send(nothing, 1), std::logic_error);
}

TEST(RuntimeTest, ReplacedMethodCallsThroughToTheOriginalAndCanBeRestored) {
  Class* cls = freshSpeakerSubclass("ReplaceSpeaker");
  Class* below = registerClassPair(allocateClassPair(cls, fresh("BelowReplaceSpeaker")));
  Speaker plain("x");
  Speaker object("ab", cls);
  Speaker inheriting("cd", below);

  // Found in Speaker by walking up. It is saved before the change, since the wrapper needs it and
  // the test puts it back later.
  Imp original = cls->methodImplementation("repeat:");
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(cls->ownMethodImplementation("repeat:"), nullptr) << "inherited, not own";

  // The wrapper invokes the saved implementation. Sending "repeat:" again would find the wrapper
  // itself and never end. For "ab" and 2 the original gives "abab" and the wrapper "[abab]".
  Imp wrapper = implementationWithBlock([original](Speaker& self, int times) {
    return "[" + kRepeatMessage.invoke(original, self, times) + "]";
  });
  // Null here means the method was added with nothing to replace. A refused null implementation
  // answers null as well, so the return value alone does not tell the two apart.
  EXPECT_EQ(cls->replaceMethod("repeat:", wrapper), nullptr) << "the class had no own method";
  EXPECT_EQ(cls->methodImplementation("repeat:"), wrapper);
  EXPECT_EQ(kRepeatMessage.send(object, 2), "[abab]");
  EXPECT_EQ(kRepeatMessage.send(inheriting, 1), "[cd]") << "subclasses see the change";
  EXPECT_EQ(kRepeatMessage.send(plain, 1), "x") << "the superclass is untouched";

  Imp again = implementationWithBlock([](Speaker&, int) { return std::string("again"); });
  EXPECT_EQ(cls->replaceMethod("repeat:", again), wrapper) << "answers what it replaced";
  EXPECT_EQ(cls->replaceMethod("repeat:", original), again);
  EXPECT_EQ(kRepeatMessage.send(object, 2), "abab") << "restored";
  EXPECT_EQ(cls->replaceMethod("repeat:", nullptr), nullptr);
  EXPECT_EQ(cls->methodImplementation("repeat:"), original) << "a null implementation changes nothing";

  // addMethod overrides an inherited method but never an own one.
  EXPECT_TRUE(below->addMethod("count", implementationWithBlock([](RuntimeObject&) { return 7; })));
  EXPECT_FALSE(below->addMethod("count", implementationWithBlock([](RuntimeObject&) { return 8; })));
  EXPECT_FALSE(below->addMethod("kind", nullptr));
  EXPECT_EQ(kCountMessage.send(inheriting), 7);
  // Only the class's own methods are listed: "repeat:" and "kind" are inherited, and the refused
  // additions left nothing behind.
  EXPECT_EQ(below->methodSelectors(), (std::vector<std::string>{"count"}));
}

TEST(RuntimeTest, OneObjectGetsAGeneratedSubclassOthersKeepTheirClass) {
  Speaker proxied("hi");
  Speaker other("hi");
  Class* real = Speaker::runtimeClass();
  auto pair = allocateClassPair(real, fresh("Speaker-generated"));
  // Taken from the real class and kept in the block below, this serves as the call to super: "hi"
  // becomes "<hi>".
  Imp super = real->methodImplementation("repeat:");
  pair->addMethod("repeat:", implementationWithBlock([super](RuntimeObject& self, int times) {
                    return "<" + kRepeatMessage.invoke(super, self, times) + ">";
                  }));
  pair->addMethod("description",
                  kDescriptionMessage.implementation([](RuntimeObject&) { return std::string("in disguise"); }));
  Class* generated = registerClassPair(std::move(pair));

  // The swap answers the former class. It is allowed because the generated class is registered and
  // has the same instance size as Speaker.
  EXPECT_EQ(proxied.setObjectClass(generated), real);
  EXPECT_EQ(proxied.objectClass(), generated);
  EXPECT_EQ(kRepeatMessage.send(proxied, 1), "<hi>");
  EXPECT_EQ(kRepeatMessage.send(other, 1), "hi");
  EXPECT_TRUE(proxied.isKindOfClass(real));
  EXPECT_EQ(proxied.description(), "in disguise");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves out the address, which varies.
  EXPECT_EQ(other.description().rfind("<Speaker: 0x", 0), 0u) << other.description();

  EXPECT_EQ(proxied.setObjectClass(real), generated) << "and back";
  EXPECT_EQ(kRepeatMessage.send(proxied, 1), "hi");
}

TEST(RuntimeTest, ClassSwapsThatWouldMisfitTheObjectAreRefused) {
  Speaker speaker("a");
  Class* real = Speaker::runtimeClass();
  auto unregistered = allocateClassPair(real, "NotYet");
  // The 16 extra bytes make this class's instances larger than the existing Speaker, which cannot
  // grow in place.
  Class* wider = registerClassPair(allocateClassPair(real, fresh("Wider"), 16));
  struct Case {
    const char* what;
    Class* target;
  };
  for (const Case& c : std::vector<Case>{{"null", nullptr},
                                         {"unregistered", unregistered.get()},
                                         {"metaclass", real->metaclass()},
                                         {"other instance size", wider}}) {
    EXPECT_EQ(speaker.setObjectClass(c.target), nullptr) << c.what;
    EXPECT_EQ(speaker.objectClass(), real) << c.what;
  }
  EXPECT_EQ(real->setObjectClass(rootClass()), nullptr) << "a class keeps its metaclass";
}

TEST(RuntimeTest, AssociatedObjectsAreRetainedUntilReplacedRemovedOrTheOwnerGoes) {
  // Only the addresses serve as keys. Both values are 0, yet the two entries stay apart because
  // they are distinct static objects.
  static const char kFirstKey = 0;
  static const char kSecondKey = 0;
  auto first = std::make_shared<std::string>("first");
  auto second = std::make_shared<std::string>("second");
  // Weak pointers watch the values without keeping them alive. They must be taken before the moves
  // below empty first and second.
  std::weak_ptr<std::string> weakFirst = first, weakSecond = second;
  auto owner = std::make_unique<Speaker>("o");

  owner->setAssociatedObject(&kFirstKey, std::move(first));
  owner->setAssociatedObject(&kSecondKey, std::move(second));
  EXPECT_FALSE(weakFirst.expired()) << "retained by the owner";
  EXPECT_EQ(*owner->associatedObjectAs<std::shared_ptr<std::string>>(&kFirstKey), "first");
  // The mismatch reads as a plain 0, so a 0 from associatedObjectAs does not show whether an int
  // is stored.
  EXPECT_EQ(owner->associatedObjectAs<int>(&kFirstKey), 0) << "another type reads as empty";
  EXPECT_FALSE(owner->associatedObject(&weakFirst).has_value()) << "unknown key";

  owner->setAssociatedObject(&kFirstKey, 42);
  EXPECT_TRUE(weakFirst.expired()) << "released when replaced";
  EXPECT_EQ(owner->associatedObjectAs<int>(&kFirstKey), 42);
  owner->setAssociatedObject(&kFirstKey, std::any());
  EXPECT_FALSE(owner->associatedObject(&kFirstKey).has_value()) << "an empty value removes";

  owner.reset();
  EXPECT_TRUE(weakSecond.expired()) << "released with the owner";
}

TEST(RuntimeTest, ProtocolsAreAdoptedThroughSuperclassesAndTheirSignaturesHeld) {
  std::string name = fresh("Repeating");
  const Protocol* repeating = registerProtocol(name, {kRepeatMessage.description()});
  EXPECT_EQ(lookUpProtocol(name), repeating);
  EXPECT_EQ(lookUpProtocol("Unknown"), nullptr);
  EXPECT_THROW(registerProtocol(name, {}), std::logic_error);
  ASSERT_NE(repeating->methodDescription("repeat:"), nullptr);
  // Parameter names are not part of a function type, so std::string(int times) compares equal to
  // this.
  EXPECT_EQ(*repeating->methodDescription("repeat:")->signature, typeid(std::string(int)));
  EXPECT_EQ(repeating->methodDescription("count"), nullptr);

  Class* adopting = registerClassPair(allocateClassPair(Speaker::runtimeClass(), fresh("Adopting")));
  Class* below = registerClassPair(allocateClassPair(adopting, fresh("BelowAdopting")));
  EXPECT_TRUE(adopting->addProtocol(repeating));
  // Adopting the same protocol again answers true but adds no second entry, as the size below
  // shows.
  EXPECT_TRUE(adopting->addProtocol(repeating));
  EXPECT_FALSE(adopting->addProtocol(nullptr));
  EXPECT_EQ(adopting->protocols().size(), 1u);
  EXPECT_TRUE(Speaker("s", below).conformsToProtocol(repeating));
  EXPECT_FALSE(Speaker("s").conformsToProtocol(repeating));

  // A class that answers a protocol's selector with another signature is
  // refused when it is made.
  constexpr Message<std::string(long times)> wrongRepeat{"repeat:"};
  ClassBuilder<Speaker> mismatched("Mismatched", rootClass());
  // Neither call reports the conflict of long with int. It surfaces in registerClass, which throws
  // and leaves the name unregistered.
  mismatched.protocol(repeating).method(wrongRepeat, [](RuntimeObject&, long) { return std::string(); });
  EXPECT_THROW(mismatched.registerClass(), std::logic_error);
  EXPECT_EQ(lookUpClass("Mismatched"), nullptr);
}

TEST(RuntimeTest, InstanceVariablesAreListedInDeclarationOrderUntilRegistration) {
  Class* cls = Speaker::runtimeClass();
  std::vector<Class::Ivar> ivars = cls->ivars();
  ASSERT_EQ(ivars.size(), 2u);
  EXPECT_EQ(ivars[0].name, "word_");
  EXPECT_FALSE(ivars[0].objectValue);
  EXPECT_EQ(ivars[1].name, "partner");

  Speaker speaker("s");
  EXPECT_EQ(ivars[1].objectValue(speaker), nullptr);
  speaker.partner = std::make_shared<Speaker>("p");
  EXPECT_EQ(ivars[1].objectValue(speaker), speaker.partner);
  // The reader checks the C++ type and not the runtime class: this Stranger claims cls but has no
  // partner member to read.
  EXPECT_EQ(ivars[1].objectValue(Stranger(cls)), nullptr) << "another C++ type holds no such variable";

  EXPECT_FALSE(cls->addIvar({"late", nullptr}));
  EXPECT_TRUE(LoudSpeaker::runtimeClass()->ivars().empty()) << "superclass variables are not the subclass's";
}

TEST(RuntimeTest, SendingStaysSafeWhileMethodsAndClassesChange) {
  Class* cls = freshSpeakerSubclass("BusySpeaker");
  Class* generated = registerClassPair(allocateClassPair(cls, fresh("BusySpeaker-generated")));
  // Both blocks call repeat on the object directly, so neither relies on an implementation that is
  // being swapped out.
  Imp plain = implementationWithBlock([](Speaker& self, int times) { return self.repeat(times); });
  Imp wrapped = implementationWithBlock([](Speaker& self, int times) { return "(" + self.repeat(times) + ")"; });
  auto speaker = std::make_shared<Speaker>("z", cls);

  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    // The lambda holds stop, unexpected and speaker by reference, so the threads must be joined
    // before those go out of scope.
    senders.emplace_back([&] {
      while (!stop) {
        std::string answer = kRepeatMessage.send(*speaker, 1);
        // Both forms are right, as a send may see the method from before or after a swap.
        if (answer != "z" && answer != "(z)") ++unexpected;
        // The four threads share this one key, so they keep replacing and releasing each other's
        // values on the same object.
        static const char key = 0;
        speaker->setAssociatedObject(&key, std::make_shared<int>(1));
      }
    });
  }
  // The periods of two and three bring each implementation together with each class: i = 0 to 3
  // gives wrapped with cls, plain with generated, wrapped with generated, plain with cls. The
  // generated class inherits from cls, so it sees the method changes too.
  for (int i = 0; i < 2000; ++i) {
    cls->replaceMethod("repeat:", i % 2 ? plain : wrapped);
    speaker->setObjectClass(i % 3 ? generated : cls);
  }
  stop = true;
  // Joining first means no sender can still raise the count when it is checked.
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(unexpected, 0);
}

}  // namespace
}  // namespace tessera::runtime
