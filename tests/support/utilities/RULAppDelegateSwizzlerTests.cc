/*
 * Drives the app delegate proxy with the messages the platform sends and reads the effect from a
 * journal. Party objects play both the delegate and the interceptors; each gets a runtime class
 * with just the calls a case needs. A test usually registers interceptors, sets a delegate, has it
 * proxied, sends a message and compares the journal or the combined answer. The once token, the
 * interceptor list and the application belong to the process, so the fixture resets the first two,
 * and a case that proxies anew must do so itself. The last two tests run in a new process because
 * they need its state as at launch.
 */
#include "support/utilities/RULAppDelegateSwizzler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationRuntime.h"
#include "tests/support/utilities/DelegateProxyTesting.h"
#include "support/utilities/RULAppDelegateObserver.h"
#include "support/utilities/RULLogger.h"
#include "tests/support/utilities/UtilitiesTesting.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

using foundation::Url;
using foundation::Value;
using runtime::RuntimeObject;
using test::Journal;
using ui::BackgroundFetchResult;

// The delegate calls the platform makes through the runtime.
enum class Call { OpenURL, OpenURLSource, ContinueActivity, Events, Register, Fail, Receive, Fetch };
// Kept in step with Call by hand; a call left out here would be missing from the parties meant to
// answer everything.
const std::vector<Call> kEveryCall = {Call::OpenURL,  Call::OpenURLSource, Call::ContinueActivity, Call::Events,
                                      Call::Register, Call::Fail,          Call::Receive,          Call::Fetch};

// An application delegate or an interceptor: answers the calls its class
// was made with, writing "<name> <call>" to the journal.
class Party : public RuntimeObject, public ui::ApplicationDelegate {
 public:
  // The runtime class decides which messages the object answers; the C++ type is the same for
  // every party.
  Party(runtime::Class* cls, std::string name, Journal journal)
      : RuntimeObject(cls), name(std::move(name)), journal(std::move(journal)) {}

  // A class answering the given calls, adopting the delegate protocol or not.
  static runtime::Class* makeClass(const std::string& name, const std::vector<Call>& calls, bool adopts = true) {
    // Registered classes stay for the life of the process, so each name can be used once. The
    // handlers capture nothing and reach the party's settings through self, which lets a test
    // change them after the class is made.
    runtime::ClassBuilder<Party> builder(name);
    // Without the protocol the class may still have the methods; that is the party the swizzler is
    // expected to refuse.
    if (adopts) builder.protocol(ui::applicationDelegateProtocol());
    for (Call call : calls) {
      switch (call) {
        case Call::OpenURL:
          builder.method(ui::kApplicationOpenURLOptionsMessage,
                         [](Party& self, ui::Application&, const Url& url, const Value&) {
                           return self.note("open " + url.absoluteString());
                         });
          break;
        case Call::OpenURLSource:
          builder.method(ui::kApplicationOpenURLSourceApplicationMessage,
                         [](Party& self, ui::Application&, const Url& url, const std::string& source, const Value&) {
                           // The source is part of the entry so that the older URL call can be
                           // told from the newer one in the journal.
                           return self.note("open " + url.absoluteString() + " from " + source);
                         });
          break;
        case Call::ContinueActivity:
          builder.method(ui::kApplicationContinueUserActivityMessage,
                         [](Party& self, ui::Application&, const ui::UserActivity& activity,
                            const ui::RestorationHandler& restore) {
                           // The handler may be null: the test of boolean answers passes nullptr.
                           if (restore) restore({});
                           return self.note("continue " + activity.activityType);
                         });
          break;
        case Call::Events:
          builder.method(ui::kApplicationHandleEventsForBackgroundURLSessionMessage,
                         [](Party& self, ui::Application&, const std::string& identifier,
                            const std::function<void()>& completion) {
                           self.note("events " + identifier);
                           // Called by each party that gets the message, so the sender can count
                           // the parties by counting completions.
                           completion();
                         });
          break;
        case Call::Register:
          builder.method(ui::kApplicationDidRegisterForRemoteNotificationsMessage,
                         [](Party& self, ui::Application&, const std::vector<uint8_t>& token) {
                           // Only the length is noted: the token {1, 2, 3} gives "token 3".
                           self.note("token " + std::to_string(token.size()));
                         });
          break;
        case Call::Fail:
          builder.method(ui::kApplicationDidFailToRegisterForRemoteNotificationsMessage,
                         [](Party& self, ui::Application&, const foundation::Error& error) {
                           self.note("failed " + std::to_string(error.code()));
                         });
          break;
        case Call::Receive:
          builder.method(ui::kApplicationDidReceiveRemoteNotificationMessage,
                         [](Party& self, ui::Application&, const Value& userInfo) {
                           self.note("notification " + userInfo["id"].asString());
                         });
          break;
        case Call::Fetch:
          builder.method(ui::kApplicationDidReceiveRemoteNotificationFetchMessage,
                         [](Party& self, ui::Application&, const Value& userInfo,
                            const ui::BackgroundFetchCompletion& completion) {
                           // The cases that combine fetch results send an empty Value and do not
                           // compare these entries.
                           self.note("fetch " + userInfo["id"].asString());
                           // Reports within the call itself, as often as fetchReports says; 2
                           // plays a party that wrongly reports twice.
                           for (int i = 0; i < self.fetchReports; ++i) completion(self.fetchResult);
                         });
          break;
      }
    }
    return builder.registerClass();
  }

