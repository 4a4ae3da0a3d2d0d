// The camera wrapper on the real chain: the built-in cameras (the moving
// scene), the smooth toon and cell-shape filters on Mesa's GL, the movie
// writer on FFmpeg and the photo library in the test's home. Photos are
// looked at for what a user would see (upright, unmirrored, made of cells),
// movies are read back as a player reads them.
#include "app/CameraWrapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/PXImageTrianglesFilter.h"
#include "app/UserSettings.h"
#include "imaging/filters/color/PXImageGrayscaleFilter.h"
#include "imaging/filters/stylize/PXImageSmoothToonFilter.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "imaging/pipeline/PXImageVideoCamera.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/media/MediaClock.h"
#include "tests/common/Bytes.h"
#include "tests/platform/media/MovieProbe.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/system/Sandbox.h"
#include "platform/ui/Device.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using foundation::Error;
using foundation::Url;
using ui::DeviceOrientation;
using ui::ImageOrientation;

constexpr int64_t kBack = 1;
constexpr int64_t kFront = 2;

void pump(double seconds) {
  dispatch::RunLoop::runUntil([] { return false; }, seconds);
}

struct PhotoResult {
  int calls = 0;
  ui::Image image;
  std::optional<Error> error;
};

// Waits until a frame filmed at or after `since` (host time) has passed
// `stage`; the frames after it in the chain were all filmed later still.
bool filmedSinceReachedStage(PXImageOutput& stage, const media::MediaTime& since) {
  auto reached = std::make_shared<test::Signal>();
  const double after = since.seconds();
  stage.setFrameProcessingCompletionBlock([reached, after](PXImageOutput&, const media::MediaTime& time) {
    if (time.seconds() >= after) reached->set();
  });
  const bool passed = test::waitUntil([&] { return reached->isSet(); }, test::kWaitDeadline, [] { pump(0.01); });
  stage.setFrameProcessingCompletionBlock(nullptr);
  return passed;
}

// Takes a photo and waits for the library's answer. The capture gives the
// stage three seconds for its next frame; a new chain's first frames (shaders
// built, framebuffers made) can take longer than that on a busy machine, so
// the photo is taken once the chain has brought a frame to the stage.
std::shared_ptr<PhotoResult> takePhoto(CameraWrapper& camera) {
  auto result = std::make_shared<PhotoResult>();
  EXPECT_TRUE(filmedSinceReachedStage(*camera.filteredOutput(), media::captureTimeNow()))
      << "no frame reached the photo's stage";
  camera.capturePhotoWithCompletionBlock([result](const ui::Image& image, const std::optional<Error>& error) {
    EXPECT_TRUE(dispatch::RunLoop::isMainThread());
    ++result->calls;
    result->image = image;
    result->error = error;
  });
  EXPECT_TRUE(dispatch::RunLoop::runUntil([result] { return result->calls > 0; }, test::kWaitDeadlineSeconds))
      << "the photo's completion never came";
  return result;
}

struct MovieResult {
  bool done = false;
  std::optional<Url> url;
  std::optional<Error> error;
};

MovieResult stopAndSave(CameraWrapper& camera) {
  auto result = std::make_shared<MovieResult>();
  camera.stopVideoWithCompletionBlock([result](const std::optional<Url>& url, const std::optional<Error>& error) {
    EXPECT_TRUE(dispatch::RunLoop::isMainThread());
    result->url = url;
    result->error = error;
    result->done = true;
  });
  EXPECT_TRUE(dispatch::RunLoop::runUntil([result] { return result->done; }, test::kWaitDeadlineSeconds))
      << "the movie's save never answered";
  return *result;
}

// Lets the recording just started run until the writer has taken pictures
// spanning `seconds` (after the delayed start), however slowly the chain runs
// on a busy machine and however many late pictures a live recording drops.
// The pictures' own span: sound starts the movie at once, while a slow
// chain's first pictures come later, and any filmed before the start are cut.
void recordAtLeast(CameraWrapper& camera, double seconds) {
  std::shared_ptr<PXImageMovieWriter> writer = camera.movieWriter();
  ASSERT_TRUE(writer);
  EXPECT_TRUE(test::waitUntil([&] { return writer->videoDuration().seconds() >= seconds; }, test::kWaitDeadline,
                              [] { pump(0.01); }))
      << "the recording never spanned " << seconds << " s of pictures";
}

using test::fileBytes;

