#include "app/ViewController.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "app/BundleImage.h"
#include "app/CameraWrapper.h"
#include "app/HelpBrowserViewController.h"
#include "app/MainStoryboard.h"
#include "app/PXImageToonCellsFilter.h"
#include "app/PXImageTrianglesFilter.h"
#include "app/UserSettings.h"
#include "app/VQRemoteConfiguration.h"
#include "app/hud/HDProgressHUD.h"
#include "imaging/filters/color/LookupImage.h"
#include "imaging/filters/color/PXImageGrayscaleFilter.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "imaging/pipeline/PXImagePicture.h"
#include "imaging/pipeline/PXImageVideoCamera.h"
#include "imaging/pipeline/PXImageView.h"
#include "measurement/engine/RUDAnalytics.h"
#include "platform/base/Log.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/media/AssetWriter.h"
#include "platform/foundation/Value.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/ui/AlertView.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/ui/Button.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"
#include "platform/ui/SegmentedControl.h"
#include "platform/ui/Slider.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/Timer.h"

namespace tessera {
namespace {

constexpr uint64_t kVideoIdle = 0;
constexpr uint64_t kRecording = 1;
constexpr uint64_t kPhotoMode = 2;

constexpr double kPanelSeconds = 0.25;
constexpr double kFadeSeconds = 0.3;
constexpr double kHUDSeconds = 0.6;
constexpr double kFailureHUDSeconds = 2.0;
constexpr double kTimerInterval = 0.2;
// Of the quit's time for a recording, what is kept at the end for a clip cut
// at what was encoded: the frame being drawn, then finishing the movie and
// copying it into the library, on a loaded machine.
constexpr double kQuitSecondsToSaveACutClip = 4.0;
// The saved-photos group, for the enumeration that makes the system ask.
constexpr uint32_t kSavedPhotosGroup = 16;

constexpr const char* kNoLibraryAccessMessage =
    "In order to take photos or videos, you'll need to give Tovalin permission to access your photo library in the "
    "iOS settings app.";

double now() { return foundation::Date::now().timeIntervalSince1970(); }

void setNormalImage(const std::shared_ptr<ui::Button>& button, const char* name) {
  if (button) button->setImage(bundleImageNamed(name), ui::kControlStateNormal);
}

}  // namespace

runtime::Class* ViewController::runtimeClass() {
  static runtime::Class* const cls =
      runtime::ClassBuilder<ViewController>("ViewController", ui::ViewController::runtimeClass()).registerClass();
  return cls;
}

ViewController::ViewController() : ui::ViewController(runtimeClass()) {}

ViewController::~ViewController() {
  if (videoTimer_) videoTimer_->invalidate();
}

void ViewController::loadView() { buildCameraScreen(*this); }

void ViewController::viewDidLoad() {
  ui::ViewController::viewDidLoad();
  camera_ = CameraWrapper::create();
  auto output = camera_->output();
  output->addTarget(primaryView);
  for (const auto& view : {primaryView, imgView4, imgView3, imgView1}) view->setFillMode(PXImageViewFillAspectFill);
  grayscaleFilter_ = PXImageGrayscaleFilter::create();
  grayscaleFilter_->addTarget(imgView3);
  // The palette mode draws the chain's cells itself, recoloured at the
  // cells' sample points, rather than recolouring the whole drawn frame: the
  // same picture for a fraction of the work. It takes the frames the chain
  // takes and follows its settings.
  olivetoneFilter_ = PXImageToonCellsFilter::create();
  olivetoneFilter_->setPalette(PXImagePicture::createWithImage(lookupImageNamed("lookup_olivetone.png")));
  olivetoneFilter_->followSettingsOf(std::dynamic_pointer_cast<PXImageToonCellsFilter>(output));
  olivetoneFilter_->addTarget(imgView4);
  feedColorModeStages();
  cameraState_ = kPhotoMode;
}

void ViewController::viewWillAppear(bool animated) {
  ui::ViewController::viewWillAppear(animated);
  flipCameraButton->setHidden(CameraWrapper::cameraCount() < 2);
}

void ViewController::viewDidAppear(bool animated) {
  ui::ViewController::viewDidAppear(animated);
  if (!camera_) return;
  camera_->setPixelSizeFactor(UserSettings::pixelSize());
  camera_->setPixelShape(UserSettings::pixelShape());
  camera_->setColorPrecision(UserSettings::colorPrecision());
  changeSelectedColorMode(UserSettings::colorMode());
  if (UserSettings::cameraMode() == 2) camera_->flipCamera();
}

void ViewController::recordBtnClicked(const std::shared_ptr<ui::Control>&) {
  switch (photos::PhotoLibrary::authorizationStatus()) {
    case photos::AuthorizationStatus::Restricted:
    case photos::AuthorizationStatus::Denied:
      ui::AlertView::create("Whoops!", kNoLibraryAccessMessage, "Close")->show();
      return;
    case photos::AuthorizationStatus::NotDetermined: {
      // Touching the library is what makes the system ask the user.
      photos::PhotoLibrary library;
      library.enumerateGroupsWithTypes(kSavedPhotosGroup, [](const photos::AssetsGroup*, bool*) {}, nullptr);
      break;
    }
    case photos::AuthorizationStatus::Authorized:
      break;
  }
  if (!camera_) return;

  auto photoParameters = std::make_shared<foundation::Value>(foundation::Value::dictionary({
      {"CameraType", camera_->cameraPosition() == 1 ? "Back" : "Front"},
      {"PixelScale", camera_->pixelSizeFactor()},
      {"PixelShape", camera_->pixelShape()},
      {"ColorMode", static_cast<int64_t>(UserSettings::colorMode())},
      {"ColorPrecision", UserSettings::colorPrecision()},
  }));

  std::weak_ptr<ViewController> weakSelf = std::static_pointer_cast<ViewController>(shared_from_this());
  const std::shared_ptr<ui::Button> lockedWhileRecording[] = {flipCameraButton, cameraTypeButton, helpButton,
                                                              settingsButton};
  switch (cameraState_) {
    case kVideoIdle:
      camera_->startVideo();
      for (const auto& button : lockedWhileRecording) button->setEnabled(false);
      startVideoTimer();
      cameraState_ = kRecording;
      setNormalImage(shutterButton, "VideoStop");
      timerLabel->setText("00:00");
      logEvent("TookVideo_Started", nullptr);
      break;
    case kRecording:
      stopRecording([weakSelf](const std::optional<foundation::Url>& assetURL,
                               const std::optional<foundation::Error>& error) {
        auto self = weakSelf.lock();
        if (!self) return;
        if (assetURL) {
          self->showSavedHUD();
        } else {
          self->showSaveFailedHUD("Movie", error);
        }
      });
      break;
    default:
      flashScreenOverlay();
      camera_->capturePhotoWithCompletionBlock(
          [weakSelf, photoParameters](const ui::Image& image, const std::optional<foundation::Error>& error) {
            auto self = weakSelf.lock();
            if (!self) return;
            // The image is the photo read back from the library: there is
            // one only when the save landed.
            if (image) {
              self->showSavedHUD();
            } else {
              self->showSaveFailedHUD("Photo", error);
            }
            self->logEvent("TookPhoto", photoParameters.get());
          });
      break;
  }
  timerLabel->setHidden(cameraState_ != kRecording);
}

void ViewController::stopRecording(std::function<void(const std::optional<foundation::Url>& assetURL,
                                                     const std::optional<foundation::Error>& error)>
                                       saved) {
  camera_->stopVideoWithCompletionBlock(std::move(saved));
  // A stage kept fed for the recording alone draws for nobody now.
  feedColorModeStages();
  const std::shared_ptr<ui::Button> lockedWhileRecording[] = {flipCameraButton, cameraTypeButton, helpButton,
                                                              settingsButton};
  for (const auto& button : lockedWhileRecording) button->setEnabled(true);
  const double duration = videoStartTime_ ? now() - *videoStartTime_ : 0.0;
  stopVideoTimer();
  cameraState_ = kVideoIdle;
  setNormalImage(shutterButton, "VideoRecord");
  const foundation::Value parameters = foundation::Value::dictionary({{"VideoDuration", static_cast<float>(duration)}});
  logEvent("TookVideo_Ended", &parameters);
}

bool ViewController::stopRecordingAtQuit() {
  if (!camera_) return false;
  if (cameraState_ != kRecording) {
    // A recording stopped just before the quit may still be on its way to
    // the library: the quit waits for it as for one stopped now.
    if (camera_->lastSaveAnswered()) return false;
    auto outcome = std::make_shared<QuitRecording>();
    outcome->stoppedBefore = true;
    quitRecording_ = outcome;
    return true;
  }
  auto outcome = std::make_shared<QuitRecording>();
  quitRecording_ = outcome;
  // No message: the window is closing. What became of the clip is logged.
  std::weak_ptr<ViewController> weakSelf = std::static_pointer_cast<ViewController>(shared_from_this());
  stopRecording([outcome, weakSelf](const std::optional<foundation::Url>& assetURL,
                                    const std::optional<foundation::Error>& error) {
    outcome->done = true;
    if (assetURL) {
      auto self = weakSelf.lock();
      base::Log::writef(base::LogLevel::Notice,
                        "The recording under way at the quit was saved to the photo library: %s (%s)",
                        assetURL->path().c_str(), self ? self->quitClipLength().c_str() : "");
    } else {
      auto self = weakSelf.lock();
      const auto waitsAt = self && self->camera_ ? self->camera_->lastClipWaitsAt() : std::nullopt;
      base::Log::writef(base::LogLevel::Error, "The recording under way at the quit was not saved: %s%s",
                        error ? error->localizedDescription().c_str() : "unknown reason",
                        waitsAt ? ("; it is kept in " + *waitsAt + ", and the next launch saves it there").c_str()
                                : "");
    }
  });
  timerLabel->setHidden(true);
  return true;
}

bool ViewController::awaitRecordingSavedAtQuit(double seconds) {
  auto outcome = quitRecording_;
  if (!outcome) return true;
  // The movie is finished on the recording's and the writer's queues, then
  // handed to the library from the main queue: the main queue is served
  // meanwhile. On a loaded machine the frames still waiting to be drawn and
  // encoded can take longer than the quit has: the whole clip is waited for
  // only as long as leaves time to save a shorter one, cut at what was
  // encoded by then, rather than lose it all.
  const auto saved = [&] { return outcome->done || (outcome->stoppedBefore && camera_ && camera_->lastSaveAnswered()); };
  const double wholeClipSeconds = seconds - kQuitSecondsToSaveACutClip;
  // A recording stopped before the quit whose save did not land says where
  // its clip waits (its completion shows only on the closing screen).
  const auto stoppedBeforeSaid = [&] {
    const auto waitsAt = camera_ ? camera_->lastClipWaitsAt() : std::nullopt;
    if (outcome->stoppedBefore && waitsAt) {
      base::Log::writef(base::LogLevel::Error,
                        "The recording stopped before the quit is not in the photo library: it is kept in %s, and "
                        "the next launch saves it there",
                        waitsAt->c_str());
    }
    return true;
  };
  if (wholeClipSeconds > 0 && dispatch::RunLoop::runUntil(saved, wholeClipSeconds)) return stoppedBeforeSaid();
  if (!saved() && camera_) camera_->cutRecordingShort();
  if (dispatch::RunLoop::runUntil(saved, std::min(seconds, kQuitSecondsToSaveACutClip))) return stoppedBeforeSaid();
  // The writer puts its movie in Documents only once it is complete, and the
  // library takes a movie whole or not at all: nothing half-written stays.
  const bool copying = camera_ && camera_->abandonLibrarySave();
  auto writer = camera_ ? camera_->movieWriter() : nullptr;
  const bool complete = writer && writer->assetWriter() &&
                        writer->assetWriter()->status() == media::AssetWriterStatus::Completed && camera_->movieURL();
  if (complete) {
    const std::string waitsAt = camera_->lastClipWaitsAt().value_or(camera_->movieURL()->path());
    base::Log::writef(base::LogLevel::Error,
                      "The recording %s the quit was not saved to the photo library within %.1f s%s: the "
                      "clip (%s) is kept in %s, and the next launch saves it there unless this save lands first",
                      outcome->stoppedBefore ? "stopped before" : "under way at", seconds,
                      copying ? " (it was still being copied there, and lands whole or not at all)" : "",
                      quitClipLength().c_str(), waitsAt.c_str());
  } else {
    base::Log::writef(base::LogLevel::Error,
                      "The recording under way at the quit could not be finished within %.1f s: not saved to the "
                      "photo library",
                      seconds);
  }
  return false;
}

std::string ViewController::quitClipLength() const {
  auto writer = camera_ ? camera_->movieWriter() : nullptr;
  if (!writer || !writer->assetWriter()) return "";
  const double recorded = writer->recordedDuration().seconds();
  const double encoded = writer->assetWriter()->encodedDuration().seconds();
  char text[128];
  // A cut that came when the writer had caught up loses nothing the line
  // could show: the clip then holds all that was recorded.
  if (writer->isCutShort() && std::lround(encoded * 10) < std::lround(recorded * 10)) {
    std::snprintf(text, sizeof text, "%.1f s of the %.1f s recorded; the rest could not be encoded before the quit",
                  encoded, recorded);
  } else {
    std::snprintf(text, sizeof text, "all %.1f s recorded", recorded);
  }
  return text;
}

void ViewController::cameraBtnClicked(const std::shared_ptr<ui::Control>&) {
  if (cameraState_ == kVideoIdle) {
    cameraState_ = kPhotoMode;
    setNormalImage(shutterButton, "ShutterButton");
    setNormalImage(cameraTypeButton, "cameraTypePhoto");
    logEvent("SwitchedToPhotoMode", nullptr);
  } else if (cameraState_ == kPhotoMode) {
    cameraState_ = kVideoIdle;
    setNormalImage(shutterButton, "VideoRecord");
    setNormalImage(cameraTypeButton, "cameraTypeVideo");
    logEvent("SwitchedToVideoMode", nullptr);
  }
  timerLabel->setHidden(cameraState_ != kRecording);
}

void ViewController::flipBtnClicked(const std::shared_ptr<ui::Control>&) {
  if (camera_) camera_->flipCamera();
  const int64_t position = camera_ ? camera_->cameraPosition() : 0;
  const foundation::Value parameters = foundation::Value::dictionary(
      {{"NewCameraPosition", position == 2 ? "Front" : position == 1 ? "Back" : "unknown"}});
  logEvent("FlippedCamera", &parameters);
}

void ViewController::optionsBtnClicked(const std::shared_ptr<ui::Control>&) {
  auto panel = previewContainer;
  auto backdrop = previewParentContainer;
  const ui::Rect panelFrame = panel->frame();
  if (!backdrop->isHidden()) {
    const double screenHeight = view()->frame().size.height;
    ui::View::animateWithDuration(
        kPanelSeconds, 0.0, ui::kAnimationOptionCurveEaseIn,
        [&] {
          panel->setFrame(ui::Rect{{0, screenHeight}, panelFrame.size});
          backdrop->setAlpha(0.0);
        },
        [backdrop, weakSelf = std::weak_ptr<ViewController>(
                       std::static_pointer_cast<ViewController>(shared_from_this()))](bool) {
          backdrop->setHidden(true);
          if (auto self = weakSelf.lock()) self->feedColorModeStages();
        });
    return;
  }
  if (camera_) {
    settingsSlider->setValue(getSliderValueForPixelSizeFactor(camera_->pixelSizeFactor()));
    shapePicker->setSelectedSegmentIndex(camera_->pixelShape());
    colorPrecisionSlider->setValue(camera_->colorPrecision());
  }
  updateColorModeSelectionUI();
  const double backdropHeight = backdrop->frame().size.height;
  panel->setFrame(ui::Rect{{0, backdropHeight}, panelFrame.size});
  backdrop->setAlpha(0.0);
  backdrop->setHidden(false);
  feedColorModeStages();
  ui::View::animateWithDuration(
      kPanelSeconds, 0.0, ui::kAnimationOptionCurveEaseOut,
      [&] {
        panel->setFrame(ui::Rect{{0, backdropHeight - panelFrame.size.height}, panelFrame.size});
        backdrop->setAlpha(1.0);
      },
      nullptr);
  logEvent("ShowedSettings", nullptr);
}

void ViewController::previewOutsideClicked(const std::shared_ptr<ui::Control>&) { optionsBtnClicked(nullptr); }
void ViewController::closeSettingsBtnClicked(const std::shared_ptr<ui::Control>&) { optionsBtnClicked(nullptr); }
void ViewController::preview1Clicked(const std::shared_ptr<ui::Control>&) { changeSelectedColorMode(1); }
void ViewController::preview2Clicked(const std::shared_ptr<ui::Control>&) { changeSelectedColorMode(2); }
void ViewController::preview3Clicked(const std::shared_ptr<ui::Control>&) { changeSelectedColorMode(3); }
void ViewController::preview4Clicked(const std::shared_ptr<ui::Control>&) { changeSelectedColorMode(4); }

void ViewController::settingsSliderValueChanged(const std::shared_ptr<ui::Control>&) {
  if (camera_) camera_->setPixelSizeFactor(getPixelSizeFactorForSliderValue(settingsSlider->value()));
}

void ViewController::shapePickerValueChanged(const std::shared_ptr<ui::Control>&) {
  if (camera_) camera_->setPixelShape(shapePicker->selectedSegmentIndex());
}

void ViewController::colorPrecisionValueChanged(const std::shared_ptr<ui::Control>&) {
  if (camera_) camera_->setColorPrecision(colorPrecisionSlider->value());
}

void ViewController::helpButtonClicked(const std::shared_ptr<ui::Control>&) {
  const bool browser = VQRemoteConfiguration::enableHelpBrowser();
  auto storyboard = ui::Storyboard::storyboardWithName(kMainStoryboardName);
  if (!storyboard) return;
  if (browser) {
    auto controller = storyboard->instantiateViewControllerWithIdentifier("helpWebView");
    if (!controller) return;
    // A help page that does not come gives way to the built-in help.
    if (auto page = std::dynamic_pointer_cast<HelpBrowserViewController>(controller)) {
      std::weak_ptr<ui::ViewController> weakSelf = weak_from_this();
      page->setShowBuiltInHelp([weakSelf] {
        auto self = std::static_pointer_cast<ViewController>(weakSelf.lock());
        if (!self) return;
        self->dismissViewControllerAnimated(true, [weakSelf] {
          if (auto self = std::static_pointer_cast<ViewController>(weakSelf.lock())) self->showHelpOverlay();
        });
      });
    }
    controller->view()->setFrame(view()->frame());
    presentViewController(controller, true, nullptr);
    logEvent("ShowedHelpBrowser", nullptr);
    return;
  }
  if (showHelpOverlay()) logEvent("ShowedHelp", nullptr);
}

bool ViewController::showHelpOverlay() {
  auto storyboard = ui::Storyboard::storyboardWithName(kMainStoryboardName);
  if (!storyboard) return false;
  const ui::Rect frame = view()->frame();
  auto controller = storyboard->instantiateViewControllerWithIdentifier("Help");
  if (!controller) return false;
  help_ = controller;
  auto overlay = controller->view();
  overlay->setFrame(frame);
  overlay->setAlpha(0.0);
  view()->addSubview(overlay);
  // The overlay's controller is told it appears, as a storyboard
  // presentation would, so that it can pick its picture for the view size.
  controller->beginAppearance(true, true);
  ui::View::animateWithDuration(
      kFadeSeconds, [overlay] { overlay->setAlpha(1.0); },
      [weakHelp = std::weak_ptr<ui::ViewController>(controller)](bool) {
        if (auto help = weakHelp.lock()) help->endAppearance(true, true);
      });
  return true;
}

void ViewController::tapGesture(const std::shared_ptr<ui::GestureRecognizer>&) {
  const int32_t mode = UserSettings::colorMode();
  int32_t next = mode > 3 ? 1 : mode + 1;
  if (next == 2) next = 3;
  changeSelectedColorMode(next);
}

void ViewController::pinchGesture(const std::shared_ptr<ui::GestureRecognizer>& recognizer) {
  auto pinch = std::dynamic_pointer_cast<ui::PinchGestureRecognizer>(recognizer);
  if (!pinch || !camera_) return;
  camera_->setPixelSizeFactor(static_cast<float>(pinch->scale() * camera_->pixelSizeFactor()));
  pinch->setScale(1.0);
}

void ViewController::changeSelectedColorMode(int32_t mode) {
  std::shared_ptr<PXImageOutput> stage;
  if (mode == 3) stage = grayscaleFilter_;
  if (mode == 4) stage = olivetoneFilter_;
  UserSettings::setColorMode(mode);
  if (camera_) {
    camera_->output()->removeTarget(primaryView);
    grayscaleFilter_->removeTarget(primaryView);
    olivetoneFilter_->removeTarget(primaryView);
    (stage ? stage : std::static_pointer_cast<PXImageOutput>(camera_->output()))->addTarget(primaryView);
    camera_->setFilteredOutput(stage);
  }
  feedColorModeStages();
  updateColorModeSelectionUI();
}

void ViewController::feedColorModeStages() {
  if (!camera_) return;
  // Each stage costs a full frame's drawing on every camera frame (the
  // palette's as much as the picture's own cells), and the panel is closed
  // nearly all the time: a stage is fed while the panel shows its preview
  // or while it draws the picture, never for a preview nobody sees. With
  // the plain picture alone on it, the chain draws its cells straight into
  // the window.
  // A recording under way reads from the stage it started on, whatever
  // the mode has become since: that stage stays fed until the stop, or the
  // movie would get no frame after the change.
  const bool panelShown = previewParentContainer && !previewParentContainer->isHidden();
  const int32_t mode = UserSettings::colorMode();
  const std::shared_ptr<PXImageOutput> recording = camera_->recordingSource();
  auto feed = [](PXImageOutput& source, const std::shared_ptr<PXImageInput>& stage, bool fed) {
    if (fed) {
      source.addTarget(stage);
    } else {
      source.removeTarget(stage);
    }
  };
  auto output = camera_->output();
  feed(*output, imgView1, panelShown);
  feed(*output, grayscaleFilter_, panelShown || mode == 3 || recording == grayscaleFilter_);
  if (auto source = camera_->videoCamera()) {
    feed(*source, olivetoneFilter_, panelShown || mode == 4 || recording == olivetoneFilter_);
  }
}

void ViewController::updateColorModeSelectionUI() {
  const int32_t mode = UserSettings::colorMode();
  drawBorder(mode == 1, previewButton1);
  drawBorder(mode == 3, previewButton3);
  drawBorder(mode == 4, previewButton4);
}

void ViewController::drawBorder(bool border, const std::shared_ptr<ui::Button>& button) {
  if (!button) return;
  if (border) {
    button->layer()->setBorderWidth(4.0);
    button->layer()->setBorderColor(ui::Color::white());
  } else {
    button->layer()->setBorderWidth(0.0);
  }
  button->setNeedsRender();
}

void ViewController::showSavedHUD() { showTextHUD("Saved  ;-)", kHUDSeconds); }

void ViewController::showTextHUD(const std::string& text, double seconds) {
  auto hud = HDProgressHUD::showHUDAddedTo(view(), true);
  hud->setMode(HDProgressHUDModeText);
  hud->setLabelText(text);
  // It only tells: the shutter and every other control under it keep their
  // presses (a second photo taken while the first one's word is up).
  hud->setUserInteractionEnabled(false);
  // Each confirmation leaves the view once it has faded; kept, every photo
  // would add another invisible view to the screen for good.
  hud->setRemoveFromSuperViewOnHide(true);
  hud->hide(true, seconds);
}

std::string ViewController::saveFailureText(const std::optional<foundation::Error>& error) {
  // The cause is the deepest error that names one: the library's and the
  // writer's errors wrap the file system's.
  for (const foundation::Error* cause = error ? &*error : nullptr; cause; cause = cause->underlyingError().get()) {
    if (cause->domain() == foundation::kPosixErrorDomain) {
      switch (cause->code()) {
        case EROFS:
        case EACCES:
        case EPERM:
          return "Not saved: read-only folder";
        case ENOSPC:
        case EDQUOT:
          return "Not saved: disk full";
        default:
          break;
      }
    }
    if (cause->domain() == media::kAssetWriterErrorDomain && cause->code() == media::kAssetWriterInvalidStateError) {
      return "Not saved: too short";
    }
  }
  return "Not saved";
}

void ViewController::showSaveFailedHUD(const std::string& what, const std::optional<foundation::Error>& error) {
  // Each error in the chain, then the one it wraps, as one sentence. A
  // system error that is only a number says nothing its wrapper has not
  // said (a file's error names the file and the system's reason), nor does
  // an error passed on as it was.
  std::string reason;
  for (const foundation::Error* cause = error ? &*error : nullptr; cause; cause = cause->underlyingError().get()) {
    const std::string text = cause->localizedDescription();
    const bool described = cause->userInfo()[foundation::kLocalizedDescriptionKey].isString();
    if (!reason.empty() && (!described || reason.find(text) != std::string::npos)) continue;
    if (!reason.empty()) {
      if (reason.back() == '.') reason.pop_back();
      reason += ": ";
    }
    reason += text;
  }
  if (reason.empty()) reason = "the camera gave no picture, or the saved file could not be read back";
  const std::string text = saveFailureText(error);
  const std::string prefix = "Not saved: ";
  const std::string cause = text.rfind(prefix, 0) == 0 ? " (" + text.substr(prefix.size()) + ")" : "";
  base::Log::writef(base::LogLevel::Error, "%s not saved%s: %s", what.c_str(), cause.c_str(), reason.c_str());
  // Long enough to read a reason, not only a smiley.
  showTextHUD(text, kFailureHUDSeconds);
}

void ViewController::flashScreenOverlay() {
  const ui::Rect bounds = view()->frame();
  auto flash = ui::View::create(ui::Rect{{0, 0}, bounds.size});
  flash->setBackgroundColor(ui::Color::black());
  // The flash covers the screen, not its controls: a press that follows
  // the first one at once still reaches the shutter.
  flash->setUserInteractionEnabled(false);
  view()->addSubview(flash);
  ui::View::animateWithDuration(
      kFadeSeconds, [flash] { flash->setAlpha(0.0); }, [flash](bool) { flash->removeFromSuperview(); });
}

float ViewController::getPixelSizeFactorForSliderValue(float value) {
  return static_cast<float>(0.02 + 0.28 * static_cast<double>(value));
}

float ViewController::getSliderValueForPixelSizeFactor(float factor) {
  return static_cast<float>((static_cast<double>(factor) - 0.02) / 0.28);
}

void ViewController::startVideoTimer() {
  if (videoTimer_) videoTimer_->invalidate();
  std::weak_ptr<ViewController> weakSelf = std::static_pointer_cast<ViewController>(shared_from_this());
  videoTimer_ = ui::Timer::scheduledTimer(kTimerInterval, true, [weakSelf](const std::shared_ptr<ui::Timer>& timer) {
    if (auto self = weakSelf.lock()) {
      self->videoTimerElapsed();
    } else {
      timer->invalidate();
    }
  });
  videoStartTime_ = now();
}

void ViewController::videoTimerElapsed() {
  const double elapsed = videoStartTime_ ? now() - *videoStartTime_ : 0.0;
  const int64_t seconds = elapsed > 0 ? static_cast<int64_t>(elapsed) : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  timerLabel->setText(text);
  timerLabel->setHidden(cameraState_ != kRecording);
}

void ViewController::stopVideoTimer() {
  if (videoTimer_) videoTimer_->invalidate();
  videoTimer_.reset();
  videoStartTime_.reset();
}

void ViewController::shutDown() {
  stopVideoTimer();
  if (grayscaleFilter_) grayscaleFilter_->removeAllTargets();
  if (olivetoneFilter_) olivetoneFilter_->removeAllTargets();
  if (camera_) camera_->output()->removeAllTargets();
  camera_.reset();
}

void ViewController::logEvent(const std::string& name, const foundation::Value* parameters) {
  RUDAnalytics::logEventWithName(name, parameters && parameters->isDictionary() ? parameters->asDictionary()
                                                                                : foundation::Value::Dictionary{});
}

}  // namespace tessera
