/*
 * Checks that a connecting scene has its delegate's class replaced by a generated subclass, which
 * hands URL calls to the registered interceptors and then to the delegate's own handler. One kind
 * of object plays both roles and writes each call to a shared journal, so the order can be
 * compared. Watching has to be started before a scene connects, because the replacement happens at
 * that moment. Interceptors are process-wide and are cleared after each test, but watching starts
 * only once per process. Tests that depend on that first start therefore run in a child process.
 */
#include "support/utilities/RULSceneDelegateSwizzler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/ui/ApplicationRuntime.h"
#include "platform/ui/Scene.h"
#include "tests/support/utilities/DelegateProxyTesting.h"
#include "support/utilities/RULAppDelegateSwizzler.h"
#include "support/utilities/RULLogger.h"
#include "tests/support/utilities/UtilitiesTesting.h"

namespace tessera {
namespace {

using runtime::RuntimeObject;
using test::Journal;

// A scene delegate or interceptor writing "<name> <first URL>" to the journal.
class SceneParty : public RuntimeObject {
 public:
  SceneParty(runtime::Class* cls, std::string name, Journal journal)
      : RuntimeObject(cls), name(std::move(name)), journal(std::move(journal)) {}

  // Registers a runtime class for a party. The protocol decides whether the swizzler accepts it as
  // a scene interceptor, and without opensURLs the class has no handler at all, which shows how a
  // proxy answers a call its delegate lacks.
  static runtime::Class* makeClass(const std::string& name, const runtime::Protocol* protocol, bool opensURLs) {
    runtime::ClassBuilder<SceneParty> builder(name);
    builder.protocol(protocol);
    if (opensURLs) {
      builder.method(ui::kSceneOpenURLContextsMessage,
                     [](SceneParty& self, ui::Scene&, const std::vector<ui::OpenURLContext>& contexts) {
                       // An empty list makes at() throw instead of reading past the end.
                       self.journal->push_back(self.name + " " + contexts.at(0).URL.absoluteString());
                     });
    }
    return builder.registerClass();
  }

  std::string name;
  Journal journal;
};

class RULSceneDelegateSwizzlerTest : public testing::Test {
 protected:
  // The interceptor list is static, so entries left behind would show up in the next test's
  // journal. Watching, once started, is not undone here.
  void TearDown() override { RULSceneDelegateSwizzler::clearInterceptors(); }

  std::shared_ptr<SceneParty> party(const std::string& name, bool opensURLs = true,
                                    const runtime::Protocol* protocol = ui::sceneDelegateProtocol()) {
    // The class name is made unique because several tests reuse names such as "delegate", while
    // the journal gets the plain name.
    return std::make_shared<SceneParty>(SceneParty::makeClass(test::uniqueClassName(name), protocol, opensURLs), name,
                                        journal);
  }
  std::shared_ptr<ui::Scene> connectedScene(const std::shared_ptr<RuntimeObject>& delegate) {
    auto scene = ui::Scene::create();
    // The delegate must be in place before connect, since that is when its class is replaced.
    scene->setDelegate(delegate);
    scene->connect();
    // Keeps the scene alive until the test ends, even where the caller drops the returned pointer.
    scenes.push_back(scene);
    return scene;
  }
  void open(ui::Scene& scene, const char* url) {
    // Sent to the delegate by way of its current class, so a generated subclass gets the call
    // first. The URL must parse, because the result is dereferenced directly.
    ui::kSceneOpenURLContextsMessage.send(*scene.delegate(), scene, {{*foundation::Url::fromString(url), {}}});
  }

