// A long live preview with every service on, watched for what only grows:
// a leak the sanitizers cannot see, such as a cache that is never trimmed or
// a thread started again and again. The camera application is launched as
// the entry point launches it (bench/support/LiveApp.h): the built-in camera
// scene through the camera screen's chain into its window, drawn offscreen,
// the services running against TESSERA_SERVICES_BASE or, when that is
// unset, a closed loopback port (http://127.0.0.1:1), so every upload,
// fetch and registration they try fails and is retried as offline.
//
// Runs SOAK_MINUTES minutes (default 10, at least 2). Resident memory, the
// heap in use (what malloc has handed out and not had back) and threads are
// sampled every ten seconds and printed each minute; after the first minute
// (start-up: pools, caches and the services' first attempts) the growth per
// hour of each memory figure is the slope of a least-squares line through
// the samples. Fails when either slope is over 10 MB per hour, when the
// threads keep rising (the last minute's most is above every earlier
// minute's most after the first, and the count rose in more than half of
// the minutes), or when the screen stops presenting frames. Not part of
// `make bench`: `make soak` runs it.
//
// Malloc is held to two arenas (unless MALLOC_ARENA_MAX says otherwise).
// With glibc's default of one arena per thread up to eight per core, memory
// freed in one thread's arena is not reused by threads of another, so each
// arena's footprint climbs to its own peak as the services' occasional
// retries land on threads that had not yet allocated much: resident memory
// rises in steps of a megabyte or two for far longer than a soak runs while
// nothing is leaked (what stays allocated, call stack by call stack, holds
// flat from the first seconds on). With two arenas the resident figure
// settles within the first minute, and a leak still shows in both figures.
// The program's own allocations are the same either way.
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/LiveApp.h"
#include "bench/support/MeasurementService.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kSampleSeconds = 10;
constexpr double kMaxMegabytesPerHour = 10;

struct Sample {
  double minutes = 0;
  double megabytes = 0;
  int threads = 0;
  uint64_t frames = 0;
  double heapInUse = 0;
};

// Bytes handed out by malloc and not yet freed, in every arena.
double heapInUseMegabytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / 1048576.0;
}

// Megabytes per hour: the least-squares slope through the samples.
double slopePerHour(const std::vector<Sample>& samples, double Sample::*figure) {
  if (samples.size() < 2) return 0;
  double meanX = 0, meanY = 0;
  for (const Sample& s : samples) meanX += s.minutes, meanY += s.*figure;
  meanX /= static_cast<double>(samples.size());
  meanY /= static_cast<double>(samples.size());
  double covariance = 0, variance = 0;
  for (const Sample& s : samples) {
    covariance += (s.minutes - meanX) * (s.*figure - meanY);
    variance += (s.minutes - meanX) * (s.minutes - meanX);
  }
  return variance > 0 ? covariance / variance * 60 : 0;
}

