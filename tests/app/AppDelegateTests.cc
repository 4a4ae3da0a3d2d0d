#include "app/AppDelegate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "measurement/engine/APMAnalytics.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Url.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationRuntime.h"
#include "support/utilities/RULAppDelegateSwizzler.h"
#include "tests/common/LogCapture.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

// The measurement engine puts the delegate proxy in front of the camera's
// delegate when it starts: a URL the platform hands the delegate reaches the
// engine's interceptor, and the delegate still has the last word (no).
TEST(AppDelegateTest, TheEnginesDelegateProxyStandsInFrontOfTheCamerasDelegate) {
  dispatch::RunLoop::markMainThread();
  ui::registerApplicationRuntimeClass();
  std::shared_ptr<ui::Application> application = ui::Application::sharedApplication();
  auto delegate = std::make_shared<AppDelegate>();
  application->setDelegate(delegate);

  std::mutex mutex;
  std::vector<std::string> opened;
  APMAnalytics::setOpenURLListener([&](const std::string& url) {
    std::lock_guard lock(mutex);
    opened.push_back(url);
  });
  test::LogCapture log;
  APMAnalytics::createAppDelegateProxy();
  EXPECT_FALSE(log.contains("I-SWZ001014")) << "the delegate was refused";
  EXPECT_EQ(RULAppDelegateSwizzler::originalDelegate(), delegate);

  const auto url = foundation::Url::fromString("tessera://open?utm_source=mail");
  ASSERT_TRUE(url);
  EXPECT_FALSE(ui::kApplicationOpenURLOptionsMessage.send(*delegate, *application, *url, foundation::Value()));
  EXPECT_TRUE(test::waitUntil([&] {
    std::lock_guard lock(mutex);
    return opened == std::vector<std::string>{"tessera://open?utm_source=mail"};
  })) << "the engine never saw the URL";
  APMAnalytics::setOpenURLListener(nullptr);
  application->setDelegate(nullptr);
}

}  // namespace
}  // namespace tessera
