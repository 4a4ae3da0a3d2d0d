// MappedFile: the whole of a file mapped read-only into memory, for readers
// of large files (ELF images and their symbol tables) that look at a few
// scattered parts. The mapping is private: a later change to the file on disk
// may or may not show, so readers must bounds-check what they read.
//
// Thread-safety: the bytes may be read from any thread; the owner is not
// copyable and unmaps the file when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tessera::process {

class MappedFile {
 public:
  // The mapped file, or null when it cannot be opened, is not a regular
  // file (judged from the opened descriptor; a FIFO is opened without
  // waiting for a writer), is empty or cannot be mapped. Links are followed:
  // libraries are reached through them.
  static std::unique_ptr<MappedFile> open(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const uint8_t* bytes() const { return bytes_; }
  size_t size() const { return size_; }

 private:
  MappedFile(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  const uint8_t* bytes_;
  size_t size_;
};

}  // namespace tessera::process
