#include "transport/RDTCORDirectorySizeTracker.h"

#include <filesystem>
#include <system_error>

namespace tessera {

uint64_t RDTCORDirectorySizeTracker::directoryContentSize() {
  if (!cachedSizeBytes_) cachedSizeBytes_ = calculateDirectoryContentSize();
  return *cachedSizeBytes_;
}

bool RDTCORDirectorySizeTracker::isBelowDirectory(const std::string& path) const {
  return path.compare(0, directoryPath_.size(), directoryPath_) == 0;
}

void RDTCORDirectorySizeTracker::fileWasAddedAtPath(const std::string& path, uint64_t size) {
  if (!isBelowDirectory(path)) return;
  cachedSizeBytes_ = directoryContentSize() + size;
}

void RDTCORDirectorySizeTracker::fileWasRemovedAtPath(const std::string& path, uint64_t size) {
  if (!isBelowDirectory(path)) return;
  uint64_t current = directoryContentSize();
  cachedSizeBytes_ = current > size ? current - size : 0;
}

uint64_t RDTCORDirectorySizeTracker::calculateDirectoryContentSize() const {
  namespace fs = std::filesystem;
  uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(directoryPath_, fs::directory_options::skip_permission_denied, ec);
  fs::recursive_directory_iterator end;
  while (!ec && it != end) {
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (entry.is_directory(ec)) it.disable_recursion_pending();
    } else if (entry.is_regular_file(ec)) {
      std::error_code sizeError;
      uint64_t size = entry.file_size(sizeError);
      if (!sizeError) total += size;
    }
    ec.clear();
    it.increment(ec);
    if (ec) {
      // An entry that vanished or cannot be read: go on with the next one.
      ec.clear();
    }
  }
  return total;
}

uint64_t RDTCORDirectorySizeTracker::fileSizeAtPath(const std::string& path) {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace tessera
