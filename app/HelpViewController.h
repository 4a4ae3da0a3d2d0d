// HelpViewController: the help overlay, a full-screen help picture laid over
// the camera screen; a tap anywhere on it fades it away. The camera screen
// adds its view over its own and keeps the controller until the next time
// help opens.
//
// The picture is the bundle's "help"; on views at most 480 points tall the
// shorter "help_35" takes its place when the overlay appears. Appearing
// records that help has been shown (UserSettings::helpAlreadyShown).
//
// Thread-safety: main thread only.
#pragma once

#include <memory>

#include "platform/ui/ViewController.h"

namespace tessera {

namespace ui {
class Button;
class Control;
}  // namespace ui

class HelpViewController : public ui::ViewController {
 public:
  // Its runtime class, of this class's name, under the platform's "UIViewController".
  static runtime::Class* runtimeClass();
  static std::shared_ptr<HelpViewController> create();
  HelpViewController();

  // The full-screen button that carries the picture and sends bgClicked().
  // Held weakly; the view owns it.
  std::shared_ptr<ui::Button> fullButton() const { return fullButton_.lock(); }
  void setFullButton(const std::shared_ptr<ui::Button>& button) { fullButton_ = button; }

  // ViewController.
  void loadView() override;
  void viewWillAppear(bool animated) override;

  // Fades the view out over 0.3 s, then takes it from its superview.
  void bgClicked(const std::shared_ptr<ui::Control>& sender);

 private:
  std::weak_ptr<ui::Button> fullButton_;
};

}  // namespace tessera
