// Memory through a long recording on a machine too busy for the encoder.
// The camera application is launched whole (bench/support/LiveApp.h: every
// service, the built-in camera scene, the window drawn offscreen) and
// records 60 s from its record button, as a user records, while the movie
// writer's queue, where each frame is drawn and read back for the encoder,
// is held nine tenths of the time (a block that sleeps 270 ms, let go for
// 30 ms): an encoding thread starved of CPU. The camera goes on delivering
// frames far faster than the writer can take them; what waits for the
// writer is what memory holds.
//
// The writer keeps at most PXImageMovieWriter::kMaximumFramesInFlight frames
// (each holding a 720 x 1280 framebuffer, 3.7 MB) and
// kMaximumAudioBuffersInFlight sound buffers waiting, and drops the rest.
// The bound held to: the peak resident memory through the recording is at
// most kBoundMegabytes above the peak of the preview alone, measured just
// before in the same process (the frames in flight and the framebuffers the
// chain makes meanwhile, the encoder's pixel buffers, the H.264 and AAC
// encoders' own frames, the writer's GL context and programs). Once saved,
// the first recording keeps at most kKeptMegabytes for the next (the
// writer's context and programs are made once for all recordings; the
// camera keeps its last writer); a second recording, 10 s as starved,
// adds at most kMoreMegabytes to the heap in use.
//
// Prints `ratio recording_memory_starved = X` (peak resident memory while
// recording over the preview's peak; the baseline is the same application
// not recording), then the raw figures; fails past any bound, or when a
// recording did not reach the photo library with pictures. The writer's
// lines (one per dropped frame) are counted rather than printed. It stops a
// recording that grows past a gigabyte rather than exhaust the machine.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/AppDelegate.h"
#include "app/CameraWrapper.h"
#include "app/ViewController.h"
#include "bench/support/LiveApp.h"
#include "bench/support/MovieFrames.h"
#include "bench/support/ResidentMemory.h"
#include "bench/support/ScratchHome.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "platform/dispatch/Queue.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/ui/Application.h"

namespace tessera {
namespace {

constexpr double kWarmUpSeconds = 5;
constexpr double kPreviewSeconds = 10;
constexpr double kRecordingSeconds = 60;
constexpr double kSecondRecordingSeconds = 10;
constexpr double kSettleSeconds = 5;
constexpr double kSaveDeadlineSeconds = 120;
constexpr auto kHeld = std::chrono::milliseconds(270);
constexpr auto kLetGo = std::chrono::milliseconds(30);
constexpr double kBoundMegabytes = 96;
constexpr double kKeptMegabytes = 48;
constexpr double kMoreMegabytes = 8;
// Far past any bound: the recording stops there rather than exhaust the
// machine's memory (an unbounded queue grows by about 100 MB a second here).
constexpr double kGiveUpMegabytes = 1024;

// Megabytes handed out by malloc and not yet freed, in every arena.
double heapInUseMegabytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / 1048576.0;
}

// Turns the main run loop for `seconds`, sampling resident memory every
// tenth of a second; returns the peak, the kernel's when it keeps one.
// Stops early once `stopAbove` megabytes are resident.
double peakWhileRunning(const bench::LiveApp& app, double seconds, double stopAbove = 0) {
  const bool kernelPeak = bench::resetResidentPeak();
  double sampled = bench::statusMegabytes("VmRSS");
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    app.run(0.1);
    const double now = bench::statusMegabytes("VmRSS");
    if (now > sampled) sampled = now;
    if (stopAbove > 0 && now > stopAbove) break;
  }
  return kernelPeak ? std::max(sampled, bench::statusMegabytes("VmHWM")) : sampled;
}

// What the photo library holds (whole files only: one being copied in is
// hidden until complete).
size_t moviesInTheLibrary() {
  size_t count = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(photos::PhotoLibrary::libraryDirectory(), ignored)) {
    count += entry.path().filename().string().rfind('.', 0) != 0;
  }
  return count;
}

