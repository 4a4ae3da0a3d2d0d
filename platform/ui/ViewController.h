// ViewController: manages one screen's view: makes it on first use
// (loadView, then viewDidLoad), is told when it appears and disappears, and
// presents other controllers over it. A presented controller's view covers
// the window above the presenter's, which stays in place beneath; animated
// presentations slide it up from the bottom edge over 0.3 s and dismissals
// slide it back down.
//
// Controllers live in std::shared_ptr; the presenter owns the presented
// controller until it is dismissed.
//
// Thread-safety: main thread only.
#pragma once

#include <functional>
#include <memory>

#include "platform/ui/Device.h"

namespace tessera::ui {

class Storyboard;
class View;
class Window;

class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  ViewController() = default;
  virtual ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // The view, made with loadView() and followed by viewDidLoad() on first use.
  std::shared_ptr<View> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  void setView(std::shared_ptr<View> view) { view_ = std::move(view); }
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
  // this one from its presenter; `completion` runs once it is gone.
  void dismissViewControllerAnimated(bool animated, std::function<void()> completion);
  std::shared_ptr<ViewController> presentedViewController() const { return presented_; }
  std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }

  // The storyboard that made this controller, if one did.
  std::shared_ptr<Storyboard> storyboard() const { return storyboard_.lock(); }

  // Appearance calls made by windows and presentations.
  void beginAppearance(bool appearing, bool animated);
  void endAppearance(bool appearing, bool animated);

 private:
  friend class Storyboard;

  std::shared_ptr<View> view_;
  std::shared_ptr<ViewController> presented_;
  std::weak_ptr<ViewController> presenting_;
  std::weak_ptr<Storyboard> storyboard_;
  bool transitioning_ = false;
};

}  // namespace tessera::ui
