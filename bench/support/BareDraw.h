// The pieces every filter benchmark shares: a source that pushes one
// uploaded frame as often as asked, the floors this rasteriser sets (bare GL
// draws with hand-written programs), and the rounds that compare ours with
// them in the same run, the sides taking turns at going first.
//
// A filter with N passes is measured against N bare draws chained in a row,
// each reading the previous one's result, each at the size of the pass it
// stands for (a reduction's stages, a resampling's intermediate), over the
// part of the frame the pass draws. Two floors can be drawn from the same
// passes: the copy floor (one read per pixel: what the pass would cost if its
// shader did nothing) and the same-reads floor (a bare shader summing as many
// texture reads per pixel as the filter's shader makes), which separates the
// pipeline's overhead from the cost of the filter's own reads.
// Both sides finish their GL work every frame (glFinish), so the figures are
// real work, not queued commands. The pipeline's frames go through the
// processing queue one dispatch at a time, as a camera's would; the bare
// draws run in one block.
//
// Thread-safety: everything here runs its GL work synchronously on the
// pipeline's processing queue and may be called from the benchmark's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imaging/pipeline/PXImageInput.h"
#include "imaging/pipeline/PXImageOutput.h"
#include "support/Median.h"

namespace tessera {
class PXImageFramebuffer;
}

namespace tessera::bench {

// Deterministic noise, width x height RGBA bytes.
std::vector<uint8_t> noiseRGBA(int width, int height);

// One uploaded frame, pushed as often as asked, the way a still picture
// feeds a chain.
class FrameSource : public PXImageOutput {
 public:
  using PXImageOutput::PXImageOutput;

  // REQUIRES: rgba holds width x height x 4 bytes.
  static std::shared_ptr<FrameSource> create(int width, int height, const std::vector<uint8_t>& rgba);

  uint32_t texture() const;
  // One frame through the targets (size, framebuffer, new frame at
  // frame/30 s), finished on the GPU before returning.
  void pushFrame(int64_t frame);
  // `frames` frames numbered on from `frame`; seconds per frame.
  double round(int frames, int64_t& frame);

