// Pushing and popping a view controller on a navigation controller in the
// headless window with view-controller tracking and screen reporting on,
// against an application that logs the same screen views by hand, in the
// same run.
//
// Tracked: the appearance hooks in, the measurement engine started offline
// in a fresh home, the application active; every push and every pop makes a
// new screen current and the hooks log "_vs" for it. By hand: the same
// engine, the same pushes and pops on a navigation controller outside any
// window (so no hook logs), and after each the application logs the screen
// view itself through the public call (a "screen_view" event naming the
// screen's class), which the engine stores as the same "_vs". Both sides'
// time runs until the engine has committed every screen view the round
// logged, so the logging is paid inside it; each side checks that exactly
// its pushes' and pops' screen views were stored. A third side, the same
// pushes and pops with no engine and no tracking, and the tracked side's
// time on the main thread alone, are printed for scale.
//
// The hooks stay once installed, so each side runs in its own child process
// of this program, and the children take turns at going first from one
// round to the next, so no side always meets the quieter machine. Prints
// `ratio vc_tracking_vs_logged_by_hand = X` (tracked / by-hand time per push
// and pop, medians of the rounds), then the raw figures.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/features/APMScreenViewReporter.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMSqliteStore.h"
#include "platform/foundation/FileManager.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "support/Median.h"

namespace tessera {
namespace {

// Each push and pop commits two events, so a round is kept short.
constexpr int kPushes = 100;
constexpr int kRounds = 7;
constexpr const char* kAppID = "1:482716093355:ios:7f3a9c2e41d05b68";

using Clock = std::chrono::steady_clock;

using bench::median;

// Nanoseconds per push and pop: on the main thread, and until what they
// logged is committed (the same for the bare side, which logs nothing).
struct Round {
  double onMainThread = 0;
  double untilStored = 0;
};

// The screen view an application logs by hand for the controller it shows.
void logScreenView() {
  APMAnalytics::logEventWithName("screen_view", {{"screen_class", foundation::Value("ViewController")}});
}

Round round(ui::NavigationController& navigation, const std::vector<std::shared_ptr<ui::ViewController>>& pushed,
            const std::shared_ptr<APMMeasurement>& engine, bool byHand) {
  auto start = Clock::now();
  for (int i = 0; i < kPushes; ++i) {
    navigation.pushViewController(pushed[i % pushed.size()], false);
    if (byHand) logScreenView();
    navigation.popViewControllerAnimated(false);
    if (byHand) logScreenView();
  }
  Round figures;
  figures.onMainThread = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPushes;
  if (engine) {
    // Every event has passed the queues and its transaction is committed.
    APMAnalytics::waitUntilIdleForTesting();
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [] {});
  }
  figures.untilStored = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPushes;
  return figures;
}

// The screen views the engine has stored; -1 when they cannot be counted.
int64_t storedScreenViews(APMMeasurement& engine) {
  int64_t n = -1;
  engine.scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
    auto rows = engine.database()->sqliteStore()->recordsForQuery(
        "SELECT COUNT(*) AS n FROM raw_events WHERE name = '_vs'", {}, nullptr);
    if (rows && !rows->empty()) n = (*rows)[0].at("n").asInt64();
  });
  return n;
}

enum class Side { kBare, kTracked, kByHand };
const char* const kSideNames[] = {"bare", "tracked", "by-hand"};

