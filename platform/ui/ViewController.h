// ViewController: manages one screen's view: makes it on first use
// (loadView, then viewDidLoad), is told when it appears and disappears, and
// presents other controllers over it. A presented controller's view covers
// the window above the presenter's, which stays in place beneath; animated
// presentations slide it up from the bottom edge over 0.3 s and dismissals
// slide it back down.
//
// Controllers live in std::shared_ptr; the presenter owns the presented
// controller until it is dismissed, a parent owns its children.
//
// A controller is a runtime object (platform/runtime): its class is
// "UIViewController" unless a subclass hands the constructor a runtime class
// of its own (a subclass of that one, made with ClassBuilder). Appearance
// ends with the runtime messages "viewDidAppear:" and "viewDidDisappear:",
// which the class answers with the virtual methods, so that a method
// replaced at run time sees every controller's appearance.
//
// Thread-safety: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/runtime/Message.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/Device.h"

namespace tessera::ui {

class Storyboard;
class View;
class Window;

// The messages endAppearance() sends; their argument is the animated flag.
inline constexpr runtime::Message<void(bool animated)> kViewDidAppearMessage{"viewDidAppear:"};
inline constexpr runtime::Message<void(bool animated)> kViewDidDisappearMessage{"viewDidDisappear:"};

class ViewController : public runtime::RuntimeObject, public std::enable_shared_from_this<ViewController> {
 public:
  // The runtime class "UIViewController", registered on first use.
  static runtime::Class* runtimeClass();

  ViewController();
  // REQUIRES: cls is runtimeClass() or a registered subclass of it.
  explicit ViewController(runtime::Class* cls);
  ~ViewController() override;
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // The view, made with loadView() and followed by viewDidLoad() on first use.
  std::shared_ptr<View> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  void setView(std::shared_ptr<View> view);
  // Makes the view; the default makes a plain view the size of the screen.
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool /*animated*/) {}
  virtual void viewDidAppear(bool /*animated*/) {}
  virtual void viewWillDisappear(bool /*animated*/) {}
  virtual void viewDidDisappear(bool /*animated*/) {}
  virtual void didReceiveMemoryWarning() {}
  // The interface orientations this controller's screen can be shown in,
  // when it is a key window's root: the interface follows the device only
  // into these. All four unless a subclass says otherwise.
  virtual InterfaceOrientationMask supportedInterfaceOrientations() const { return kInterfaceOrientationMaskAll; }

  // Presents `controller` over this one's window and calls `completion`
  // (main thread) once it is on screen. Does nothing (and logs) while this
  // controller is not in a window or already presents one.
  void presentViewController(const std::shared_ptr<ViewController>& controller, bool animated,
                             std::function<void()> completion);
  // Dismisses the controller this one presents, or, when it presents none,
  // this one from its presenter; `completion` runs once it is gone. Asked
  // while the presentation is still under way, the dismissal follows as soon
  // as it has ended.
  void dismissViewControllerAnimated(bool animated, std::function<void()> completion);
  std::shared_ptr<ViewController> presentedViewController() const { return presented_; }
  std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }
  // True from the start of this controller's presentation until its
  // appearance has ended (viewDidAppear: included).
  bool isBeingPresented() const { return beingPresented_; }

  // Containment: a parent shows some of its children's views inside its own
  // and owns them. Adding a child takes it from its former parent.
  std::shared_ptr<ViewController> parentViewController() const { return parent_.lock(); }
  const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return children_; }
  void addChildViewController(const std::shared_ptr<ViewController>& child);
  void removeFromParentViewController();

  // The storyboard that made this controller, if one did.
  std::shared_ptr<Storyboard> storyboard() const { return storyboard_.lock(); }

  // Appearance calls made by windows, presentations and containers. A
  // container passes them on to the child it shows (shownChild()).
  void beginAppearance(bool appearing, bool animated);
  void endAppearance(bool appearing, bool animated);

 protected:
  // The child whose view a container shows now; null for a plain controller.
  virtual std::shared_ptr<ViewController> shownChild() const { return nullptr; }
  // Shows `to`'s view filling this controller's view in place of `from`'s
  // (either may be null), with their appearance calls when this controller
  // is in a window.
  void transitionChild(const std::shared_ptr<ViewController>& from, const std::shared_ptr<ViewController>& to,
                       bool animated);

 private:
  friend class Storyboard;

  std::shared_ptr<View> view_;
  std::shared_ptr<ViewController> presented_;
  std::weak_ptr<ViewController> presenting_;
  std::weak_ptr<Storyboard> storyboard_;
  std::weak_ptr<ViewController> parent_;
  std::vector<std::shared_ptr<ViewController>> children_;
  bool transitioning_ = false;
  bool beingPresented_ = false;
  // A dismissal asked during the presentation of presented_.
  std::function<void()> dismissalAfterPresenting_;
};

}  // namespace tessera::ui