 private:
  int width_ = 0;
  int height_ = 0;
};

// The end of a chain under measurement: takes each frame, keeps the last one
// and gives the one before back to the pool, so that once the timing is over
// the benchmark can read back what the chain drew.
class FrameProbe : public PXImageInput {
 public:
  int64_t frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Waits until `count` frames in all have come (a camera delivers them on
  // its own); false when they have not after `seconds`.
  bool waitForFrames(int64_t count, double seconds) const;
  ui::Size size() const { return size_; }
  // The middle row of the last frame (RGBA), read back on the processing
  // queue; empty when no frame came.
  std::vector<uint8_t> readMiddleRow() const;
  // The whole last frame (RGBA at the size it was drawn, which is size()
  // unless the filter hands on a smaller stage; rows as GL counts them): what a FrameSource can feed to the next stage on its own, so that
  // a stage is timed alone, on the picture it sees in its chain.
  std::vector<uint8_t> readPixels() const;
  // Forgets the last frame (gives it back to the pool).
  void release();

  void newFrameReadyAtTime(const media::MediaTime&, int64_t) override;
  void setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& framebuffer, int64_t) override;
  int64_t nextAvailableTextureIndex() const override { return 0; }
  void setInputSize(ui::Size newSize, int64_t) override { size_ = newSize; }
  void setInputRotation(GPUTextureRotation, int64_t) override {}
  ui::Size maximumOutputSize() const override { return {}; }
  void endProcessing() override {}
  bool shouldIgnoreUpdatesToThisTarget() const override { return false; }
  bool enabled() const override { return true; }
  bool wantsMonochromeInput() const override { return false; }
  void setCurrentlyReceivingMonochromeInput(bool) override {}

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  int64_t frames_ = 0;
  ui::Size size_;
  std::shared_ptr<PXImageFramebuffer> incoming_;
  std::shared_ptr<PXImageFramebuffer> last_;
};

// True when some colour byte of an RGBA row is not zero: the draw put
// something there (the pipeline and the floors clear to black).
bool rowHasColour(const std::vector<uint8_t>& rgba);

// One pass of a floor.
struct FloorPass {
  int width = 0;
  int height = 0;
  // Texture reads per pixel in the filter's shader.
  int taps = 1;
  // Linear filtering where the pass reads between texels (resampling,
  // reads along an angle); nearest where it reads texel centres of an input
  // of its own size (3x3 neighbourhoods, steps of whole texels).
  bool linear = true;
  // Clip-space corners (x, y) of the drawn quad in strip order, cleared
  // around; empty: the whole framebuffer, which needs no clear.
  std::vector<float> quad;
  // The pass's result is read into memory after it is drawn (an
  // analysis's last stage).
  bool readBack = false;
  // How far apart the reads are, in the pass's own texels. A pass of its
  // input's size reads whole texels apart; a reduction reads its input's
  // block under each pixel closer together, and whole stage texels apart
  // would skip most of the block (reading, and fetching from memory, a
  // fraction of what the filter must).
  float readSpacing = 1.0f;
};

// `passes` full-frame passes of width x height with one read per pixel.
std::vector<FloorPass> fullFramePasses(int width, int height, int passes);
// The same passes with one read per pixel each, linearly filtered.
std::vector<FloorPass> copiesOf(std::vector<FloorPass> passes);
// True when some pass reads more than one texel per pixel.
bool readsSeveralTaps(const std::vector<FloorPass>& passes);
// "9 nearest + 9 linear": the reads per pixel of each pass.
std::string describeReads(const std::vector<FloorPass>& passes);

// Chained bare draws, one per pass, each into its own framebuffer object,
// each reading the one before; a pass of N taps sums N reads around the
// pixel (N = 1 is a copy).
class BareDraw {
 public:
  // `passes` full-frame copies of width x height.
  BareDraw(int width, int height, int passes);
  explicit BareDraw(std::vector<FloorPass> passes);
  ~BareDraw();
  BareDraw(const BareDraw&) = delete;
  BareDraw& operator=(const BareDraw&) = delete;

  int passes() const { return static_cast<int>(passes_.size()); }
  // `frames` frames of the chained draws, the first reading `inputTexture`;
  // seconds per frame. The input's filtering is set for the first pass and
  // put back afterwards.
  double round(uint32_t inputTexture, int frames) const;
  // The middle row of the last pass's result (RGBA), read back after a
  // round; what a benchmark checks once, outside its timing.
  std::vector<uint8_t> readLastRow() const;

 private:
  std::vector<FloorPass> passes_;
  std::vector<uint32_t> programs_;
  std::vector<uint32_t> framebuffers_;
  std::vector<uint32_t> textures_;
  mutable std::vector<uint8_t> readBackPixels_;
};

// Medians over the rounds of an alternated comparison.
struct Comparison {
  double seconds = 0;       // ours, per frame
  double floorSeconds = 0;  // the floor's, per frame
  double ratio = 0;         // median of each round's ours / floor
};

// The same against several floors.
struct Comparisons {
  double seconds = 0;                // ours, per frame
  std::vector<double> floorSeconds;  // each floor's, per frame
  std::vector<double> ratios;        // median of each round's ours / that floor
};

// Runs each side once to warm up (program compilation, pool filling, driver
// caches), then `rounds` rounds of all, the side that goes first turning
// round by round, so none always runs on a warmer (or busier) machine; each
// round's ratios compare neighbours in time. Each function returns seconds
// per frame.
Comparisons compareRotating(const std::function<double()>& ours, const std::vector<std::function<double()>>& floors,
                            int rounds);
Comparison compareAlternately(const std::function<double()>& ours, const std::function<double()>& floor,
                              int rounds);

}  // namespace tessera::bench