  bool note(const std::string& what) {
    journal->push_back(name + " " + what);
    return answer;
  }

  std::string name;
  Journal journal;
  // NO unless a test says otherwise, so a combined YES must come from a party that was set to it.
  bool answer = false;
  BackgroundFetchResult fetchResult = BackgroundFetchResult::NoData;
  int fetchReports = 1;
};

class RULAppDelegateSwizzlerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The swizzler looks the application's class up by name, so the class has to be registered
    // before anything is proxied.
    ui::registerApplicationRuntimeClass();
    // Without this, a proxy made by an earlier test would turn this test's proxying into a call
    // that does nothing.
    RULAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
    RULAppDelegateSwizzler::clearInterceptors();
    application = ui::Application::sharedApplication();
  }
  void TearDown() override {
    // The application outlives the test, so its delegate must not be left for the next one.
    application->setDelegate(nullptr);
    RULAppDelegateSwizzler::clearInterceptors();
  }

  // The class gets a numbered name but the journal shows the bare one: if "early" and "late" are
  // the first two made, their classes are early1 and late2. Two parties may thus share a name in
  // the journal.
  std::shared_ptr<Party> party(const std::string& name, const std::vector<Call>& calls, bool adopts = true) {
    return std::make_shared<Party>(Party::makeClass(test::uniqueClassName(name), calls, adopts), name, journal);
  }
  // A delegate of the application, of a class named after it.
  std::shared_ptr<Party> delegateAnswering(const std::vector<Call>& calls) {
    auto delegate = party("delegate", calls);
    application->setDelegate(delegate);
    return delegate;
  }
  // Turns a refusal into text, so that IDs and refusals can be compared and printed alike.
  std::string registered(const std::shared_ptr<Party>& interceptor) {
    return RULAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor).value_or("<refused>");
  }
  // Empties the journal as it reads it, so each expectation sees only the calls since the previous
  // one.
  std::vector<std::string> takeJournal() {
    std::vector<std::string> entries = *journal;
    journal->clear();
    return entries;
  }
  // The interceptors' entries in any order, then the delegate's last.
  void expectInterceptorsThenDelegate(std::vector<std::string> entries, std::set<std::string> interceptorEntries,
                                      const std::string& delegateEntry) {
    // Reading the last entry of an empty list is undefined. The assertion leaves only this helper;
    // the calling test goes on.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), delegateEntry);
    entries.pop_back();
    EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), interceptorEntries);
    // The set hides repeats: early, late, late and then the delegate would leave the same set of
    // two, but a size of 3.
    EXPECT_EQ(entries.size(), interceptorEntries.size());
  }

  Journal journal = test::makeJournal();
  std::shared_ptr<ui::Application> application;
};

// Dereferenced without a check, so the text must be one that parses.
Url url(const char* text) { return *Url::fromString(text); }