std::vector<std::string> libraryEntries() {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(photos::PhotoLibrary::libraryDirectory(), ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string documentsMovie() { return system::documentsDirectory() + "/Movie.m4v"; }

// A file's permission bits; 0 when it is missing.
mode_t permissionBits(const std::string& path) {
  std::error_code ignored;
  return static_cast<mode_t>(fs::status(path, ignored).permissions()) & 07777;
}

// The mode a user's saved file gets: 0644 less the file-creation mask.
mode_t savedFileMode() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<mode_t>(0644 & ~mask);
}

// Where the scene's blue triangle lies in a picture, as fractions of its
// width and height; (-1, -1) when there is no blue. Upright and unmirrored,
// the scene has it at (0.18, 0.25), near the top left.
struct Place {
  double x = -1, y = -1;
};

Place blueTriangle(const ui::Image& image) {
  double sx = 0, sy = 0, n = 0;
  for (int y = 0; y < image.pixelHeight(); y += 2) {
    for (int x = 0; x < image.pixelWidth(); x += 2) {
      const auto p = image.pixelAt(x, y);
      // Bluer than anything in the scene's coloured background can be.
      if (p[2] - std::max(p[0], p[1]) > 130) sx += x, sy += y, ++n;
    }
  }
  if (n < 50) return {};
  return {sx / n / image.pixelWidth(), sy / n / image.pixelHeight()};
}

// Whether the scene's red disc, which passes in front of the blue triangle
// now and then, is close enough to hide part of it in an upright picture:
// such a photo cannot tell where the triangle is.
bool discNearTriangle(const ui::Image& image) {
  for (int y = 0; y < image.pixelHeight(); y += 2) {
    for (int x = 0; x < image.pixelWidth(); x += 2) {
      const auto p = image.pixelAt(x, y);
      if (p[0] - std::max(p[1], p[2]) <= 130) continue;
      const double fx = static_cast<double>(x) / image.pixelWidth(), fy = static_cast<double>(y) / image.pixelHeight();
      if (std::abs(fx - 0.18) < 0.3 && std::abs(fy - 0.25) < 0.3) return true;
    }
  }
  return false;
}

// The share of strong colour steps across the picture's short side that lie
// on the edges of cells `cell` pixels wide. A cell picture steps only there;
// a picture without cells steps anywhere (about one step in twelve would land
// there by chance).
double stepsOnCellEdges(const ui::Image& image, int cell, int* steps) {
  const bool shortSideAcross = image.pixelWidth() <= image.pixelHeight();
  const int length = shortSideAcross ? image.pixelWidth() : image.pixelHeight();
  const int lines = shortSideAcross ? image.pixelHeight() : image.pixelWidth();
  int all = 0, onEdge = 0;
  for (int line = 2; line < lines; line += 5) {
    for (int i = 1; i < length; ++i) {
      const auto a = shortSideAcross ? image.pixelAt(i - 1, line) : image.pixelAt(line, i - 1);
      const auto b = shortSideAcross ? image.pixelAt(i, line) : image.pixelAt(line, i);
      int step = 0;
      for (int c = 0; c < 3; ++c) step = std::max(step, std::abs(a[c] - b[c]));
      if (step < 48) continue;
      ++all;
      const int phase = i % cell;
      onEdge += phase == 0 || phase == 1 || phase == cell - 1;
    }
  }
  *steps = all;
  return all ? static_cast<double>(onEdge) / all : 0.0;
}

// How many of a sparse grid of a picture's pixels show colour rather than grey.
int colouredSamples(const ui::Image& image) {
  int coloured = 0;
  for (int y = 0; y < image.pixelHeight(); y += 16) {
    for (int x = 0; x < image.pixelWidth(); x += 16) {
      const auto p = image.pixelAt(x, y);
      coloured += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 12;
    }
  }
  return coloured;
}

class CameraWrapperTest : public testing::Test {
 protected:
  void SetUp() override { photos::PhotoLibrary::setAuthorizationStatus(photos::AuthorizationStatus::Authorized); }
  void TearDown() override {
    ui::Device::currentDevice()->setOrientation(DeviceOrientation::Portrait);
    foundation::FileManager::setDefaultManagerForTesting(nullptr);
    photos::PhotoLibrary::setAuthorizationStatus(photos::AuthorizationStatus::NotDetermined);
  }
};

TEST_F(CameraWrapperTest, ANewWrapperStartsFromTheChainsOwnValuesUntilStoredOnesAreApplied) {
  UserSettings::setPixelSize(0.2f);
  UserSettings::setPixelShape(2);
  UserSettings::setColorPrecision(0.75f);
  UserSettings::setCameraMode(2);

  auto camera = CameraWrapper::create();
  ASSERT_TRUE(camera->videoCamera());
  EXPECT_EQ(camera->cameraPosition(), kFront);
  EXPECT_FLOAT_EQ(camera->pixelSizeFactor(), 0.05f);
  EXPECT_EQ(camera->pixelShape(), 0);
  EXPECT_EQ(camera->colorPrecision(), 0.0f);
  EXPECT_EQ(camera->smoothToonFilter()->quantizationLevels(), 20.0);
  EXPECT_EQ(camera->smoothToonFilter()->blurRadiusInPixels(), 6.0);
  EXPECT_EQ(camera->smoothToonFilter()->threshold(), 1.0);
  // camera -> cell shape (drawing the smooth toon look itself), which is
  // both outputs until a colour-mode stage is chosen.
  const auto cameraTargets = camera->videoCamera()->targets();
  ASSERT_EQ(cameraTargets.size(), 1u);
  EXPECT_EQ(cameraTargets[0], camera->output());
  EXPECT_EQ(camera->filteredOutput(), camera->output());

  // Making a wrapper stores nothing; the screen then applies what is stored.
  EXPECT_EQ(UserSettings::pixelSize(), 0.2f);
  EXPECT_EQ(UserSettings::pixelShape(), 2);
  EXPECT_EQ(UserSettings::colorPrecision(), 0.75f);
  EXPECT_EQ(UserSettings::cameraMode(), 2);
  camera->setPixelSizeFactor(UserSettings::pixelSize());
  camera->setPixelShape(UserSettings::pixelShape());
  camera->setColorPrecision(UserSettings::colorPrecision());
  EXPECT_FLOAT_EQ(camera->pixelSizeFactor(), 0.2f);
  EXPECT_EQ(camera->pixelShape(), 2);
  EXPECT_EQ(camera->colorPrecision(), 0.75f);
  EXPECT_DOUBLE_EQ(camera->smoothToonFilter()->quantizationLevels(), 0.25 * 20 + 0.5);
}

TEST_F(CameraWrapperTest, SettingsAreClampedAppliedToTheFiltersAndStored) {
  auto camera = CameraWrapper::create();
  struct Size {
    float asked, applied;
  };
  for (const Size& c : {Size{0.01f, 0.02f}, Size{0.5f, 0.3f}, Size{0.08f, 0.08f}, Size{0.3f, 0.3f},
                        Size{-4.0f, 0.02f}, Size{NAN, 0.02f}}) {
    SCOPED_TRACE(c.asked);
    camera->setPixelSizeFactor(c.asked);
    EXPECT_EQ(camera->output()->fractionalWidthOfAPixel(), static_cast<double>(c.applied));
    EXPECT_EQ(camera->pixelSizeFactor(), c.applied);
    EXPECT_EQ(UserSettings::pixelSize(), c.applied);
  }
  struct Shape {
    int64_t asked, applied;
  };
  for (const Shape& c : {Shape{1, 1}, Shape{2, 2}, Shape{3, 0}, Shape{7, 0}, Shape{-1, 0}, Shape{INT64_MIN, 0}}) {
    SCOPED_TRACE(c.asked);
    camera->setPixelShape(c.asked);
    EXPECT_EQ(camera->output()->shapeMode(), c.applied);
    EXPECT_EQ(camera->pixelShape(), c.applied);
    EXPECT_EQ(UserSettings::pixelShape(), c.applied);
  }
  struct Precision {
    float asked, applied;
    double levels, radius;
  };
  for (const Precision& c : {Precision{0.0f, 0.0f, 20.5, 0.5}, Precision{-1.0f, 0.0f, 20.5, 0.5},
                             Precision{2.0f, 1.0f, 0.5, 7.5}, Precision{0.5f, 0.5f, 10.5, 4.0},
                             Precision{NAN, 0.0f, 20.5, 0.5}}) {
    SCOPED_TRACE(c.asked);
    camera->setColorPrecision(c.asked);
    EXPECT_EQ(camera->colorPrecision(), c.applied);
    EXPECT_DOUBLE_EQ(camera->smoothToonFilter()->quantizationLevels(), c.levels);
    // The blur keeps its radius in whole pixels.
    EXPECT_DOUBLE_EQ(camera->smoothToonFilter()->blurRadiusInPixels(), std::round(c.radius));
    EXPECT_EQ(UserSettings::colorPrecision(), c.applied);
  }
}

TEST_F(CameraWrapperTest, FlipSwitchesCamerasKeepsTheirTargetsInOrderAndStoresTheMode) {
  EXPECT_GE(CameraWrapper::cameraCount(), 2u) << "the built-in back and front cameras";
  auto camera = CameraWrapper::create();
  auto extra = PXImageGrayscaleFilter::create();
  camera->videoCamera()->addTarget(extra);
  const auto targets = camera->videoCamera()->targets();

  const auto front = camera->videoCamera();
  camera->flipCamera();
  EXPECT_NE(camera->videoCamera(), front);
  EXPECT_EQ(camera->cameraPosition(), kBack);
  EXPECT_EQ(camera->videoCamera()->targets(), targets);
  EXPECT_TRUE(front->targets().empty());
  EXPECT_EQ(UserSettings::cameraMode(), 2);

  camera->flipCamera();
  EXPECT_EQ(camera->cameraPosition(), kFront);
  EXPECT_EQ(camera->videoCamera()->targets(), targets);
  EXPECT_EQ(UserSettings::cameraMode(), 1);
}

TEST_F(CameraWrapperTest, OrientationFollowsTheDeviceAndTheCamera) {
  auto camera = CameraWrapper::create();
  struct Case {
    DeviceOrientation held;
    ImageOrientation back, front;
  };
  const Case cases[] = {
      {DeviceOrientation::Portrait, ImageOrientation::Up, ImageOrientation::UpMirrored},
      {DeviceOrientation::PortraitUpsideDown, ImageOrientation::Down, ImageOrientation::DownMirrored},
      {DeviceOrientation::LandscapeLeft, ImageOrientation::Left, ImageOrientation::LeftMirrored},
      {DeviceOrientation::LandscapeRight, ImageOrientation::Right, ImageOrientation::RightMirrored},
      {DeviceOrientation::FaceUp, ImageOrientation::Up, ImageOrientation::Up},
      {DeviceOrientation::FaceDown, ImageOrientation::Up, ImageOrientation::Up},
      {DeviceOrientation::Unknown, ImageOrientation::Up, ImageOrientation::Up},
  };
  for (int64_t position : {kFront, kBack}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "position " << position << ", held " << static_cast<int>(c.held));
      ui::Device::currentDevice()->setOrientation(c.held);
      EXPECT_EQ(camera->getCurrentUIImageOrientation(), position == kBack ? c.back : c.front);
    }
    camera->flipCamera();
  }

  // The movie's display matrix: a turn, then a flip for the mirrored forms.
  constexpr double pi = std::numbers::pi;
  struct Transform {
    ImageOrientation orientation;
    double angle, sx, sy;
  };
  const Transform transforms[] = {
      {ImageOrientation::Up, 0, 1, 1},           {ImageOrientation::Down, pi, 1, 1},
      {ImageOrientation::Left, -pi / 2, 1, 1},   {ImageOrientation::Right, pi / 2, 1, 1},
      {ImageOrientation::UpMirrored, 0, -1, 1},  {ImageOrientation::DownMirrored, pi, -1, 1},
      {ImageOrientation::LeftMirrored, -pi / 2, 1, -1}, {ImageOrientation::RightMirrored, pi / 2, 1, -1},
  };
  for (const Transform& t : transforms) {
    SCOPED_TRACE(static_cast<int>(t.orientation));
    const media::AffineTransform m = CameraWrapper::getTransformForUIImageOrientation(t.orientation);
    // Rotation R(angle) followed by scale(sx, sy) applied first to points.
    EXPECT_NEAR(m.a, std::cos(t.angle) * t.sx, 1e-12);
    EXPECT_NEAR(m.b, std::sin(t.angle) * t.sx, 1e-12);
    EXPECT_NEAR(m.c, -std::sin(t.angle) * t.sy, 1e-12);
    EXPECT_NEAR(m.d, std::cos(t.angle) * t.sy, 1e-12);
    EXPECT_EQ(m.tx, 0);
    EXPECT_EQ(m.ty, 0);
  }
}