// Holds the writer's queue nine tenths of the time until stopped.
class Starver {
 public:
  explicit Starver(std::shared_ptr<dispatch::Queue> queue)
      : thread_([this, queue = std::move(queue)] {
          while (!stop_) {
            queue->sync([] { std::this_thread::sleep_for(kHeld); });
            std::this_thread::sleep_for(kLetGo);
          }
        }) {}
  ~Starver() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Recorded {
  double peak = 0;           // resident megabytes, the most while recording
  double afterSave = 0;      // resident megabytes once saved and settled
  double heapAfterSave = 0;  // megabytes in use from malloc then
  uint64_t written = 0;      // frames the writer took
  int inMovie = -1;          // frames in the saved movie
  bool saved = false;        // a new movie reached the library
};

// Records `seconds` from the record button, the writer's queue starved
// meanwhile, then stops and waits for the movie in the library.
Recorded recordStarved(const bench::LiveApp& app, ViewController& screen, double seconds, double stopAbove) {
  Recorded recorded;
  screen.recordBtnClicked(nullptr);
  const auto writer = screen.camera()->movieWriter();
  if (!writer) return recorded;
  Starver starver(writer->movieWriterContext()->contextQueue());
  recorded.peak = peakWhileRunning(app, seconds, stopAbove);
  starver.stop();
  const size_t moviesBefore = moviesInTheLibrary();
  screen.recordBtnClicked(nullptr);  // stop: the movie goes to the library
  recorded.saved = ui::Application::sharedApplication()->runUntil([&] { return moviesInTheLibrary() > moviesBefore; },
                                                                  kSaveDeadlineSeconds);
  app.run(kSettleSeconds);
  recorded.afterSave = bench::statusMegabytes("VmRSS");
  recorded.heapAfterSave = heapInUseMegabytes();
  recorded.written = writer->writtenVideoFrames();
  recorded.inMovie = bench::videoFramesIn(screen.camera()->movieURL()->path());
  return recorded;
}

int run() {
  if (bench::makeScratchHome("tessera-bench-recording-").empty()) return 1;
  // As in the soak: with an arena per thread, what one thread frees is not
  // reused by another, and resident memory climbs in steps with nothing
  // kept (the heap in use stays flat); two arenas keep the figures about
  // what is held.
  if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, 2);  // before the application's threads start
  std::atomic<int64_t> droppedFrames{0}, droppedSound{0};
  setPXImageLogSink([&](const std::string& line) {
    // The writer sums its drops: a line a second while they go on, and the
    // totals at the end of the recording, which are what is counted here.
    unsigned long long frames = 0, sound = 0;
    if (std::sscanf(line.c_str(), "Recording ended having dropped %llu video frame%*[s ]and %llu", &frames,
                    &sound) == 2) {
      droppedFrames += static_cast<int64_t>(frames);
      droppedSound += static_cast<int64_t>(sound);
    } else if (line.rfind("Had to drop ", 0) == 0) {
      // Said in the totals.
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  });
  auto app = bench::LiveApp::launch();
  if (!app) return 1;
  if (!app->waitForFrames(1, 60)) {
    std::fprintf(stderr, "no frame reached the screen\n");
    return 1;
  }
  auto screen = cameraScreenOf(ui::Application::sharedApplication()->delegate());
  app->run(kWarmUpSeconds);
  const double idlePeak = peakWhileRunning(*app, kPreviewSeconds);
  const double idleNow = bench::statusMegabytes("VmRSS");
  const double idleHeap = heapInUseMegabytes();

  screen->cameraBtnClicked(nullptr);  // video mode
  const uint64_t shownBefore = app->presentedFrames();
  const Recorded first = recordStarved(*app, *screen, kRecordingSeconds, idlePeak + kGiveUpMegabytes);
  const uint64_t shown = app->presentedFrames() - shownBefore;
  const int64_t frameDrops = droppedFrames, soundDrops = droppedSound;
  const Recorded second = recordStarved(*app, *screen, kSecondRecordingSeconds, idlePeak + kGiveUpMegabytes);
  app->quit();
  setPXImageLogSink(nullptr);

  const double held = 100.0 * static_cast<double>(kHeld.count()) / static_cast<double>((kHeld + kLetGo).count());
  std::printf("ratio recording_memory_starved = %.3f\n", first.peak / idlePeak);
  std::printf(
      "peak resident memory: %.1f MB previewing, %.1f MB through %.0f s of recording with the writer's "
      "queue held %.0f%% of the time (%.1f MB more; bound %.0f MB)\n",
      idlePeak, first.peak, kRecordingSeconds, held, first.peak - idlePeak, kBoundMegabytes);
  std::printf("the writer's bound: %d frames and %d sound buffers waiting; %lld frame and %lld sound drops said\n",
              PXImageMovieWriter::kMaximumFramesInFlight, PXImageMovieWriter::kMaximumAudioBuffersInFlight,
              static_cast<long long>(frameDrops), static_cast<long long>(soundDrops));
  std::printf("frames: %llu on the screen meanwhile, %llu written, %d in the saved movie\n",
              static_cast<unsigned long long>(shown), static_cast<unsigned long long>(first.written), first.inMovie);
  std::printf(
      "resident memory: %.1f MB before recording, %.1f MB %.0f s after its save (%+.1f MB, kept for the "
      "next; bound %.0f MB), %.1f MB after a second recording of %.0f s\n",
      idleNow, first.afterSave, kSettleSeconds, first.afterSave - idleNow, kKeptMegabytes, second.afterSave,
      kSecondRecordingSeconds);
  std::printf(
      "heap in use: %.1f MB before recording, %.1f MB after its save, %.1f MB after the second (%+.1f MB; "
      "bound %.0f MB)\n",
      idleHeap, first.heapAfterSave, second.heapAfterSave, second.heapAfterSave - first.heapAfterSave, kMoreMegabytes);
  int status = 0;
  if (first.peak - idlePeak > kBoundMegabytes) {
    std::fprintf(stderr, "recording held %.1f MB beyond the preview, over the bound of %.0f MB\n",
                 first.peak - idlePeak, kBoundMegabytes);
    status = 1;
  }
  if (first.afterSave - idleNow > kKeptMegabytes || second.heapAfterSave - first.heapAfterSave > kMoreMegabytes) {
    std::fprintf(stderr, "the saved recordings left more behind than their bounds\n");
    status = 1;
  }
  for (const Recorded& recorded : {first, second}) {
    if (!recorded.saved || recorded.written == 0 || recorded.inMovie <= 0) {
      std::fprintf(stderr, "a recording was not saved with its pictures\n");
      status = 1;
    }
  }
  return status;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
