// ViewController: the camera screen, the initial screen of the storyboard
// "Main". The live cell image fills the screen in the selected colour mode;
// a settings panel slides up from the bottom with three live previews of the
// colour modes (plain, grayscale, palette), the pixel-size slider, the
// cell-shape picker and the colour-precision slider. Buttons take photos,
// start and stop recordings, switch between photo and video mode, flip the
// camera, open the help and open the settings; a tap on the picture cycles
// the colour mode (1 -> 3 -> 4 -> 1) and a pinch scales the cells.
//
// The outlets are filled by the storyboard (MainStoryboard.cc), which also
// connects each control to the action named after it.
//
// cameraState: 0 video mode idle, 1 recording, 2 photo mode (the start).
//
// Thread-safety: main thread only (actions, gestures, the recording timer
// and the photo library's completions all run there).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/ViewController.h"

namespace tessera {

namespace foundation {
class Error;
class Url;
class Value;
}
namespace ui {
class Button;
class Control;
class GestureRecognizer;
class Label;
class SegmentedControl;
class Slider;
class Timer;
class View;
}  // namespace ui

class CameraWrapper;
class PXImageToonCellsFilter;
class PXImageGrayscaleFilter;
class PXImageView;

class ViewController : public ui::ViewController {
 public:
  // Its runtime class, of this class's name, under the platform's "UIViewController".
  static runtime::Class* runtimeClass();
  ViewController();
  ~ViewController() override;

  // Outlets (the storyboard fills them in loadView()).
  std::shared_ptr<PXImageView> imgView1, imgView3, imgView4;
  std::shared_ptr<ui::Slider> settingsSlider;
  std::shared_ptr<ui::View> previewContainer;
  std::shared_ptr<ui::Button> previewParentContainer;
  std::shared_ptr<ui::SegmentedControl> shapePicker;
  std::shared_ptr<ui::Slider> colorPrecisionSlider;
  std::shared_ptr<ui::Button> previewButton1, previewButton3, previewButton4;
  std::shared_ptr<PXImageView> primaryView;
  std::shared_ptr<ui::Button> cameraTypeButton;
  std::shared_ptr<ui::Button> shutterButton;
  std::shared_ptr<ui::Label> timerLabel;
  std::shared_ptr<ui::Button> flipCameraButton, helpButton, settingsButton;
  // The panel's close control.
  std::shared_ptr<ui::Button> closeSettingsButton;

  // ui::ViewController.
  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  // Portrait only: the camera feeds the screen upright, and a turned device
  // still gets photos and recordings turned its way (CameraWrapper).
  ui::InterfaceOrientationMask supportedInterfaceOrientations() const override {
    return ui::kInterfaceOrientationMaskPortrait;
  }

  // Actions.
  void recordBtnClicked(const std::shared_ptr<ui::Control>& sender);
  void cameraBtnClicked(const std::shared_ptr<ui::Control>& sender);
  void flipBtnClicked(const std::shared_ptr<ui::Control>& sender);
  void optionsBtnClicked(const std::shared_ptr<ui::Control>& sender);
  void previewOutsideClicked(const std::shared_ptr<ui::Control>& sender);
  void closeSettingsBtnClicked(const std::shared_ptr<ui::Control>& sender);
  void preview1Clicked(const std::shared_ptr<ui::Control>& sender);
  void preview2Clicked(const std::shared_ptr<ui::Control>& sender);
  void preview3Clicked(const std::shared_ptr<ui::Control>& sender);
  void preview4Clicked(const std::shared_ptr<ui::Control>& sender);
  void settingsSliderValueChanged(const std::shared_ptr<ui::Control>& sender);
  void shapePickerValueChanged(const std::shared_ptr<ui::Control>& sender);
  void colorPrecisionValueChanged(const std::shared_ptr<ui::Control>& sender);
  void helpButtonClicked(const std::shared_ptr<ui::Control>& sender);
  void tapGesture(const std::shared_ptr<ui::GestureRecognizer>& recognizer);
  void pinchGesture(const std::shared_ptr<ui::GestureRecognizer>& recognizer);

