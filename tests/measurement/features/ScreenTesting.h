// The screen tests' fixture: the shared screen-view reporter observing an
// active application, a 320x480 window, a manual clock and an engine
// stand-in recording what the features log; controllers of runtime classes
// of their own, so "_sc" tells them apart.
#pragma once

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
#include "tests/common/Wait.h"
#include "tests/measurement/features/FeatureRecorder.h"

namespace tessera::test {

// A controller of the runtime class `name`. There is one class per N in the
// whole test program, named by its first construction: each test file takes
// numbers of its own.
template <int N>
class NamedController : public ui::ViewController {
 public:
  static runtime::Class* runtimeClass(const std::string& name) {
    static runtime::Class* const cls =
        runtime::ClassBuilder<NamedController>(name, ui::ViewController::runtimeClass()).registerClass();
    return cls;
  }
  explicit NamedController(const std::string& name) : ui::ViewController(runtimeClass(name)) {}
};

class ScreenTest : public testing::Test {
 protected:
  void SetUp() override {
    dispatch::RunLoop::markMainThread();
    APMScreenViewReporter::sharedInstance();
    becomeActive();
    window = ui::Window::create(ui::Rect{ui::Point{}, ui::Size{320, 480}});
  }
  void TearDown() override { resignActive(); }

  static void becomeActive() {
    foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationDidBecomeActiveNotification);
  }
  static void resignActive() {
    foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationWillResignActiveNotification);
  }
  // The "_vs" events as "class<-previous class".
  std::vector<std::string> screenViews() const {
    std::vector<std::string> views;
    for (const auto& event : recorder.named("_vs")) views.push_back(event.text("_sc") + "<-" + event.text("_pc"));
    return views;
  }
  // Runs the main queue until the condition holds.
  static void pumpUntil(const std::function<bool()>& condition) {
    ASSERT_TRUE(test::waitUntil(condition, test::kWaitDeadline,
                                [] { dispatch::RunLoop::runUntil([] { return false; }, 0); }));
  }

  base::ManualClockScope clock;
  test::FeatureRecorder recorder;
  std::shared_ptr<ui::Window> window;
};

}  // namespace tessera::test