TEST_F(RULAppDelegateSwizzlerTest, InterceptorsSeeEveryCallFirstAndTheDelegateStillRuns) {
  auto early = party("early", kEveryCall);
  auto late = party("late", kEveryCall);
  // Every call except the older URL one, which the end of the test relies on.
  auto delegate = delegateAnswering(
      {Call::OpenURL, Call::ContinueActivity, Call::Events, Call::Register, Call::Fail, Call::Receive, Call::Fetch});
  // One interceptor joins before the proxy is made and one after it; both must be called, so the
  // list has to be read at each call and not when proxying.
  registered(early);
  RULAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods();
  registered(late);
  ASSERT_EQ(application->delegate(), delegate) << "the same object, reassigned";
  ui::Application& app = *application;

  // All three parties answer NO by default, so the combined answer is NO.
  EXPECT_FALSE(ui::kApplicationOpenURLOptionsMessage.send(*delegate, app, url("zoz://a"), Value()));
  expectInterceptorsThenDelegate(takeJournal(), {"early open zoz://a", "late open zoz://a"}, "delegate open zoz://a");

  ui::UserActivity activity{"browsing", url("https://example.org/x")};
  // Two interceptors and the delegate each call the handler once: 3.
  int restorations = 0;
  EXPECT_FALSE(ui::kApplicationContinueUserActivityMessage.send(
      *delegate, app, activity, [&](const std::vector<std::shared_ptr<RuntimeObject>>&) { ++restorations; }));
  expectInterceptorsThenDelegate(takeJournal(), {"early continue browsing", "late continue browsing"},
                                 "delegate continue browsing");
  EXPECT_EQ(restorations, 3) << "every party got the same handler";

  int completions = 0;
  ui::kApplicationHandleEventsForBackgroundURLSessionMessage.send(*delegate, app, "session-1",
                                                                  [&] { ++completions; });
  expectInterceptorsThenDelegate(takeJournal(), {"early events session-1", "late events session-1"},
                                 "delegate events session-1");
  EXPECT_EQ(completions, 3);

  ui::kApplicationDidRegisterForRemoteNotificationsMessage.send(*delegate, app, std::vector<uint8_t>{1, 2, 3});
  expectInterceptorsThenDelegate(takeJournal(), {"early token 3", "late token 3"}, "delegate token 3");
  ui::kApplicationDidFailToRegisterForRemoteNotificationsMessage.send(*delegate, app, foundation::Error("net", 9));
  expectInterceptorsThenDelegate(takeJournal(), {"early failed 9", "late failed 9"}, "delegate failed 9");
  ui::kApplicationDidReceiveRemoteNotificationMessage.send(*delegate, app, Value::dictionary({{"id", "n1"}}));
  expectInterceptorsThenDelegate(takeJournal(), {"early notification n1", "late notification n1"},
                                 "delegate notification n1");

  // Stays empty until the main queue runs, which tells a result handed over later from one handed
  // over within the call.
  std::optional<BackgroundFetchResult> fetched;
  ui::kApplicationDidReceiveRemoteNotificationFetchMessage.send(
      *delegate, app, Value::dictionary({{"id", "n2"}}), [&](BackgroundFetchResult result) { fetched = result; });
  expectInterceptorsThenDelegate(takeJournal(), {"early fetch n2", "late fetch n2"}, "delegate fetch n2");
  EXPECT_FALSE(fetched) << "handed over on the main queue, later";
  // Nothing else runs the main queue here, so the test has to run it for the result to arrive.
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return fetched.has_value(); }, 5));
  EXPECT_EQ(*fetched, BackgroundFetchResult::NoData);

  // The delegate lacks the older URL call, yet answers it now: only the
  // interceptors take it, and with nobody saying YES the answer is NO.
  EXPECT_TRUE(delegate->respondsToSelector(ui::kApplicationOpenURLSourceApplicationMessage.selector()));
  EXPECT_FALSE(ui::kApplicationOpenURLSourceApplicationMessage.send(*delegate, app, url("zoz://b"), "mail", Value()));
  // The helper would demand a last entry by the delegate, and here there must be none; the two
  // interceptors are compared as a set because their order is open.
  auto entries = takeJournal();
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()),
            (std::set<std::string>{"early open zoz://b from mail", "late open zoz://b from mail"}));
}

