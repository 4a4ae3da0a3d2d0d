// Pushing and popping a view controller on a navigation controller in the
// headless window, with view-controller tracking and screen reporting on
// (the appearance hooks in, an engine taking the screen views, the
// application active) beside the same with them off, in the same run.
//
// The hooks stay once installed, so the bare rounds run first, then the
// tracked ones; each side takes the median of its rounds. Each side shows
// its own window and navigation controller, the tracked one after the hooks
// are in, as an application's first screen is: its root is then the first
// entry of the window's stack, and every push and every pop makes a new
// screen current and logs "_vs". Prints `ratio vc_tracking_vs_bare = X`
// (tracked / bare time per push and pop), then the raw figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "measurement/features/APMFeatureHost.h"
#include "measurement/features/APMScreenViewReporter.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "support/Median.h"

namespace tessera {
namespace {

constexpr int kPushes = 2000;
constexpr int kRounds = 7;

using Clock = std::chrono::steady_clock;

using bench::median;

// Nanoseconds per push and pop.
double round(ui::NavigationController& navigation, const std::vector<std::shared_ptr<ui::ViewController>>& pushed) {
  auto start = Clock::now();
  for (int i = 0; i < kPushes; ++i) {
    navigation.pushViewController(pushed[i % pushed.size()], false);
    navigation.popViewControllerAnimated(false);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPushes;
}

int run() {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  dispatch::RunLoop::markMainThread();
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<ui::NavigationController> navigation;
  auto show = [&] {
    window.reset();
    window = ui::Window::create();
    navigation = ui::NavigationController::create(std::make_shared<ui::ViewController>());
    window->setRootViewController(navigation);
    window->makeKeyAndVisible();
  };
  std::vector<std::shared_ptr<ui::ViewController>> pushed;
  for (int i = 0; i < 8; ++i) pushed.push_back(std::make_shared<ui::ViewController>());

  std::vector<double> bare, tracked;
  show();
  for (int r = 0; r < kRounds; ++r) bare.push_back(round(*navigation, pushed));

  std::atomic<int64_t> screenViews{0};
  APMFeatureHost::Engine engine;
  engine.logInternalEvent = [&](const std::string&, const std::string& name, const foundation::Value::Dictionary&,
                                std::optional<double>) { screenViews += name == "_vs"; };
  APMFeatureHost::setEngine(engine);
  APMScreenViewReporter::sharedInstance();
  foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationDidBecomeActiveNotification);
  show();
  const int64_t shown = screenViews.load();
  for (int r = 0; r < kRounds; ++r) tracked.push_back(round(*navigation, pushed));
  foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationWillResignActiveNotification);
  APMFeatureHost::setEngine(std::nullopt);

  // One for each push and one for each pop.
  if (screenViews.load() - shown < int64_t{2} * kPushes * kRounds) {
    std::fprintf(stderr, "tracking logged %lld screen views, fewer than the pushes and pops\n",
                 static_cast<long long>(screenViews.load() - shown));
    return 1;
  }
  std::printf("ratio vc_tracking_vs_bare = %.2f\n", median(tracked) / median(bare));
  std::printf("  bare:    %.0f ns per push and pop (median of %d rounds of %d)\n", median(bare), kRounds, kPushes);
  std::printf("  tracked: %.0f ns per push and pop, %lld screen views\n", median(tracked),
              static_cast<long long>(screenViews.load() - shown));
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
