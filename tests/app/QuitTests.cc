// Quitting the camera with every service registered: the window closed, or
// SIGTERM. Each quit is a child process (this test program again) that
// runs the application's own entry in an offscreen window, in the parent's
// home, with the services' address on a port that refuses every
// connection; once the camera shows pictures and the measurement engine
// has started, the child quits itself the way a user would, and then
// returns from the entry and exits as main() does, exit handlers and all.
// Each way is quit twice in one home, so the second launch would also take
// up a crash report the first left. Each way is also quit while recording:
// the clip recorded so far must reach the photo library; and once with time
// running short, where the part of it encoded in time must.
#include <gtest/gtest.h>
#include <SDL2/SDL.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/AppDelegate.h"
#include "app/CameraWrapper.h"
#include "app/ViewController.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "imaging/pipeline/PXImageView.h"
#include "measurement/base/APMFileUtil.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/messages/NANOAccessors.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMRawEventData.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/system/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Window.h"
#include "tests/common/ChildRun.h"
#include "tests/common/RefusingPort.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"
#include "tests/platform/media/MovieProbe.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

constexpr const char* kQuitChildHomeVariable = "TESSERA_QUIT_CHILD_HOME";
constexpr const char* kQuitVariable = "TESSERA_QUIT_BY";
constexpr const char* kQuitRecordingVariable = "TESSERA_QUIT_WHILE_RECORDING";
// Set (with the above): the recording's last part cannot be encoded before
// the quit's time runs short, as on a machine too busy to draw its frames.
constexpr const char* kQuitTimeShortVariable = "TESSERA_QUIT_TIME_SHORT";
// How much of the recording waits, not encoded, when the quit begins.
constexpr double kSecondsNotEncoded = 1.5;
// How long the child records before it quits.
constexpr double kRecordingSeconds = 3.0;
constexpr const char* kQuitMarkerName = "quit_test_marker";
constexpr int64_t kQuitMarkerValue = 42;

