#include "measurement/features/APMViewControllerTracking.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/features/APMScreen.h"
#include "measurement/features/APMScreenViewReporter.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/PageViewController.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "support/utilities/RULLogger.h"
#include "support/utilities/RULSwizzler.h"

namespace tessera {
namespace {

const char kScreenKey = 0;

std::shared_ptr<ui::Window> keyWindow() { return ui::Application::sharedApplication()->keyWindow(); }

bool isVisible(const ui::ViewController& controller) {
  return controller.isViewLoaded() && const_cast<ui::ViewController&>(controller).view()->window() != nullptr;
}

bool isContainer(const ui::ViewController* controller) {
  return dynamic_cast<const ui::NavigationController*>(controller) ||
         dynamic_cast<const ui::TabBarController*>(controller) ||
         dynamic_cast<const ui::PageViewController*>(controller);
}

// One step down from g: a container's shown child, the controller g
// presents, g itself while it is being presented, else nothing.
std::shared_ptr<ui::ViewController> stepDown(const std::shared_ptr<ui::ViewController>& g) {
  if (auto* navigation = dynamic_cast<ui::NavigationController*>(g.get())) return navigation->visibleViewController();
  if (auto* tabs = dynamic_cast<ui::TabBarController*>(g.get())) return tabs->selectedViewController();
  if (auto* pages = dynamic_cast<ui::PageViewController*>(g.get())) {
    return pages->viewControllers().empty() ? nullptr : pages->viewControllers().front();
  }
  if (std::shared_ptr<ui::ViewController> presented = g->presentedViewController()) return presented;
  if (g->isBeingPresented()) return g;
  return nullptr;
}

std::shared_ptr<ui::ViewController> descend(std::shared_ptr<ui::ViewController> g) {
  // Bounded: a container shows a child, so the walk ends within the tree.
  for (int depth = 0; g && depth < 64; ++depth) {
    g = stepDown(g);
    if (!g || !isContainer(g.get())) return g;
  }
  return nullptr;
}

struct WindowStack {
  std::weak_ptr<ui::Window> window;
  std::shared_ptr<APMScreenStack> stack;
};

std::map<const ui::Window*, WindowStack>& windowStacks() {
  static auto* const stacks = new std::map<const ui::Window*, WindowStack>;
  return *stacks;
}

// Counts the manually set screens attached to controllers (from any thread).
std::atomic<uint64_t> gManualScreensSet{0};

constexpr int64_t kWarningLevel = 4;
constexpr int64_t kInfoLevel = 6;

// Hook installation speaks through the shared logger: it runs before any
// engine (and its monitor) is set up.
void logToSharedLogger(int64_t level, int64_t code, const std::string& message) {
  char messageCode[32];
  std::snprintf(messageCode, sizeof messageCode, "I-ACS%06lld", static_cast<long long>(code));
  RULLoggerWrite(level, "<DizOririzazize>", level == kInfoLevel, messageCode, message);
}

// The search behind APMTopViewControllerInStack; manualSeen (when not null):
// whether an entry in sight had a manually set screen.
std::shared_ptr<ui::ViewController> topOfStack(APMScreenStack& stack, bool* manualSeen) {
  // Each entry is looked at once, latest first: whether it is alive and
  // visible, and its screen. Both passes below read these.
  struct Visible {
    std::shared_ptr<ui::ViewController> controller;
    std::shared_ptr<APMScreen> screen;
  };
  std::vector<Visible> visible;
  visible.reserve(stack.size());
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    std::shared_ptr<ui::ViewController> entry = it->lock();
    if (!entry || !isVisible(*entry)) continue;
    std::shared_ptr<APMScreen> screen = APMViewControllerScreen(*entry);
    visible.push_back(Visible{std::move(entry), std::move(screen)});
  }
  for (const Visible& entry : visible) {
    if (entry.screen && entry.screen->isManuallySet()) {
      if (manualSeen) *manualSeen = true;
      return entry.controller;
    }
  }
  for (const Visible& entry : visible) {
    const std::shared_ptr<ui::ViewController>& v = entry.controller;
    if (entry.screen) return v;
    std::shared_ptr<ui::ViewController> from = v;
    if (std::shared_ptr<ui::ViewController> parent = v->parentViewController()) {
      const auto& children = parent->childViewControllers();
      bool someHidden = false;
      for (const auto& child : children) {
        if (child != v && !isVisible(*child)) someHidden = true;
      }
      if (children.size() > 1 && someHidden) {
        if (APMViewControllerScreen(*parent)) return parent;
        from = parent;
      }
    }
    std::shared_ptr<ui::ViewController> result = descend(from);
    if (result && isVisible(*result)) return result;
  }
  if (stack.empty()) {
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 31011, "Root view controller not found");
    return nullptr;
  }
  APMCompactScreenStack(stack);
  return stack.empty() ? nullptr : stack.front().lock();
}

}  // namespace

void APMInstallViewControllerHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!APMIsAutomaticScreenReportingEnabled()) {
      logToSharedLogger(kInfoLevel, 36001,
                        "Analytics screen reporting is disabled. UIViewController transitions will not be logged.");
      return;
    }
    if (runtime::lookUpClass("DAVEDatabase")) {
      logToSharedLogger(kWarningLevel, 36005,
                        "Detected an older version of Revavi Analytics for Vevivide framework. Please upgrade to the "
                        "latest version of Revavi Analytics for Vevivide.");
      return;
    }
    runtime::Class* cls = ui::ViewController::runtimeClass();
    runtime::Imp appeared = RULSwizzler::currentImplementationForClass(cls, ui::kViewDidAppearMessage.selector(), false);
    runtime::Imp disappeared =
        RULSwizzler::currentImplementationForClass(cls, ui::kViewDidDisappearMessage.selector(), false);
    if (!appeared) {
      logToSharedLogger(kWarningLevel, 36003,
                        "Failed to get old implementation of -[UIViewController viewDidAppear:]. UIViewController "
                        "transitions will not be logged.");
      return;
    }
    if (!disappeared) {
      logToSharedLogger(kWarningLevel, 36004,
                        "Failed to get old implementation of -[UIViewController viewDidDisappear:]. UIViewController "
                        "transitions will not be logged.");
      return;
    }
    RULSwizzler::swizzleClass(cls, ui::kViewDidAppearMessage.selector(), false,
                              [appeared](runtime::RuntimeObject& self, bool animated) {
                                ui::kViewDidAppearMessage.invoke(appeared, self, animated);
                                auto* controller = dynamic_cast<ui::ViewController*>(&self);
                                std::shared_ptr<ui::ViewController> shared =
                                    controller ? controller->weak_from_this().lock() : nullptr;
                                if (shared) APMScreenViewReporter::sharedInstance()->viewControllerDidAppear(shared);
                              });
    RULSwizzler::swizzleClass(cls, ui::kViewDidDisappearMessage.selector(), false,
                              [disappeared](runtime::RuntimeObject& self, bool animated) {
                                ui::kViewDidDisappearMessage.invoke(disappeared, self, animated);
                                auto* controller = dynamic_cast<ui::ViewController*>(&self);
                                std::shared_ptr<ui::ViewController> shared =
                                    controller ? controller->weak_from_this().lock() : nullptr;
                                if (shared) APMScreenViewReporter::sharedInstance()->viewControllerDidDisappear(shared);
                              });
  });
}

std::shared_ptr<APMScreen> APMViewControllerScreen(const ui::ViewController& viewController) {
  std::any value = viewController.associatedObject(&kScreenKey);
  if (!value.has_value()) return nullptr;
  if (const auto* screen = std::any_cast<std::shared_ptr<APMScreen>>(&value)) return *screen;
  APMProcessMonitor()->log(APMLogLevel::WarningSampled, 36000, "Found unknown associated object",
                           std::string(value.type().name()));
  const_cast<ui::ViewController&>(viewController).setAssociatedObject(&kScreenKey, std::any());
  return nullptr;
}

void APMSetViewControllerScreen(ui::ViewController& viewController, std::shared_ptr<APMScreen> screen) {
  if (screen && screen->isManuallySet()) gManualScreensSet.fetch_add(1);
  viewController.setAssociatedObject(&kScreenKey, screen ? std::any(std::move(screen)) : std::any());
}

std::shared_ptr<APMScreenStack> APMKeyWindowScreenStack() {
  std::shared_ptr<ui::Window> window = keyWindow();
  if (!window) return nullptr;
  auto& stacks = windowStacks();
  for (auto it = stacks.begin(); it != stacks.end();) {
    it = it->second.window.expired() ? stacks.erase(it) : std::next(it);
  }
  WindowStack& entry = stacks[window.get()];
  if (!entry.stack) entry = WindowStack{window, std::make_shared<APMScreenStack>()};
  return entry.stack;
}

long APMIndexOfViewControllerInStack(const ui::ViewController* viewController, const APMScreenStack& stack) {
  for (size_t i = 0; i < stack.size(); ++i) {
    if (stack[i].lock().get() == viewController) return static_cast<long>(i);
  }
  return -1;
}

void APMCompactScreenStack(APMScreenStack& stack) {
  std::erase_if(stack, [](const std::weak_ptr<ui::ViewController>& entry) { return entry.expired(); });
}

bool APMIsTrackableViewController(const ui::ViewController& viewController) {
  // Every runtime class here comes from the program itself, so no class is
  // a framework's private one; what counts is where its view is.
  if (!viewController.isViewLoaded()) return false;
  std::shared_ptr<ui::Window> window = const_cast<ui::ViewController&>(viewController).view()->window();
  return window && window == keyWindow();
}

std::shared_ptr<ui::ViewController> APMTopViewControllerInStack(APMScreenStack& stack) {
  return topOfStack(stack, nullptr);
}

namespace {

// A search over the stack of the key window gives the same answer until the
// stack, a view's window or a manually set screen changes. What matters at
// the end of a transition: whether any entry in sight had a manual screen
// (pass one, which beats everything else). When none had, and the
// controller that appears now is put last with a screen of its own, pass
// two takes it before any other entry: it is the top without a search.
//
// Main thread only, like the stacks.
struct LastSearch {
  const APMScreenStack* stack = nullptr;
  APMScreenStack entries;  // the stack as the search left it
  uint64_t windowChanges = 0;
  uint64_t manualScreens = 0;
  bool manualScreenSeen = true;

