// Ends a benchmark's recording, and reads the movie back as a player would
// to check what was written.
#pragma once

#include <string>

namespace tessera {
class PXImageMovieWriter;
}

namespace tessera::bench {

// Finishes the writer's recording and waits until its file is complete.
void waitForFinish(PXImageMovieWriter& writer);

// The video packets (frames) in the movie at `path`; -1 when it cannot be opened.
int videoFramesIn(const std::string& path);

}  // namespace tessera::bench