// Photos of one camera with the device held each way round: each lands in
// the library upright, as others see the scene (a front camera's picture is
// not left mirrored), in the frame's shape for the way it was held, and made
// of cells.
void expectUprightCellPhotosHeldEveryWay(int64_t position) {
  auto camera = CameraWrapper::create();
  if (position != camera->cameraPosition()) camera->flipCamera();
  ASSERT_EQ(camera->cameraPosition(), position);
  camera->setPixelShape(1);  // squares: their edges run along the frame's sides
  camera->setPixelSizeFactor(0.05f);
  constexpr int kCell = 36;  // 0.05 of the 720-pixel-wide portrait frame
  struct Held {
    DeviceOrientation orientation;
    bool landscape;
  };
  const Held ways[] = {{DeviceOrientation::Portrait, false},
                       {DeviceOrientation::LandscapeLeft, true},
                       {DeviceOrientation::LandscapeRight, true},
                       {DeviceOrientation::PortraitUpsideDown, false}};
  size_t saved = 0;
  for (const Held& held : ways) {
    SCOPED_TRACE(testing::Message() << "held " << static_cast<int>(held.orientation));
    ui::Device::currentDevice()->setOrientation(held.orientation);
    // A frame filmed before the turn shows the scene the old way round; the
    // photo must come after one filmed since, however slowly the chain runs.
    ASSERT_TRUE(filmedSinceReachedStage(*camera->filteredOutput(), media::captureTimeNow()))
        << "no frame filmed after the turn reached the photo's stage";
    std::shared_ptr<PhotoResult> photo;
    ASSERT_TRUE(test::waitUntil(
        [&] {
          photo = takePhoto(*camera);
          if (photo->calls != 1 || !photo->image) return true;  // failed below
          EXPECT_EQ(libraryEntries().size(), ++saved);
          return !discNearTriangle(photo->image);
        },
        test::kWaitDeadline, [] {}))
        << "the red disc never left the triangle";
    ASSERT_EQ(photo->calls, 1);
    ASSERT_TRUE(photo->image) << "the photo read back from the library";
    EXPECT_EQ(photo->image.orientation(), ImageOrientation::Up);
    EXPECT_EQ(photo->image.pixelWidth(), held.landscape ? 1280 : 720);
    EXPECT_EQ(photo->image.pixelHeight(), held.landscape ? 720 : 1280);
    const Place triangle = blueTriangle(photo->image);
    EXPECT_NEAR(triangle.x, 0.18, 0.06);
    EXPECT_NEAR(triangle.y, 0.25, 0.06);
    int steps = 0;
    EXPECT_GT(stepsOnCellEdges(photo->image, kCell, &steps), 0.9);
    EXPECT_GT(steps, 200) << "a picture with something in it";
  }
}