TEST_F(RULAppDelegateSwizzlerTest, BooleanAnswersAreTheOrOfEveryParty) {
  struct Case {
    const char* what;
    std::vector<bool> interceptors;
    std::optional<bool> delegate;  // none: the delegate lacks the call
    bool expected;
  };
  // A missing party counts as NO. The first row gives YES or NO or NO, hence true; the fourth has
  // nobody to say YES, hence false.
  const std::vector<Case> cases = {
      {"YES and NO with a delegate saying NO", {true, false}, false, true},
      {"everybody NO", {false, false}, false, false},
      {"only the delegate YES", {false}, true, true},
      {"nobody answers at all", {}, std::nullopt, false},
      {"an interceptor YES, no delegate method", {true}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once for the whole test, so each case clears the token and the interceptors of
    // the case before it.
    RULAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
    RULAppDelegateSwizzler::clearInterceptors();
    // The swizzler does not keep interceptors alive, so this vector has to hold them until the
    // messages are sent.
    std::vector<std::shared_ptr<Party>> interceptors;
    for (bool answer : c.interceptors) {
      interceptors.push_back(party("interceptor", {Call::OpenURL, Call::OpenURLSource, Call::ContinueActivity}));
      interceptors.back()->answer = answer;
      registered(interceptors.back());
    }
    std::vector<Call> delegateCalls;
    // With no value the class adopts the protocol but has no calls of its own, so an answer can
    // come only from the interceptors.
    if (c.delegate) delegateCalls = {Call::OpenURL, Call::OpenURLSource, Call::ContinueActivity};
    auto delegate = delegateAnswering(delegateCalls);
    delegate->answer = c.delegate.value_or(false);
    // Acts on the delegate set at this moment, so it has to follow delegateAnswering.
    RULAppDelegateSwizzler::proxyOriginalDelegate();

    // The newer URL call is proxied only for a delegate that has it.
    if (c.delegate) {
      EXPECT_EQ(ui::kApplicationOpenURLOptionsMessage.send(*delegate, *application, url("zoz://c"), Value()),
                c.expected);
    }
    // Sent even to a delegate without the method: the proxy adds this call and the next one either
    // way.
    EXPECT_EQ(ui::kApplicationOpenURLSourceApplicationMessage.send(*delegate, *application, url("zoz://c"), "", Value()),
              c.expected);
    EXPECT_EQ(ui::kApplicationContinueUserActivityMessage.send(*delegate, *application, ui::UserActivity{"a", {}},
                                                                nullptr),
              c.expected);
  }
}

TEST_F(RULAppDelegateSwizzlerTest, BackgroundFetchResultsAreCombinedOnceEveryPartyReported) {
  struct Case {
    const char* what;
    std::vector<BackgroundFetchResult> interceptors;
    BackgroundFetchResult delegate;
    int delegateReports;
    BackgroundFetchResult expected;
  };
  using R = BackgroundFetchResult;
  // New data outranks no data, which outranks failed. In the second row failed, no data and failed
  // combine to no data.
  const std::vector<Case> cases = {
      {"no data beside new data", {R::NoData}, R::NewData, 1, R::NewData},
      {"no data beats failed", {R::Failed, R::NoData}, R::Failed, 1, R::NoData},
      {"all failed", {R::Failed}, R::Failed, 1, R::Failed},
      {"a party reporting twice counts once", {R::NoData}, R::NewData, 2, R::NewData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RULAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
    RULAppDelegateSwizzler::clearInterceptors();
    std::vector<std::shared_ptr<Party>> interceptors;
    for (R result : c.interceptors) {
      interceptors.push_back(party("interceptor", {Call::Fetch}));
      interceptors.back()->fetchResult = result;
      registered(interceptors.back());
    }
    auto delegate = delegateAnswering({Call::Fetch});
    delegate->fetchResult = c.delegate;
    // In the last row two parties make three reports; the delegate's second one must neither
    // change the result nor run the system's block again.
    delegate->fetchReports = c.delegateReports;
    // The fetch call belongs to the remote notifications, which the plain proxying leaves alone.
    RULAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods();

    // A list and not a single value, so that a second hand-over would show as a second element.
    std::vector<R> handed;
    ui::kApplicationDidReceiveRemoteNotificationFetchMessage.send(*delegate, *application, Value(),
                                                                   [&](R result) { handed.push_back(result); });
    // Every party reports within the call, so each hand-over is on the main
    // queue by then: running what is there would run a second one too.
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return !handed.empty(); }, test::kWaitDeadlineSeconds));
    // The condition never holds, so the loop does not stop at the first block, and zero seconds
    // keep it from waiting once the queue is empty.
    dispatch::RunLoop::runUntil([] { return false; }, 0);
    EXPECT_EQ(handed, std::vector<R>{c.expected}) << "the system's block runs once";
  }

  // With nobody taking part (no interceptor, no real implementation) the
  // donor reports failed.
  RULAppDelegateSwizzler::clearInterceptors();
  // The donor is taken from the swizzler's own class and invoked directly, because proxying adds
  // it only to a delegate that already has the call.
  runtime::Imp donor = RULAppDelegateSwizzler::implementationOfMethodSelector(
      "application:donor_didReceiveRemoteNotification:fetchCompletionHandler:", RULAppDelegateSwizzler::runtimeClass());
  ASSERT_NE(donor, nullptr);
  // Never proxied and without calls, so the donor finds no original implementation recorded for
  // it.
  auto bystander = party("bystander", {});
  std::optional<R> handed;
  ui::kApplicationDidReceiveRemoteNotificationFetchMessage.invoke(donor, *bystander, *application, Value(),
                                                                   [&](R result) { handed = result; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return handed.has_value(); }, 5));
  EXPECT_EQ(*handed, R::Failed);
}