void sayLine(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

// The application's window, as the window system knows it (the hidden
// probe window aside).
SDL_Window* shownWindow() {
  for (Uint32 id = 1; id < 64; ++id) {
    SDL_Window* window = SDL_GetWindowFromID(id);
    if (window && (SDL_GetWindowFlags(window) & SDL_WINDOW_SHOWN)) return window;
  }
  return nullptr;
}

std::shared_ptr<ViewController> cameraScreen() {
  auto delegate = ui::Application::sharedApplication()->delegate();
  auto window = delegate ? delegate->window() : nullptr;
  return window ? std::dynamic_pointer_cast<ViewController>(window->rootViewController()) : nullptr;
}

bool cameraAndEngineRunning() {
  auto screen = cameraScreen();
  if (!screen || static_cast<const ui::GLLayer&>(*screen->primaryView->layer()).presentedFrameCount() < 3) return false;
  return APMMeasurement::hasSharedInstance() && APMMeasurement::sharedInstance()->didInitializeComponents();
}

void quitNow(const std::string& how);

// Looks again on the main queue until the writer records; then quits
// kRecordingSeconds later.
void quitWhenRecorded(const std::string& how, double deadline) {
  auto camera = cameraScreen()->camera();
  const bool recording = camera && camera->movieWriter() && camera->movieWriter()->isRecording();
  if (!recording && base::Clock::monotonicSeconds() < deadline) {
    dispatch::Queue::main()->after(0.05, [how, deadline] { quitWhenRecorded(how, deadline); });
    return;
  }
  if (!recording) {
    sayLine("not recording");
    std::_Exit(3);
  }
  sayLine("recording");
  dispatch::Queue::main()->after(kRecordingSeconds, [how] { quitNow(how); });
}

// Switches to video mode and records, as a user would with the buttons.
void recordThenQuit(const std::string& how) {
  auto screen = cameraScreen();
  screen->cameraBtnClicked(nullptr);
  screen->recordBtnClicked(nullptr);
  quitWhenRecorded(how, base::Clock::monotonicSeconds() + test::kWaitDeadlineSeconds);
}

// Time running short at the quit. The writer's drawing queue is held from
// the moment some frames are encoded, so what the camera records after that
// piles up there, as on a machine too busy to draw it; the hold ends only
// when the recording is cut short. The quit begins once kSecondsNotEncoded
// of the recording wait behind it, with a manual clock that runs on (a
// quarter second every 10 ms) until the cut: the save's wait for the whole
// clip ends with no real time asserted. After the save's step, the system
// clock is back for the rest of the quit.
// Weak: the writer goes with the camera, not at the child's exit. What it
// had been handed when the hold began is ahead of the hold: it is encoded.
std::weak_ptr<PXImageMovieWriter> heldWriter;
double recordedBeforeTheHold = 0;

bool cutShortOrGone(const std::weak_ptr<PXImageMovieWriter>& weak) {
  auto writer = weak.lock();
  return !writer || writer->isCutShort();
}

void holdTheWriterUntilCut(const std::shared_ptr<PXImageMovieWriter>& writer) {
  writer->movieWriterContext()->contextQueue()->async([weak = std::weak_ptr<PXImageMovieWriter>(writer)] {
    test::waitUntil([&] { return cutShortOrGone(weak); });
  });
}

void quitWhenTimeRunsShort(const std::string& how, double deadline) {
  auto camera = cameraScreen()->camera();
  auto writer = camera ? camera->movieWriter() : nullptr;
  const bool encoding = writer && writer->isRecording() && writer->writtenVideoFrames() >= 3 &&
                        writer->assetWriter()->encodedDuration().seconds() > 0;
  auto held = heldWriter.lock();
  if (!held && encoding) {
    held = writer;
    heldWriter = writer;
    holdTheWriterUntilCut(writer);
    recordedBeforeTheHold = writer->recordedDuration().seconds();
    sayLine("recording");
  }
  const bool waiting = held && held->recordedDuration().seconds() - recordedBeforeTheHold >= kSecondsNotEncoded;
  if (!waiting && base::Clock::monotonicSeconds() < deadline) {
    dispatch::Queue::main()->after(0.05, [how, deadline] { quitWhenTimeRunsShort(how, deadline); });
    return;
  }
  if (!waiting) {
    sayLine(held ? "nothing waits" : "not recording");
    std::_Exit(3);
  }
  auto clock = std::make_shared<base::ManualClock>();
  base::Clock::setClockForTesting(clock);
  // The quit's time passes only on the test's clock, 25 times as fast as
  // real time, until the writer is cut. The thread that moves it ends
  // before the child's exit handlers run (they destroy what it reads).
  // Never destroyed: a quit that ran no step leaves it be rather than end
  // the process.
  static std::atomic<bool> clockMayStop{false};
  static auto* clockMover = new std::thread([clock] {
    test::waitUntil([] { return clockMayStop || cutShortOrGone(heldWriter); }, test::kWaitDeadline, [&] {
      clock->advance(0.05);
      test::pauseBetweenChecks();
    });
  });
  // Added before the quit adds the save's step, so run right after it.
  ui::Application::sharedApplication()->addTerminationStep("the test's clock", [](double) {
    clockMayStop = true;
    clockMover->join();
    base::Clock::setClockForTesting(nullptr);
  });
  quitNow(how);
}

// Looks again on the main queue until the camera and the engine run (or
// the deadline passed: the parent then reads "not ready"), then quits.
void quitOnceRunning(const std::string& how, double deadline) {
  if (!cameraAndEngineRunning() && base::Clock::monotonicSeconds() < deadline) {
    dispatch::Queue::main()->after(0.05, [how, deadline] { quitOnceRunning(how, deadline); });
    return;
  }
  if (!cameraAndEngineRunning()) {
    sayLine("not ready");
    std::_Exit(3);
  }
  // A persisted value changed as the quit begins (after the resign-active
  // wrote the values) waits for a write-back due after the process has
  // ended: the quit must write it.
  static auto* const marker = new foundation::NotificationObserverToken(
      foundation::NotificationCenter::defaultCenter()->addObserver(
          ui::kApplicationWillTerminateNotification, nullptr, nullptr, [](const foundation::Notification&) {
            auto config = APMPersistedConfig::sharedInstance();
            config->setInt64(1, APMPersistedConfig::keyFor(kQuitMarkerName));
            config->setInt64(kQuitMarkerValue, APMPersistedConfig::keyFor(kQuitMarkerName));
          }));
  (void)marker;
  if (std::getenv(kQuitRecordingVariable) != nullptr) {
    if (std::getenv(kQuitTimeShortVariable) != nullptr) {
      auto screen = cameraScreen();
      screen->cameraBtnClicked(nullptr);
      screen->recordBtnClicked(nullptr);
      quitWhenTimeRunsShort(how, base::Clock::monotonicSeconds() + test::kWaitDeadlineSeconds);
      return;
    }
    recordThenQuit(how);
    return;
  }
  quitNow(how);
}

void quitNow(const std::string& how) {
  sayLine("quitting");
  if (how == "signal") {
    ::kill(::getpid(), SIGTERM);
    return;
  }
  SDL_Event close{};
  close.type = SDL_WINDOWEVENT;
  close.window.event = SDL_WINDOWEVENT_CLOSE;
  SDL_Window* window = shownWindow();
  close.window.windowID = window ? SDL_GetWindowID(window) : 0;
  SDL_PushEvent(&close);
}

TEST(QuitChild, DISABLED_CameraUntilQuit) {
  ASSERT_FALSE(test::enterParentHome(kQuitChildHomeVariable).empty());
  const char* how = std::getenv(kQuitVariable);
  ASSERT_TRUE(how);
  ui::useOffscreenWindowSystem();
  const double deadline = base::Clock::monotonicSeconds() + test::kWaitDeadlineSeconds;
  dispatch::Queue::main()->async([how = std::string(how), deadline] { quitOnceRunning(how, deadline); });
  char name[] = "tessera";
  char* argv[] = {name, nullptr};
  const int status = applicationMain(1, argv);
  // As main() returns: the exit handlers run now, and nothing of ours may
  // run beside them.
  std::exit(status);
}

// Files a crashed run leaves for the next launch to report.
std::vector<std::string> crashLeftovers(const std::string& home) {
  static const std::set<std::string> kCrashFiles = {"previously-crashed", "signal.crsrecord",
                                                    "mach_exception.crsrecord", "exception.crsrecord"};
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (kCrashFiles.count(entry.path().filename().string()) && fs::file_size(entry.path()) > 0) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// The names of every event in the measurement database, bundled for upload
// or still raw.
std::multiset<std::string> storedEventNames() {
  std::multiset<std::string> names;
  foundation::Error error;
  auto database =
      APMDatabase::initWithDatabaseName(APMMeasurement::kDatabaseName, APMPersistedConfig::sharedInstance(), &error);
  EXPECT_TRUE(database) << error.description();
  if (!database) return names;
  auto bundles = database->queryBundlesWithCountLimit(1000, std::numeric_limits<int64_t>::max(), &error);
  EXPECT_TRUE(bundles) << error.description();
  if (bundles) {
    for (const auto& [bundle, rowID] : *bundles) {
      for (const auto& event : measurement::NANOGetArray<measurement::APMPBEvent>(bundle.get(), 1)) {
        names.insert(measurement::NANOGetString(event.get(), 1).asString());
      }
    }
  }
  auto rows = database->sqliteStore(&error)->recordsForQuery("SELECT rowid, * FROM raw_events", {}, &error);
  EXPECT_TRUE(rows) << error.description();
  for (const auto& row : rows.value_or(std::vector<APMDatabase::Record>{})) {
    if (auto data = APMDatabase::rawEventDataFromDictionary(row, &error)) names.insert(data->rawEvent().name());
  }
  return names;
}

struct QuitCase {
  const char* label;
  const char* how;
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.label; }

class CameraQuitTest : public testing::TestWithParam<QuitCase> {};

TEST_P(CameraQuitTest, EndsWithStatusZeroNoCrashReportAndTheResignActiveEventsStored) {
  test::RefusingPort services;
  for (int quit = 1; quit <= 2; ++quit) {
    SCOPED_TRACE(quit);
    test::ChildRun child(test::ChildRun::test(
        "QuitChild.DISABLED_CameraUntilQuit",
        {std::string(kQuitChildHomeVariable) + "=" + test::homePath(),
         std::string(kQuitVariable) + "=" + GetParam().how, "TESSERA_SERVICES_BASE=" + services.baseUrl()},
        {.captureOutput = true, .leakCheck = false}));
    ASSERT_TRUE(child.waitForLine("quitting")) << "the camera and the engine never ran";
    EXPECT_EQ(child.wait(), 0) << "the quit ended by a signal or with a failure";
  }
  EXPECT_EQ(crashLeftovers(test::homePath()), std::vector<std::string>{});
  auto persisted = foundation::PropertyList::readFile(APMPreferencesPlistPath(APMPersistedConfig::kSuiteName));
  ASSERT_TRUE(persisted);
  EXPECT_EQ((*persisted)[APMPersistedConfig::keyFor(kQuitMarkerName)], foundation::Value(kQuitMarkerValue))
      << "a persisted value changed within the last second before the quit";
  // Each quit resigned active: the engagement (or backgrounded) event is
  // committed before the process ended, and stays queued for an upload
  // that cannot reach the service.
  const std::multiset<std::string> names = storedEventNames();
  EXPECT_GE(names.count("_e") + names.count("_ab"), 2u) << "events stored: " << testing::PrintToString(names);
}

// The files a folder holds, hidden ones included; none when it is missing.
std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
  return names;
}

// The one movie the library holds, whole and playable: the camera's size,
// a picture that decodes, and sound.
void probeTheOneMovieInTheLibrary(test::MovieFacts* movie) {
  const std::string library = photos::PhotoLibrary::libraryDirectory();
  const std::vector<std::string> saved = folderEntries(library);
  ASSERT_EQ(saved.size(), 1u) << testing::PrintToString(saved);
  *movie = test::probeMovie(library + "/" + saved[0]);
  ASSERT_TRUE(movie->opened);
  const test::StreamFacts* video = movie->stream(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->width, 720);
  EXPECT_EQ(video->height, 1280);
  EXPECT_FALSE(video->firstFrameRGB.empty()) << "no frame decodes";
  EXPECT_NE(movie->stream(AVMEDIA_TYPE_AUDIO), nullptr);
}

// The line counts a cut clip to the start of its last sample; the movie runs
// on through that sample, which on a machine so busy that it records a few
// frames a second lasts a quarter of a second or more. Both are rounded.
void expectTheLengthTheLineGives(double movieSeconds, double lineSeconds) {
  EXPECT_GT(movieSeconds, 0.0);
  EXPECT_GE(movieSeconds, lineSeconds - 0.1) << "the movie is shorter than the line says";
  EXPECT_LE(movieSeconds, lineSeconds + 1.0) << "the movie is longer than the line says";
}

TEST_P(CameraQuitTest, SavesTheRecordingUnderWayToTheLibrary) {
  test::RefusingPort services;
  test::ChildRun child(test::ChildRun::test(
      "QuitChild.DISABLED_CameraUntilQuit",
      {std::string(kQuitChildHomeVariable) + "=" + test::homePath(), std::string(kQuitVariable) + "=" + GetParam().how,
       std::string(kQuitRecordingVariable) + "=1", "TESSERA_SERVICES_BASE=" + services.baseUrl()},
      {.captureOutput = true, .leakCheck = false}));
  ASSERT_TRUE(child.waitForLine("recording")) << "the camera never recorded";
  ASSERT_TRUE(child.waitForLine("quitting"));
  EXPECT_EQ(child.wait(), 0) << child.errorOutput();
  EXPECT_NE(child.errorOutput().find("The recording under way at the quit was saved to the photo library"),
            std::string::npos)
      << child.errorOutput();

  // One movie in the library, whole and playable, over about the seconds
  // recorded (loosely: a busy machine drops frames). A machine so busy that
  // the quit ran short of time cuts the clip at what was encoded, as the
  // line then says; the movie is as long as the line.
  test::MovieFacts movie;
  ASSERT_NO_FATAL_FAILURE(probeTheOneMovieInTheLibrary(&movie));
  std::smatch cut;
  const std::string log = child.errorOutput();
  if (std::regex_search(log, cut, std::regex("\\(([0-9.]+) s of the ([0-9.]+) s recorded; the rest could not be "
                                             "encoded before the quit\\)"))) {
    expectTheLengthTheLineGives(movie.durationSeconds, std::stod(cut[1]));
  } else {
    EXPECT_NE(log.find("s recorded)"), std::string::npos) << log;
    EXPECT_GT(movie.durationSeconds, kRecordingSeconds / 3) << "the clip is cut short";
  }
  EXPECT_LT(movie.durationSeconds, kRecordingSeconds * 5);
  // Documents keeps the finished movie only, no hidden part of one.
  EXPECT_EQ(folderEntries(system::documentsDirectory()), std::vector<std::string>{"Movie.m4v"});
  // As after the stop button: the recording's end is among the stored events.
  EXPECT_EQ(storedEventNames().count("TookVideo_Ended"), 1u);
}

// Time runs short: the quit cannot wait for the whole clip, so the movie is
// cut at what was encoded and saved whole; the line says how much of the
// recording that is.
TEST_P(CameraQuitTest, SavesThePartEncodedWhenTimeRunsShort) {
  test::RefusingPort services;
  test::ChildRun child(test::ChildRun::test(
      "QuitChild.DISABLED_CameraUntilQuit",
      {std::string(kQuitChildHomeVariable) + "=" + test::homePath(), std::string(kQuitVariable) + "=" + GetParam().how,
       std::string(kQuitRecordingVariable) + "=1", std::string(kQuitTimeShortVariable) + "=1",
       "TESSERA_SERVICES_BASE=" + services.baseUrl()},
      {.captureOutput = true, .leakCheck = false}));
  ASSERT_TRUE(child.waitForLine("recording")) << "the camera never recorded";
  ASSERT_TRUE(child.waitForLine("quitting")) << "the recording never piled up";
  EXPECT_EQ(child.wait(), 0) << child.errorOutput();
  std::smatch line;
  const std::string log = child.errorOutput();
  ASSERT_TRUE(std::regex_search(log, line,
                                std::regex("The recording under way at the quit was saved to the photo library: "
                                           "\\S+ \\(([0-9.]+) s of the ([0-9.]+) s recorded; the rest could not be "
                                           "encoded before the quit\\)")))
      << log;
  const double kept = std::stod(line[1]);
  const double recorded = std::stod(line[2]);
  // Both are rounded to a tenth.
  EXPECT_LE(kept, recorded - kSecondsNotEncoded + 0.2);

  // One movie, whole and playable, as long as the line says.
  test::MovieFacts movie;
  ASSERT_NO_FATAL_FAILURE(probeTheOneMovieInTheLibrary(&movie));
  expectTheLengthTheLineGives(movie.durationSeconds, kept);
  EXPECT_LT(movie.durationSeconds, recorded - 1.0) << "the movie is not the shorter one";
  EXPECT_EQ(folderEntries(system::documentsDirectory()), std::vector<std::string>{"Movie.m4v"});
}

INSTANTIATE_TEST_SUITE_P(Ways, CameraQuitTest,
                         testing::Values(QuitCase{"WindowClosed", "window"}, QuitCase{"SIGTERM", "signal"}),
                         [](const testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tessera
