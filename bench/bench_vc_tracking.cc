// Pushing and popping a view controller on a navigation controller in the
// headless window, with view-controller tracking and screen reporting on
// (the appearance hooks in, an engine taking the screen views, the
// application active) beside the same with them off, in the same run.
//
// The hooks stay once installed, so each side runs in its own child process
// of this program, and the children alternate which side goes first from one
// round to the next, so neither side always meets the quieter machine. Each
// side shows its own window and navigation controller, the tracked one after
// the hooks are in, as an application's first screen is: its root is then the
// first entry of the window's stack, and every push and every pop makes a new
// screen current and logs "_vs". Prints `ratio vc_tracking_vs_bare = X`
// (tracked / bare time per push and pop, medians of the rounds), then the raw
// figures.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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

// One side's round in this process: prints the nanoseconds per push and pop.
int side(bool withTracking) {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  dispatch::RunLoop::markMainThread();
  std::vector<std::shared_ptr<ui::ViewController>> pushed;
  for (int i = 0; i < 8; ++i) pushed.push_back(std::make_shared<ui::ViewController>());

  std::atomic<int64_t> screenViews{0};
  APMFeatureHost::Engine engine;
  engine.logInternalEvent = [&](const std::string&, const std::string& name, const foundation::Value::Dictionary&,
                                std::optional<double>) { screenViews += name == "_vs"; };
  if (withTracking) {
    APMFeatureHost::setEngine(engine);
    APMScreenViewReporter::sharedInstance();
    foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationDidBecomeActiveNotification);
  }
  auto window = ui::Window::create();
  auto navigation = ui::NavigationController::create(std::make_shared<ui::ViewController>());
  window->setRootViewController(navigation);
  window->makeKeyAndVisible();
  const int64_t shown = screenViews.load();
  round(*navigation, pushed);  // warm-up
  const double nanos = round(*navigation, pushed);
  if (withTracking) {
    foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationWillResignActiveNotification);
    APMFeatureHost::setEngine(std::nullopt);
    // One for each push and one for each pop, warm-up included.
    if (screenViews.load() - shown < int64_t{4} * kPushes) {
      std::fprintf(stderr, "tracking logged %lld screen views, fewer than the pushes and pops\n",
                   static_cast<long long>(screenViews.load() - shown));
      return 1;
    }
  }
  std::printf("%.3f\n", nanos);
  return 0;
}

// Runs one side in a child process and reads its figure; negative on failure.
double runSide(const char* self, bool withTracking) {
  const std::string command = std::string("'") + self + "' --side " + (withTracking ? "tracked" : "bare");
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return -1;
  double nanos = -1;
  if (std::fscanf(child, "%lf", &nanos) != 1) nanos = -1;
  if (pclose(child) != 0) return -1;
  return nanos;
}

int run(const char* self) {
  std::vector<double> bare, tracked;
  for (int r = 0; r < kRounds; ++r) {
    const bool trackedFirst = r % 2 == 1;
    for (int s = 0; s < 2; ++s) {
      const bool withTracking = (s == 0) == trackedFirst;
      const double nanos = runSide(self, withTracking);
      if (nanos < 0) {
        std::fprintf(stderr, "the %s side failed\n", withTracking ? "tracked" : "bare");
        return 1;
      }
      (withTracking ? tracked : bare).push_back(nanos);
    }
  }
  std::printf("ratio vc_tracking_vs_bare = %.2f\n", median(tracked) / median(bare));
  std::printf("  bare:    %.0f ns per push and pop (median of %d rounds of %d)\n", median(bare), kRounds, kPushes);
  std::printf("  tracked: %.0f ns per push and pop, two screen views each\n", median(tracked));
  return 0;
}

}  // namespace
}  // namespace tessera

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--side") == 0) return tessera::side(std::strcmp(argv[2], "tracked") == 0);
  // Resolved here: inside the child's shell the link would name the shell.
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return 1;
  self[length] = '\0';
  return tessera::run(self);
}
