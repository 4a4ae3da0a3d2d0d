// The run every family benchmark shares: one representative filter per
// family, each fed by a FrameSource and compared in rotated rounds with its
// floors (BareDraw.h): the copy floor, as many bare copies as it has passes,
// each at its pass's size; and, for a filter whose shader reads several
// texels per pixel, the same-reads floor, bare shaders summing as many reads.
// A benchmark lists its families in a table and hands it to runFamilies().
//
// Thread-safety: as BareDraw.h; call from the benchmark's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BareDraw.h"
#include "imaging/pipeline/PXImageInput.h"

namespace tessera::bench {

struct Family {
  std::string name;
  // The filter's passes in order, each at its own size with its reads per pixel.
  std::vector<FloorPass> passes;
  // The filter, set up as a user would; a source and a target at once.
  std::function<std::shared_ptr<PXImageInput>()> make;
  // Once the timing is over, checks that the filter did its work, given what
  // reached its target; returns why not, or nothing. Unset: the middle row
  // of its last output must not be black.
  std::function<std::string(const FrameProbe&)> check;
};

template <class Filter>
std::shared_ptr<PXImageInput> asTarget(const std::shared_ptr<Filter>& filter) {
  return std::static_pointer_cast<PXImageInput>(filter);
}

// Measures each family at width x height (`rounds` rounds of
// `framesPerRound` frames per side), printing `ratio filter_NAME = X` (over
// the copy floor) and, for a family of several reads per pixel,
// `ratio filter_NAME_same_reads = X`, as each finishes; then one line of raw
// figures per family (names padded to `nameWidth`) and the round counts.
// Once every family is measured, each one's last output and each floor's
// last result are read back: a family or floor that drew nothing fails the
// run. Returns the program's exit status.
int runFamilies(const std::vector<Family>& families, int width, int height, int framesPerRound, int rounds,
                int nameWidth);

}  // namespace tessera::bench
