// The camera screen driven like a user drives it: injected taps, pinches and
// slider drags on the headless window, over the real chain (the built-in
// camera scene, the filters on Mesa's GL, the photo library in the test's
// home).
#include "app/ViewController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "app/CameraWrapper.h"
#include "app/MainStoryboard.h"
#include "app/PXImageToonCellsFilter.h"
#include "app/PXImageTrianglesFilter.h"
#include "app/UnsavedClips.h"
#include "app/UserSettings.h"
#include "app/VQRemoteConfiguration.h"
#include "app/hud/HDProgressHUD.h"
#include "core/RUDApp.h"
#include "imaging/filters/color/PXImageGrayscaleFilter.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "imaging/pipeline/PXImageVideoCamera.h"
#include "imaging/pipeline/PXImageView.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/features/APMScreenViewReporter.h"
#include "measurement/messages/NANOAccessors.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMRawEventData.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/AssetWriter.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/system/Sandbox.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"
#include "platform/ui/SegmentedControl.h"
#include "platform/ui/Slider.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/Touch.h"
#include "platform/ui/Window.h"
#include "tests/common/Bytes.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/LogCapture.h"
#include "tests/common/MeasurementTestServer.h"
#include "tests/common/RefusingPort.h"
#include "tests/common/RemoteConfigTestServer.h"
#include "tests/common/TestDisplay.h"
#include "tests/common/Wait.h"
#include "tests/measurement/features/FeatureRecorder.h"

namespace tessera {
namespace {

using ui::Point;
using ui::TouchPhase;

// Runs the main queue's blocks as they come, for `seconds` of real time. The
// window is real time on either clock, so it suits a test on the manual clock.
// The queue is drained at least once however late this thread gets to look
// at the time: a busy machine can spend the whole window before the first.
void pumpFor(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    dispatch::RunLoop::runUntil([] { return false; }, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < end);
}

// Runs the main queue until condition holds, each round after `step` (which
// may move a manual clock); false when it never held. The condition is
// looked at after every block, not once the queue is empty: on a busy
// machine the camera's frames can keep the queue from emptying for seconds,
// and a round that drained it would run past a state that does not last (a
// confirmation shown and gone again).
bool pumpUntil(const std::function<bool()>& condition, const std::function<void()>& step = {}) {
  return test::waitUntil(condition, test::kWaitDeadline, [&] {
    if (step) step();
    dispatch::RunLoop::runUntil(condition, 0);
    test::pauseBetweenChecks();
  });
}

std::set<std::string> libraryFiles() {
  auto names = foundation::FileManager::defaultManager()->contentsOfDirectory(photos::PhotoLibrary::libraryDirectory());
  std::set<std::string> files;
  if (names) {
    for (const auto& name : *names) {
      if (!name.empty() && name[0] != '.') files.insert(name);
    }
  }
  return files;
}

// Every entry of the folder, hidden ones too.
std::set<std::string> allEntries(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

using test::fileText;

bool hasTarget(PXImageOutput& output, const std::shared_ptr<PXImageInput>& target) {
  const auto targets = output.targets();
  return std::find(targets.begin(), targets.end(), target) != targets.end();
}

class CameraViewControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    dispatch::RunLoop::markMainThread();
    foundation::UserDefaults::resetForTesting();
    photos::PhotoLibrary::setAuthorizationStatus(photos::AuthorizationStatus::Authorized);
    registerMainStoryboard();
  }
  void TearDown() override {
    for (const auto& alert : ui::AlertView::visibleAlerts()) alert->dismissWithClickedButtonIndex(0, false);
    if (screen) screen->shutDown();
    window.reset();
    screen.reset();
    photos::PhotoLibrary::setAuthorizationStatus(photos::AuthorizationStatus::NotDetermined);
  }

  // The storyboard's initial screen in a visible window (it appears).
  void show() {
    auto controller = ui::Storyboard::storyboardWithName(kMainStoryboardName)->instantiateInitialViewController();
    screen = std::dynamic_pointer_cast<ViewController>(controller);
    ASSERT_NE(screen, nullptr);
    window = ui::Window::create();
    window->setRootViewController(screen);
    window->makeKeyAndVisible();
    ASSERT_NE(screen->camera(), nullptr);
    // The screen's controls are under test, not the camera's rate: fewer
    // frames leave the cores to the controls' work on a busy machine.
    screen->camera()->videoCamera()->setFrameRate(10);
  }

  Point centreOf(const std::shared_ptr<ui::View>& view) {
    const ui::Rect r = view->convertRectToView(view->bounds(), nullptr);
    return Point{r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2};
  }
  void tap(Point at) {
    window->injectTouch(1, TouchPhase::Began, at);
    window->injectTouch(1, TouchPhase::Ended, at);
    pumpFor(0.02);
  }
  void tap(const std::shared_ptr<ui::View>& view) { tap(centreOf(view)); }
  // Two fingers on a horizontal line through the picture's centre, `from`
  // then `to` points apart, in a few steps.
  void pinch(double from, double to) {
    const Point c = centreOf(screen->primaryView);
    window->injectTouch(1, TouchPhase::Began, Point{c.x - from / 2, c.y});
    window->injectTouch(2, TouchPhase::Began, Point{c.x + from / 2, c.y});
    for (int step = 1; step <= 4; ++step) {
      const double d = from + (to - from) * step / 4;
      window->injectTouch(1, TouchPhase::Moved, Point{c.x - d / 2, c.y});
      window->injectTouch(2, TouchPhase::Moved, Point{c.x + d / 2, c.y});
    }
    window->injectTouch(1, TouchPhase::Ended, Point{c.x - to / 2, c.y});
    window->injectTouch(2, TouchPhase::Ended, Point{c.x + to / 2, c.y});
    pumpFor(0.02);
  }
  // Drags the slider's thumb to the far end (`toEnd`) or the start.
  void dragSlider(const std::shared_ptr<ui::Slider>& slider, bool toEnd) {
    const ui::Rect thumb = slider->convertRectToView(slider->thumbRect(), nullptr);
    const ui::Rect track = slider->convertRectToView(slider->bounds(), nullptr);
    const Point start{thumb.origin.x + thumb.size.width / 2, thumb.origin.y + thumb.size.height / 2};
    const Point end{toEnd ? track.origin.x + track.size.width + 40 : track.origin.x - 40, start.y};
    window->injectTouch(1, TouchPhase::Began, start);
    window->injectTouch(1, TouchPhase::Moved, Point{(start.x + end.x) / 2, start.y});
    window->injectTouch(1, TouchPhase::Moved, end);
    window->injectTouch(1, TouchPhase::Ended, end);
    pumpFor(0.02);
  }
  // Opens the settings panel and waits until it has slid all the way in.
  void openSettings() {
    tap(screen->settingsButton);
    ASSERT_FALSE(screen->previewParentContainer->isHidden());
    ASSERT_TRUE(pumpUntil([this] {
      return screen->previewContainer->presentationFrame() == screen->previewContainer->frame();
    })) << "the settings panel never finished sliding in";
  }
  // Closing hides the panel's backdrop once the panel has slid out.
  bool waitForSettingsToClose() {
    return pumpUntil([this] { return screen->previewParentContainer->isHidden(); });
  }
  bool waitForHUDToLeave() {
    // On a manual clock, time moves on in small steps until the HUD's delay
    // and fade have passed.
    return pumpUntil([this] { return HDProgressHUD::HUDForView(screen->view()) == nullptr; },
                     [this] {
                       if (manualClock) manualClock->advance(0.05);
                     });
  }
  std::shared_ptr<HDProgressHUD> waitForHUD() {
    pumpUntil([this] { return HDProgressHUD::HUDForView(screen->view()) != nullptr; });
    return HDProgressHUD::HUDForView(screen->view());
  }

