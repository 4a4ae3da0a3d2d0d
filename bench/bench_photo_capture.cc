// The shutter to the photo's JPEG on disk, against libjpeg-turbo encoding the
// same frame, in the same run.
//
// Both sides start when the shutter is pressed and a frame arrives: a
// 720 x 1280 frame through the camera's cells filter (first-launch
// settings), finished on the GPU. Ours then does what the camera's photo
// button does with it: the filter's capture of that frame read back as an
// upright image, saved to the photo library (encoded at the library's
// quality, written to a staging file, synced, moved to its numbered name)
// until the library reports the saved address. The baseline reads the same
// framebuffer back with glReadPixels, encodes it with libjpeg-turbo at the
// same quality and subsampling straight from the RGBA rows, and writes the file with the same durability: a temporary
// file written, fsync'ed, renamed into place, the folder synced. The sides
// take turns at going first; the ratio is the median of the rounds' ratios.
// Each round's file is removed outside the timing. Once the timing is over,
// both last files are decoded: each must be 720 x 1280 and the two pictures
// must agree within the JPEG's error.
//
// Prints `ratio photo_capture_vs_turbojpeg = X`, then the raw figures.
#include <fcntl.h>
#include <stdlib.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/ImageFixOrientation.h"
#include "app/PXImageToonCellsFilter.h"
#include "bench/support/BareDraw.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/ui/Image.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 720;
constexpr int kHeight = 1280;
constexpr int kRounds = 21;
// The photo library's quality (0.92) as libjpeg-turbo counts it.
constexpr int kQuality = 92;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Ours: the photo button's path; the saved file's path, or nothing.
std::optional<std::string> shootOurs(bench::FrameSource& source, PXImageToonCellsFilter& cells, int64_t& frame) {
  cells.useNextFrameForImageCapture();
  source.pushFrame(frame++);
  const ui::Image image = normalizedImage(cells.imageFromCurrentFramebufferWithOrientation(ui::ImageOrientation::Up));
  if (!image) return std::nullopt;
  std::optional<std::string> saved;
  bool done = false;
  photos::PhotoLibrary().writeImageToSavedPhotosAlbum(
      image, ui::ImageOrientation::Up,
      [&](const std::optional<foundation::Url>& url, const std::optional<foundation::Error>&) {
        if (url) saved = url->path();
        done = true;
      });
  if (!dispatch::RunLoop::runUntil([&] { return done; }, 60)) return std::nullopt;
  return saved;
}

bool syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The baseline: read back, encode, write durably. False on any failure.
bool shootTurbo(bench::FrameSource& source, const bench::FrameProbe& probe, tjhandle encoder, int64_t& frame,
                const std::string& path) {
  source.pushFrame(frame++);
  const std::vector<uint8_t> pixels = probe.readPixels();
  if (pixels.size() != static_cast<size_t>(kWidth) * kHeight * 4) return false;
  unsigned char* jpeg = nullptr;
  unsigned long length = 0;
  // The pipeline keeps a picture's top row first, so the rows go in as read.
  if (tjCompress2(encoder, pixels.data(), kWidth, kWidth * 4, kHeight, TJPF_RGBA, &jpeg, &length, TJSAMP_420, kQuality,
                  0) != 0) {
    tjFree(jpeg);
    return false;
  }
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, jpeg, length) == static_cast<ssize_t>(length) && ::fsync(fd) == 0;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  tjFree(jpeg);
  return ok && ::rename(temp.c_str(), path.c_str()) == 0 && syncFolder(fs::path(path).parent_path());
}

// Mean absolute difference per channel of two same-sized pictures, or -1.
double meanDifference(const ui::Image& a, const ui::Image& b) {
  if (!a || !b || a.pixelWidth() != b.pixelWidth() || a.pixelHeight() != b.pixelHeight()) return -1;
  const size_t bytes = static_cast<size_t>(a.pixelWidth()) * a.pixelHeight() * 4;
  double sum = 0;
  for (size_t i = 0; i < bytes; ++i) {
    if (i % 4 != 3) sum += std::abs(static_cast<int>(a.pixels()[i]) - static_cast<int>(b.pixels()[i]));
  }
  return sum / (bytes / 4 * 3);
}

int run() {
  char home[] = "/tmp/tessera-bench-photo-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("TESSERA_HOME", home, 1);
  dispatch::RunLoop::markMainThread();
  photos::PhotoLibrary::setAuthorizationStatus(photos::AuthorizationStatus::Authorized);
  const std::string turboPath = std::string(home) + "/turbo.jpg";

  auto source = bench::FrameSource::create(kWidth, kHeight, bench::noiseRGBA(kWidth, kHeight));
  auto cells = PXImageToonCellsFilter::create();
  cells->setBlurRadiusInPixels(0.5);
  cells->setQuantizationLevels(20.5);
  cells->setThreshold(1.0);
  auto probe = std::make_shared<bench::FrameProbe>();
  source->addTarget(cells);
  cells->addTarget(probe);
  tjhandle encoder = tjInitCompress();

  int64_t frame = 0;
  bool failed = false;
  std::optional<std::string> lastOurs;
  const bench::Comparison result = bench::compareAlternately(
      [&] {
        if (lastOurs) fs::remove(*lastOurs);
        const auto start = Clock::now();
        lastOurs = shootOurs(*source, *cells, frame);
        const double seconds = secondsSince(start);
        failed = failed || !lastOurs;
        return seconds;
      },
      [&] {
        fs::remove(turboPath);
        const auto start = Clock::now();
        const bool ok = shootTurbo(*source, *probe, encoder, frame, turboPath);
        const double seconds = secondsSince(start);
        failed = failed || !ok;
        return seconds;
      },
      kRounds);
  tjDestroy(encoder);
  probe->release();

  // Outside the timing: both files hold the same upright picture.
  const ui::Image ours = lastOurs ? ui::Image::load(*lastOurs) : ui::Image();
  const ui::Image turbo = ui::Image::load(turboPath);
  const double difference = meanDifference(ours, turbo);
  const auto oursBytes = lastOurs && fs::exists(*lastOurs) ? fs::file_size(*lastOurs) : 0;
  const auto turboBytes = fs::exists(turboPath) ? fs::file_size(turboPath) : 0;
  fs::remove_all(home);
  if (failed || !ours || ours.pixelWidth() != kWidth || ours.pixelHeight() != kHeight || difference < 0 ||
      difference > 4) {
    std::fprintf(stderr,
                 "bench_photo_capture: a shot failed (%s) or the pictures differ (%dx%d, mean difference %.2f)\n",
                 failed ? "yes" : "no", ours ? ours.pixelWidth() : 0, ours ? ours.pixelHeight() : 0, difference);
    return 1;
  }
  std::printf("ratio photo_capture_vs_turbojpeg = %.3f\n", result.ratio);
  std::printf("shutter to the photo saved in the library, %dx%d: %.2f ms (%llu bytes)\n", kWidth, kHeight,
              result.seconds * 1e3, static_cast<unsigned long long>(oursBytes));
  std::printf("read back + libjpeg-turbo + durable write of the same frame: %.2f ms (%llu bytes)\n",
              result.floorSeconds * 1e3, static_cast<unsigned long long>(turboBytes));
  std::printf("both include the frame through the cells filter; mean difference of the pictures %.2f levels\n",
              difference);
  std::printf("rounds: %d shots each side, alternated; medians shown\n", kRounds);
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