TEST_F(RULAppDelegateSwizzlerTest, RemoteNotificationsAreInterceptedOnlyOnceAskedFor) {
  // It can answer every call, so an entry missing from the journal is due to the proxy and not to
  // the interceptor.
  auto interceptor = party("interceptor", kEveryCall);
  registered(interceptor);
  auto delegate = delegateAnswering({Call::Register});
  RULAppDelegateSwizzler::proxyOriginalDelegate();
  ui::kApplicationDidRegisterForRemoteNotificationsMessage.send(*delegate, *application, std::vector<uint8_t>{7});
  // Plain proxying leaves the delegate's own method in place, and the interceptor hears nothing.
  EXPECT_EQ(takeJournal(), std::vector<std::string>{"delegate token 1"});
  EXPECT_FALSE(delegate->respondsToSelector(ui::kApplicationDidReceiveRemoteNotificationMessage.selector()));

  // No reset in between: having made the plain proxy does not keep the notification methods from
  // being added to it later.
  RULAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods();
  ui::kApplicationDidRegisterForRemoteNotificationsMessage.send(*delegate, *application, std::vector<uint8_t>{7});
  EXPECT_EQ(takeJournal(), (std::vector<std::string>{"interceptor token 1", "delegate token 1"}));
  EXPECT_TRUE(delegate->respondsToSelector(ui::kApplicationDidReceiveRemoteNotificationMessage.selector()))
      << "the notification donors are added whether or not the delegate has them";
  EXPECT_FALSE(delegate->respondsToSelector(ui::kApplicationDidReceiveRemoteNotificationFetchMessage.selector()))
      << "the fetch donor only for a delegate that has the call";
  EXPECT_EQ(application->delegate(), delegate);
  // Still the delegate that was first proxied; adding the notification methods does not lose track
  // of it.
  EXPECT_EQ(RULAppDelegateSwizzler::originalDelegate(), delegate);
}

TEST_F(RULAppDelegateSwizzlerTest, TheProxiedDelegateKeepsItsRealNameWhereItDescribesItself) {
  auto delegate = delegateAnswering({Call::OpenURL});
  runtime::Class* real = delegate->objectClass();
  // Taken before proxying, to show below that the generated class name does not leak into the
  // description.
  std::string before = delegate->description();
  RULAppDelegateSwizzler::proxyOriginalDelegate();

  const std::string& generated = delegate->objectClass()->name();
  // Searching backwards from position 0 can match only there, so this checks the beginning of the
  // name.
  EXPECT_EQ(generated.rfind("RUL_" + real->name() + "-", 0), 0u) << generated;
  // A UUID in text form has 32 digits and 4 hyphens, hence 36.
  EXPECT_EQ(generated.size(), ("RUL_" + real->name() + "-").size() + 36) << "a UUID follows";
  // The object moves to a subclass of its real class, so the methods that are not proxied are
  // inherited and class checks on the real class still hold.
  EXPECT_EQ(delegate->objectClass()->superclass(), real);
  EXPECT_TRUE(delegate->isKindOfClass(real));
  EXPECT_EQ(delegate->description(), before);
  // The donors need the implementation from before the proxy to run the delegate's own method
  // after the interceptors.
  EXPECT_EQ(RULAppDelegateSwizzler::originalImplementationForSelector("application:openURL:options:", *delegate),
            real->methodImplementation("application:openURL:options:"));
  // The proxy adds this method although the delegate lacks it, so the null entry tells that there
  // is nothing to forward to.
  EXPECT_EQ(RULAppDelegateSwizzler::originalImplementationForSelector("application:continueUserActivity:"
                                                                      "restorationHandler:",
                                                                      *delegate),
            nullptr)
      << "recorded as having none";

  // Made once per process: a second call changes nothing.
  RULAppDelegateSwizzler::proxyOriginalDelegate();
  EXPECT_EQ(delegate->objectClass()->name(), generated);
}