  std::shared_ptr<ViewController> screen;
  std::shared_ptr<ui::Window> window;
  // Set by a test that runs on a manual clock.
  base::ManualClock* manualClock = nullptr;
};

TEST_F(CameraViewControllerTest, FirstAppearanceAppliesTheDefaultSettings) {
  show();
  auto camera = screen->camera();
  EXPECT_NEAR(camera->pixelSizeFactor(), 0.08f, 1e-4);
  EXPECT_EQ(camera->pixelShape(), 0);
  EXPECT_EQ(camera->colorPrecision(), 0.0f);
  EXPECT_EQ(camera->cameraPosition(), 2);  // front
  EXPECT_EQ(screen->cameraState(), 2u);    // photo mode
  EXPECT_TRUE(screen->timerLabel->isHidden());
  EXPECT_TRUE(screen->previewParentContainer->isHidden());
  EXPECT_TRUE(hasTarget(*camera->output(), screen->primaryView));
  EXPECT_TRUE(hasTarget(*screen->grayscaleFilter(), screen->imgView3));
  EXPECT_TRUE(hasTarget(*screen->olivetoneFilter(), screen->imgView4));
  EXPECT_EQ(screen->previewButton1->layer()->borderWidth(), 4.0);
  EXPECT_EQ(screen->previewButton3->layer()->borderWidth(), 0.0);
  EXPECT_EQ(screen->previewButton4->layer()->borderWidth(), 0.0);
}

// The colour-mode stages draw only for what shows them: the panel's three
// previews while it is open, the chosen mode's stage always (the palette's
// from the camera's frames, as it draws the cells itself).
TEST_F(CameraViewControllerTest, ColourModeStagesAreFedOnlyWhileShown) {
  show();
  auto camera = screen->camera();
  struct Fed {
    bool plainPreview, grayscale, palette;
  };
  auto expectFed = [&](const Fed& fed) {
    EXPECT_EQ(hasTarget(*camera->output(), screen->imgView1), fed.plainPreview);
    EXPECT_EQ(hasTarget(*camera->output(), screen->grayscaleFilter()), fed.grayscale);
    EXPECT_EQ(hasTarget(*camera->videoCamera(), screen->olivetoneFilter()), fed.palette);
  };
  struct Case {
    int32_t mode;
    Fed closed;
  };
  for (const Case& c : {Case{1, {false, false, false}}, Case{3, {false, true, false}}, Case{4, {false, false, true}}}) {
    SCOPED_TRACE(c.mode);
    screen->changeSelectedColorMode(c.mode);
    expectFed(c.closed);
    openSettings();
    expectFed({true, true, true});
    tap(screen->closeSettingsButton);
    ASSERT_TRUE(waitForSettingsToClose()) << "the settings panel never closed";
    expectFed(c.closed);
  }
  // A flip keeps what the old camera fed.
  screen->changeSelectedColorMode(4);
  camera->flipCamera();
  expectFed({false, false, true});
}

TEST_F(CameraViewControllerTest, StoredBackCameraIsRestoredOnAppearance) {
  UserSettings::setCameraMode(2);
  UserSettings::setPixelShape(2);
  show();
  EXPECT_EQ(screen->camera()->cameraPosition(), 1);
  EXPECT_EQ(screen->camera()->pixelShape(), 2);
  EXPECT_EQ(screen->flipCameraButton->isHidden(), CameraWrapper::cameraCount() < 2);
}

TEST_F(CameraViewControllerTest, TapCyclesTheColourModeAndStoresIt) {
  show();
  struct Case {
    int32_t stored;
    int32_t next;
  };
  // A stored 2 is plain (reads as 1) and moves on to grayscale; so does any
  // number without a stage of its own.
  for (const Case& c : {Case{1, 3}, Case{3, 4}, Case{4, 1}, Case{2, 3}, Case{0, 3}, Case{-2147483647 - 1, 3}}) {
    SCOPED_TRACE(c.stored);
    UserSettings::setColorMode(c.stored);
    tap(screen->primaryView);
    EXPECT_EQ(UserSettings::colorMode(), c.next);
  }
  // Grayscale now feeds the picture and is what photos are taken from.
  UserSettings::setColorMode(1);
  tap(screen->primaryView);
  auto camera = screen->camera();
  EXPECT_TRUE(hasTarget(*screen->grayscaleFilter(), screen->primaryView));
  EXPECT_FALSE(hasTarget(*camera->output(), screen->primaryView));
  EXPECT_FALSE(hasTarget(*screen->olivetoneFilter(), screen->primaryView));
  EXPECT_EQ(camera->filteredOutput(), std::static_pointer_cast<PXImageOutput>(screen->grayscaleFilter()));
  EXPECT_EQ(screen->previewButton3->layer()->borderWidth(), 4.0);
  EXPECT_EQ(screen->previewButton1->layer()->borderWidth(), 0.0);
  // The palette, then back to the plain cells.
  tap(screen->primaryView);
  EXPECT_TRUE(hasTarget(*screen->olivetoneFilter(), screen->primaryView));
  tap(screen->primaryView);
  EXPECT_TRUE(hasTarget(*camera->output(), screen->primaryView));
  EXPECT_EQ(camera->filteredOutput(), std::static_pointer_cast<PXImageOutput>(camera->output()));
}

TEST_F(CameraViewControllerTest, PinchScalesTheCellsWithinTheirBounds) {
  show();
  auto camera = screen->camera();
  camera->setPixelSizeFactor(0.1f);
  pinch(100, 150);
  EXPECT_NEAR(camera->pixelSizeFactor(), 0.15f, 0.01f);
  // Spreading far past the largest cells stops at 0.3, and the panel's
  // slider then shows its end.
  pinch(60, 300);
  EXPECT_NEAR(camera->pixelSizeFactor(), 0.3f, 1e-4);
  EXPECT_NEAR(UserSettings::pixelSize(), 0.3f, 1e-4);
  openSettings();
  EXPECT_NEAR(screen->settingsSlider->value(), 1.0f, 1e-4);
  tap(screen->closeSettingsButton);
  ASSERT_TRUE(waitForSettingsToClose()) << "the settings panel never closed";
  // Pinching together stops at the smallest cells.
  pinch(300, 10);
  pinch(300, 10);
  EXPECT_GE(camera->pixelSizeFactor(), 0.02f - 1e-4);
  EXPECT_LT(camera->pixelSizeFactor(), 0.03f);
}

TEST_F(CameraViewControllerTest, SettingsPanelControlsDriveTheCamera) {
  show();
  auto camera = screen->camera();
  openSettings();
  const ui::Rect panel = screen->previewContainer->frame();
  EXPECT_DOUBLE_EQ(panel.origin.y + panel.size.height, screen->previewParentContainer->frame().size.height);
  EXPECT_EQ(screen->shapePicker->selectedSegmentIndex(), 0);

  dragSlider(screen->settingsSlider, true);
  EXPECT_NEAR(camera->pixelSizeFactor(), 0.3f, 1e-4);
  dragSlider(screen->colorPrecisionSlider, true);
  EXPECT_NEAR(camera->colorPrecision(), 1.0f, 1e-4);
  EXPECT_NEAR(UserSettings::colorPrecision(), 1.0f, 1e-4);
  const ui::Rect picker = screen->shapePicker->convertRectToView(screen->shapePicker->bounds(), nullptr);
  tap(Point{picker.origin.x + picker.size.width * 5 / 6, picker.origin.y + picker.size.height / 2});
  EXPECT_EQ(camera->pixelShape(), 2);
  EXPECT_EQ(UserSettings::pixelShape(), 2);
  // A preview frame picks its mode without closing the panel.
  tap(screen->previewButton4);
  EXPECT_EQ(UserSettings::colorMode(), 4);
  EXPECT_FALSE(screen->previewParentContainer->isHidden());

  // A tap on the backdrop above the panel closes it.
  tap(Point{20, 40});
  EXPECT_TRUE(waitForSettingsToClose()) << "the settings panel never closed";
  EXPECT_GE(screen->previewContainer->frame().origin.y, screen->view()->frame().size.height);
}

TEST_F(CameraViewControllerTest, SliderMappingCoversTheCellWidths) {
  EXPECT_NEAR(ViewController::getPixelSizeFactorForSliderValue(0.0f), 0.02f, 1e-6);
  EXPECT_NEAR(ViewController::getPixelSizeFactorForSliderValue(1.0f), 0.3f, 1e-6);
  EXPECT_NEAR(ViewController::getSliderValueForPixelSizeFactor(0.3f), 1.0f, 1e-6);
  EXPECT_NEAR(ViewController::getSliderValueForPixelSizeFactor(0.16f), 0.5f, 1e-6);
}

TEST_F(CameraViewControllerTest, PhotoLandsInTheLibraryWithTheConfirmation) {
  show();
  const auto before = libraryFiles();
  // On the manual clock the confirmation stays until the test moves time on
  // (on a busy machine it could come and go between two looks), and the
  // capture waits for the chain's next frame however slowly it comes.
  base::ManualClockScope clock;
  manualClock = &clock.clock();
  tap(screen->shutterButton);
  // The black flash covers the screen at once.
  ASSERT_FALSE(screen->view()->subviews().empty());
  EXPECT_EQ(screen->view()->subviews().back()->backgroundColor().red, 0.0);
  auto hud = waitForHUD();
  ASSERT_NE(hud, nullptr);
  EXPECT_EQ(hud->mode(), HDProgressHUDModeText);
  EXPECT_EQ(hud->labelText(), "Saved  ;-)");
  EXPECT_EQ(libraryFiles().size(), before.size() + 1);
  EXPECT_EQ(screen->cameraState(), 2u);
  // The confirmation goes by itself.
  EXPECT_TRUE(waitForHUDToLeave());
}

// A second press while the first photo's flash and confirmation are still
// over the screen (time held still, as on a machine too busy to fade them)
// is a second photo: neither takes the press from the shutter.
TEST_F(CameraViewControllerTest, SecondPressUnderTheFirstPhotosFlashAndWordIsASecondPhoto) {
  show();
  const auto before = libraryFiles();
  base::ManualClockScope clock;
  manualClock = &clock.clock();
  tap(screen->shutterButton);
  ASSERT_NE(waitForHUD(), nullptr);
  ASSERT_EQ(libraryFiles().size(), before.size() + 1);
  tap(screen->shutterButton);
  EXPECT_TRUE(pumpUntil([&] { return libraryFiles().size() == before.size() + 2; }))
      << "the second press took no photo";
  EXPECT_TRUE(waitForHUDToLeave());
}

TEST_F(CameraViewControllerTest, RecordingLandsAndLocksTheOtherButtonsMeanwhile) {
  show();
  tap(screen->cameraTypeButton);
  EXPECT_EQ(screen->cameraState(), 0u);
  const auto before = libraryFiles();
  base::ManualClockScope clock;
  manualClock = &clock.clock();
  tap(screen->shutterButton);
  EXPECT_EQ(screen->cameraState(), 1u);
  EXPECT_FALSE(screen->timerLabel->isHidden());
  EXPECT_EQ(screen->timerLabel->text(), "00:00");
  for (const auto& button : {screen->flipCameraButton, screen->cameraTypeButton, screen->helpButton,
                             screen->settingsButton}) {
    EXPECT_FALSE(button->isEnabled());
  }
  // The mode switch is locked: a tap on it changes nothing.
  tap(screen->cameraTypeButton);
  EXPECT_EQ(screen->cameraState(), 1u);
  // The timer ticks every 0.2 s; 1.6 s at once fire it once, and it shows
  // whole seconds.
  clock.advance(1.6);
  pumpFor(0.02);
  EXPECT_EQ(screen->timerLabel->text(), "00:01");
  // The recording starts on its own queue; stop only once it holds pictures,
  // however slowly a busy machine brings them.
  const auto writer = screen->camera()->movieWriter();
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return writer->videoDuration().seconds() >= 0.2; })) << "the recording took no pictures";

  tap(screen->shutterButton);
  EXPECT_EQ(screen->cameraState(), 0u);
  EXPECT_TRUE(screen->timerLabel->isHidden());
  EXPECT_TRUE(screen->settingsButton->isEnabled());
  auto hud = waitForHUD();
  ASSERT_NE(hud, nullptr);
  EXPECT_EQ(hud->labelText(), "Saved  ;-)");
  const auto after = libraryFiles();
  ASSERT_EQ(after.size(), before.size() + 1);
  ASSERT_TRUE(waitForHUDToLeave());

  tap(screen->cameraTypeButton);
  EXPECT_EQ(screen->cameraState(), 2u);
}

