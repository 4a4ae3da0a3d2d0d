// The on-screen view at the default screen (750 x 1334 pixels): a 720 x 1280
// frame drawn into a PXImageView, presented, and the window drawn with it,
// per frame. Two arrangements are timed, each in its own process (the
// arrangement is fixed when the first GL context is made), in pairs, the
// arrangement that goes first alternating pair by pair, so that a load that
// comes and goes weighs on both alike:
//  - shared: the window system started first, so the window draws the
//    view's texture directly (the normal arrangement);
//  - copied: the pipeline's context came first, on another EGL display, so
//    each presented frame is read back into memory and uploaded again.
// Every frame finishes its GL work (the view waits for its draw before
// presenting, the window for its composition), so the figures are real work.
//
// Prints `ratio view_copied = X` (copied over shared, time per frame, the
// median of the pairs' ratios), then the raw figures. Each process checks,
// after its timing, that the window shows the frame.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageOutput.h"
#include "imaging/pipeline/PXImageView.h"
#include "platform/gl/GLES.h"
#include "platform/ui/Image.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace tessera {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 1280;
constexpr int kWarmUp = 10;
constexpr int kFrames = 60;
constexpr int kPairs = 7;

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One uploaded frame, pushed to the targets as often as asked.
class FrameSource : public PXImageOutput {
 public:
  using PXImageOutput::PXImageOutput;

  static std::shared_ptr<FrameSource> create() {
    std::vector<uint8_t> rgba(static_cast<size_t>(kWidth) * kHeight * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7 / 5);
    auto source = allocate<FrameSource>();
    performSyncOnProcessingQueue([&] {
      PXImageContext::useImageProcessingContext();
      source->outputFramebuffer_ =
          PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(ui::Size{kWidth, kHeight}, true);
      source->outputFramebuffer_->disableReferenceCounting();
      glBindTexture(GL_TEXTURE_2D, source->outputFramebuffer_->texture());
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
      glBindTexture(GL_TEXTURE_2D, 0);
    });
    return source;
  }

  void push() {
    performSyncOnProcessingQueue([this] {
      for (size_t i = 0; i < targets_.size(); ++i) {
        targets_[i]->setInputSize(ui::Size{kWidth, kHeight}, targetTextureIndices_[i]);
        targets_[i]->setInputFramebuffer(outputFramebuffer_, targetTextureIndices_[i]);
      }
      for (size_t i = 0; i < targets_.size(); ++i) {
        targets_[i]->newFrameReadyAtTime(media::MediaTime::make(1, 30), targetTextureIndices_[i]);
      }
    });
  }
};

// Milliseconds per frame: push a frame through the view, then draw the
// window. The median of the frames, against passing load on the machine;
// -1 when the window does not show the frame afterwards.
double millisecondsPerFrame(bool pipelineFirst) {
  if (pipelineFirst) performSyncOnProcessingQueue([] { PXImageContext::useImageProcessingContext(); });
  ui::Screen::mainScreen();
  auto window = ui::Window::create();
  window->makeKeyAndVisible();
  auto view = PXImageView::create(window->bounds());
  view->setFillMode(PXImageViewFillAspectFill);
  window->addSubview(view);
  auto source = FrameSource::create();
  source->addTarget(view);
  std::vector<double> times;
  for (int i = 0; i < kWarmUp + kFrames; ++i) {
    auto start = Clock::now();
    source->push();
    window->scheduleRender();
    window->renderIfNeeded();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (i >= kWarmUp) times.push_back(ms);
  }
  // The frame is a ramp with no black in it: the window's middle shows it.
  const ui::Image shown = window->snapshot();
  if (shown.isNull()) return -1.0;
  const auto pixel = shown.pixelAt(shown.pixelWidth() / 2, shown.pixelHeight() / 2);
  if (pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 0) return -1.0;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Runs one arrangement in a child process and reads its figure back.
double measureInChild(bool pipelineFirst) {
  int fds[2];
  if (pipe(fds) != 0) return -1.0;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    double ms = millisecondsPerFrame(pipelineFirst);
    ssize_t written = write(fds[1], &ms, sizeof ms);
    _exit(written == sizeof ms ? 0 : 1);
  }
  close(fds[1]);
  double ms = -1.0;
  if (read(fds[0], &ms, sizeof ms) != sizeof ms) ms = -1.0;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return ms;
}

}  // namespace
}  // namespace tessera

int main() {
  // No display needed: the offscreen windows are drawn the same way.
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  std::vector<double> shared, copied, ratios;
  for (int pair = 0; pair < tessera::kPairs; ++pair) {
    double sharedMs = 0, copiedMs = 0;
    if (pair % 2 == 0) {
      sharedMs = tessera::measureInChild(false);
      copiedMs = tessera::measureInChild(true);
    } else {
      copiedMs = tessera::measureInChild(true);
      sharedMs = tessera::measureInChild(false);
    }
    if (sharedMs <= 0.0 || copiedMs <= 0.0) {
      std::fprintf(stderr, "bench_view: a measurement failed (or the window did not show the frame)\n");
      return 1;
    }
    shared.push_back(sharedMs);
    copied.push_back(copiedMs);
    ratios.push_back(copiedMs / sharedMs);
  }
  std::printf("ratio view_copied = %.2f\n", tessera::median(ratios));
  std::printf("shared textures: %.2f ms per frame (720x1280 frame into a 750x1334 window)\n", tessera::median(shared));
  std::printf("copied through memory: %.2f ms per frame\n", tessera::median(copied));
  std::printf("pairs: %d, one process per arrangement, the first alternated; %d frames each; medians shown\n", tessera::kPairs,
              tessera::kFrames);
  return 0;
}