  // Attaches the full-screen view to the stage of colour mode `mode`
  // (1 and 2 plain, 3 grayscale, 4 palette), makes that stage the one photos
  // and recordings come from, and stores the mode.
  void changeSelectedColorMode(int32_t mode);
  // Feeds each colour-mode stage only while something shown takes its
  // frames.
  void feedColorModeStages();
  void updateColorModeSelectionUI();
  void drawBorder(bool border, const std::shared_ptr<ui::Button>& button);
  // "Saved  ;-)": only once the asset is in the library.
  void showSavedHUD();
  // A save that did not land: the HUD says what failed (see
  // saveFailureText) and one line goes to the log with the whole reason.
  // `what` names the asset ("Photo", "Movie").
  void showSaveFailedHUD(const std::string& what, const std::optional<foundation::Error>& error);
  // The HUD text of a failed save: "Not saved: read-only folder", "Not
  // saved: disk full", "Not saved: too short" (nothing was recorded), else
  // "Not saved".
  static std::string saveFailureText(const std::optional<foundation::Error>& error);
  // A text-only HUD over the screen for `seconds`, which lets every press
  // through to the controls under it.
  void showTextHUD(const std::string& text, double seconds);
  void flashScreenOverlay();
  // The slider runs 0-1 over the cell widths 0.02-0.3.
  static float getPixelSizeFactorForSliderValue(float value);
  static float getSliderValueForPixelSizeFactor(float factor);
  void startVideoTimer();
  void stopVideoTimer();
  void videoTimerElapsed();

  const std::shared_ptr<CameraWrapper>& camera() const { return camera_; }
  uint64_t cameraState() const { return cameraState_; }
  const std::shared_ptr<PXImageGrayscaleFilter>& grayscaleFilter() const { return grayscaleFilter_; }
  const std::shared_ptr<PXImageToonCellsFilter>& olivetoneFilter() const { return olivetoneFilter_; }
  // The help overlay's controller shown last, if any.
  const std::shared_ptr<ui::ViewController>& help() const { return help_; }
  // Lets go of the camera and its chain (the camera stops).
  void shutDown();

  // The application quits: a recording under way is stopped and saved to
  // the photo library as the stop button does ("TookVideo_Ended" with its
  // duration), without a message. Returns whether one was under way.
  bool stopRecordingAtQuit();
  // Serves the main queue until the recording stopped at the quit is saved
  // (or its save failed) or `seconds` passed, and logs what became of it
  // (how much of what was recorded was saved, or where the movie is kept).
  // The whole clip is waited for until only the time to save a shorter one
  // is left; then the movie is cut at what was encoded by then and saved
  // whole. Past the time the movie is not handed to the library unless that
  // had begun (the library then takes it whole or not at all); a complete
  // movie stays in Documents. True when the save ended in time, or nothing
  // was stopped at the quit.
  bool awaitRecordingSavedAtQuit(double seconds);

 private:
  // Where each user action is reported to analytics, as an application
  // event (origin "app"). Main thread only, like every caller here.
  void logEvent(const std::string& name, const foundation::Value* parameters);
  // Fades the built-in help overlay in over the screen (the help button's
  // help when the help page is off, and what takes the place of a help page
  // that did not come). Returns whether it was shown.
  bool showHelpOverlay();
  // What the stop button does while recording: stops and saves the
  // recording (`saved` gets the outcome), unlocks the buttons, stops the
  // timer and logs "TookVideo_Ended".
  void stopRecording(std::function<void(const std::optional<foundation::Url>& assetURL,
                                        const std::optional<foundation::Error>& error)>
                         saved);

  std::shared_ptr<CameraWrapper> camera_;
  uint64_t cameraState_ = 2;
  std::shared_ptr<ui::Timer> videoTimer_;
  std::optional<double> videoStartTime_;
  std::shared_ptr<ui::ViewController> help_;
  std::shared_ptr<PXImageToonCellsFilter> olivetoneFilter_;
  std::shared_ptr<PXImageGrayscaleFilter> grayscaleFilter_;
  // The save of the recording stopped at the quit.
  struct QuitRecording {
    bool done = false;
    // Stopped by the user before the quit, its save still under way: the
    // stop's own completion answers it (CameraWrapper::lastSaveAnswered).
    bool stoppedBefore = false;
  };
  std::shared_ptr<QuitRecording> quitRecording_;
  // How much of the recording stopped at the quit its movie holds, in words.
  std::string quitClipLength() const;
};

}  // namespace tessera
