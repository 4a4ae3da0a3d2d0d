// Recording overhead: a two-filter chain at 720 x 1280 fed moving frames, with
// and without a movie writer at its end, in the same run. The process keeps
// to two cores, the machine recording is meant to run on.
//
// With the writer every frame is recorded (non-live mode: the writer waits
// for the encoder) and at most two frames wait for the writer's context, so
// the figure is the sustained cost of drawing, reading back and encoding each
// frame, tail of the encoder included. A second run paces frames at 30 per
// second in live mode, as the camera does, and counts what was written.
//
// Prints `ratio recording = X` (the median over rounds of time per frame with
// the writer over without, the sides alternating which goes first), then the
// raw figures.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/gl/GLES.h"
#include "platform/media/AssetWriterSettings.h"
#include "support/Median.h"
#include "support/MovieFrames.h"
#include "support/TwoCores.h"

namespace tessera {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 1280;
constexpr int kFramesPerRound = 120;
constexpr int kRounds = 7;
constexpr int kDistinctFrames = 8;
constexpr int kPacedFrames = 150;

using Clock = std::chrono::steady_clock;

// A colour-grading pass, so the chain does real shading work.
constexpr const char* kWarmFragmentShaderText = PXIMAGE_SHADER_TEXT(
    varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture; void main() {
      lowp vec4 colour = texture2D(inputImageTexture, textureCoordinate);
      gl_FragColor = vec4(min(colour.r * 1.1, 1.0), colour.g, colour.b * 0.9, colour.a);
    });

// Moving frames, uploaded once: a camera's frames change every time, which
// is what the encoder has to work on.
class MovingSource : public PXImageOutput {
 public:
  using PXImageOutput::PXImageOutput;

  static std::shared_ptr<MovingSource> create() {
    auto source = allocate<MovingSource>();
    std::vector<uint8_t> rgba(static_cast<size_t>(kWidth) * kHeight * 4);
    performSyncOnProcessingQueue([&] {
      PXImageContext::useImageProcessingContext();
      for (int f = 0; f < kDistinctFrames; ++f) {
        for (int y = 0; y < kHeight; ++y) {
          for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = &rgba[(static_cast<size_t>(y) * kWidth + x) * 4];
            int dx = x - (200 + f * 40), dy = y - (500 + f * 25);
            bool blob = dx * dx + dy * dy < 120 * 120;
            uint32_t grain = (static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u) >> 27;
            p[0] = static_cast<uint8_t>(blob ? 230 : (x + f * 9) / 3 + grain);
            p[1] = static_cast<uint8_t>(blob ? 180 : (y + f * 5) / 5 + grain);
            p[2] = static_cast<uint8_t>(blob ? 150 : ((x ^ y) & 0x3f) + 60);
            p[3] = 255;
          }
        }
        auto framebuffer =
            PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(ui::Size{kWidth, kHeight}, true);
        framebuffer->disableReferenceCounting();
        glBindTexture(GL_TEXTURE_2D, framebuffer->texture());
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        source->frames_.push_back(framebuffer);
      }
    });
    return source;
  }

  // One frame through the targets, finished on the GPU before returning.
  void pushFrame(int64_t frame) {
    performSyncOnProcessingQueue([&] {
      media::MediaTime time = media::MediaTime::make(frame, 30);
      const auto& framebuffer = frames_[frame % kDistinctFrames];
      for (size_t i = 0; i < targets_.size(); ++i) {
        targets_[i]->setInputSize(ui::Size{kWidth, kHeight}, targetTextureIndices_[i]);
        targets_[i]->setInputFramebuffer(framebuffer, targetTextureIndices_[i]);
      }
      for (size_t i = 0; i < targets_.size(); ++i) targets_[i]->newFrameReadyAtTime(time, targetTextureIndices_[i]);
      glFinish();
    });
  }

 private:
  std::vector<std::shared_ptr<PXImageFramebuffer>> frames_;
};

using bench::median;

using bench::videoFramesIn;

using bench::waitForFinish;

struct Chain {
  std::shared_ptr<MovingSource> source = MovingSource::create();
  std::shared_ptr<PXImageFilter> first = PXImageFilter::create();
  std::shared_ptr<PXImageFilter> last = PXImageFilter::createWithFragmentShaderFromString(kWarmFragmentShaderText);
  Chain() {
    source->addTarget(first);
    first->addTarget(last);
  }
};

