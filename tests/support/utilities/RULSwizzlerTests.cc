/*
 * Checks the replacing of methods on runtime classes, and the lookups around it, against two small
 * classes: Screen, which defines methods and variables, and DetailScreen, which inherits them. The
 * class objects are process-wide statics, so a replaced method stays replaced for later tests
 * until it is put back. The swizzling tests therefore save the implementation first and install it
 * again when done.
 */
#include "support/utilities/RULSwizzler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/ClassBuilder.h"

namespace tessera {
namespace {

using runtime::Class;
using runtime::Imp;
using runtime::RuntimeObject;

// The signature is part of the message constant, so registering a method, sending the message and
// invoking a saved implementation all use the same argument and result types.
constexpr runtime::Message<std::string(bool animated)> kAppearMessage{"viewDidAppear:"};
constexpr runtime::Message<std::string()> kStyleMessage{"style"};

class Screen : public RuntimeObject {
 public:
  // The class is a parameter so that a subclass can hand its own class object to the base;
  // messages to the instance are then looked up from the subclass.
  explicit Screen(Class* cls = runtimeClass()) : RuntimeObject(cls) {}
  static Class* runtimeClass() {
    // The static is built on the first call and the same pointer is returned afterwards, so
    // registration happens once. "style" is registered both as an instance and as a class method,
    // which lets the tests tell the two tables apart.
    static Class* const cls =
        runtime::ClassBuilder<Screen>("Screen")
            .method(kAppearMessage, [](Screen&, bool animated) { return std::string(animated ? "slid" : "cut"); })
            .method(kStyleMessage, [](RuntimeObject&) { return std::string("instance style"); })
            .classMethod(kStyleMessage, [](Class&) { return std::string("class style"); })
            .objectIvar("title", &Screen::title)
            .ivar("count")
            .objectIvar("empty", &Screen::empty)
            .objectIvar("footer", &Screen::footer)
            .registerClass();
    return cls;
  }
  // These members back the object variables named in the builder. "count" is registered without a
  // member, as a variable that holds no object.
  std::shared_ptr<RuntimeObject> title, empty, footer;
};

// A subclass declaring no variables and no methods of its own.
class DetailScreen : public Screen {
 public:
  DetailScreen() : Screen(runtimeClass()) {}
  static Class* runtimeClass() {
    // Evaluating the superclass argument registers Screen first if nothing has asked for it yet.
    static Class* const cls = runtime::ClassBuilder<DetailScreen>("DetailScreen", Screen::runtimeClass()).registerClass();
    return cls;
  }
};

TEST(RULSwizzlerTest, ASwizzledMethodRunsTheBlockWhichCanCallTheSavedImplementation) {
  DetailScreen detail;
  Screen screen;
  Class* cls = DetailScreen::runtimeClass();
  Imp saved = RULSwizzler::currentImplementationForClass(cls, "viewDidAppear:", false);
  ASSERT_NE(saved, nullptr) << "inherited implementations count";
  EXPECT_EQ(saved, Screen::runtimeClass()->methodImplementation("viewDidAppear:"));

  std::vector<std::string> seen;
  // The method is inherited, so the swizzle has to give DetailScreen an entry of its own and leave
  // Screen's table alone; the send to screen below checks this.
  ASSERT_TRUE(RULSwizzler::swizzleClass(cls, "viewDidAppear:", false,
                                        [saved, &seen](RuntimeObject& self, bool animated) {
                                          // Invokes the saved implementation directly. Sending the
                                          // message from here would look it up again, reach this
                                          // block and recurse without end.
                                          std::string original = kAppearMessage.invoke(saved, self, animated);
                                          seen.push_back(original);
                                          return "hooked " + original;
                                        }));
  Imp current = RULSwizzler::currentImplementationForClass(cls, "viewDidAppear:", false);
  EXPECT_NE(current, saved);
  EXPECT_EQ(current, cls->methodImplementation("viewDidAppear:")) << "the block's implementation";
  EXPECT_EQ(kAppearMessage.send(detail, true), "hooked slid");
  EXPECT_EQ(seen, std::vector<std::string>{"slid"});
  EXPECT_EQ(kAppearMessage.send(screen, false), "cut") << "the superclass keeps its method";

  // A block of another signature could not be reached through the method.
  EXPECT_FALSE(RULSwizzler::swizzleClass(cls, "viewDidAppear:", false, [](RuntimeObject&, int) { return 0; }));
  // A refused swizzle must leave the implementation already installed in place.
  EXPECT_EQ(RULSwizzler::currentImplementationForClass(cls, "viewDidAppear:", false), current);
  // A null class, an empty selector and an empty implementation are each refused with false.
  EXPECT_FALSE(RULSwizzler::swizzleClass(nullptr, "viewDidAppear:", false, current));
  EXPECT_FALSE(RULSwizzler::swizzleClass(cls, "", false, current));
  EXPECT_FALSE(RULSwizzler::swizzleClass(cls, "viewDidAppear:", false, Imp()));

  // Swizzling the saved implementation back restores the method.
  EXPECT_TRUE(RULSwizzler::swizzleClass(cls, "viewDidAppear:", false, saved));
  // The class outlives this test and the block refers to the local vector seen, so the block has
  // to be out of the method table before the test returns.
  EXPECT_EQ(RULSwizzler::currentImplementationForClass(cls, "viewDidAppear:", false), saved);
  EXPECT_EQ(kAppearMessage.send(detail, true), "slid");
  EXPECT_EQ(seen.size(), 1u);

  // A selector the class lacks is added.
  EXPECT_TRUE(RULSwizzler::swizzleClass(cls, "viewWillAppear:", false,
                                        [](RuntimeObject&, bool) { return std::string("added"); }));
  // Lookups on a subclass also find inherited methods, so the selector's absence from Screen is
  // what shows that it was added to DetailScreen alone.
  EXPECT_TRUE(RULSwizzler::selector("viewWillAppear:", cls, false));
  EXPECT_FALSE(RULSwizzler::selector("viewWillAppear:", Screen::runtimeClass(), false));
}

TEST(RULSwizzlerTest, ClassMethodsAreSwizzledOnTheMetaclassAndInstancesAreUnaffected) {
  Screen screen;
  Class* cls = Screen::runtimeClass();
  Imp saved = RULSwizzler::currentImplementationForClass(cls, "style", true);
  ASSERT_TRUE(
      RULSwizzler::swizzleClass(cls, "style", true, [](RuntimeObject&) { return std::string("swizzled class style"); }));
  // The receiver here is the class object itself, so the method is found through the metaclass.
  EXPECT_EQ(kStyleMessage.send(*cls), "swizzled class style");
  EXPECT_EQ(kStyleMessage.send(screen), "instance style");
  EXPECT_EQ(RULSwizzler::currentImplementationForClass(cls, "style", true), cls->metaclass()->methodImplementation("style"));
  // Both methods are called "style", so the flag is all that separates the two lookups.
  EXPECT_NE(RULSwizzler::currentImplementationForClass(cls, "style", true),
            RULSwizzler::currentImplementationForClass(cls, "style", false));
  // Screen's class object is shared with the other tests; without this they would see the swizzled
  // class method.
  RULSwizzler::swizzleClass(cls, "style", true, saved);
  EXPECT_EQ(kStyleMessage.send(*cls), "class style");
}

TEST(RULSwizzlerTest, LookupsAnswerNoneForMissingClassesSelectorsAndMethods) {
  Class* cls = DetailScreen::runtimeClass();
  struct Case {
    const char* what;
    const Class* cls;
    const char* selector;
    bool isClassSelector;
    bool exists;
  };
  for (const Case& c : std::vector<Case>{{"instance method, inherited", cls, "viewDidAppear:", false, true},
                                         {"class method, inherited", cls, "style", true, true},
                                         {"instance method asked as class method", cls, "viewDidAppear:", true, false},
                                         {"unknown selector", cls, "viewDidLoad", false, false},
                                         {"empty selector", cls, "", false, false},
                                         {"no class", nullptr, "style", false, false}}) {
    // The two lookups have to agree: selector() is true exactly where an implementation is
    // returned.
    EXPECT_EQ(RULSwizzler::selector(c.selector, c.cls, c.isClassSelector), c.exists) << c.what;
    EXPECT_EQ(RULSwizzler::currentImplementationForClass(c.cls, c.selector, c.isClassSelector) != nullptr, c.exists)
        << c.what;
  }
}

TEST(RULSwizzlerTest, ObjectVariablesOfTheObjectsOwnClassAreListedInOrder) {
  Screen screen;
  screen.title = std::make_shared<Screen>();
  screen.footer = std::make_shared<Screen>();
  // Registration order is title, count, empty, footer. Taking out count, which is no object, and
  // empty, which is null, leaves title and then footer.
  EXPECT_EQ(RULSwizzler::ivarObjectsForObject(screen),
            (std::vector<std::shared_ptr<RuntimeObject>>{screen.title, screen.footer}))
      << "the plain and the empty variable are skipped";

  // The title is set on this object, but the variable is registered on Screen and not on
  // DetailScreen, so nothing is listed.
  DetailScreen detail;
  detail.title = std::make_shared<Screen>();
  EXPECT_TRUE(RULSwizzler::ivarObjectsForObject(detail).empty()) << "the superclass's variables are not listed";
}

}  // namespace
}  // namespace tessera
