// A home folder of the benchmark's own under /tmp that is gone once the
// process is: the services' threads (a database queue, installations,
// a network sweep) may still make folders in the home while the process
// ends, after any removal it could do itself. So a watcher process, forked
// before the benchmark starts any work, waits for the benchmark to end, by
// whatever means, and then removes the folder.
//
// Thread-safety: call once, first thing in main(), before any thread starts.
#pragma once

#include <string>

namespace tessera::bench {

// Makes /tmp/<prefix>XXXXXX, points TESSERA_HOME at it and arranges its
// removal after the process has ended. The folder's path, or "" (with a
// line on stderr) when it cannot be made or watched.
std::string makeScratchHome(const std::string& prefix);

}  // namespace tessera::bench
