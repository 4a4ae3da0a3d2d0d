// Once: runs a block exactly once per flag, however many threads race for it;
// the losers wait until the winner's block has finished.
//
// Thread safety: once() may be called from any thread. A block must not call
// once() on its own flag.
#pragma once

#include <mutex>

#include "platform/dispatch/Types.h"

namespace tessera::dispatch {

struct OnceFlag {
  std::once_flag flag;
};

void once(OnceFlag& flag, const Block& block);

}  // namespace tessera::dispatch