// A tap on the picture during a recording changes the colour mode of the
// preview, not what the movie is fed: frames go on reaching the movie after
// the tap, in every mode the recording may have started in. Once stopped,
// a stage kept fed for the recording alone is let go.
TEST_F(CameraViewControllerTest, ATapDuringARecordingKeepsTheMovieFed) {
  show();
  auto camera = screen->camera();
  tap(screen->cameraTypeButton);
  for (const int32_t mode : {1, 3, 4}) {
    SCOPED_TRACE(mode);
    screen->changeSelectedColorMode(mode);
    tap(screen->shutterButton);
    ASSERT_EQ(screen->cameraState(), 1u);
    const auto writer = camera->movieWriter();
    ASSERT_TRUE(pumpUntil([&] { return writer->writtenVideoFrames() >= 3; })) << "the recording took no pictures";
    tap(screen->primaryView);
    ASSERT_NE(UserSettings::colorMode(), mode);
    const uint64_t atTheTap = writer->writtenVideoFrames();
    EXPECT_TRUE(pumpUntil([&] { return writer->writtenVideoFrames() >= atTheTap + 5; }))
        << "the movie got " << writer->writtenVideoFrames() - atTheTap << " frames after the tap";
    tap(screen->shutterButton);
    ASSERT_EQ(screen->cameraState(), 0u);
    const int32_t shown = UserSettings::colorMode();
    EXPECT_EQ(hasTarget(*camera->output(), screen->grayscaleFilter()), shown == 3);
    EXPECT_EQ(hasTarget(*camera->videoCamera(), screen->olivetoneFilter()), shown == 4);
    ASSERT_TRUE(waitForHUD()) << "the stop never told its outcome";
    ASSERT_TRUE(waitForHUDToLeave());
  }
}