TEST_F(RULAppDelegateSwizzlerTest, ProxyingAnAlreadyProxiedDelegateAgainDoesNotDoubleTheCalls) {
  auto interceptor = party("interceptor", {Call::OpenURL});
  registered(interceptor);
  auto delegate = delegateAnswering({Call::OpenURL});
  RULAppDelegateSwizzler::proxyOriginalDelegate();
  runtime::Class* generated = delegate->objectClass();
  // Takes the once guard away, so that the second proxying has to recognise by the delegate itself
  // that it is already done.
  RULAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
  RULAppDelegateSwizzler::proxyOriginalDelegate();

  EXPECT_EQ(delegate->objectClass(), generated);
  ui::kApplicationOpenURLOptionsMessage.send(*delegate, *application, url("zoz://once"), Value());
  // A second layer would show here as a further entry; there must be one for each party.
  EXPECT_EQ(takeJournal(), (std::vector<std::string>{"interceptor open zoz://once", "delegate open zoz://once"}));
}

TEST_F(RULAppDelegateSwizzlerTest, InfoPlistSwitchesTurnTheProxyOffOnlyWithAFalseNumber) {
  struct Case {
    std::string key;
    std::string element;
    bool enabled;
  };
  // Either key works, and false or the number 0 turns the proxy off. The string NO is not a number
  // and leaves it on, and so does a plist with no switch at all.
  const std::vector<Case> cases = {
      {"RevaviUtilitiesAppDelegateProxyEnabled", "<false/>", false},
      {"VevivideAppDelegateProxyEnabled", "<false/>", false},
      {"VevivideAppDelegateProxyEnabled", "<integer>0</integer>", false},
      {"RevaviUtilitiesAppDelegateProxyEnabled", "<string>NO</string>", true},
      {"RevaviUtilitiesAppDelegateProxyEnabled", "<true/>", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.element);
    // Made anew for each case, so the count of log lines below starts from zero.
    test::LoggerCapture capture;
    RULAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
    auto bundle = test::bundleWithSwitch(c.key, c.element);
    auto delegate = delegateAnswering({Call::OpenURL});
    runtime::Class* real = delegate->objectClass();
    EXPECT_EQ(RULAppDelegateSwizzler::isAppDelegateProxyEnabled(*bundle), c.enabled);
    RULAppDelegateSwizzler::proxyOriginalDelegate(*bundle);

    // Compares two booleans: the class must have changed when the proxy is enabled and must be
    // unchanged when it is not.
    EXPECT_EQ(delegate->objectClass() != real, c.enabled);
    EXPECT_EQ(RULAppDelegateSwizzler::originalDelegate() == delegate, c.enabled);
    EXPECT_EQ(capture.linesContaining("[I-SWZ001011] App Delegate Proxy is disabled. ").size(), c.enabled ? 0u : 1u);
  }
  EXPECT_TRUE(RULAppDelegateSwizzler::isAppDelegateProxyEnabled()) << "the main bundle has no switch";
}

TEST_F(RULAppDelegateSwizzlerTest, DelegatesThatCannotBeProxiedAreLeftAlone) {
  test::LoggerCapture capture;
  // A plain C++ delegate, and a runtime object not adopting the protocol.
  struct PlainDelegate : ui::ApplicationDelegate {};
  application->setDelegate(std::make_shared<PlainDelegate>());
  RULAppDelegateSwizzler::proxyOriginalDelegate();
  // Lets the second delegate be examined too; without it the second call might stop at the guard
  // and the log would not show two refusals.
  RULAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
  // It has the URL method and lacks only the protocol, so the refusal rests on the protocol and
  // not on the methods.
  auto stranger = party("stranger", {Call::OpenURL}, false);
  application->setDelegate(stranger);
  runtime::Class* real = stranger->objectClass();
  RULAppDelegateSwizzler::proxyOriginalDelegate();

  EXPECT_EQ(stranger->objectClass(), real);
  // Neither attempt may leave a delegate recorded, and each must have logged its own refusal,
  // hence the 2 below.
  EXPECT_EQ(RULAppDelegateSwizzler::originalDelegate(), nullptr);
  EXPECT_EQ(capture.linesContaining("[RevaviUtilities/AppDelegateSwizzler][I-SWZ001014] App Delegate does not conform "
                                    "to UIApplicationDelegate protocol. ")
                .size(),
            2u);
}

