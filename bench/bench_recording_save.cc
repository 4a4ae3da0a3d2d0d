// Memory through a long recording and its save into the photo library. The
// camera application is launched whole (bench/support/LiveApp.h: every
// service, the built-in camera scene, the window drawn offscreen) and
// records from its record button, as a user records, for
// TESSERA_BENCH_RECORDING_SECONDS (default 60; ten minutes is the length the
// bound is promised for), then stops, and the movie is finished and copied
// into the library. The copy is the kernel's (or a stream through a small
// buffer): the save costs no memory in proportion to the clip, so the bound
// holds however long the recording.
//
// Resident memory is sampled every half second from the start of the
// recording to a few seconds after the movie reached the library, and the
// kernel's peak is read as well. The bound held to: the peak through the
// recording and its save is at most kBoundMegabytes above the peak of the
// preview alone, measured just before in the same process.
//
// Prints `ratio recording_save_memory = X` (that peak over the preview's),
// then the raw figures: the peaks, the samples after the stop (over the
// preview's peak), the save's time from the stop to the movie in the
// library, and the movie's size; fails past the bound, or when the movie
// did not reach the library whole.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/CameraWrapper.h"
#include "app/ViewController.h"
#include "bench/support/LiveApp.h"
#include "bench/support/MovieFrames.h"
#include "bench/support/ResidentMemory.h"
#include "bench/support/ScratchHome.h"
#include "imaging/pipeline/PXImageLog.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/ui/Application.h"

namespace tessera {
namespace {

constexpr double kWarmUpSeconds = 5;
constexpr double kPreviewSeconds = 10;
constexpr double kDefaultRecordingSeconds = 60;
constexpr double kSampleSeconds = 0.5;
constexpr double kSettleSeconds = 5;
constexpr double kSaveDeadlineSeconds = 600;
constexpr double kBoundMegabytes = 96;

// The whole movies the library holds (one being copied in is hidden).
std::vector<std::filesystem::path> moviesInTheLibrary() {
  std::vector<std::filesystem::path> movies;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(photos::PhotoLibrary::libraryDirectory(), ignored)) {
    if (entry.path().filename().string().rfind('.', 0) != 0) movies.push_back(entry.path());
  }
  return movies;
}

// Resident memory sampled every half second while the main run loop turns.
class Sampler {
 public:
  explicit Sampler(const bench::LiveApp& app) : app_(app), kernelPeak_(bench::resetResidentPeak()) {}
  // Turns the loop for `seconds`, or until `done` says so; each sample is
  // kept.
  template <typename Done>
  bool runUntil(double seconds, Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      app_.run(kSampleSeconds);
      samples_.push_back(bench::statusMegabytes("VmRSS"));
    }
    return done();
  }
  void run(double seconds) {
    runUntil(seconds, [] { return false; });
  }
  size_t count() const { return samples_.size(); }
  const std::vector<double>& samples() const { return samples_; }
  double peak() const {
    double most = samples_.empty() ? 0 : *std::max_element(samples_.begin(), samples_.end());
    return kernelPeak_ ? std::max(most, bench::statusMegabytes("VmHWM")) : most;
  }

 private:
  const bench::LiveApp& app_;
  const bool kernelPeak_;
  std::vector<double> samples_;
};

double recordingSeconds() {
  const char* text = std::getenv("TESSERA_BENCH_RECORDING_SECONDS");
  const double seconds = text ? std::atof(text) : kDefaultRecordingSeconds;
  return seconds > 0 ? seconds : kDefaultRecordingSeconds;
}

int run() {
  const double seconds = recordingSeconds();
  if (bench::makeScratchHome("tessera-bench-recording-save-").empty()) return 1;
  // As in the soak: with an arena per thread, what one thread frees is not
  // reused by another, and resident memory climbs in steps with nothing
  // kept; two arenas keep the figures about what is held.
  if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, 2);  // before the application's threads start
  int64_t writerLines = 0;
  setPXImageLogSink([&](const std::string&) { ++writerLines; });
  auto app = bench::LiveApp::launch();
  if (!app) return 1;
  if (!app->waitForFrames(1, 60)) {
    std::fprintf(stderr, "no frame reached the screen\n");
    return 1;
  }
  auto screen = cameraScreenOf(ui::Application::sharedApplication()->delegate());
  app->run(kWarmUpSeconds);
  Sampler preview(*app);
  preview.run(kPreviewSeconds);
  const double previewPeak = preview.peak();

  screen->cameraBtnClicked(nullptr);  // video mode
  Sampler recording(*app);
  screen->recordBtnClicked(nullptr);
  recording.run(seconds);
  const double recordingPeak = recording.peak();
  const size_t samplesBeforeStop = recording.count();
  const auto stopped = std::chrono::steady_clock::now();
  screen->recordBtnClicked(nullptr);  // stop: the movie goes to the library
  const bool saved = recording.runUntil(kSaveDeadlineSeconds, [] { return !moviesInTheLibrary().empty(); });
  const double saveSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  recording.run(kSettleSeconds);
  const double peak = recording.peak();
  const auto movies = moviesInTheLibrary();
  const double movieMegabytes = movies.empty() ? 0 : static_cast<double>(std::filesystem::file_size(movies[0])) / 1048576.0;
  const int framesInMovie = movies.empty() ? -1 : bench::videoFramesIn(movies[0].string());
  app->quit();
  setPXImageLogSink(nullptr);

  double afterStopPeak = 0;
  std::string afterStop;
  for (size_t i = samplesBeforeStop; i < recording.samples().size(); ++i) {
    const double over = recording.samples()[i] - previewPeak;
    afterStopPeak = std::max(afterStopPeak, over);
    char text[16];
    std::snprintf(text, sizeof text, " %+.0f", over);
    afterStop += text;
  }
  std::printf("ratio recording_save_memory = %.3f\n", peak / previewPeak);
  std::printf(
      "peak resident memory: %.1f MB previewing; through %.0f s of recording %.1f MB (%+.1f MB), through the "
      "recording and its save %.1f MB (%+.1f MB; bound %+.0f MB)\n",
      previewPeak, seconds, recordingPeak, recordingPeak - previewPeak, peak, peak - previewPeak, kBoundMegabytes);
  std::printf("resident memory every %.1f s after the stop, over the preview's peak (MB):%s (most %+.1f MB)\n",
              kSampleSeconds, afterStop.c_str(), afterStopPeak);
  std::printf("save: %.1f s from the stop to the movie in the library (%.1f MB, %d frames); %lld writer lines\n",
              saveSeconds, movieMegabytes, framesInMovie, static_cast<long long>(writerLines));
  int status = 0;
  if (peak - previewPeak > kBoundMegabytes) {
    std::fprintf(stderr, "the recording and its save held %.1f MB beyond the preview, over the bound of %.0f MB\n",
                 peak - previewPeak, kBoundMegabytes);
    status = 1;
  }
  if (!saved || movies.size() != 1 || framesInMovie <= 0) {
    std::fprintf(stderr, "the recording did not reach the library with its pictures\n");
    status = 1;
  }
  return status;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