// Saves that fail tell the user what failed, in the HUD and in the log, and
// change nothing: the library keeps what it had (no hidden leftovers either),
// and "Documents/Movie.m4v" keeps the last recording unless a new one was
// completely written (only its copy into the library failed).
TEST_F(CameraViewControllerTest, FailedSavesSayWhatFailedAndKeepTheLibraryAndTheLastMovie) {
  using Method = test::FaultyFileManager::Method;
  using Fault = test::FaultyFileManager::Fault;
  show();
  const std::string library = photos::PhotoLibrary::libraryDirectory();
  const std::string documents = system::documentsDirectory();
  const std::string movie = documents + "/Movie.m4v";
  // On the manual clock each HUD stays until the test moves time on.
  base::ManualClockScope clock;
  manualClock = &clock.clock();
  // A photo that lands first: the library and its folder exist.
  tap(screen->shutterButton);
  ASSERT_NE(waitForHUD(), nullptr);
  ASSERT_EQ(libraryFiles().size(), 1u);
  ASSERT_TRUE(waitForHUDToLeave());
  {
    std::ofstream previous(movie, std::ios::binary);
    previous << "the last recording";
  }
  // The last recording, which the library holds: a new movie may replace it.
  noteMovieInLibrary(movie);

  // kMovieWithoutPicture records from a stage the camera does not feed: its
  // sound comes, no picture does, as when a busy chain is still drawing its
  // first frame at the stop.
  enum class Take { kPhoto, kMovie, kMovieStoppedAtOnce, kMovieWithoutPicture };
  struct Case {
    const char* name;
    Take take;
    std::vector<Fault> faults;
    const char* hud;
    bool movieReplaced;
    const char* because = nullptr;  // in the log line, when given
  };
  const Case cases[] = {
      {"photo, read-only library", Take::kPhoto,
       {{.method = Method::kWriteFileAtomically, .posixError = EROFS, .pathContains = library}},
       "Not saved: read-only folder", false},
      {"photo, full disk", Take::kPhoto,
       {{.method = Method::kWriteFileAtomically, .posixError = ENOSPC, .pathContains = library}},
       "Not saved: disk full", false},
      {"photo, the library's folder cannot be made", Take::kPhoto,
       {{.method = Method::kCreateDirectory, .posixError = ENOTDIR, .pathContains = library}}, "Not saved", false},
      {"movie, read-only Documents", Take::kMovie,
       {{.method = Method::kCreateFile, .posixError = EROFS, .pathContains = documents}},
       "Not saved: read-only folder", false},
      {"movie, read-only library", Take::kMovie,
       {{.method = Method::kCopyItem, .posixError = EACCES, .pathContains = library}},
       "Not saved: read-only folder", true},
      {"movie, full disk", Take::kMovie,
       {{.method = Method::kCopyItem, .pathContains = library, .partialCopy = std::string("part")}},
       "Not saved: disk full", true},
      {"movie, stopped at once", Take::kMovieStoppedAtOnce, {}, "Not saved: too short", false,
       "No picture was recorded"},
      {"movie, sound but no picture yet", Take::kMovieWithoutPicture, {}, "Not saved: too short", false,
       "No picture was recorded"},
  };
  std::set<std::string> kept;  // the clips kept apart so far
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto libraryBefore = allEntries(library);
    const std::string movieBefore = fileText(movie);
    test::LogCapture log;
    test::FaultyFileManagerScope files;
    for (const Fault& fault : c.faults) files->addFault(fault);
    if (c.take != Take::kPhoto && screen->cameraState() != 0u) tap(screen->cameraTypeButton);
    if (c.take == Take::kPhoto && screen->cameraState() != 2u) tap(screen->cameraTypeButton);

    const auto stage = screen->camera()->filteredOutput();
    if (c.take == Take::kMovieWithoutPicture) screen->camera()->setFilteredOutput(PXImageGrayscaleFilter::create());
    tap(screen->shutterButton);
    if (c.take == Take::kMovieWithoutPicture) {
      clock.advance(0.6);  // the delayed start
      const auto writer = screen->camera()->movieWriter();
      ASSERT_NE(writer, nullptr);
      ASSERT_TRUE(pumpUntil([&] { return writer->recordedDuration().seconds() >= 0.3; }))
          << "the recording never took the camera's sound";
    }
    if (c.take == Take::kMovie) {
      clock.advance(0.6);  // the delayed start
      pumpFor(0.02);
      const auto writer = screen->camera()->movieWriter();
      ASSERT_NE(writer, nullptr);
      // A writer that could make its file records pictures; one that could
      // not never starts.
      if (writer->assetWriter()) {
        ASSERT_TRUE(pumpUntil([&] { return writer->videoDuration().seconds() >= 0.2; }))
            << "the recording took no pictures";
      }
    }
    if (c.take != Take::kPhoto) tap(screen->shutterButton);

    auto hud = waitForHUD();
    ASSERT_NE(hud, nullptr) << "no HUD at all";
    EXPECT_EQ(hud->labelText(), c.hud);
    const std::string what = c.take == Take::kPhoto ? "Photo not saved" : "Movie not saved";
    const std::vector<std::string> said = log.linesContaining(what);
    EXPECT_EQ(said.size(), 1u) << "one log line says why";
    // One sentence: no stop before a colon, no bare error number.
    for (const std::string& line : said) {
      EXPECT_EQ(line.find(".:"), std::string::npos) << line;
      EXPECT_EQ(line.find("could not be completed"), std::string::npos) << line;
    }
    if (c.because) {
      EXPECT_EQ(log.linesContaining(c.because), said) << "the reason is said once, in that line";
    }
    EXPECT_EQ(allEntries(library), libraryBefore);
    if (c.movieReplaced) {
      EXPECT_NE(fileText(movie), movieBefore) << "the new recording stays in Documents";
    } else {
      EXPECT_EQ(fileText(movie), movieBefore) << "the last recording stays";
    }
    // Nothing hidden is left in Documents but the clips the library did not
    // take, each kept apart for the next launch to save.
    std::set<std::string> entries = allEntries(documents);
    std::set<std::string> keptNow;
    for (const std::string& name : entries) {
      if (isUnsavedClipName(name)) keptNow.insert(name);
    }
    for (const std::string& name : keptNow) entries.erase(name);
    EXPECT_EQ(entries, std::set<std::string>{"Movie.m4v"}) << "nothing else hidden left in Documents";
    std::set<std::string> keptNew;
    std::set_difference(keptNow.begin(), keptNow.end(), kept.begin(), kept.end(),
                        std::inserter(keptNew, keptNew.begin()));
    if (c.movieReplaced) {
      ASSERT_EQ(keptNew.size(), 1u) << "the clip the library did not take is kept apart";
      EXPECT_EQ(fileText(documents + "/" + *keptNew.begin()), fileText(movie));
    } else {
      EXPECT_EQ(keptNew, std::set<std::string>{});
    }
    kept = keptNow;
    screen->camera()->setFilteredOutput(stage);
    ASSERT_TRUE(waitForHUDToLeave());
  }
}

