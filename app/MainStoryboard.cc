/*
 * Builds the camera screen's view tree in code and registers factories for the app's screens under
 * one storyboard name. The storyboard creates a ViewController, whose loadView() hands itself to
 * buildCameraScreen; that stores each view it makes in the controller's own members, so the
 * controller's actions can reach them later. The connect helpers then tie controls and gestures to
 * member functions through weak references. Frames are computed once from the main screen's
 * bounds, and the order in which views are added decides what covers what.
 */
#include "app/MainStoryboard.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/BundleImage.h"
#include "app/HelpBrowserViewController.h"
#include "app/HelpViewController.h"
#include "app/ViewController.h"
#include "imaging/pipeline/PXImageView.h"
#include "platform/ui/Button.h"
#include "platform/ui/Font.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Label.h"
#include "platform/ui/Screen.h"
#include "platform/ui/SegmentedControl.h"
#include "platform/ui/Slider.h"
#include "platform/ui/Storyboard.h"

namespace tessera {
namespace {

using ControlAction = void (ViewController::*)(const std::shared_ptr<ui::Control>&);
using GestureAction = void (ViewController::*)(const std::shared_ptr<ui::GestureRecognizer>&);

// The settings panel keeps the touches that land on it, so a tap between
// its controls neither closes it (the backdrop) nor reaches the picture.
class PanelView : public ui::View {
 public:
  using ui::View::View;
  // All four phases are overridden, so a touch that starts on the panel is swallowed through to
  // its end or cancellation.
  void touchesBegan(const ui::TouchSet&) override {}
  void touchesMoved(const ui::TouchSet&) override {}
  void touchesEnded(const ui::TouchSet&) override {}
  void touchesCancelled(const ui::TouchSet&) override {}
};

// Wraps a member function as a control's action. The controller must already be owned by a
// shared_ptr, since shared_from_this() throws otherwise; this cannot run from its constructor. The
// closure holds only a weak pointer because the controller owns the control, and a strong capture
// would form a cycle that keeps both alive.
void connect(ViewController& controller, const std::shared_ptr<ui::Control>& control, ControlAction action,
             ui::ControlEvents events) {
  std::shared_ptr<ViewController> self = std::static_pointer_cast<ViewController>(controller.shared_from_this());
  std::weak_ptr<ViewController> weak = self;
  control->addTarget(
      self,
      [weak, action](const std::shared_ptr<ui::Control>& sender) {
        // The locked pointer keeps the controller alive for the whole call; once the controller is
        // gone, the event is dropped.
        if (auto strong = weak.lock()) ((*strong).*action)(sender);
      },
      events);
}

void connect(ViewController& controller, const std::shared_ptr<ui::GestureRecognizer>& recognizer,
             GestureAction action) {
  std::shared_ptr<ViewController> self = std::static_pointer_cast<ViewController>(controller.shared_from_this());
  std::weak_ptr<ViewController> weak = self;
  recognizer->addTarget(self, [weak, action](const std::shared_ptr<ui::GestureRecognizer>& sender) {
    if (auto strong = weak.lock()) ((*strong).*action)(sender);
  });
}

std::shared_ptr<ui::Button> imageButton(ui::Rect frame, const char* image) {
  auto button = ui::Button::create(frame);
  button->setImage(bundleImageNamed(image), ui::kControlStateNormal);
  return button;
}

// The size of 13 must match captionFont in buildCameraScreen, which measures the settings captions
// before they are made here.
std::shared_ptr<ui::Label> caption(ui::Rect frame, const char* text) {
  auto label = ui::Label::create(frame);
  label->setText(text);
  label->setTextColor(ui::Color::white());
  label->setFont(ui::Font::systemFontOfSize(13));
  return label;
}

}  // namespace

void buildCameraScreen(ViewController& c) {
  const ui::Rect screen = ui::Screen::mainScreen()->bounds();
  const double w = screen.size.width;
  const double h = screen.size.height;

  auto root = ui::View::create(ui::Rect{{0, 0}, screen.size});
  root->setBackgroundColor(ui::Color::black());
  c.setView(root);

  // Added first, so the bars and the settings backdrop lie above the live picture.
  c.primaryView = PXImageView::create(ui::Rect{{0, 0}, screen.size});
  root->addSubview(c.primaryView);
  auto tap = std::make_shared<ui::TapGestureRecognizer>();
  auto pinch = std::make_shared<ui::PinchGestureRecognizer>();
  c.primaryView->addGestureRecognizer(tap);
  c.primaryView->addGestureRecognizer(pinch);
  connect(c, tap, &ViewController::tapGesture);
  connect(c, pinch, &ViewController::pinchGesture);

  // Top bar: help on the left, flip on the right, the recording time between.
  c.helpButton = imageButton(ui::Rect{{12, 24}, {44, 44}}, "helpButton");
  // 56 is the button's 44 plus a margin of 12, mirroring the help button on the left.
  c.flipCameraButton = imageButton(ui::Rect{{w - 56, 24}, {44, 44}}, "flipCamera");
  c.timerLabel = ui::Label::create(ui::Rect{{w / 2 - 50, 30}, {100, 32}});
  c.timerLabel->setTextColor(ui::Color::white());
  c.timerLabel->setTextAlignment(ui::TextAlignment::Center);
  c.timerLabel->setFont(ui::Font::boldSystemFontOfSize(20));
  c.timerLabel->setBackgroundColor(ui::Color::colorWithWhite(0.0, 0.4));
  c.timerLabel->setHidden(true);

  // Bottom bar: mode switch, shutter, settings.
  const double barY = h - 96;
  // The three buttons are centred at one sixth, one half and five sixths of the width: at w = 360
  // the centres are 60, 180 and 300. The extra 8 centres the 56-high buttons on the 72-high
  // shutter.
  c.cameraTypeButton = imageButton(ui::Rect{{w / 6 - 28, barY + 8}, {56, 56}}, "cameraTypePhoto");
  c.shutterButton = imageButton(ui::Rect{{w / 2 - 36, barY}, {72, 72}}, "ShutterButton");
  c.settingsButton = imageButton(ui::Rect{{w * 5 / 6 - 28, barY + 8}, {56, 56}}, "settingsButton");
  for (const auto& view : std::initializer_list<std::shared_ptr<ui::View>>{
           c.helpButton, c.flipCameraButton, c.timerLabel, c.cameraTypeButton, c.shutterButton, c.settingsButton}) {
    root->addSubview(view);
  }

  // The settings panel on its backdrop, closed (below the screen).
  c.previewParentContainer = ui::Button::create(ui::Rect{{0, 0}, screen.size});
  // The backdrop is a full-screen button, so a tap outside the panel arrives as an ordinary
  // control event. Being added after the bars, it covers them while shown.
  c.previewParentContainer->setBackgroundColor(ui::Color::colorWithWhite(0.0, 0.35));
  c.previewParentContainer->setHidden(true);
  root->addSubview(c.previewParentContainer);
  // The last row ends at side + 150, which is 259 for w = 375 (side 109). Adding a row or making
  // one taller means checking this height again.
  const double panelHeight = 300;
  c.previewContainer = std::make_shared<PanelView>(ui::Rect{{0, h}, {w, panelHeight}});
  c.previewContainer->setBackgroundColor(ui::Color::colorWithWhite(0.08, 0.92));
  // As a child of the backdrop, the panel is hidden and shown along with it.
  c.previewParentContainer->addSubview(c.previewContainer);

  const double gap = 12;
  // Three squares and four gaps fill the width: at w = 360 the side is 104, with squares at x =
  // 12, 128 and 244.
  const double side = (w - 4 * gap) / 3;
  // Pointers to the controller's members, so the loop can fill them in place. The three arrays run
  // in parallel: entry i of each must belong to the same preview.
  std::shared_ptr<PXImageView>* previews[] = {&c.imgView1, &c.imgView3, &c.imgView4};
  std::shared_ptr<ui::Button>* frames[] = {&c.previewButton1, &c.previewButton3, &c.previewButton4};
  const ControlAction picks[] = {&ViewController::preview1Clicked, &ViewController::preview3Clicked,
                                 &ViewController::preview4Clicked};
  for (int i = 0; i < 3; ++i) {
    const ui::Rect frame{{gap + i * (side + gap), 36}, {side, side}};
    *previews[i] = PXImageView::create(frame);
    (*previews[i])->setUserInteractionEnabled(false);
    (*previews[i])->setClipsToBounds(true);
    *frames[i] = ui::Button::create(frame);
    // The picture goes in before the button of the same frame, so the button lies on top and takes
    // the tap.
    c.previewContainer->addSubview(*previews[i]);
    c.previewContainer->addSubview(*frames[i]);
    connect(c, *frames[i], picks[i], ui::kControlEventTouchUpInside);
  }
  c.closeSettingsButton = ui::Button::create(ui::Rect{{w - 44, 0}, {44, 36}});
  auto closeMark = caption(ui::Rect{{0, 0}, {44, 36}}, "\xC3\x97");  // multiplication sign
  closeMark->setTextAlignment(ui::TextAlignment::Center);
  closeMark->setFont(ui::Font::systemFontOfSize(24));
  // The mark covers the whole button, so it must let touches through to it.
  closeMark->setUserInteractionEnabled(false);
  c.closeSettingsButton->addSubview(closeMark);
  c.previewContainer->addSubview(c.closeSettingsButton);
  c.previewContainer->addSubview(caption(ui::Rect{{gap, 6}, {w - 60, 24}}, "Colour mode"));

  // The captions take the width their text needs, so that no control
  // starts under one (a slider's thumb at its start would cover it).
  const char* const captions[] = {"Pixel size", "Cell shape", "Colour precision"};
  std::shared_ptr<ui::Font> captionFont = ui::Font::systemFontOfSize(13);
  double captionWidth = 0;
  for (const char* text : captions) captionWidth = std::max(captionWidth, std::ceil(captionFont->widthOfLine(text)));
  // The cap puts controlX at w / 2 at most, so long captions cannot squeeze out the controls: at w
  // = 360 a caption gets up to 156, leaving a control 168 wide from x = 180.
  captionWidth = std::min(captionWidth, w / 2 - 2 * gap);
  const double controlX = gap + captionWidth + gap;
  const double controlWidth = w - controlX - gap;

  double y = 36 + side + 8;
  c.previewContainer->addSubview(caption(ui::Rect{{gap, y}, {captionWidth, 30}}, captions[0]));
  c.settingsSlider = ui::Slider::create(ui::Rect{{controlX, y}, {controlWidth, 30}});
  c.previewContainer->addSubview(c.settingsSlider);
  // A row's height of 30 plus a space of 8.
  y += 38;
  c.previewContainer->addSubview(caption(ui::Rect{{gap, y}, {captionWidth, 30}}, captions[1]));
  c.shapePicker = ui::SegmentedControl::create(ui::Rect{{controlX, y}, {controlWidth, 30}});
  // The segment order matches the numbers the toon cell shader tests in shapeMode: 0 triangles, 1
  // squares, 2 hexagons.
  c.shapePicker->insertSegmentWithTitle("Triangles", 0, false);
  c.shapePicker->insertSegmentWithTitle("Squares", 1, false);
  c.shapePicker->insertSegmentWithTitle("Hexagons", 2, false);
  c.previewContainer->addSubview(c.shapePicker);
  y += 38;
  c.previewContainer->addSubview(caption(ui::Rect{{gap, y}, {captionWidth, 30}}, captions[2]));
  c.colorPrecisionSlider = ui::Slider::create(ui::Rect{{controlX, y}, {controlWidth, 30}});
  c.previewContainer->addSubview(c.colorPrecisionSlider);

  // Connecting comes last because connect dereferences the control, so each member must be filled
  // by now. The preview buttons were connected in their loop.
  connect(c, c.shutterButton, &ViewController::recordBtnClicked, ui::kControlEventTouchUpInside);
  connect(c, c.cameraTypeButton, &ViewController::cameraBtnClicked, ui::kControlEventTouchUpInside);
  connect(c, c.flipCameraButton, &ViewController::flipBtnClicked, ui::kControlEventTouchUpInside);
  connect(c, c.settingsButton, &ViewController::optionsBtnClicked, ui::kControlEventTouchUpInside);
  connect(c, c.helpButton, &ViewController::helpButtonClicked, ui::kControlEventTouchUpInside);
  connect(c, c.previewParentContainer, &ViewController::previewOutsideClicked, ui::kControlEventTouchUpInside);
  connect(c, c.closeSettingsButton, &ViewController::closeSettingsBtnClicked, ui::kControlEventTouchUpInside);
  connect(c, c.settingsSlider, &ViewController::settingsSliderValueChanged, ui::kControlEventValueChanged);
  connect(c, c.shapePicker, &ViewController::shapePickerValueChanged, ui::kControlEventValueChanged);
  connect(c, c.colorPrecisionSlider, &ViewController::colorPrecisionValueChanged, ui::kControlEventValueChanged);
}

void registerMainStoryboard() {
  auto storyboard = ui::Storyboard::create();
  // make_shared gives the controller the shared ownership that connect relies on.
  storyboard->registerViewController("ViewController", [] { return std::make_shared<ViewController>(); });
  storyboard->registerViewController("Help", [] { return HelpViewController::create(); });
  storyboard->registerViewController("helpWebView", [] { return HelpBrowserViewController::create(); });
  // Must be one of the identifiers registered above.
  storyboard->setInitialViewControllerIdentifier("ViewController");
  ui::Storyboard::registerStoryboard(kMainStoryboardName, storyboard);
}

}  // namespace tessera
