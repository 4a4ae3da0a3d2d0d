/*
 * Checks how a component container picks, makes, caches and drops instances. Two fixture libraries
 * supply creation blocks built by maker, which count their runs in made, so a test can tell a
 * fresh instance from a cached one by reading a counter. The first two tests build containers
 * directly with a null app; the last one registers a library with RUDApp and configures apps,
 * because eager creation depends on which app owns the container. The counters are shared by the
 * whole program, so the fixture zeroes them before each test.
 */
#include "core/RUDComponent.h"

#include <gtest/gtest.h>

#include "core/RUDApp.h"
#include "core/RUDOptions.h"

namespace tessera {
namespace {

// Fixture protocols and instances.
class Greeter : public virtual RUDComponentInstance {
 public:
  static constexpr const char* kProtocolName = "Greeter";
};
class Counter : public virtual RUDComponentInstance {
 public:
  static constexpr const char* kProtocolName = "Counter";
};
class Eager : public virtual RUDComponentInstance {
 public:
  static constexpr const char* kProtocolName = "Eager";
};
class DefaultOnly : public virtual RUDComponentInstance {
 public:
  static constexpr const char* kProtocolName = "DefaultOnly";
};

// Runs per creation block: slot 0 is shared by the Greeter blocks of both libraries, 1 is Counter,
// 2 is Eager and 3 is DefaultOnly.
int made[4];
struct GreeterImpl : Greeter {};
struct CounterImpl : Counter, RUDComponentLifecycleMaintainer {
  // Static, so the count survives the instance it reports on. It adds up over all instances, hence
  // the reset in the test before it is measured.
  static inline int deletions = 0;
  void appWillBeDeleted(const std::shared_ptr<RUDApp>&) override { ++deletions; }
};
struct EagerImpl : Eager {};
struct DefaultOnlyImpl : DefaultOnly {};

// Captures by copy because the returned block runs long after this call has ended. The cache flag
// goes out through isCacheable on each run, so caching is decided by the block and not by the
// registration.
RUDComponentCreationBlock maker(int slot, bool cache, std::function<std::shared_ptr<RUDComponentInstance>()> make) {
  return [=](RUDComponentContainer&, bool* isCacheable) {
    // Counted before make runs, so a run shows up whatever kind of object comes out.
    ++made[slot];
    *isCacheable = cache;
    return make();
  };
}

// Counter declares a dependency on Greeter, but its block never looks one up, so making a Counter
// leaves made[0] alone.
const RUDLibrary kFirst{"FirstLibrary", [] {
                          return std::vector<std::shared_ptr<RUDComponent>>{
                              RUDComponent::componentWithProtocol(
                                  RUDProtocolOf<Greeter>(),
                                  maker(0, false, [] { return std::make_shared<GreeterImpl>(); })),
                              RUDComponent::componentWithProtocol(
                                  RUDProtocolOf<Counter>(), RUDInstantiationTimingLazy,
                                  {RUDDependency::dependencyWithProtocol(RUDProtocolOf<Greeter>(), false)},
                                  maker(1, true, [] { return std::make_shared<CounterImpl>(); })),
                              RUDComponent::componentWithProtocol(
                                  RUDProtocolOf<Eager>(), RUDInstantiationTimingAlwaysEager, {},
                                  maker(2, true, [] { return std::make_shared<EagerImpl>(); })),
                              RUDComponent::componentWithProtocol(
                                  RUDProtocolOf<DefaultOnly>(), RUDInstantiationTimingEagerInDefaultApp, {},
                                  maker(3, true, [] { return std::make_shared<DefaultOnlyImpl>(); })),
                          };
                        }};

// A second library offering Greeter again, with an object of the wrong kind.
const RUDLibrary kSecond{"SecondLibrary", [] {
                           // EagerImpl is a RUDComponentInstance, so this compiles; the mismatch
                           // with Greeter shows only in a dynamic cast.
                           return std::vector<std::shared_ptr<RUDComponent>>{RUDComponent::componentWithProtocol(
                               RUDProtocolOf<Greeter>(),
                               maker(0, true, [] { return std::make_shared<EagerImpl>(); }))};
                         }};

class RUDComponentContainerTest : public testing::Test {
 protected:
  void SetUp() override { std::fill(std::begin(made), std::end(made), 0); }
};

TEST_F(RUDComponentContainerTest, TheFirstRegistrationOfAProtocolWins) {
  RUDComponentContainer container(nullptr, {&kFirst, &kSecond});
  // The two libraries list five components between them, but Greeter appears twice and the later
  // one is dropped, which leaves four.
  EXPECT_EQ(container.componentCount(), 4u);
  EXPECT_NE(RUDComponentType::instanceForProtocol<Greeter>(container), nullptr);
  RUDComponentContainer reversed(nullptr, {&kSecond, &kFirst});
  // The second library's block makes an object of the wrong kind: it is
  // still handed out and cached, but not as a Greeter.
  auto wrong = reversed.instanceForProtocol(RUDProtocolOf<Greeter>());
  // Must stop here on null: a null pointer would also pass the cast check below, and two null
  // lookups would compare equal.
  ASSERT_NE(wrong, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<Greeter>(wrong), nullptr);
  EXPECT_EQ(reversed.instanceForProtocol(RUDProtocolOf<Greeter>()), wrong);
}

TEST_F(RUDComponentContainerTest, CachedInstancesAreSharedAndUncachedOnesMadeAnew) {
  RUDComponentContainer container(nullptr, {&kFirst});
  auto greeterA = RUDComponentType::instanceForProtocol<Greeter>(container);
  auto greeterB = RUDComponentType::instanceForProtocol<Greeter>(container);
  // Both pointers are still held, so the second object cannot have reused the address of the
  // first.
  EXPECT_NE(greeterA, greeterB);
  EXPECT_EQ(made[0], 2);
  auto counter = RUDComponentType::instanceForProtocol<Counter>(container);
  EXPECT_EQ(RUDComponentType::instanceForProtocol<Counter>(container), counter);
  EXPECT_EQ(made[1], 1);

  // Dropping the cache tells maintainers and makes the next lookup anew.
  CounterImpl::deletions = 0;
  // The test keeps its own reference to the old Counter, so the comparison after this cannot be
  // fooled by a reused address.
  container.removeAllCachedInstances();
  EXPECT_EQ(CounterImpl::deletions, 1);
  EXPECT_NE(RUDComponentType::instanceForProtocol<Counter>(container), counter);
  EXPECT_EQ(made[1], 2);

  // With the components gone nothing new can be made.
  container.removeAllComponents();
  // The lookup above put a new Counter into the cache. Emptying it as well makes the null below
  // depend on the missing creation block alone.
  container.removeAllCachedInstances();
  EXPECT_EQ(RUDComponentType::instanceForProtocol<Counter>(container), nullptr);
  EXPECT_EQ(container.instanceForProtocol(RUDProtocol{"Unknown", nullptr}), nullptr);
}

// Follows the counters through two apps. Configuring "other" makes Eager (made[2] = 1), and an
// explicit lookup then makes DefaultOnly (made[3] = 1). Configuring the default app makes both at
// once in its own container, so both counters reach 2.
TEST_F(RUDComponentContainerTest, EagerTimingDependsOnTheDefaultApp) {
  // Registered before either app is configured, so that both containers get the fixture
  // components.
  RUDApp::registerInternalLibrary(kFirst, "fixture-first", "1.0");
  RUDApp::configureWithName(std::string("other"), RUDOptions::defaultOptions());
  EXPECT_EQ(made[2], 1);  // always eager
  EXPECT_EQ(made[3], 0);  // lazy outside the default app
  RUDApp::appNamed("other")->container().instanceForProtocol(RUDProtocolOf<DefaultOnly>());
  EXPECT_EQ(made[3], 1);

  RUDApp::configure();
  EXPECT_EQ(made[2], 2);
  EXPECT_EQ(made[3], 2);
  // Greeter was registered without a timing and nobody asked for one, so neither app made it.
  EXPECT_EQ(made[0], 0);
  // Apps are shared by the whole program and would otherwise stay configured for later tests.
  RUDApp::resetApps();
}

}  // namespace
}  // namespace tessera