// A file manager whose copies into the library wait until `release` says
// so: a save slower than the quit's wait for the whole clip.
class HeldLibraryCopies : public foundation::FileManager {
 public:
  explicit HeldLibraryCopies(std::function<bool()> release) : release_(std::move(release)) {}
  bool copyItem(const std::string& from, const std::string& to, foundation::Error* error) override {
    if (to.find(photos::PhotoLibrary::libraryDirectory()) == 0) {
      begun = true;
      test::waitUntil(release_);
    }
    return foundation::FileManager::copyItem(from, to, error);
  }
  std::atomic<bool> begun{false};

 private:
  std::function<bool()> release_;
};

// The movie was finished whole, only its copy into the library outlasted the
// quit's wait for the whole clip: the cut that follows cuts nothing, and the
// quit's line says the clip holds all that was recorded.
TEST_F(CameraViewControllerTest, AQuitWhoseCopyOutlastsTheWaitForTheWholeClipSaysTheClipIsWhole) {
  show();
  tap(screen->cameraTypeButton);
  tap(screen->shutterButton);
  const auto writer = screen->camera()->movieWriter();
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return writer->videoDuration().seconds() >= 0.2; })) << "the recording took no pictures";
  auto held = std::make_shared<HeldLibraryCopies>([writer] { return writer->isCutShort(); });
  auto previous = foundation::FileManager::setDefaultManagerForTesting(held);
  test::LogCapture log;
  ASSERT_TRUE(screen->stopRecordingAtQuit());
  ASSERT_TRUE(pumpUntil([&] { return held->begun.load(); })) << "the movie never went to the library";
  ASSERT_EQ(writer->assetWriter()->status(), media::AssetWriterStatus::Completed);
  // Half a second for the whole clip, then the cut, then the time for a cut
  // clip's save (which ends the copy's hold).
  screen->awaitRecordingSavedAtQuit(4.5);
  foundation::FileManager::setDefaultManagerForTesting(previous);
  const std::vector<std::string> said = log.linesContaining("The recording under way at the quit");
  ASSERT_EQ(said.size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_NE(said[0].find("(all "), std::string::npos) << said[0];
  EXPECT_EQ(said[0].find("the rest could not be encoded"), std::string::npos) << said[0];
  // Whatever the quit's wait saw, the clip lands.
  EXPECT_TRUE(pumpUntil([&] { return libraryFiles().size() == 1; })) << "the clip never reached the library";
}