  Journal journal = test::makeJournal();
  std::vector<std::shared_ptr<ui::Scene>> scenes;
};

TEST_F(RULSceneDelegateSwizzlerTest, ConnectingScenesGetTheirDelegatesProxied) {
  auto interceptor = party("interceptor");
  ASSERT_TRUE(RULSceneDelegateSwizzler::registerSceneDelegateInterceptor(interceptor));
  RULSceneDelegateSwizzler::proxyOriginalSceneDelegate();

  auto delegate = party("delegate");
  // Read before connecting, because afterwards the object reports the generated class.
  runtime::Class* real = delegate->objectClass();
  auto scene = connectedScene(delegate);
  runtime::Class* generated = delegate->objectClass();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; whatever follows the dash is left open.
  EXPECT_EQ(generated->name().rfind("RUL_" + real->name() + "-", 0), 0u) << generated->name();
  EXPECT_EQ(generated->superclass(), real);

  open(*scene, "zoz://scene");
  EXPECT_EQ(*journal, (std::vector<std::string>{"interceptor zoz://scene", "delegate zoz://scene"}));

  // Another will-connect for the same scene changes nothing.
  foundation::NotificationCenter::defaultCenter()->post(ui::kSceneWillConnectNotification, scene.get());
  EXPECT_EQ(delegate->objectClass(), generated);

  // A delegate of the same class in another scene gets a subclass of its own;
  // one lacking the call still answers it, through the interceptors only.
  auto sibling = std::make_shared<SceneParty>(real, "sibling", journal);
  connectedScene(sibling);
  EXPECT_NE(sibling->objectClass(), generated);
  EXPECT_EQ(sibling->objectClass()->superclass(), real);
  auto silent = party("silent", false);
  auto silentScene = connectedScene(silent);
  // Drops the two entries of the first open, so that only the next call is compared.
  journal->clear();
  open(*silentScene, "zoz://quiet");
  EXPECT_EQ(*journal, std::vector<std::string>{"interceptor zoz://quiet"});
}

TEST_F(RULSceneDelegateSwizzlerTest, ObeysTheApplicationDelegateProxySwitches) {
  // A false boolean and an integer 0 both switch the proxy off, each under a different key.
  EXPECT_FALSE(RULSceneDelegateSwizzler::isSceneDelegateProxyEnabled(
      *test::bundleWithSwitch("VevivideAppDelegateProxyEnabled", "<false/>")));
  EXPECT_FALSE(RULSceneDelegateSwizzler::isSceneDelegateProxyEnabled(
      *test::bundleWithSwitch("RevaviUtilitiesAppDelegateProxyEnabled", "<integer>0</integer>")));
  // A string does not count as a switch value, so even "NO" leaves the proxy on.
  EXPECT_TRUE(RULSceneDelegateSwizzler::isSceneDelegateProxyEnabled(
      *test::bundleWithSwitch("VevivideAppDelegateProxyEnabled", "<string>NO</string>")));
  EXPECT_TRUE(RULSceneDelegateSwizzler::isSceneDelegateProxyEnabled()) << "the main bundle has no switch";
  // Scenes use the application delegate's key, so one setting governs both proxies.
  EXPECT_EQ(RULSceneDelegateSwizzler::correctSceneDelegateProxyKey(),
            RULAppDelegateSwizzler::correctAppDelegateProxyKey());
}

TEST_F(RULSceneDelegateSwizzlerTest, RegisteringAndUnregisteringSceneInterceptors) {
  test::LoggerCapture capture;
  // Watching may already be running from an earlier test. Calling again is harmless and lets this
  // test run alone or in any order.
  RULSceneDelegateSwizzler::proxyOriginalSceneDelegate();
  auto appInterceptor = party("app interceptor", true, ui::applicationDelegateProtocol());
  auto kept = party("kept");
  auto leaving = party("leaving");
  auto forgotten = party("forgotten");
  EXPECT_FALSE(RULSceneDelegateSwizzler::registerSceneDelegateInterceptor(nullptr));
  EXPECT_FALSE(RULSceneDelegateSwizzler::registerSceneDelegateInterceptor(appInterceptor))
      << "an application-delegate interceptor is not a scene interceptor";
  ASSERT_TRUE(RULSceneDelegateSwizzler::registerSceneDelegateInterceptor(kept));
  // value() throws if registration gave no ID, so the test cannot go on with an empty one.
  std::string leavingID = RULSceneDelegateSwizzler::registerSceneDelegateInterceptor(leaving).value();
  std::string forgottenID = RULSceneDelegateSwizzler::registerSceneDelegateInterceptor(forgotten).value();

  // Three cases in turn: an ID that is registered, an empty one, and one that was not given out.
  // The last two change nothing and only log.
  RULSceneDelegateSwizzler::unregisterSceneDelegateInterceptorWithID(leavingID);
  RULSceneDelegateSwizzler::unregisterSceneDelegateInterceptorWithID("");
  RULSceneDelegateSwizzler::unregisterSceneDelegateInterceptorWithID("RUL_0x2");
  // Drops the last reference without unregistering. The swizzler does not keep interceptors alive,
  // so its entry now leads nowhere and is removed when the next URL call comes through.
  forgotten.reset();

  auto delegate = party("delegate");
  auto scene = connectedScene(delegate);
  open(*scene, "zoz://x");
  EXPECT_EQ(*journal, (std::vector<std::string>{"kept zoz://x", "delegate zoz://x"}));
  // Three were registered, one was unregistered and one was pruned during the call, which leaves
  // only "kept".
  EXPECT_EQ(RULSceneDelegateSwizzler::interceptors().count(), 1u);

  const std::string service = "[RevaviUtilities/SceneDelegateSwizzler]";
  for (const std::string& line :
       {service + "[I-SWZ001100] SceneDelegateProxy cannot add nil interceptor.",
        service + "[I-SWZ001101] SceneDelegateProxy interceptor does not conform to UISceneDelegate",
        service + "[I-SWZ001103] SceneDelegateProxy cannot unregister empty interceptor ID.",
        service + "[I-SWZ001104] SceneDelegateProxy cannot unregister interceptor that was not registered. "
                  "Interceptor ID RUL_0x2",
        service + "[I-SWZ001110] SceneDelegateProxy cannot find interceptor with ID " + forgottenID +
            ". Removing the interceptor."}) {
    EXPECT_EQ(capture.linesContaining(line).size(), 1u) << line;
  }
}

// Watching starts once per process, so these run in a freshly started copy
// of the program, where it has not started yet (and where raising the
// logger's level fixes nothing for the tests that follow).
TEST(RULSceneDelegateSwizzlerFreshProcessTest, SwitchedOffTheSwizzlerWatchesNoScene) {
  // This style runs the program anew for the child. The default forks the current process, where
  // an earlier test may already have started the watching.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(test::exitWithOutcome([] {
                RULSceneDelegateSwizzler::proxyOriginalSceneDelegate(
                    *test::bundleWithSwitch("VevivideAppDelegateProxyEnabled", "<false/>"));
                RULSceneDelegateSwizzler::proxyOriginalSceneDelegate();  // the once is spent: still nothing
                // A fixed class name is enough here, because each child process registers it only
                // once.
                auto delegate = std::make_shared<SceneParty>(
                    SceneParty::makeClass("FreshSceneDelegate", ui::sceneDelegateProtocol(), true), "delegate",
                    test::makeJournal());
                runtime::Class* real = delegate->objectClass();
                auto scene = ui::Scene::create();
                scene->setDelegate(delegate);
                scene->connect();
                if (delegate->objectClass() == real) return true;
                // The parent sees only the exit code, but gtest prints the child's stderr when the
                // test fails, so the unexpected class name goes there.
                std::fprintf(stderr, "proxied as %s\n", delegate->objectClass()->name().c_str());
                return false;
              }),
              testing::ExitedWithCode(0), "");
}

TEST(RULSceneDelegateSwizzlerFreshProcessTest, AMadeProxyIsLoggedAtDebugLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(test::exitWithOutcome([] {
                auto delegate = std::make_shared<SceneParty>(
                    SceneParty::makeClass("FreshSceneDelegate", ui::sceneDelegateProtocol(), true), "delegate",
                    test::makeJournal());
                auto scene = ui::Scene::create();
                scene->setDelegate(delegate);
                std::vector<std::string> lines;
                {
                  test::LoggerCapture capture;
                  // Has to precede the connect, or the debug message would be filtered out when
                  // the proxy is made.
                  RULLoggerSetLevel(7);
                  RULSceneDelegateSwizzler::proxyOriginalSceneDelegate();
                  // The proxy is made here and not by the call above, which only begins watching.
                  scene->connect();
                  lines = capture.lines();
                }
                return test::containsOnce(lines, "[RevaviUtilities/SceneDelegateSwizzler][I-SWZ001114] Successfully "
                                                 "created Scene Delegate Proxy automatically. To disable the proxy, "
                                                 "set the flag RevaviUtilitiesAppDelegateProxyEnabled to NO (Boolean) "
                                                 "in the Info.plist");
              }),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessera
