// RDTCORDirectorySizeTracker: the number of bytes the files below a folder
// hold, kept in memory so that the store can test its size limit on every
// write without walking the folder. The folder is walked on first use and
// after resetCachedSize(); in between, callers report the files they add and
// remove.
//
// Thread-safety: used by one queue at a time (the storage's queue).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessera {

class RDTCORDirectorySizeTracker {
 public:
  explicit RDTCORDirectorySizeTracker(std::string directoryPath) : directoryPath_(std::move(directoryPath)) {}
  RDTCORDirectorySizeTracker(const RDTCORDirectorySizeTracker&) = delete;
  RDTCORDirectorySizeTracker& operator=(const RDTCORDirectorySizeTracker&) = delete;

  const std::string& directoryPath() const { return directoryPath_; }
  // The cached total, computed first when there is none.
  uint64_t directoryContentSize();
  // Only for paths below the folder: the total grows or shrinks by size.
  void fileWasAddedAtPath(const std::string& path, uint64_t size);
  void fileWasRemovedAtPath(const std::string& path, uint64_t size);
  // The next request walks the folder again.
  void resetCachedSize() { cachedSizeBytes_.reset(); }
  // Adds up the sizes of the regular files below the folder, skipping hidden
  // names and carrying on past unreadable entries.
  uint64_t calculateDirectoryContentSize() const;
  // The size of the file, 0 when there is none.
  static uint64_t fileSizeAtPath(const std::string& path);
  const std::optional<uint64_t>& cachedSizeBytes() const { return cachedSizeBytes_; }

 private:
  bool isBelowDirectory(const std::string& path) const;
  std::string directoryPath_;
  std::optional<uint64_t> cachedSizeBytes_;
};

}  // namespace tessera