// A quit while recording saves the clip as the stop button does; when the
// recording has taken no picture yet (sound only), nothing is saved and the
// quit's one line says so in place of where the clip went.
TEST_F(CameraViewControllerTest, AQuitBeforeTheFirstPictureSavesNothingAndSaysSoInOneLine) {
  show();
  const std::string movie = system::documentsDirectory() + "/Movie.m4v";
  {
    std::ofstream previous(movie, std::ios::binary);
    previous << "the last recording";
  }
  // The last recording, which the library holds: a new movie may replace it.
  noteMovieInLibrary(movie);
  const auto libraryBefore = libraryFiles();
  tap(screen->cameraTypeButton);
  screen->camera()->setFilteredOutput(PXImageGrayscaleFilter::create());  // fed by nothing: no picture comes
  tap(screen->shutterButton);
  const auto writer = screen->camera()->movieWriter();
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return writer->recordedDuration().seconds() >= 0.3; }))
      << "the recording never took the camera's sound";

  test::LogCapture log;
  ASSERT_TRUE(screen->stopRecordingAtQuit());
  EXPECT_TRUE(screen->awaitRecordingSavedAtQuit(test::kWaitDeadlineSeconds));
  const std::vector<std::string> said = log.linesContaining("The recording under way at the quit");
  ASSERT_EQ(said.size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_NE(said[0].find("was not saved: No picture was recorded"), std::string::npos) << said[0];
  EXPECT_EQ(log.linesContaining("No picture"), said) << "the reason is said once";
  EXPECT_EQ(libraryFiles(), libraryBefore);
  EXPECT_TRUE(fileText(movie) == "the last recording") << "the last movie was replaced";
  EXPECT_EQ(allEntries(system::documentsDirectory()), std::set<std::string>{"Movie.m4v"});
}

TEST_F(CameraViewControllerTest, DeniedLibraryShowsWhoopsAndSavesNothing) {
  show();
  for (auto status : {photos::AuthorizationStatus::Denied, photos::AuthorizationStatus::Restricted}) {
    photos::PhotoLibrary::setAuthorizationStatus(status);
    const auto before = libraryFiles();
    tap(screen->shutterButton);
    auto alerts = ui::AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->title(), "Whoops!");
    EXPECT_EQ(alerts[0]->message(),
              "In order to take photos or videos, you'll need to give Tovalin permission to access your photo "
              "library in the iOS settings app.");
    ASSERT_EQ(alerts[0]->numberOfButtons(), 1);
    EXPECT_EQ(alerts[0]->buttonTitleAtIndex(0), "Close");
    // The alert is the end of the tap's path: what it queued has run once
    // the main queue is drained, and none of it was a capture.
    dispatch::RunLoop::runUntil([] { return false; }, 0);
    EXPECT_EQ(HDProgressHUD::HUDForView(screen->view()), nullptr);
    EXPECT_EQ(libraryFiles(), before);
    alerts[0]->dismissWithClickedButtonIndex(0, false);
  }
  // Not yet asked: the library is touched (the system asks) and the photo
  // goes on. On the manual clock its confirmation stays until time moves on:
  // on a busy machine it could come and go between two looks.
  base::ManualClockScope clock(std::make_shared<base::ManualClock>(base::Clock::current()->wallTime()));
  manualClock = &clock.clock();
  photos::PhotoLibrary::setAuthorizationStatus(photos::AuthorizationStatus::NotDetermined);
  tap(screen->shutterButton);
  EXPECT_TRUE(ui::AlertView::visibleAlerts().empty());
  EXPECT_NE(waitForHUD(), nullptr);
  EXPECT_TRUE(waitForHUDToLeave());
}

TEST_F(CameraViewControllerTest, HelpButtonFadesInTheOverlayOverTheScreen) {
  show();
  // No remote settings: the local overlay, not the browser.
  tap(screen->helpButton);
  auto help = screen->help();
  ASSERT_NE(help, nullptr);
  auto overlay = help->view();
  EXPECT_EQ(overlay->superview(), screen->view());
  EXPECT_EQ(overlay->frame().size.height, screen->view()->frame().size.height);
  EXPECT_EQ(screen->presentedViewController(), nullptr);
  EXPECT_TRUE(pumpUntil([&] { return overlay->presentationAlpha() == 1.0; })) << "the overlay never faded in";
  EXPECT_TRUE(UserSettings::helpAlreadyShown());
}

// A controller of the test's own, with a runtime class of its name.
class PlainScreen : public ui::ViewController {
 public:
  static runtime::Class* runtimeClass() {
    static runtime::Class* const cls =
        runtime::ClassBuilder<PlainScreen>("PlainScreen", ui::ViewController::runtimeClass()).registerClass();
    return cls;
  }
  PlainScreen() : ui::ViewController(runtimeClass()) {}
};

TEST_F(CameraViewControllerTest, ScreenViewsNameTheCameraAndAPresentedScreenButNotTheHelpOverlay) {
  test::FeatureRecorder recorder;
  APMScreenViewReporter::sharedInstance();  // view controllers are tracked from here on
  show();
  ASSERT_EQ(recorder.named("_vs").size(), 1u);
  EXPECT_EQ(recorder.named("_vs").front().text("_sc"), "ViewController");
  tap(screen->helpButton);
  EXPECT_EQ(recorder.named("_vs").size(), 1u) << "the overlay is a subview, not a presentation";

  // A screen presented after the overlay is the second screen view: the
  // overlay's would have come before it.
  bool shown = false;
  screen->presentViewController(std::make_shared<PlainScreen>(), false, [&] { shown = true; });
  ASSERT_TRUE(pumpUntil([&] { return shown; }));
  ASSERT_EQ(recorder.named("_vs").size(), 2u);
  EXPECT_EQ(recorder.named("_vs").back().text("_sc"), "PlainScreen");
  EXPECT_EQ(recorder.named("_vs").back().text("_pc"), "ViewController");
}

// The application events in the measurement database, oldest first, each
// with its own parameters (the engine's own, named "_...", left out),
// read on a connection of their own once everything logged so far has passed
// the engine's queues.
struct AppEvent {
  std::string name;
  foundation::Value::Dictionary parameters;
};

// The application events of one bundle, in order. Parameters the engine
// adds ("_" names) are left out.
void appendAppEvents(const measurement::APMPBMeasurementBundle& bundle, std::vector<AppEvent>& events) {
  for (const auto& event : NANOGetArray<measurement::APMPBEvent>(&bundle, 1)) {
    AppEvent appEvent{NANOGetString(event.get(), 1).asString(), {}};
    bool fromApp = false;
    for (const auto& param : NANOGetArray<measurement::APMPBEventParam>(event.get(), 0)) {
      const std::string name = NANOGetString(param.get(), 0).asString();
      if (name == "_o") fromApp = NANOGetString(param.get(), 1) == foundation::Value("app");
      if (name.empty() || name[0] == '_') continue;
      if (NANOHasField(param.get(), 1)) {
        appEvent.parameters.emplace(name, NANOGetString(param.get(), 1));
      } else if (NANOHasField(param.get(), 4)) {
        appEvent.parameters.emplace(name, foundation::Value(NANOGetDouble(param.get(), 4)));
      } else {
        appEvent.parameters.emplace(name, foundation::Value(NANOGetInt64(param.get(), 2)));
      }
    }
    if (fromApp) events.push_back(std::move(appEvent));
  }
}

