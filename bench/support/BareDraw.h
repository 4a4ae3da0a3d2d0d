// The pieces every filter benchmark shares: a source that pushes one
// uploaded frame as often as asked, the floor this rasteriser sets (bare GL
// draws with a hand-written copy program), and the alternated rounds that
// compare the two in the same run.
//
// A filter with N passes is measured against N bare draws chained in a row,
// each reading the previous one's result. Both sides finish their GL work
// every frame (glFinish), so the figures are real work, not queued commands.
// The pipeline's frames go through the processing queue one dispatch at a
// time, as a camera's would; the bare draws run in one block.
//
// Thread-safety: everything here runs its GL work synchronously on the
// pipeline's processing queue and may be called from the benchmark's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "imaging/pipeline/PXImageOutput.h"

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

// `passes` chained copy draws of width x height, each into its own
// framebuffer object.
class BareDraw {
 public:
  BareDraw(int width, int height, int passes);
  ~BareDraw();
  BareDraw(const BareDraw&) = delete;
  BareDraw& operator=(const BareDraw&) = delete;

  int passes() const { return passes_; }
  // `frames` frames of the chained draws, the first reading `inputTexture`;
  // seconds per frame.
  double round(uint32_t inputTexture, int frames) const;

 private:
  int width_;
  int height_;
  int passes_;
  uint32_t program_ = 0;
  std::vector<uint32_t> framebuffers_;
  std::vector<uint32_t> textures_;
};

// Medians over the rounds of an alternated comparison.
struct Comparison {
  double seconds = 0;       // ours, per frame
  double floorSeconds = 0;  // the floor's, per frame
  double ratio = 0;         // median of each round's ours / floor
};

// Runs each side once to warm up (program compilation, pool filling, driver
// caches), then `rounds` rounds of both, alternating which goes first, so
// neither always runs on a warmer (or busier) machine; each round's ratio
// compares neighbours in time. Each function returns seconds per frame.
Comparison compareAlternately(const std::function<double()>& ours, const std::function<double()>& floor,
                              int rounds);

double median(std::vector<double> values);

}  // namespace tessera::bench