double chainRound(Chain& chain, int64_t& frame) {
  auto start = Clock::now();
  for (int i = 0; i < kFramesPerRound; ++i) chain.source->pushFrame(frame++);
  return std::chrono::duration<double>(Clock::now() - start).count() / kFramesPerRound;
}

// Every frame recorded; returns seconds per frame and the frames in the file.
double recordingRound(Chain& chain, int64_t& frame, const std::string& path, int* written) {
  std::filesystem::remove(path);
  foundation::Value settings = foundation::Value::dictionary({{media::kVideoCodecKey, media::kVideoCodecH264},
                                                              {media::kVideoWidthKey, kWidth},
                                                              {media::kVideoHeightKey, kHeight},
                                                              {kEncodingLiveVideoKey, false}});
  auto writer = PXImageMovieWriter::create(foundation::Url::fileUrlWithPath(path), ui::Size{kWidth, kHeight},
                                           media::kFileTypeMovie, settings);
  chain.last->addTarget(writer);
  writer->startRecording();
  dispatch::Semaphore slots(2);
  auto start = Clock::now();
  for (int i = 0; i < kFramesPerRound; ++i) {
    slots.wait();
    chain.source->pushFrame(frame++);
    writer->movieWriterContext()->contextQueue()->async([&slots] { slots.signal(); });
  }
  chain.last->removeTarget(writer);
  waitForFinish(*writer);
  double perFrame = std::chrono::duration<double>(Clock::now() - start).count() / kFramesPerRound;
  for (int i = 0; i < 2; ++i) slots.wait();  // the last markers have run
  *written = videoFramesIn(path);
  return perFrame;
}

// Live mode at 30 frames per second, as the camera records.
int pacedRecording(Chain& chain, int64_t& frame, const std::string& path) {
  std::filesystem::remove(path);
  auto writer = PXImageMovieWriter::create(foundation::Url::fileUrlWithPath(path), ui::Size{kWidth, kHeight});
  chain.last->addTarget(writer);
  writer->startRecording();
  auto start = Clock::now();
  for (int i = 0; i < kPacedFrames; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / 30));
    chain.source->pushFrame(frame++);
  }
  chain.last->removeTarget(writer);
  waitForFinish(*writer);
  return videoFramesIn(path);
}

int run() {
  int cores = bench::useTwoCores();  // before any thread starts, so all inherit it
  std::string folder = (std::filesystem::temp_directory_path() / "tessera-bench-XXXXXX").string();
  if (!mkdtemp(folder.data())) return 1;
  std::string path = folder + "/Movie.m4v";

  Chain chain;
  int64_t frame = 0;
  int written = 0;
  chainRound(chain, frame);  // warm-up: programs, pools, driver caches
  recordingRound(chain, frame, path, &written);

  // The two sides take turns going first, so that neither always runs on a
  // warmer (or busier) machine; each round's ratio compares neighbours.
  std::vector<double> plain, recording, ratios;
  int minimumWritten = kFramesPerRound;
  for (int round = 0; round < kRounds; ++round) {
    double without = 0, with = 0;
    if (round % 2 == 0) {
      without = chainRound(chain, frame);
      with = recordingRound(chain, frame, path, &written);
    } else {
      with = recordingRound(chain, frame, path, &written);
      without = chainRound(chain, frame);
    }
    plain.push_back(without), recording.push_back(with), ratios.push_back(with / without);
    minimumWritten = std::min(minimumWritten, written);
  }
  int paced = pacedRecording(chain, frame, path);
  std::filesystem::remove_all(folder);

  double without = median(plain), with = median(recording);
  std::printf("ratio recording = %.3f\n", median(ratios));
  std::printf("cores used: %d\n", cores);
  std::printf("filter chain 720x1280, no writer:        %.3f ms/frame, %.1f frames/s\n", without * 1e3,
              1.0 / without);
  std::printf("filter chain 720x1280, recording H.264:  %.3f ms/frame, %.1f frames/s\n", with * 1e3, 1.0 / with);
  std::printf("frames in each recorded file: at least %d of %d\n", minimumWritten, kFramesPerRound);
  std::printf("live recording paced at 30 frames/s: %d of %d frames written\n", paced, kPacedFrames);
  std::printf("rounds: %d x %d frames each, alternated; medians shown\n", kRounds, kFramesPerRound);
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