// The application's events in the order they were logged: those already
// uploaded to server (when given), those bundled and waiting in the upload queue, then
// those still stored as raw events.
std::vector<AppEvent> storedAppEvents(test::MeasurementTestServer* server = nullptr) {
  APMAnalytics::waitUntilIdleForTesting();
  std::vector<AppEvent> events;
  for (const auto& uploaded : server ? server->bundles() : std::vector<test::MeasurementRoutes::Bundle>{}) {
    auto bundle = measurement::APMPBMeasurementBundle::createWithBuffer(foundation::Value(uploaded.encoding));
    EXPECT_TRUE(bundle) << "an uploaded bundle decodes";
    if (bundle) appendAppEvents(*bundle, events);
  }
  foundation::Error error;
  auto database =
      APMDatabase::initWithDatabaseName(APMMeasurement::kDatabaseName, APMPersistedConfig::sharedInstance(), &error);
  EXPECT_TRUE(database) << error.description();
  if (!database) return {};
  auto bundles = database->queryBundlesWithCountLimit(1000, std::numeric_limits<int64_t>::max(), &error);
  EXPECT_TRUE(bundles) << error.description();
  if (!bundles) return {};
  for (const auto& [bundle, rowID] : *bundles) appendAppEvents(*bundle, events);
  auto rows =
      database->sqliteStore(&error)->recordsForQuery("SELECT rowid, * FROM raw_events ORDER BY rowid", {}, &error);
  EXPECT_TRUE(rows) << error.description();
  for (const auto& row : rows.value_or(std::vector<APMDatabase::Record>{})) {
    auto data = APMDatabase::rawEventDataFromDictionary(row, &error);
    EXPECT_TRUE(data) << error.description();
    if (!data || data->rawEvent().origin() != "app") continue;
    AppEvent event{data->rawEvent().name(), {}};
    for (const auto& [name, value] : data->rawEvent().parameters()) {
      if (name.empty() || name[0] != '_') event.parameters.emplace(name, value.object());
    }
    events.push_back(std::move(event));
  }
  return events;
}

// Each user action of the screen is an application event in the measurement
// database: the core is configured (so the engine starts, with every service
// on the local test server) and the screen is driven.
TEST_F(CameraViewControllerTest, UserActionsAreStoredAsApplicationEventsWithTheirParameters) {
  test::MeasurementTestServer server;
  RUDApp::configure();
  show();
  // The panel slides in and out on the real clock.
  openSettings();
  tap(screen->closeSettingsButton);
  ASSERT_TRUE(waitForSettingsToClose());
  // A device with one camera hides the button (and keeps its camera); the
  // action and its event are the same.
  if (screen->flipCameraButton->isHidden()) {
    screen->flipBtnClicked(nullptr);
  } else {
    tap(screen->flipCameraButton);
  }
  const int64_t position = screen->camera()->cameraPosition();
  // The manual clock goes on from the real time: events it stamps then lie
  // neither in the past nor in the future of those logged before it.
  base::ManualClockScope clock(std::make_shared<base::ManualClock>(base::Clock::current()->wallTime()));
  manualClock = &clock.clock();
  tap(screen->cameraTypeButton);
  tap(screen->shutterButton);
  clock.advance(1.6);
  pumpFor(0.02);
  tap(screen->shutterButton);
  ASSERT_NE(waitForHUD(), nullptr);
  ASSERT_TRUE(waitForHUDToLeave());
  tap(screen->cameraTypeButton);
  tap(screen->shutterButton);
  ASSERT_NE(waitForHUD(), nullptr);
  ASSERT_TRUE(waitForHUDToLeave());
  tap(screen->helpButton);

  std::vector<std::string> names;
  std::map<std::string, foundation::Value::Dictionary> parameters;
  for (const AppEvent& event : storedAppEvents(&server)) {
    names.push_back(event.name);
    parameters[event.name] = event.parameters;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ShowedSettings", "FlippedCamera", "SwitchedToVideoMode",
                                             "TookVideo_Started", "TookVideo_Ended", "SwitchedToPhotoMode",
                                             "TookPhoto", "ShowedHelp"}));
  const char* side = position == 1 ? "Back" : position == 2 ? "Front" : "unknown";
  EXPECT_EQ(parameters["FlippedCamera"], (foundation::Value::Dictionary{{"NewCameraPosition", foundation::Value(side)}}));
  const foundation::Value::Dictionary ended = parameters["TookVideo_Ended"];
  ASSERT_EQ(ended.count("VideoDuration"), 1u);
  EXPECT_TRUE(ended.at("VideoDuration").isDouble());
  EXPECT_NEAR(ended.at("VideoDuration").asDouble(), 1.6, 1e-3);
  const foundation::Value::Dictionary photo = parameters["TookPhoto"];
  ASSERT_EQ(photo.size(), 5u);
  EXPECT_EQ(photo.at("CameraType"), foundation::Value(position == 1 ? "Back" : "Front"));
  EXPECT_TRUE(photo.at("PixelScale").isDouble());
  EXPECT_NEAR(photo.at("PixelScale").asDouble(), 0.08, 1e-4);
  EXPECT_EQ(photo.at("PixelShape"), foundation::Value(int64_t{0}));
  EXPECT_EQ(photo.at("ColorMode"), foundation::Value(int64_t{1}));
  EXPECT_TRUE(photo.at("ColorPrecision").isDouble());
  EXPECT_EQ(photo.at("ColorPrecision").asDouble(), 0.0);
  for (const char* bare : {"ShowedSettings", "SwitchedToVideoMode", "TookVideo_Started", "SwitchedToPhotoMode",
                           "ShowedHelp"}) {
    EXPECT_TRUE(parameters[bare].empty()) << bare;
  }
  RUDApp::resetApps();
  APMAnalytics::resetForTesting();
}

