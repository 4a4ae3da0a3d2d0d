/*
 * Lays a picture button over the whole view and fades the view out when it is tapped. loadView()
 * builds the button with the standard picture, viewWillAppear() swaps the picture once the view's
 * real height is known, and bgClicked() ends the overlay by removing the view, not by dismissing
 * the controller.
 */
#include "app/HelpViewController.h"

#include "app/BundleImage.h"
#include "app/UserSettings.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/ui/Button.h"
#include "platform/ui/Screen.h"
#include "platform/ui/View.h"

namespace tessera {
namespace {

constexpr double kOverlayFadeSeconds = 0.3;
// Views up to this height (in points) get the shorter picture.
constexpr double kShortScreenHeight = 480.0;

// The overlay's view: its picture button always covers it, whatever frame
// the camera screen gives it.
class OverlayView : public ui::View {
 public:
  using ui::View::View;
  void layoutSubviews() override {
    for (const std::shared_ptr<ui::View>& subview : subviews()) subview->setFrame(bounds());
  }
};

}  // namespace

runtime::Class* HelpViewController::runtimeClass() {
  static runtime::Class* const cls =
      runtime::ClassBuilder<HelpViewController>("HelpViewController", ui::ViewController::runtimeClass()).registerClass();
  return cls;
}

HelpViewController::HelpViewController() : ui::ViewController(runtimeClass()) {}

std::shared_ptr<HelpViewController> HelpViewController::create() { return std::make_shared<HelpViewController>(); }

void HelpViewController::loadView() {
  const ui::Rect bounds = ui::Screen::mainScreen()->bounds();
  auto view = std::make_shared<OverlayView>(bounds);
  view->setBackgroundColor(ui::Color::clear());
  // Not opaque, so what lies behind shows through wherever the picture does not cover it.
  view->setOpaque(false);

  auto button = ui::Button::create(bounds);
  button->setImage(bundleImageNamed("help"), ui::kControlStateNormal);
  // Weak, because the controller owns the button through its view.
  std::weak_ptr<ui::ViewController> weakSelf = weak_from_this();
  button->addTarget(
      shared_from_this(),
      [weakSelf](const std::shared_ptr<ui::Control>& sender) {
        if (auto self = std::static_pointer_cast<HelpViewController>(weakSelf.lock())) self->bgClicked(sender);
      },
      ui::kControlEventTouchUpInside);
  view->addSubview(button);
  setFullButton(button);
  setView(view);
}

void HelpViewController::viewWillAppear(bool animated) {
  ui::ViewController::viewWillAppear(animated);
  std::shared_ptr<ui::Button> button = fullButton();
  // Measured on the view's frame, not the screen, and the limit is included: 480 takes the shorter
  // picture, 481 keeps the standard one.
  if (button && view()->frame().size.height <= kShortScreenHeight) {
    button->setImage(bundleImageNamed("help_35"), ui::kControlStateNormal);
  }
  UserSettings::setHelpAlreadyShown(true);
}

void HelpViewController::bgClicked(const std::shared_ptr<ui::Control>& /*sender*/) {
  // Both closures hold the view itself, so the fade can finish even if the controller is released
  // meanwhile.
  std::shared_ptr<ui::View> overlay = view();
  ui::View::animateWithDuration(
      kOverlayFadeSeconds, [overlay] { overlay->setAlpha(0.0); },
      [overlay](bool /*finished*/) { overlay->removeFromSuperview(); });
}

}  // namespace tessera
