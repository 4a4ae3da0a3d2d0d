// RDTCORDirectorySizeTracker: the number of bytes the files below one or more
// folders hold, kept in memory so that the store can test its size limit on
// every write without walking them. The folders are walked on first use and
// after resetCachedSize(); in between, callers report the files they add and
// remove.
//
// Thread-safety: used by one queue at a time (the storage's queue).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessera {

class RDTCORDirectorySizeTracker {
 public:
  explicit RDTCORDirectorySizeTracker(std::string directoryPath)
      : directoryPaths_{std::move(directoryPath)} {}
  // Counts the files below each of the folders (none of them below another).
  explicit RDTCORDirectorySizeTracker(std::vector<std::string> directoryPaths)
      : directoryPaths_(std::move(directoryPaths)) {}
  // Takes the total from measure instead of walking the folders itself (the
  // owner knows which of their files count).
  RDTCORDirectorySizeTracker(std::vector<std::string> directoryPaths, std::function<uint64_t()> measure)
      : directoryPaths_(std::move(directoryPaths)), measure_(std::move(measure)) {}
  RDTCORDirectorySizeTracker(const RDTCORDirectorySizeTracker&) = delete;
  RDTCORDirectorySizeTracker& operator=(const RDTCORDirectorySizeTracker&) = delete;

  const std::vector<std::string>& directoryPaths() const { return directoryPaths_; }
  // The cached total, computed first when there is none.
  uint64_t directoryContentSize();
  // Only for paths below one of the folders: the total grows or shrinks by
  // size.
  void fileWasAddedAtPath(const std::string& path, uint64_t size);
  void fileWasRemovedAtPath(const std::string& path, uint64_t size);
  // The next request walks the folders again.
  void resetCachedSize() { cachedSizeBytes_.reset(); }
  // The measure given, or else the sizes of the regular files below the
  // folders added up, skipping hidden names and carrying on past unreadable
  // entries.
  uint64_t calculateDirectoryContentSize() const;
  // The size of the file, 0 when there is none.
  static uint64_t fileSizeAtPath(const std::string& path);
  const std::optional<uint64_t>& cachedSizeBytes() const { return cachedSizeBytes_; }

 private:
  bool isBelowDirectory(const std::string& path) const;
  std::vector<std::string> directoryPaths_;
  std::function<uint64_t()> measure_;
  std::optional<uint64_t> cachedSizeBytes_;
};

}  // namespace tessera
