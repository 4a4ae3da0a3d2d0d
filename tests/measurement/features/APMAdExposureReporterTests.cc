/*
 * Drives the ad exposure reporter with a manual clock and checks the "_xu" and "_xa" events that a
 * recorder catches. In the first test a table of scripted steps begins and ends units, moves the
 * clock or swaps the window's root controller on the shared reporter, and the events are then
 * compared as short texts. The second test fills a reporter of its own to its limit of a hundred
 * open units. Both make the app active, once the screen reporter exists, before the first unit
 * begins.
 */
#include "measurement/features/APMAdExposureReporter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/features/APMScreenViewReporter.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "tests/measurement/features/FeatureRecorder.h"

namespace tessera {
namespace {

// Its runtime name, "ShownScreen", is what marks an event's "_sc" as the new screen when the
// results are compared.
class Shown : public ui::ViewController {
 public:
  static runtime::Class* runtimeClass() {
    // A static local registers the class on the first call alone, however many controllers are
    // made later.
    static runtime::Class* const cls =
        runtime::ClassBuilder<Shown>("ShownScreen", ui::ViewController::runtimeClass()).registerClass();
    return cls;
  }
  Shown() : ui::ViewController(runtimeClass()) {}
};

struct Step {
  std::function<void(APMAdExposureReporter&, base::ManualClockScope&, ui::Window&)> run;
};
struct Case {
  std::string title;
  std::vector<Step> steps;
  // Each logged event as "name ID ms screen": screen "old" or "new" by
  // "_sc", "-" for no ID.
  std::vector<std::string> events;
};

Step begin(const std::string& id) {
  return {[id](APMAdExposureReporter& reporter, base::ManualClockScope&, ui::Window&) {
    reporter.beginAdUnitExposure(id);
  }};
}
Step end(const std::string& id) {
  return {[id](APMAdExposureReporter& reporter, base::ManualClockScope&, ui::Window&) {
    reporter.endAdUnitExposure(id);
  }};
}
Step wait(double seconds) {
  return {[seconds](APMAdExposureReporter&, base::ManualClockScope& clock, ui::Window&) { clock.advance(seconds); }};
}
// A new screen comes up: the root controller of the key window changes.
Step changeScreen() {
  return {[](APMAdExposureReporter&, base::ManualClockScope&, ui::Window& window) {
    window.setRootViewController(std::make_shared<Shown>());
  }};
}

TEST(AdExposureTest, ExposuresAreCutAtEndsAndScreenChanges) {
  dispatch::RunLoop::markMainThread();
  // In the first case A is begun at 0 s and 1 s and ended at 2 s and 3 s. The end at 2 s just
  // lowers its count, so one exposure of 3000 ms comes out of the second end.
  const std::vector<Case> cases = {
      {"nested begins", {begin("A"), wait(1), begin("A"), wait(1), end("A"), wait(1), end("A")},
       {"_xu A 3000 old", "_xa - 3000 old"}},
      {"0.8 s is dropped", {begin("A"), wait(0.8), end("A")}, {}},
      {"a screen change splits",
       {begin("A"), wait(5), changeScreen(), wait(3), end("A")},
       {"_xu A 5000 old", "_xa - 5000 old", "_xu A 3000 new", "_xa - 3000 new"}},
      {"an unknown or empty ID", {begin(""), wait(2), end("B"), end("")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    base::ManualClockScope clock;
    test::FeatureRecorder recorder;
    APMScreenViewReporter::sharedInstance();
    foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationDidBecomeActiveNotification);
    auto window = ui::Window::create(ui::Rect{ui::Point{}, ui::Size{320, 480}});
    window->setRootViewController(std::make_shared<ui::ViewController>());
    window->makeKeyAndVisible();
    // The shared reporter outlives a case, so the steps of a case must not leave a unit open for
    // the next one.
    auto reporter = APMAdExposureReporter::sharedInstance();
    for (const Step& step : c.steps) step.run(*reporter, clock, *window);
    std::vector<std::string> events;
    for (const auto& event : recorder.events()) {
      if (event.name != "_xu" && event.name != "_xa") continue;
      EXPECT_EQ(event.origin, "am");
      events.push_back(event.name + " " + (event.has("_ai") ? event.text("_ai") : "-") + " " +
                       std::to_string(event.integer("_xt")) + " " +
                       (event.text("_sc") == "ShownScreen" ? "new" : "old"));
    }
    EXPECT_EQ(events, c.events);
    foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationWillResignActiveNotification);
  }
}

TEST(AdExposureTest, AHundredOpenUnitsRefuseAnyFurtherBegin) {
  base::ManualClockScope clock;
  test::FeatureRecorder recorder;
  APMScreenViewReporter::sharedInstance();
  foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationDidBecomeActiveNotification);
  APMAdExposureReporter reporter;
  for (int i = 0; i < 100; ++i) reporter.beginAdUnitExposure("unit" + std::to_string(i));
  reporter.beginAdUnitExposure("unit100");
  reporter.beginAdUnitExposure("unit0");  // refused too: its count stays 1
  // Two seconds is long enough to be logged, so a missing "_xu" for unit100 cannot be put down to
  // a short exposure.
  clock.advance(2);
  reporter.endAdUnitExposure("unit100");
  EXPECT_TRUE(recorder.named("_xu").empty()) << "never opened";
  // Had the refused begin counted, unit0 would need two ends and nothing would be logged here.
  reporter.endAdUnitExposure("unit0");
  ASSERT_EQ(recorder.named("_xu").size(), 1u) << "the first end closes it";
  EXPECT_EQ(recorder.named("_xu").front().text("_ai"), "unit0");
  EXPECT_TRUE(recorder.named("_xa").empty()) << "99 units are still open";
  // The 99 units still open add to unit0's event, and with no unit left open the single "_xa"
  // follows.
  reporter.handleAppWillResignActiveWithScreen(nullptr);
  EXPECT_EQ(recorder.named("_xu").size(), 100u) << "resign-active cuts every open unit";
  EXPECT_EQ(recorder.named("_xa").size(), 1u);
  foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationWillResignActiveNotification);
}

}  // namespace
}  // namespace tessera
