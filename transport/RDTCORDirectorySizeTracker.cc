/*
 * Keeps a running byte total for the files below a set of folders. The total is computed when
 * first needed, by the owner's measure or a recursive walk, then adjusted by reported additions
 * and removals until a reset discards it. A report made without a total computes one first, so
 * callers ask for the total before writing a file; otherwise the walk may already include it.
 */
#include "transport/RDTCORDirectorySizeTracker.h"

#include <vector>

#include "platform/foundation/FileManager.h"

namespace tessera {

uint64_t RDTCORDirectorySizeTracker::directoryContentSize() {
  // Tests whether a total exists, not its value: a total of 0 is kept too.
  if (!cachedSizeBytes_) cachedSizeBytes_ = calculateDirectoryContentSize();
  return *cachedSizeBytes_;
}

bool RDTCORDirectorySizeTracker::isBelowDirectory(const std::string& path) const {
  for (const std::string& folder : directoryPaths_) {
    // The character after the prefix must be a slash: for "/a/b", "/a/b/x" matches, but "/a/bc/x"
    // and "/a/b" itself do not. Folders are therefore given without a trailing slash.
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/') {
      return true;
    }
  }
  return false;
}

void RDTCORDirectorySizeTracker::fileWasAddedAtPath(const std::string& path, uint64_t size) {
  if (!isBelowDirectory(path)) return;
  cachedSizeBytes_ = directoryContentSize() + size;
}

void RDTCORDirectorySizeTracker::fileWasRemovedAtPath(const std::string& path, uint64_t size) {
  if (!isBelowDirectory(path)) return;
  uint64_t current = directoryContentSize();
  // Stops at 0, as unsigned subtraction would wrap: 100 less 150 would become a huge total.
  cachedSizeBytes_ = current > size ? current - size : 0;
}

namespace {

// The sizes of the regular files below folder, skipping hidden names (and
// what hidden folders hold). An entry that vanished or cannot be read counts
// nothing; the walk goes on with the next. Links are not followed.
uint64_t contentSizeBelow(foundation::FileManager& files, const std::string& folder) {
  uint64_t total = 0;
  std::optional<std::vector<std::string>> names = files.contentsOfDirectory(folder);
  if (!names) return 0;
  for (const std::string& name : *names) {
    if (name.empty() || name[0] == '.') continue;
    const std::string path = foundation::appendingPathComponent(folder, name);
    std::optional<foundation::FileAttributes> attributes = files.attributesOfItem(path);
    if (!attributes) continue;
    if (attributes->isDirectory) {
      total += contentSizeBelow(files, path);
    } else if (attributes->isRegularFile) {
      total += attributes->size;
    }
  }
  return total;
}

}  // namespace

uint64_t RDTCORDirectorySizeTracker::calculateDirectoryContentSize() const {
  if (measure_) return measure_();
  uint64_t total = 0;
  for (const std::string& folder : directoryPaths_) {
    total += contentSizeBelow(*foundation::FileManager::defaultManager(), folder);
  }
  return total;
}

uint64_t RDTCORDirectorySizeTracker::fileSizeAtPath(const std::string& path) {
  std::optional<foundation::FileAttributes> attributes = foundation::FileManager::defaultManager()->attributesOfItem(path);
  return attributes && attributes->isRegularFile ? attributes->size : 0;
}

}  // namespace tessera