// One side's round in this process: prints the nanoseconds per push and pop
// on the main thread and until stored.
int side(Side which) {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  char home[] = "/tmp/tessera-bench-vc-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("TESSERA_HOME", home, 1);
  // Nothing leaves the machine: every service address is a closed local port.
  setenv("TESSERA_SERVICES_BASE", "http://127.0.0.1:9", 1);
  dispatch::RunLoop::markMainThread();
  std::vector<std::shared_ptr<ui::ViewController>> pushed;
  for (int i = 0; i < 8; ++i) pushed.push_back(std::make_shared<ui::ViewController>());

  std::shared_ptr<APMMeasurement> engine;
  if (which != Side::kBare) {
    RUDAnalytics::load();
    APMAnalytics::startWithAppID(kAppID, "fa", {});
    APMAnalytics::waitUntilIdleForTesting();
    engine = APMMeasurement::sharedInstance();
    if (!engine || !engine->database()) {
      std::fprintf(stderr, "the engine did not start\n");
      return 1;
    }
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [] {});
    APMScreenViewReporter::sharedInstance();
    foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationDidBecomeActiveNotification);
  }
  auto navigation = ui::NavigationController::create(std::make_shared<ui::ViewController>());
  // By hand, the controllers stay out of any window: nothing appears, so the
  // hooks have nothing to log.
  std::shared_ptr<ui::Window> window;
  if (which != Side::kByHand) {
    window = ui::Window::create();
    window->setRootViewController(navigation);
    window->makeKeyAndVisible();
  }
  int64_t shown = 0;
  if (engine) {
    APMAnalytics::waitUntilIdleForTesting();
    shown = storedScreenViews(*engine);
  }
  const bool byHand = which == Side::kByHand;
  round(*navigation, pushed, engine, byHand);  // warm-up
  const Round figures = round(*navigation, pushed, engine, byHand);
  int status = 0;
  if (engine) {
    // One for each push and one for each pop, warm-up included, all stored,
    // and no more.
    const int64_t stored = storedScreenViews(*engine) - shown;
    if (shown < 0 || stored != int64_t{4} * kPushes) {
      std::fprintf(stderr, "%s: the engine stored %lld screen views for %d pushes and pops\n",
                   kSideNames[static_cast<int>(which)], static_cast<long long>(stored), 2 * kPushes);
      status = 1;
    }
    // What resigning writes (the last engagement) lands before the engine
    // and its folder go.
    foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationWillResignActiveNotification);
    APMAnalytics::waitUntilIdleForTesting();
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [] {});
    APMAnalytics::resetForTesting();
  }
  std::filesystem::remove_all(home);  // the benchmark\'s own folder, made for the run
  if (status == 0) std::printf("%.3f %.3f\n", figures.onMainThread, figures.untilStored);
  return status;
}

// Runs one side in a child process and reads its figures; negative on failure.
Round runSide(const char* self, Side which) {
  const std::string command = std::string("'") + self + "' --side " + kSideNames[static_cast<int>(which)];
  Round failed{-1, -1};
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return failed;
  Round figures;
  if (std::fscanf(child, "%lf %lf", &figures.onMainThread, &figures.untilStored) != 2) figures = failed;
  if (pclose(child) != 0) return failed;
  return figures;
}

int run(const char* self) {
  constexpr int kSides = 3;
  std::vector<double> untilStored[kSides], onMain[kSides], ratios;
  for (int r = 0; r < kRounds; ++r) {
    double round[kSides] = {};
    for (int k = 0; k < kSides; ++k) {
      const int which = (r + k) % kSides;
      const Round figures = runSide(self, static_cast<Side>(which));
      if (figures.untilStored < 0) {
        std::fprintf(stderr, "the %s side failed\n", kSideNames[which]);
        return 1;
      }
      untilStored[which].push_back(figures.untilStored);
      onMain[which].push_back(figures.onMainThread);
      round[which] = figures.untilStored;
    }
    ratios.push_back(round[static_cast<int>(Side::kTracked)] / round[static_cast<int>(Side::kByHand)]);
  }
  const auto& tracked = untilStored[static_cast<int>(Side::kTracked)];
  const auto& byHand = untilStored[static_cast<int>(Side::kByHand)];
  std::printf("ratio vc_tracking_vs_logged_by_hand = %.3f\n", median(ratios));
  std::printf("  tracked: %.0f us per push and pop until the engine has stored its two screen views, %.1f us of it "
              "on the main thread\n",
              median(tracked) / 1e3, median(onMain[static_cast<int>(Side::kTracked)]) / 1e3);
  std::printf("  by hand: %.0f us per push and pop and two screen views logged through the public call, until "
              "stored; %.1f us of it on the main thread\n",
              median(byHand) / 1e3, median(onMain[static_cast<int>(Side::kByHand)]) / 1e3);
  std::printf("  bare:    %.0f ns per push and pop, no engine, no tracking\n",
              median(untilStored[static_cast<int>(Side::kBare)]));
  std::printf("rounds: %d of %d pushes and pops per side after one untimed, each side a process of its own, the "
              "first side turning; medians shown\n",
              kRounds, kPushes);
  return 0;
}

}  // namespace
}  // namespace tessera

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--side") == 0) {
    for (int which = 0; which < 3; ++which) {
      if (std::strcmp(argv[2], tessera::kSideNames[which]) == 0) return tessera::side(static_cast<tessera::Side>(which));
    }
    return 2;
  }
  // Resolved here: inside the child's shell the link would name the shell.
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return 1;
  self[length] = '\0';
  return tessera::run(self);
}
