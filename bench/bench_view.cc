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
// The present path is then measured against what it presents: the camera's
// cells filter (toon and cells at the sample points, first-launch settings)
// on the same frame, into a sink (chain alone) or into the view with the
// window drawn (chain + window), in the shared arrangement. Rounds of the two
// alternate pair by pair, the order turning each pair; the ratio is the
// median of the pairs' ratios.
//
// Prints `ratio view_copied = X` (copied over shared, time per frame, the
// median of the pairs' ratios; each process checks, after its timing, that the
// window shows the frame) and `ratio view_present_vs_chain = X` (chain +
// window over chain alone), `ratio camera_screen_present_vs_chain = X` (the
// camera screen, the view under its controls, over chain alone) and
// `ratio camera_screen_present_vs_view = X` (camera screen over view alone),
// then the raw figures.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/MainStoryboard.h"
#include "app/PXImageToonCellsFilter.h"
#include "app/ViewController.h"
#include "bench/support/BareDraw.h"
#include "bench/support/Child.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageOutput.h"
#include "imaging/pipeline/PXImageView.h"
#include "platform/gl/GLES.h"
#include "platform/ui/Button.h"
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

using bench::median;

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

constexpr int kPresentRounds = 31;
constexpr int kPresentFramesPerRound = 4;

// Milliseconds per frame of each side, medians of the rounds, and the
// medians of the rounds' ratios.
struct PresentFigures {
  double viewVsChain = -1.0;    // view alone in its window over chain alone
  double screenVsChain = -1.0;  // camera screen (view + controls) over chain alone
  double screenVsView = -1.0;   // camera screen over view alone
  double chain = 0.0, view = 0.0, screen = 0.0;
};

// The chain alone, into the view alone in its window, and into the camera
// screen (the view under its controls, as the app shows it) in a window of
// its own; the three sides turn their order round by round.
PresentFigures presentAgainstChain() {
  ui::Screen::mainScreen();
  auto window = ui::Window::create();
  window->makeKeyAndVisible();
  auto view = PXImageView::create(window->bounds());
  view->setFillMode(PXImageViewFillAspectFill);
  window->addSubview(view);
  auto screenWindow = ui::Window::create();
  screenWindow->makeKeyAndVisible();
  auto screen = std::make_shared<ViewController>();
  buildCameraScreen(*screen);
  screen->primaryView->setFillMode(PXImageViewFillAspectFill);
  screenWindow->addSubview(screen->view());
  auto source = FrameSource::create();
  auto cells = PXImageToonCellsFilter::create();
  cells->setBlurRadiusInPixels(0.5);
  cells->setQuantizationLevels(20.5);
  cells->setThreshold(1.0);
  cells->setFractionalWidthOfAPixel(0.08);
  source->addTarget(cells);
  auto sink = std::make_shared<bench::FrameProbe>();

  auto alone = [&] {
    cells->removeAllTargets();
    cells->addTarget(sink);
    const auto start = Clock::now();
    for (int i = 0; i < kPresentFramesPerRound; ++i) {
      source->push();
      performSyncOnProcessingQueue([] { glFinish(); });
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kPresentFramesPerRound;
  };
  auto presented = [&](ui::Window& shown, const std::shared_ptr<PXImageView>& target) {
    cells->removeAllTargets();
    cells->addTarget(target);
    const auto start = Clock::now();
    for (int i = 0; i < kPresentFramesPerRound; ++i) {
      source->push();
      shown.scheduleRender();
      shown.renderIfNeeded();
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kPresentFramesPerRound;
  };
  // Warm up: programs, pools, each window's first draw (which offers its
  // surface), twice so that the offers are taken.
  for (int i = 0; i < 2; ++i) alone(), presented(*window, view), presented(*screenWindow, screen->primaryView);
  std::vector<double> viewRatios, screenRatios, screenViewRatios, chains, views, screens;
  for (int round = 0; round < kPresentRounds; ++round) {
    double times[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      const int side = (round + k) % 3;
      if (side == 0) times[0] = alone();
      if (side == 1) times[1] = presented(*window, view);
      if (side == 2) times[2] = presented(*screenWindow, screen->primaryView);
    }
    viewRatios.push_back(times[1] / times[0]);
    screenRatios.push_back(times[2] / times[0]);
    screenViewRatios.push_back(times[2] / times[1]);
    chains.push_back(times[0]), views.push_back(times[1]), screens.push_back(times[2]);
  }
  // The work happened: the sink took frames, each window shows a picture,
  // and the camera screen shows its shutter button over the frame.
  PresentFigures figures;
  const ui::Image shot = window->snapshot();
  const ui::Image screenShot = screenWindow->snapshot();
  if (sink->frames() == 0 || !shot || !screenShot) return figures;
  const ui::Rect shutter = screen->shutterButton->convertRectToView(screen->shutterButton->bounds(), nullptr);
  const double scale = screenShot.scale();
  const auto centre = screenShot.pixelAt(static_cast<int>((shutter.origin.x + shutter.size.width / 2) * scale),
                                         static_cast<int>((shutter.origin.y + shutter.size.height / 2) * scale));
  const auto beside = screenShot.pixelAt(static_cast<int>((shutter.origin.x + shutter.size.width / 2) * scale),
                                         static_cast<int>((shutter.origin.y - 40) * scale));
  if (centre == beside) return figures;
  figures.viewVsChain = median(viewRatios);
  figures.screenVsChain = median(screenRatios);
  figures.screenVsView = median(screenViewRatios);
  figures.chain = median(chains), figures.view = median(views), figures.screen = median(screens);
  return figures;
}

PresentFigures presentInChild() { return bench::answerFromChild<PresentFigures>(presentAgainstChain, PresentFigures{}); }

// Runs one arrangement in a child process and reads its figure back.
double measureInChild(bool pipelineFirst) {
  return bench::answerFromChild<double>([pipelineFirst] { return millisecondsPerFrame(pipelineFirst); }, -1.0);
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
  const tessera::PresentFigures present = tessera::presentInChild();
  if (present.viewVsChain <= 0.0) {
    std::fprintf(stderr, "bench_view: the present path showed nothing (or the camera screen lacked its controls)\n");
    return 1;
  }
  std::printf("ratio view_present_vs_chain = %.2f\n", present.viewVsChain);
  std::printf("ratio camera_screen_present_vs_chain = %.2f\n", present.screenVsChain);
  std::printf("ratio camera_screen_present_vs_view = %.2f\n", present.screenVsView);
  std::printf("camera cells chain + view + window: %.2f ms per frame; + the camera screen's controls: %.2f ms; chain "
              "alone: %.2f ms (%d x %d frames per side, order turned round by round; medians)\n",
              present.view, present.screen, present.chain, tessera::kPresentRounds, tessera::kPresentFramesPerRound);
  return 0;
}