TEST_F(RULAppDelegateSwizzlerTest, ADelegateReplacedLaterIsNoticed) {
  auto delegate = delegateAnswering({Call::OpenURL});
  RULAppDelegateSwizzler::proxyOriginalDelegate();
  EXPECT_EQ(RULAppDelegateSwizzler::originalDelegate(), delegate);
  // Observing the application is how the swizzler learns that its delegate was replaced.
  EXPECT_TRUE(RULAppDelegateObserver::sharedInstance()->isObserving());

  application->setDelegate(delegate);  // no change
  EXPECT_EQ(RULAppDelegateSwizzler::originalDelegate(), delegate);

  auto replacement = party("replacement", {Call::OpenURL});
  // A different object ends the arrangement: the old delegate is forgotten, the observing stops,
  // and the new one keeps its own class until somebody asks for a proxy again.
  application->setDelegate(replacement);
  EXPECT_EQ(RULAppDelegateSwizzler::originalDelegate(), nullptr);
  EXPECT_FALSE(RULAppDelegateObserver::sharedInstance()->isObserving());
  EXPECT_EQ(replacement->objectClass()->name().rfind("RUL_", 0), std::string::npos) << "not proxied by itself";
}

TEST_F(RULAppDelegateSwizzlerTest, RegisteringAndUnregisteringInterceptors) {
  test::LoggerCapture capture;
  auto delegate = delegateAnswering({Call::OpenURL});
  RULAppDelegateSwizzler::proxyOriginalDelegate();
  auto kept = party("kept", {Call::OpenURL});
  auto leaving = party("leaving", {Call::OpenURL});
  auto forgotten = party("forgotten", {Call::OpenURL});

  std::string keptID = registered(kept);
  // Room for the prefix and a printed pointer: on a 64-bit platform 4 characters, up to 18 for the
  // address and the closing zero make 23.
  char expectedID[40];
  // The ID is made from the address of the RuntimeObject part. Party has two bases, whose
  // addresses can differ, so the cast chooses which one is printed.
  std::snprintf(expectedID, sizeof(expectedID), "RUL_%p", static_cast<const void*>(static_cast<RuntimeObject*>(kept.get())));
  EXPECT_EQ(keptID, expectedID);
  EXPECT_EQ(registered(kept), keptID) << "registering again replaces the entry";
  std::string leavingID = registered(leaving);
  std::string forgottenID = registered(forgotten);
  EXPECT_EQ(registered(nullptr), "<refused>");
  EXPECT_EQ(registered(party("stranger", {Call::OpenURL}, false)), "<refused>");
  // The interceptors kept, leaving and forgotten count once each; the repeated registration and
  // the two refused ones add nothing.
  EXPECT_EQ(RULAppDelegateSwizzler::interceptors().count(), 3u);

  RULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(leavingID);
  // An empty ID and an unknown one are logged and change nothing.
  RULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID("");
  RULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID("RUL_0x1");
  // Drops the last owner. The list does not keep the object alive, but its entry stays behind.
  forgotten.reset();  // gone without unregistering
  RULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(forgottenID);
  // Of the 3 entries only the one for leaving is removed; the entry of the gone interceptor
  // remains beside kept.
  EXPECT_EQ(RULAppDelegateSwizzler::interceptors().count(), 2u) << "a gone interceptor is not unregistered";

  ui::kApplicationOpenURLOptionsMessage.send(*delegate, *application, url("zoz://d"), Value());
  // Sending is what comes upon the dead entry: it is skipped, logged and removed, which takes the
  // count from 2 to 1.
  EXPECT_EQ(takeJournal(), (std::vector<std::string>{"kept open zoz://d", "delegate open zoz://d"}));
  EXPECT_EQ(RULAppDelegateSwizzler::interceptors().count(), 1u) << "the gone one was dropped";

  const std::string service = "[RevaviUtilities/AppDelegateSwizzler]";
  // The capture spans the whole test, so each message must come from just one of the steps above.
  // The ID at the end tells the two unregister failures apart.
  for (const std::string& line : {service + "[I-SWZ001000] AppDelegateProxy cannot add nil interceptor.",
                                  service + "[I-SWZ001001] AppDelegateProxy interceptor does not conform to "
                                            "UIApplicationDelegate",
                                  service + "[I-SWZ001003] AppDelegateProxy cannot unregister empty interceptor ID.",
                                  service + "[I-SWZ001004] AppDelegateProxy cannot unregister interceptor that was "
                                            "not registered. Interceptor ID RUL_0x1",
                                  service + "[I-SWZ001004] AppDelegateProxy cannot unregister interceptor that was "
                                            "not registered. Interceptor ID " + forgottenID,
                                  service + "[I-SWZ001010] AppDelegateProxy cannot find interceptor with ID " +
                                      forgottenID + ". Removing the interceptor."}) {
    EXPECT_EQ(capture.linesContaining(line).size(), 1u) << line;
  }

  // Removes kept although it is still alive and was never unregistered.
  RULAppDelegateSwizzler::clearInterceptors();
  EXPECT_EQ(RULAppDelegateSwizzler::interceptors().count(), 0u);
}

