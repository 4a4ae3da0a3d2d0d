// Test-only ends of a pipeline: a source that uploads known RGBA pixels and
// pushes them like any source, a sink that records every call it receives
// and reads back the frames it is given; the log is watched with
// tests/common/LogCapture.h.
// Everything runs on the real shared GL context.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imaging/pipeline/PXImageInput.h"
#include "imaging/pipeline/PXImageOutput.h"
#include "platform/ui/Image.h"
#include "tests/common/LogCapture.h"

namespace tessera {
class PXImageFilter;
}

namespace tessera::test {

// A picture whose pixel (x, y) is {x * 40 + 20, y * 60 + 30, x + y * width + 1, 255}: every pixel
// differs and none is black.
ui::Image numberedImage(int width, int height);
// A picture of one colour.
ui::Image solidImage(int width, int height, std::array<uint8_t, 4> rgba);

class TestImageSource : public PXImageOutput {
 public:
  using PXImageOutput::PXImageOutput;
  static std::shared_ptr<TestImageSource> create(const ui::Image& image);

  // The pixels the next push uploads.
  void setImage(const ui::Image& image) { image_ = image; }
  // The rotation announced to targets (none sent when not set).
  void setRotation(GPUTextureRotation rotation) { rotation_ = rotation; hasRotation_ = true; }
  // Uploads the pixels into a framebuffer from the pool and hands it to the
  // targets as every source does; returns when they have drawn.
  void push(const media::MediaTime& time = media::MediaTime::make(1, 30));
  // The framebuffer the last push used.
  std::shared_ptr<PXImageFramebuffer> lastFramebuffer() const { return last_; }

 private:
  ui::Image image_;
  GPUTextureRotation rotation_ = GPUTextureRotationNone;
  bool hasRotation_ = false;
  std::shared_ptr<PXImageFramebuffer> last_;
};

// Calls of every sink, in the order they arrived, as "name call index ..." lines.
using Journal = std::shared_ptr<std::vector<std::string>>;

class TestSink : public PXImageInput {
 public:
  explicit TestSink(std::string name = "sink", Journal journal = nullptr);

  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t atIndex) override;
  void setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& framebuffer, int64_t atIndex) override;
  int64_t nextAvailableTextureIndex() const override { return nextIndex; }
  void setInputSize(ui::Size size, int64_t atIndex) override;
  void setInputRotation(GPUTextureRotation rotation, int64_t atIndex) override;
  ui::Size maximumOutputSize() const override { return ui::Size{}; }
  void endProcessing() override;
  bool shouldIgnoreUpdatesToThisTarget() const override { return ignoreUpdates; }
  bool enabled() const override { return true; }
  bool wantsMonochromeInput() const override { return false; }
  void setCurrentlyReceivingMonochromeInput(bool) override {}

  // Settings a test may change before adding the sink.
  int64_t nextIndex = 0;
  bool ignoreUpdates = false;

  // What arrived.
  std::string name;
  Journal journal;
  ui::Size lastSize;
  GPUTextureRotation lastRotation = GPUTextureRotationNone;
  ui::Image lastFrame;  // read back at each new frame
  media::MediaTime lastTime;
  int frames = 0;
  int endProcessingCalls = 0;
  std::shared_ptr<PXImageFramebuffer> held;  // locked from receipt until drawn
  bool receivedNullFramebuffer = false;
};

// The RGBA bytes of pixel (x, y) of an image, for readable expectations.
std::array<uint8_t, 4> at(const ui::Image& image, int x, int y);

// Pushes `image` through `filter` into a sink (`pushes` times) and returns
// what the sink read back last; `announced`, when given, receives the size
// the filter announced.
ui::Image renderThrough(const std::shared_ptr<PXImageFilter>& filter, const ui::Image& image,
                        GPUTextureRotation rotation = GPUTextureRotationNone, ui::Size* announced = nullptr,
                        int pushes = 1);

// The path of a movie file `name` in the test home's Documents folder, which
// is made when missing.
std::string moviePath(const std::string& name = "Movie.m4v");

// Inverts colour, keeps alpha: a filter whose every output byte is known.
extern const char* const kInvertFragmentShaderText;

}  // namespace tessera::test