int run() {
  const char* minutesText = std::getenv("SOAK_MINUTES");
  const int minutes = minutesText ? std::max(2, std::atoi(minutesText)) : 10;
  std::string home = (fs::temp_directory_path() / "tessera-soak-XXXXXX").string();
  if (!mkdtemp(home.data())) return 1;
  setenv("TESSERA_HOME", home.c_str(), 1);
  if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, 2);  // before the application's threads start
  const char* services = std::getenv("TESSERA_SERVICES_BASE");
  std::printf("soak: %d minutes of live preview, services at %s\n", minutes, services ? services : "http://127.0.0.1:1");
  std::fflush(stdout);

  auto app = bench::LiveApp::launch();
  if (!app) return 1;
  if (!app->waitForFrames(1, 60)) {
    std::fprintf(stderr, "soak: no frame reached the screen\n");
    return 1;
  }
  const auto start = Clock::now();
  auto minutesSince = [&] { return std::chrono::duration<double>(Clock::now() - start).count() / 60; };
  std::vector<Sample> samples;
  // The most threads seen in each minute.
  std::vector<int> threadsPerMinute(static_cast<size_t>(minutes), 0);
  bool stalled = false;
  uint64_t lastFrames = app->presentedFrames();
  int printedMinute = 0;
  while (minutesSince() < minutes) {
    app->run(kSampleSeconds);
    Sample sample{minutesSince(), bench::residentBytes() / 1048576.0, bench::threadCount(), app->presentedFrames(),
                  heapInUseMegabytes()};
    samples.push_back(sample);
    const size_t minute = std::min(static_cast<size_t>(sample.minutes), threadsPerMinute.size() - 1);
    threadsPerMinute[minute] = std::max(threadsPerMinute[minute], sample.threads);
    if (sample.frames == lastFrames) stalled = true;
    lastFrames = sample.frames;
    if (static_cast<int>(sample.minutes) > printedMinute) {
      printedMinute = static_cast<int>(sample.minutes);
      std::printf("minute %2d: resident %.1f MB, heap in use %.1f MB, threads %d, frames %llu\n", printedMinute,
                  sample.megabytes, sample.heapInUse, sample.threads, static_cast<unsigned long long>(sample.frames));
      std::fflush(stdout);
    }
  }
  const bool servicesUp = app->servicesStarted();

  std::vector<Sample> afterFirst;
  for (const Sample& s : samples) {
    if (s.minutes >= 1) afterFirst.push_back(s);
  }
  const double growth = slopePerHour(afterFirst, &Sample::megabytes);
  const double heapGrowth = slopePerHour(afterFirst, &Sample::heapInUse);
  // Threads: minute by minute after the first.
  int rises = 0;
  bool lastIsHighest = threadsPerMinute.size() > 2;
  for (size_t m = 2; m < threadsPerMinute.size(); ++m) rises += threadsPerMinute[m] > threadsPerMinute[m - 1];
  for (size_t m = 1; m + 1 < threadsPerMinute.size(); ++m) {
    lastIsHighest = lastIsHighest && threadsPerMinute.back() > threadsPerMinute[m];
  }
  const int intervals = static_cast<int>(threadsPerMinute.size()) - 2;
  const bool threadsRising = lastIsHighest && intervals > 0 && rises * 2 > intervals;
  const Sample& first = afterFirst.empty() ? samples.front() : afterFirst.front();
  std::printf("resident memory after the first minute: %.1f MB -> %.1f MB, growth %.1f MB per hour (limit %.0f)\n",
              first.megabytes, samples.back().megabytes, growth, kMaxMegabytesPerHour);
  std::printf("heap in use after the first minute: %.1f MB -> %.1f MB, growth %.1f MB per hour (limit %.0f)\n",
              first.heapInUse, samples.back().heapInUse, heapGrowth, kMaxMegabytesPerHour);
  std::printf("threads after the first minute: %d -> %d (most per minute:", first.threads, samples.back().threads);
  for (int t : threadsPerMinute) std::printf(" %d", t);
  std::printf(")\n");
  std::printf("frames presented: %llu in %.1f minutes\n", static_cast<unsigned long long>(samples.back().frames),
              samples.back().minutes);
  int status = 0;
  if (growth > kMaxMegabytesPerHour) {
    std::fprintf(stderr, "soak: resident memory grows %.1f MB per hour, over %.0f\n", growth, kMaxMegabytesPerHour);
    status = 1;
  }
  if (heapGrowth > kMaxMegabytesPerHour) {
    std::fprintf(stderr, "soak: the heap in use grows %.1f MB per hour, over %.0f\n", heapGrowth,
                 kMaxMegabytesPerHour);
    status = 1;
  }
  if (threadsRising) {
    std::fprintf(stderr, "soak: the threads keep rising\n");
    status = 1;
  }
  if (stalled) {
    std::fprintf(stderr, "soak: the screen stopped presenting frames\n");
    status = 1;
  }
  if (!servicesUp) status = 1;
  std::printf("soak: %s\n", status == 0 ? "passed" : "FAILED");
  std::fflush(stdout);
  app->quit();
  fs::remove_all(home);
  return status;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