  void record(const APMScreenStack& searched, bool manualSeen) {
    stack = &searched;
    entries.assign(searched.begin(), searched.end());
    windowChanges = ui::View::windowChangeCount();
    manualScreens = gManualScreensSet.load();
    manualScreenSeen = manualSeen;
  }

  // The stack, the windows of the views and the manual screens are as the
  // last search saw them, and it saw no manual screen in sight.
  bool stillHoldsWithoutManualScreen(const APMScreenStack& current) const {
    if (manualScreenSeen || stack != &current || entries.size() != current.size() ||
        windowChanges != ui::View::windowChangeCount() || manualScreens != gManualScreensSet.load()) {
      return false;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].owner_before(current[i]) || current[i].owner_before(entries[i])) return false;
    }
    return true;
  }
};

LastSearch& lastSearch() {
  static auto* const search = new LastSearch;
  return *search;
}

std::shared_ptr<ui::ViewController> searchTop(APMScreenStack& stack) {
  bool manualSeen = false;
  std::shared_ptr<ui::ViewController> top = topOfStack(stack, &manualSeen);
  lastSearch().record(stack, manualSeen);
  return top;
}

// The controller last handed to the reporter, and where that left it; a
// transition's second call for the same controller would only find it
// already tracked.
struct LastHanded {
  const APMScreenViewReporter* reporter = nullptr;
  std::weak_ptr<ui::ViewController> controller;
  std::optional<APMScreenViewReporter::CurrentMark> mark;
};

LastHanded& lastHanded() {
  static auto* const handed = new LastHanded;
  return *handed;
}

// Hands the top of the key window's stack to the reporter, unless it was
// the last one handed and is still current.
void makeTopCurrent(APMScreenViewReporter& reporter, const std::shared_ptr<ui::ViewController>& top) {
  LastHanded& handed = lastHanded();
  if (handed.mark && handed.reporter == &reporter && handed.controller.lock() == top &&
      reporter.isStillCurrent(*top, *handed.mark)) {
    return;
  }
  handed.mark = reporter.makeCurrentViewController(top);
  handed.reporter = &reporter;
  handed.controller = top;
}

}  // namespace

void APMScreenViewReporter::viewControllerDidAppear(const std::shared_ptr<ui::ViewController>& viewController) {
  std::shared_ptr<APMScreenStack> stack = APMKeyWindowScreenStack();
  const bool trackable = APMIsTrackableViewController(*viewController);
  if (stack) {
    // Whatever this appearance takes out of the stack, the entries left
    // are some of those the last search saw.
    const bool searched = lastSearch().stillHoldsWithoutManualScreen(*stack);
    std::shared_ptr<ui::Window> window = keyWindow();
    if (window->rootViewController() == viewController && !stack->empty() &&
        stack->front().lock() != viewController) {
      stack->clear();
    }
    long index = APMIndexOfViewControllerInStack(viewController.get(), *stack);
    if (index >= 0) stack->erase(stack->begin() + index);
    if (trackable) stack->push_back(viewController);
    APMCompactScreenStack(*stack);
    std::shared_ptr<APMScreen> screen = searched && trackable ? APMViewControllerScreen(*viewController) : nullptr;
    if (screen) {
      // Last, in sight (it is in the key window) and with a screen, with no
      // manual screen anywhere: the search would pick it.
      lastSearch().record(*stack, screen->isManuallySet());
      makeTopCurrent(*this, viewController);
    } else {
      std::shared_ptr<ui::ViewController> top = searchTop(*stack);
      if (top && APMIsTrackableViewController(*top)) makeTopCurrent(*this, top);
    }
  }
  if (auto delegate = vevividePerfDelegate()) delegate->viewControllerDidAppear(*viewController, trackable);
}

void APMScreenViewReporter::viewControllerDidDisappear(const std::shared_ptr<ui::ViewController>& viewController) {
  if (std::shared_ptr<APMScreenStack> stack = APMKeyWindowScreenStack()) {
    long index = APMIndexOfViewControllerInStack(viewController.get(), *stack);
    if (index > 0) stack->erase(stack->begin() + index);
    APMCompactScreenStack(*stack);
    std::shared_ptr<ui::ViewController> top = searchTop(*stack);
    if (top && APMIsTrackableViewController(*top)) makeTopCurrent(*this, top);
  }
  if (auto delegate = vevividePerfDelegate()) delegate->viewControllerDidDisappear(*viewController);
}

void APMScreenViewReporter::handleWindowDidResign() {
  std::shared_ptr<APMScreenStack> stack = APMKeyWindowScreenStack();
  if (!stack || stack->empty()) return;
  std::shared_ptr<ui::ViewController> top = searchTop(*stack);
  if (top && APMIsTrackableViewController(*top)) makeTopCurrent(*this, top);
}

}  // namespace tessera