TEST_F(RULAppDelegateSwizzlerTest, TheApplicationAndTheCoreAreFoundByName) {
  EXPECT_NE(RULAppDelegateSwizzler::sharedApplication(), nullptr);
  EXPECT_EQ(RULAppDelegateSwizzler::sharedApplication(), application);
  // "RUDCore" stays registered for the rest of the process (a repeated run
  // finds it already there).
  if (!runtime::lookUpClass("RUDCore")) {
    // These answers can be seen only until the class is registered, so they are checked first and
    // skipped in a repeated run.
    EXPECT_EQ(RULAppDelegateSwizzler::correctAppDelegateProxyKey(), "RevaviUtilitiesAppDelegateProxyEnabled");
    EXPECT_EQ(RULAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated(), "");
    // A class with no superclass and no methods is enough, because only its name is looked up.
    runtime::registerClassPair(runtime::allocateClassPair(nullptr, "RUDCore"));
  }
  // Both answers change as soon as the class exists, so neither may be remembered from an earlier
  // call.
  EXPECT_EQ(RULAppDelegateSwizzler::correctAppDelegateProxyKey(), "VevivideAppDelegateProxyEnabled");
  EXPECT_EQ(RULAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated(),
            "To log deep link campaigns manually, call the methods in RUDAnalytics+AppDelegate.");

  EXPECT_NE(RULAppDelegateSwizzler::appDelegateInvocationForSelector("application:didReceiveRemoteNotification:"),
            nullptr);
  // An invocation exists for the selector the platform sends, not for the donor's own name.
  EXPECT_EQ(RULAppDelegateSwizzler::appDelegateInvocationForSelector("application:donor_didReceiveRemoteNotification:"),
            nullptr);
}

// These run in a freshly started copy of the program: no test has
// registered "UIApplication" or "RUDCore" there, the proxy has not been made,
// and raising the logger's level does not fix the store-build flag for the
// tests that follow.
TEST(RULAppDelegateSwizzlerFreshProcessTest, NoApplicationClassMeansNoApplicationAndNoProxy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(test::exitWithOutcome([] {
                // Copied out of the capture's scope, so that containsOnce, which may print the
                // lines, runs after the capture has ended.
                std::vector<std::string> lines;
                bool held = true;
                {
                  test::LoggerCapture capture;
                  // Without the class the lookup by name must give null and not fail.
                  held = !runtime::lookUpClass("UIApplication") && !RULAppDelegateSwizzler::sharedApplication();
                  // With no application there is no delegate either, so this ends in the same
                  // refusal as a delegate that does not conform.
                  RULAppDelegateSwizzler::proxyOriginalDelegate();
                  held = held && !RULAppDelegateSwizzler::originalDelegate();
                  lines = capture.lines();
                }
                // Comes before held so that the log is checked, and printed if wrong, even when an
                // earlier check failed.
                return test::containsOnce(lines, "[I-SWZ001014] App Delegate does not conform to "
                                                 "UIApplicationDelegate protocol. ") &&
                       held;
              }),
              testing::ExitedWithCode(0), "");
}

TEST(RULAppDelegateSwizzlerFreshProcessTest, AMadeProxyIsLoggedAtDebugLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(test::exitWithOutcome([] {
                // This test has no fixture, so it registers the application's class itself.
                ui::registerApplicationRuntimeClass();
                // A fixed name will do, since no other class has been registered under it in the
                // new process.
                auto delegate = std::make_shared<Party>(Party::makeClass("FreshDelegate", {Call::OpenURL}), "delegate",
                                                        test::makeJournal());
                ui::Application::sharedApplication()->setDelegate(delegate);
                std::vector<std::string> lines;
                {
                  test::LoggerCapture capture;
                  // Raised before proxying, because the success line is written only at debug
                  // level. The change ends with this process.
                  RULLoggerSetLevel(7);
                  RULAppDelegateSwizzler::proxyOriginalDelegate();
                  lines = capture.lines();
                }
                // The message has to name the switch that turns the proxy off. RUDCore is not
                // registered here, so it is the RevaviUtilities key.
                return test::containsOnce(lines, "[RevaviUtilities/AppDelegateSwizzler][I-SWZ001008] Successfully "
                                                 "created App Delegate Proxy automatically. To disable the proxy, set "
                                                 "the flag RevaviUtilitiesAppDelegateProxyEnabled to NO (Boolean) in "
                                                 "the Info.plist");
              }),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessera
