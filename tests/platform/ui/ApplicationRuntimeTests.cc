/*
 * Checks that the application class and its delegate protocol can be found by name in the runtime,
 * and that a message sent to the class reaches the C++ application. In both tests the registering
 * or describing call runs before the lookup by name, whose result must be the very same pointer.
 */
#include "platform/ui/ApplicationRuntime.h"

#include <gtest/gtest.h>

#include "platform/runtime/Runtime.h"
#include "platform/ui/Application.h"

namespace tessera::ui {
namespace {

TEST(ApplicationRuntimeTest, TheApplicationIsFoundByNameOnceRegistered) {
  runtime::Class* cls = registerApplicationRuntimeClass();
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(registerApplicationRuntimeClass(), cls) << "registered once";
  EXPECT_EQ(runtime::lookUpClass("UIApplication"), cls);
  ASSERT_TRUE(kSharedApplicationMessage.isAnsweredBy(*cls));
  EXPECT_EQ(kSharedApplicationMessage.send(*cls), Application::sharedApplication());
}

TEST(ApplicationRuntimeTest, TheDelegateProtocolDescribesEveryInterceptableCall) {
  const runtime::Protocol* protocol = applicationDelegateProtocol();
  EXPECT_EQ(runtime::lookUpProtocol("UIApplicationDelegate"), protocol);
  for (const runtime::MethodDescription& expected :
       {kApplicationOpenURLOptionsMessage.description(), kApplicationOpenURLSourceApplicationMessage.description(),
        kApplicationContinueUserActivityMessage.description(),
        kApplicationHandleEventsForBackgroundURLSessionMessage.description(),
        kApplicationDidRegisterForRemoteNotificationsMessage.description(),
        kApplicationDidFailToRegisterForRemoteNotificationsMessage.description(),
        kApplicationDidReceiveRemoteNotificationMessage.description(),
        kApplicationDidReceiveRemoteNotificationFetchMessage.description()}) {
    const runtime::MethodDescription* described = protocol->methodDescription(expected.selector);
    ASSERT_NE(described, nullptr) << expected.selector;
    // The signatures are compared by content, not by address, so a selector with the right name
    // but other argument types fails.
    EXPECT_EQ(*described->signature, *expected.signature) << expected.selector;
  }
  // The loop proves that the eight expected methods are present; the count proves that there is no
  // ninth. A new method needs both an entry above and a higher count.
  EXPECT_EQ(protocol->methods().size(), 8u);
}

}  // namespace
}  // namespace tessera::ui