// A first launch against the measurement service, as the camera makes it:
// the screen appears before the engine's start has run (it runs on the
// engine's own queue), the application becomes active, a photo is taken.
// The first upload holds the first open, one session start numbered 1, one
// screen view of the camera and the photo taken on that screen.
TEST_F(CameraViewControllerTest, TheFirstUploadHoldsOneSessionTheScreenAndThePhotoOnIt) {
  test::MeasurementTestServer server;
  APMScreenViewReporter::sharedInstance();  // as at the end of launching
  show();
  RUDApp::configure();
  foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationDidBecomeActiveNotification);
  // The photo is taken once the engine's start has run and made the screen
  // current, as a user's tap comes long after it: an event logged before the
  // start names no screen (on a busy machine the tap could come first).
  APMAnalytics::waitUntilIdleForTesting();
  // On the manual clock the capture waits for the chain's next frame however
  // slowly a busy machine makes it, and the confirmation stays until time
  // moves on.
  base::ManualClockScope clock(std::make_shared<base::ManualClock>(base::Clock::current()->wallTime()));
  manualClock = &clock.clock();
  tap(screen->shutterButton);
  ASSERT_NE(waitForHUD(), nullptr);
  ASSERT_TRUE(waitForHUDToLeave());
  APMAnalytics::waitUntilIdleForTesting();
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  ASSERT_TRUE(engine);
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] { engine->uploadData(); });
  ASSERT_TRUE(pumpUntil([&] { return !server.uploads().empty(); })) << "nothing was uploaded";

  struct Uploaded {
    std::string name;
    std::map<std::string, foundation::Value> parameters;
  };
  std::vector<Uploaded> events;
  const test::MeasurementTestServer::Upload first = server.uploads().front();
  ASSERT_TRUE(first.decoded);
  for (const auto& uploaded : first.bundles) {
    auto bundle = measurement::APMPBMeasurementBundle::createWithBuffer(foundation::Value(uploaded.encoding));
    ASSERT_TRUE(bundle);
    for (const auto& event : NANOGetArray<measurement::APMPBEvent>(bundle.get(), 1)) {
      Uploaded entry{NANOGetString(event.get(), 1).asString(), {}};
      for (const auto& param : NANOGetArray<measurement::APMPBEventParam>(event.get(), 0)) {
        entry.parameters.emplace(NANOGetString(param.get(), 0).asString(),
                                 NANOHasField(param.get(), 1) ? NANOGetString(param.get(), 1)
                                                              : foundation::Value(NANOGetInt64(param.get(), 2)));
      }
      events.push_back(std::move(entry));
    }
  }
  auto named = [&](const std::string& name) {
    std::vector<Uploaded> found;
    for (const Uploaded& event : events)
      if (event.name == name) found.push_back(event);
    return found;
  };
  std::string names;
  for (const Uploaded& event : events) names += event.name + " ";
  EXPECT_EQ(named("_f").size(), 1u) << names;
  ASSERT_EQ(named("_s").size(), 1u) << names;
  EXPECT_EQ(named("_s")[0].parameters["_sno"], foundation::Value(int64_t{1}));
  ASSERT_EQ(named("_vs").size(), 1u) << names;
  EXPECT_EQ(named("_vs")[0].parameters["_sc"], foundation::Value("ViewController"));
  ASSERT_EQ(named("TookPhoto").size(), 1u) << names;
  EXPECT_EQ(named("TookPhoto")[0].parameters["_sc"], foundation::Value("ViewController"));
  EXPECT_EQ(named("TookPhoto")[0].parameters["_si"], named("_vs")[0].parameters["_si"]);
  RUDApp::resetApps();
  APMAnalytics::resetForTesting();
}

// With the remote setting "enableHelpBrowser" active, the help button
// presents the web help browser (on a display, over a page of the local
// server) and logs "ShowedHelpBrowser".
TEST_F(CameraViewControllerTest, HelpBrowserIsStoredAsAnApplicationEvent) {
  ASSERT_TRUE(test::ensureDisplay()) << "no display and Xvfb could not be started";
  test::RemoteConfigTestServer server;
  server.setTemplate(foundation::Value::dictionary(
      {{"Settings_enableHelpBrowser", "true"}, {"Settings_helpBrowserUrl", "http://127.0.0.1:9/help.html"}}));
  RUDApp::configure();
  VQRemoteConfiguration::refreshConfiguration();
  ASSERT_TRUE(pumpUntil([] { return VQRemoteConfiguration::enableHelpBrowser(); }));
  show();
  tap(screen->helpButton);
  ASSERT_TRUE(pumpUntil([this] { return screen->presentedViewController() != nullptr; }));
  std::vector<std::string> names;
  for (const AppEvent& event : storedAppEvents()) names.push_back(event.name);
  EXPECT_EQ(names, std::vector<std::string>{"ShowedHelpBrowser"});
  screen->dismissViewControllerAnimated(false, nullptr);
  ASSERT_TRUE(pumpUntil([this] { return screen->presentedViewController() == nullptr; }));
  RUDApp::resetApps();
  VQRemoteConfiguration::resetForTesting();
  APMAnalytics::resetForTesting();
}

// A help page that does not load, asked twice, gives way to the built-in
// help: the browser goes and the overlay the help button shows with the
// help page off fades in over the screen, after one line that names the
// page's address.
TEST_F(CameraViewControllerTest, AHelpPageThatDoesNotLoadGivesWayToTheBuiltInHelp) {
  ASSERT_TRUE(test::ensureDisplay()) << "no display and Xvfb could not be started";
  const test::TurningAwayPort refusing;
  test::RemoteConfigTestServer server;
  server.setTemplate(foundation::Value::dictionary(
      {{"Settings_enableHelpBrowser", "true"}, {"Settings_helpBrowserUrl", refusing.baseUrl() + "/help.html"}}));
  RUDApp::configure();
  VQRemoteConfiguration::refreshConfiguration();
  ASSERT_TRUE(pumpUntil([] { return VQRemoteConfiguration::enableHelpBrowser(); }));
  show();
  test::LogCapture log;
  tap(screen->helpButton);
  ASSERT_TRUE(pumpUntil([this] { return screen->presentedViewController() != nullptr || screen->help() != nullptr; }))
      << "the help button presented nothing";
  ASSERT_TRUE(pumpUntil([this] { return screen->help() != nullptr && screen->presentedViewController() == nullptr; }))
      << "the built-in help never took the page's place: " << testing::PrintToString(log.lines());
  auto overlay = screen->help()->view();
  EXPECT_EQ(overlay->superview(), screen->view());
  EXPECT_TRUE(pumpUntil([&] { return overlay->presentationAlpha() == 1.0; })) << "the overlay never faded in";
  const std::vector<std::string> said = log.linesContaining("Help page not shown");
  ASSERT_EQ(said.size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_NE(said[0].find(refusing.baseUrl() + "/help.html?version="), std::string::npos) << said[0];
  EXPECT_EQ(refusing.asks(), 2) << "asked once, then once more";
  RUDApp::resetApps();
  VQRemoteConfiguration::resetForTesting();
  APMAnalytics::resetForTesting();
}

}  // namespace
}  // namespace tessera
