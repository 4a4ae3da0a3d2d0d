// The desktop's input, as SDL delivers it, turned into touches: the mouse
// button is one finger, Ctrl with the wheel a pinch of two.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Button.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Window.h"
#include "platform/ui/internal/Backend.h"
#include "tests/common/WindowInput.h"
#include "tests/common/Wait.h"

namespace tessera::ui {
namespace {

using test::onlyWindow;
using test::pushButton;

void pushWheel(SDL_Window* window, float steps) {
  SDL_Event event{};
  event.type = SDL_MOUSEWHEEL;
  event.wheel.windowID = SDL_GetWindowID(window);
  event.wheel.y = static_cast<Sint32>(steps);
  event.wheel.preciseY = steps;
  ASSERT_EQ(SDL_PushEvent(&event), 1);
}

TEST(WindowSystemTest, MouseAndCtrlWheelBecomeTouches) {
  // 300 x 300 points: a window of 600 x 600 pixels, where SDL reports pixels.
  auto window = Window::create(Rect{Point{}, Size{300, 300}});
  window->makeKeyAndVisible();
  std::vector<std::string> log;
  auto button = Button::create(Rect{Point{0, 0}, Size{50, 50}});
  window->addSubview(button);
  button->addTarget(nullptr, [&](const std::shared_ptr<Control>&) { log.push_back("button"); },
                    kControlEventTouchUpInside);
  auto pinch = std::make_shared<PinchGestureRecognizer>();
  pinch->addTarget(nullptr, [&](const std::shared_ptr<GestureRecognizer>& r) {
    auto* p = static_cast<PinchGestureRecognizer*>(r.get());
    log.push_back(std::to_string(static_cast<int>(p->state())) + " " + std::to_string(p->scale()).substr(0, 4));
  });
  window->addGestureRecognizer(pinch);
  SDL_Window* native = onlyWindow();
  ASSERT_NE(native, nullptr);
  internal::Backend& backend = internal::Backend::shared();

  // Pressed at (20, 20) points and released at (30, 30): a tap on the button.
  pushButton(native, true, 40, 40);
  pushButton(native, false, 60, 60);
  backend.pumpEvents();
  EXPECT_EQ(log, std::vector<std::string>{"button"});

  // Two wheel steps with Ctrl held near the window's right edge: a pinch
  // whose fingers come down inside the window, grows by 1.1 a step and ends
  // once the wheel rests.
  log.clear();
  SDL_WarpMouseInWindow(native, 590, 300);
  SDL_SetModState(KMOD_LCTRL);
  pushWheel(native, 1.0f);
  pushWheel(native, 1.0f);
  backend.pumpEvents();
  SDL_SetModState(KMOD_NONE);
  // The two fingers move one after the other, so each step changes twice.
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return log.size() == 4; }, test::kWaitDeadlineSeconds));
  EXPECT_EQ(log, (std::vector<std::string>{"1 1.10", "2 1.15", "2 1.21", "3 1.21"}));
}

}  // namespace
}  // namespace tessera::ui
