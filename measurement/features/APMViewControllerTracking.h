// View-controller tracking: finds, without help from the application, which
// view controller is on screen. Hooks replace the runtime methods
// "viewDidAppear:" and "viewDidDisappear:" of "UIViewController"; the key
// window keeps a stack of the controllers that appeared on it (held weakly,
// in order of appearance), and after every appearance, disappearance or
// change of key window the controller whose screen counts as current goes
// to the shared APMScreenViewReporter.
//
// Windows are not runtime objects here, so each window's stack is kept in a
// table keyed by the window (dropped when the window goes) rather than
// attached to it.
//
// Thread-safety: main thread only (appearance calls and notifications),
// except the screen accessors, which may be called from any thread.
#pragma once

#include <memory>
#include <vector>

namespace tessera {

namespace ui {
class ViewController;
}
class APMScreen;

// A window's stack: controllers in order of appearance, the latest last;
// an entry empties itself when its controller is freed.
using APMScreenStack = std::vector<std::weak_ptr<ui::ViewController>>;

// Installs the hooks once per process; later calls do nothing. Refused
// with 36001 when the Info.plist switch is off, 36005 when a class
// "DAVEDatabase" exists, 36003/36004 when the methods are missing.
void APMInstallViewControllerHooks();

// The screen attached to a controller (its associated object), or null.
std::shared_ptr<APMScreen> APMViewControllerScreen(const ui::ViewController& viewController);
void APMSetViewControllerScreen(ui::ViewController& viewController, std::shared_ptr<APMScreen> screen);

// The key window's stack, made on first use; null without a key window.
std::shared_ptr<APMScreenStack> APMKeyWindowScreenStack();
// The index of that very controller in the stack, or -1.
long APMIndexOfViewControllerInStack(const ui::ViewController* viewController, const APMScreenStack& stack);
// Removes the emptied entries.
void APMCompactScreenStack(APMScreenStack& stack);
// Its view is loaded and lies inside the key window.
bool APMIsTrackableViewController(const ui::ViewController& viewController);
// The controller whose screen counts as current; null (with 31011) for an
// empty stack.
std::shared_ptr<ui::ViewController> APMTopViewControllerInStack(APMScreenStack& stack);

}  // namespace tessera