TEST_F(CameraWrapperTest, FrontCameraPhotosLandUprightAndMadeOfCellsHoweverTheDeviceIsHeld) {
  expectUprightCellPhotosHeldEveryWay(kFront);
}

TEST_F(CameraWrapperTest, BackCameraPhotosLandUprightAndMadeOfCellsHoweverTheDeviceIsHeld) {
  expectUprightCellPhotosHeldEveryWay(kBack);
}

TEST_F(CameraWrapperTest, PhotosComeFromTheChosenColourStage) {
  auto camera = CameraWrapper::create();
  auto grayscale = PXImageGrayscaleFilter::create();
  camera->output()->addTarget(grayscale);
  camera->setFilteredOutput(grayscale);
  EXPECT_EQ(camera->filteredOutput(), grayscale);
  const auto photo = takePhoto(*camera);
  ASSERT_TRUE(photo->image);
  EXPECT_EQ(colouredSamples(photo->image), 0);

  // None again: the cell image itself, in colour.
  camera->setFilteredOutput(nullptr);
  EXPECT_EQ(camera->filteredOutput(), camera->output());
  const auto colour = takePhoto(*camera);
  ASSERT_TRUE(colour->image);
  EXPECT_GT(colouredSamples(colour->image), 100);
}

TEST_F(CameraWrapperTest, ACaptureWithoutFramesAnswersNoneAfterThreeSecondsAndSavesNothing) {
  auto camera = CameraWrapper::create();
  // A stage that nothing feeds: no frame ever comes.
  camera->setFilteredOutput(PXImageGrayscaleFilter::create());
  // The capture's wait for a frame runs on this clock, moved while the
  // capturing thread sleeps.
  base::ManualClockScope clock;
  int calls = 0;
  bool gotImage = true;
  const bool answered = test::runWhileTheClockMovesOn(clock.clock(), 0.1, [&] {
    camera->capturePhotoWithCompletionBlock([&](const ui::Image& image, const std::optional<Error>&) {
      gotImage = static_cast<bool>(image);
      ++calls;
    });
  });
  ASSERT_TRUE(answered && calls > 0) << "the capture never answered";
  EXPECT_EQ(calls, 1) << "answered at once, within the call";
  EXPECT_GE(clock.clock().elapsed(), 3.0 - 1e-6) << "answered before three seconds";
  EXPECT_FALSE(gotImage);
  // A late second answer would come through the main queue.
  dispatch::RunLoop::runUntil([] { return false; }, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(libraryEntries().empty());
}

// The real file manager, except that copies and writes fail as on a full disk
// (a copy cut short leaves a part behind).
std::unique_ptr<test::FaultyFileManagerScope> fullDisk() {
  using Method = test::FaultyFileManager::Method;
  return std::make_unique<test::FaultyFileManagerScope>(std::initializer_list<test::FaultyFileManager::Fault>{
      {.method = Method::kWriteFileAtomically}, {.method = Method::kCopyItem, .partialCopy = std::string("part")}});
}

TEST_F(CameraWrapperTest, FailedSavesAnswerNoneAndLoseNothingSavedBefore) {
  auto camera = CameraWrapper::create();
  const auto first = takePhoto(*camera);
  ASSERT_TRUE(first->image);
  const auto entries = libraryEntries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string firstPath = photos::PhotoLibrary::libraryDirectory() + "/" + entries[0];
  const auto firstBytes = fileBytes(firstPath);

  // Disk full, then the library refused: each photo answers none, once.
  auto disk = fullDisk();
  const auto full = takePhoto(*camera);
  disk.reset();
  EXPECT_EQ(full->calls, 1);
  EXPECT_FALSE(full->image);
  photos::PhotoLibrary::setAuthorizationStatus(photos::AuthorizationStatus::Denied);
  const auto denied = takePhoto(*camera);
  photos::PhotoLibrary::setAuthorizationStatus(photos::AuthorizationStatus::Authorized);
  EXPECT_EQ(denied->calls, 1);
  EXPECT_FALSE(denied->image);

  // A movie that cannot be copied in: none and the error; the recording
  // itself stays in Documents.
  camera->startVideo();
  recordAtLeast(*camera, 0.3);
  disk = fullDisk();
  const MovieResult movie = stopAndSave(*camera);
  disk.reset();
  EXPECT_FALSE(movie.url);
  ASSERT_TRUE(movie.error);
  EXPECT_EQ(movie.error->domain(), photos::kPhotoLibraryErrorDomain);
  EXPECT_EQ(movie.error->code(), photos::kPhotoLibraryWriteFailed);
  EXPECT_TRUE(test::probeMovie(documentsMovie()).opened);

  EXPECT_EQ(libraryEntries(), entries) << "no new asset and no leftovers";
  EXPECT_EQ(fileBytes(firstPath), firstBytes);
}

TEST_F(CameraWrapperTest, RecordingsLandAsPlayableMoviesAndTheNextOneReplacesTheDocumentsMovie) {
  auto camera = CameraWrapper::create();
  auto grayscale = PXImageGrayscaleFilter::create();
  camera->output()->addTarget(grayscale);
  camera->setFilteredOutput(grayscale);

  camera->startVideo();
  const auto writer = camera->movieWriter();
  ASSERT_TRUE(writer);
  EXPECT_EQ(camera->movieURL()->path(), documentsMovie());
  const auto grayTargets = grayscale->targets();
  EXPECT_NE(std::find(grayTargets.begin(), grayTargets.end(), writer), grayTargets.end());
  // The colour mode changes while recording: the recording goes on from the
  // stage it started on and is detached from that one.
  camera->setFilteredOutput(nullptr);
  recordAtLeast(*camera, 1.5);
  const MovieResult first = stopAndSave(*camera);
  ASSERT_TRUE(first.url) << (first.error ? first.error->description() : "");
  EXPECT_FALSE(first.error);
  for (const auto& stage : {grayscale->targets(), camera->output()->targets()}) {
    EXPECT_EQ(std::find(stage.begin(), stage.end(), writer), stage.end());
  }

  // The library's copy plays: H.264 720 x 1280 with AAC sound, the 1.5 s
  // after the delayed start, grey (from the grayscale stage), and turned for
  // a front camera held upright (no turn, a horizontal flip).
  const std::string firstAsset = first.url->path();
  EXPECT_EQ(fs::path(firstAsset).parent_path(), fs::path(photos::PhotoLibrary::libraryDirectory()));
  const auto facts = test::probeMovie(firstAsset);
  ASSERT_TRUE(facts.opened);
  const auto* video = facts.stream(AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->codec, AV_CODEC_ID_H264);
  EXPECT_EQ(video->width, 720);
  EXPECT_EQ(video->height, 1280);
  EXPECT_GT(video->packetSpanSeconds, 1.2);
  ASSERT_TRUE(video->hasDisplayMatrix);
  EXPECT_LT(video->displayMatrix[0], 0);
  EXPECT_GT(video->displayMatrix[4], 0);
  const auto* audio = facts.stream(AVMEDIA_TYPE_AUDIO);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->codec, AV_CODEC_ID_AAC);
  ASSERT_FALSE(video->firstFrameRGB.empty());
  const auto middle = video->firstFramePixel(360, 640);
  EXPECT_NEAR(middle[0], middle[1], 12);
  EXPECT_NEAR(middle[1], middle[2], 12);
  const auto firstBytes = fileBytes(firstAsset);
  EXPECT_EQ(fileBytes(documentsMovie()), firstBytes) << "the copy is the recording";
  // The movie in Documents is as readable as its copy in the library.
  EXPECT_EQ(permissionBits(documentsMovie()), savedFileMode()) << std::oct << permissionBits(documentsMovie());
  EXPECT_EQ(permissionBits(firstAsset), savedFileMode()) << std::oct << permissionBits(firstAsset);

  // The next recording (now from the colour cell image) replaces the
  // Documents movie and gets an asset of its own; the first stays as it was.
  camera->startVideo();
  recordAtLeast(*camera, 0.4);
  const MovieResult second = stopAndSave(*camera);
  ASSERT_TRUE(second.url);
  EXPECT_NE(second.url->path(), firstAsset);
  EXPECT_EQ(fileBytes(firstAsset), firstBytes);
  const auto replaced = test::probeMovie(documentsMovie());
  ASSERT_TRUE(replaced.opened);
  const auto* newVideo = replaced.stream(AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(newVideo);
  // Not necessarily shorter than the first: on a busy machine the pictures
  // still queued at the stop go in too, however long the wait was.
  EXPECT_NE(fileBytes(documentsMovie()), firstBytes) << "the Documents movie is the new recording";
  EXPECT_GE(newVideo->packetSpanSeconds, 0.4);
  int coloured = 0;
  for (int y = 0; y < newVideo->frameHeight; y += 16) {
    for (int x = 0; x < newVideo->frameWidth; x += 16) {
      const auto p = newVideo->firstFramePixel(x, y);
      coloured += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 40;
    }
  }
  EXPECT_GT(coloured, 20);
  EXPECT_EQ(fileBytes(second.url->path()), fileBytes(documentsMovie()));
  EXPECT_EQ(permissionBits(documentsMovie()), savedFileMode()) << std::oct << permissionBits(documentsMovie());
  EXPECT_EQ(libraryEntries().size(), 2u);
}

// A folder someone put where the Documents movie goes would refuse every
// recording: it is moved aside with what it holds, said, and the recording
// is saved.
TEST_F(CameraWrapperTest, AFolderAtTheDocumentsMovieIsKeptAsideAndTheRecordingSaved) {
  fs::create_directories(documentsMovie());
  std::ofstream(documentsMovie() + "/notes.txt") << "the owner's notes";
  test::LogCapture log;
  auto camera = CameraWrapper::create();
  camera->startVideo();
  recordAtLeast(*camera, 0.4);
  const MovieResult result = stopAndSave(*camera);
  ASSERT_TRUE(result.url) << (result.error ? result.error->description() : "");
  EXPECT_EQ(fileBytes(result.url->path()), fileBytes(documentsMovie()));
  EXPECT_EQ(test::fileText(documentsMovie() + ".moved-aside-1/notes.txt"), "the owner's notes");
  EXPECT_EQ(log.linesContaining("The movie file " + documentsMovie() + " is a folder: it is moved to " +
                                documentsMovie() + ".moved-aside-1")
                .size(),
            1u);
}

// A quit that cannot wait for the stopped recording any longer gives up its
// save: the library gets none of it (never a part), the stop answers with
// an error, and the finished movie stays whole in Documents. Given up once
// the library has begun, the save goes on and the caller is told so.
TEST_F(CameraWrapperTest, ASaveGivenUpAtAQuitLeavesNoPartInTheLibrary) {
  auto camera = CameraWrapper::create();
  EXPECT_FALSE(camera->abandonLibrarySave()) << "nothing was stopped yet";
  camera->startVideo();
  recordAtLeast(*camera, 0.4);
  auto result = std::make_shared<MovieResult>();
  camera->stopVideoWithCompletionBlock([result](const std::optional<Url>& url, const std::optional<Error>& error) {
    result->url = url;
    result->error = error;
    result->done = true;
  });
  // The movie is finished on other queues; its hand-over to the library
  // waits for the main queue, which has not run since.
  EXPECT_FALSE(camera->abandonLibrarySave());
  ASSERT_TRUE(dispatch::RunLoop::runUntil([result] { return result->done; }, test::kWaitDeadlineSeconds));
  EXPECT_FALSE(result->url);
  EXPECT_TRUE(result->error);
  EXPECT_EQ(libraryEntries(), std::vector<std::string>{});
  const auto kept = test::probeMovie(documentsMovie());
  ASSERT_TRUE(kept.opened) << "the finished movie is not whole in Documents";
  EXPECT_NE(kept.stream(AVMEDIA_TYPE_VIDEO), nullptr);

  camera->startVideo();
  recordAtLeast(*camera, 0.4);
  const MovieResult saved = stopAndSave(*camera);
  ASSERT_TRUE(saved.url);
  EXPECT_TRUE(camera->abandonLibrarySave()) << "the library had taken it";
  EXPECT_EQ(libraryEntries().size(), 1u);
}

// The main thread draws the preview: starting and stopping a recording must
// not make it wait for the writer, however long the writer's queue is held
// up (a busy machine, a slow encoder start, frames still being encoded).
TEST_F(CameraWrapperTest, StartAndStopLeaveTheMainThreadFreeWhileTheWritersQueueIsHeldUp) {
  auto camera = CameraWrapper::create();
  // The delayed start waits on this clock.
  base::ManualClockScope clock(std::make_shared<base::ManualClock>(base::Clock::current()->wallTime()));
  camera->startVideo();
  const auto writer = camera->movieWriter();
  ASSERT_TRUE(writer);
  auto held = std::make_shared<test::Signal>();
  auto release = std::make_shared<test::Signal>();
  writer->movieWriterContext()->contextQueue()->async([held, release] {
    held->set();
    release->wait();
  });
  ASSERT_TRUE(held->wait());
  // Should the main thread wait after all, the queue is let go after the
  // deadline, so that the test fails instead of hanging.
  auto mainDone = std::make_shared<test::Signal>();
  auto releasedByWatchdog = std::make_shared<std::atomic<bool>>(false);
  std::thread watchdog([mainDone, release, releasedByWatchdog] {
    if (!mainDone->wait()) *releasedByWatchdog = true;
    release->set();
  });

  // Past the delayed start: once advance returns, the start is on the main
  // queue, and it runs now.
  clock.advance(0.6);
  dispatch::RunLoop::runUntil([] { return false; }, 0);
  auto result = std::make_shared<MovieResult>();
  camera->stopVideoWithCompletionBlock([result](const std::optional<Url>& url, const std::optional<Error>& error) {
    result->url = url;
    result->error = error;
    result->done = true;
  });
  const bool answeredWhileHeld = result->done;
  mainDone->set();
  watchdog.join();
  EXPECT_FALSE(releasedByWatchdog->load()) << "the main thread waited for the writer's queue";
  EXPECT_FALSE(answeredWhileHeld);
  // Once the queue goes on, the stop answers (nothing or a movie: the
  // recording had next to no time).
  EXPECT_TRUE(test::waitUntilDrainingMainQueue([result] { return result->done; })) << "the stop never answered";
  EXPECT_FALSE(writer->isRecording());
}

// Leaves a stand-in for the last recording in Documents; returns its bytes.
std::vector<uint8_t> leaveALastMovie() {
  {
    std::ofstream last(documentsMovie(), std::ios::binary);
    last << "the last recording";
  }
  return fileBytes(documentsMovie());
}

// A stop that saved no movie: it answers why (no picture), the library got
// nothing and Documents keeps the last movie, with nothing of the new one.
void expectNoPictureSavedAndTheLastMovieKept(const MovieResult& stopped, const std::vector<uint8_t>& lastBytes) {
  EXPECT_FALSE(stopped.url);
  ASSERT_TRUE(stopped.error);
  EXPECT_EQ(stopped.error->domain(), media::kAssetWriterErrorDomain);
  EXPECT_EQ(stopped.error->code(), media::kAssetWriterInvalidStateError);
  EXPECT_NE(stopped.error->localizedDescription().find("No picture was recorded"), std::string::npos)
      << stopped.error->localizedDescription();
  EXPECT_EQ(fileBytes(documentsMovie()), lastBytes);
  std::vector<std::string> documents;
  for (const auto& entry : fs::directory_iterator(system::documentsDirectory())) {
    documents.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(documents, std::vector<std::string>{"Movie.m4v"}) << "the writer's reserved file is gone";
  EXPECT_TRUE(libraryEntries().empty());
}

TEST_F(CameraWrapperTest, AStopBeforeTheDelayedStartRecordsNothingAnswersOnceAndKeepsTheLastMovie) {
  auto camera = CameraWrapper::create();
  const auto lastBytes = leaveALastMovie();
  // The delayed start waits on this clock.
  base::ManualClockScope clock(std::make_shared<base::ManualClock>(base::Clock::current()->wallTime()));
  camera->startVideo();
  // The clock stands still: the stop comes before the delayed start, however
  // long the run loop turns meanwhile.
  const MovieResult early = stopAndSave(*camera);
  // Past the delayed start: once advance returns, the start is on the main
  // queue, and it runs now. It must not start the finished writer.
  clock.advance(0.6);
  dispatch::RunLoop::runUntil([] { return false; }, 0);
  EXPECT_FALSE(camera->movieWriter()->isRecording());
  expectNoPictureSavedAndTheLastMovieKept(early, lastBytes);
}

// The recording's sound begins with the delayed start; its pictures come
// once the chain has drawn one, which on a busy machine can be later than a
// stop. A movie of that sound alone shows nothing: it is not saved, and the
// last movie stays. Here the stage recorded from gets no frame at all.
TEST_F(CameraWrapperTest, AStopBeforeTheFirstPictureSavesNoMovieOfSoundAlone) {
  auto camera = CameraWrapper::create();
  const auto lastBytes = leaveALastMovie();
  auto unfed = PXImageGrayscaleFilter::create();
  camera->setFilteredOutput(unfed);
  camera->startVideo();
  const auto writer = camera->movieWriter();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(test::waitUntil([&] { return writer->recordedDuration().seconds() >= 0.3; }, test::kWaitDeadline,
                              [] { pump(0.01); }))
      << "the recording never took the camera's sound";
  EXPECT_EQ(writer->writtenVideoFrames(), 0u);
  expectNoPictureSavedAndTheLastMovieKept(stopAndSave(*camera), lastBytes);
}

}  // namespace
}  // namespace tessera
