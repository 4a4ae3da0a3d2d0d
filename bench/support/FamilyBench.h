// The run every family benchmark shares: one representative filter per
// family, each fed by a FrameSource and compared in alternated rounds with
// as many bare draws as it has passes (BareDraw.h). A benchmark lists its
// families in a table and hands it to runFamilies().
//
// Thread-safety: as BareDraw.h; call from the benchmark's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/pipeline/PXImageInput.h"

namespace tessera::bench {

struct Family {
  std::string name;
  int passes;
  // The filter, set up as a user would; a source and a target at once.
  std::function<std::shared_ptr<PXImageInput>()> make;
};

template <class Filter>
std::shared_ptr<PXImageInput> asTarget(const std::shared_ptr<Filter>& filter) {
  return std::static_pointer_cast<PXImageInput>(filter);
}

// Measures each family at width x height (`rounds` rounds of
// `framesPerRound` frames per side), printing `ratio filter_NAME = X` as each
// finishes, then one line of raw figures per family (names padded to
// `nameWidth`) and the round counts. Returns the program's exit status.
int runFamilies(const std::vector<Family>& families, int width, int height, int framesPerRound, int rounds,
                int nameWidth);

}  // namespace tessera::bench
