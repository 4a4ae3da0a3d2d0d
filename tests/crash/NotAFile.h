// What the crash reporter's tests put where a state file belongs instead of
// the file: things a bounded read must neither follow, nor wait on, nor read.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/TestHome.h"

namespace tessera::test {

enum class NotAFile {
  LinkToLargeFile,  // a symbolic link to a sparse 64 MB file
  LinkToDevZero,    // a symbolic link to /dev/zero, endless
  Fifo,             // a named pipe no one writes to: an open that waits blocks
  Folder,           // a folder holding a file
  // Beyond the crash reporter's sweep (kNotAFiles), for the other state
  // files (kStateFilePlaces):
  DanglingLink,  // a symbolic link to nothing
  TooLarge,      // a sparse regular file of 64 MiB and a byte, over every state file's bound
};

inline const char* notAFileName(NotAFile kind) {
  switch (kind) {
    case NotAFile::LinkToLargeFile: return "link to a large file";
    case NotAFile::LinkToDevZero: return "link to /dev/zero";
    case NotAFile::Fifo: return "FIFO";
    case NotAFile::Folder: return "folder";
    case NotAFile::DanglingLink: return "dangling link";
    case NotAFile::TooLarge: return "too large";
  }
  return "";
}

// The phrase the damage lines give for it.
inline const char* notAFileFound(NotAFile kind) {
  switch (kind) {
    case NotAFile::LinkToLargeFile:
    case NotAFile::LinkToDevZero:
    case NotAFile::DanglingLink: return "a symbolic link";
    case NotAFile::Fifo: return "a FIFO";
    case NotAFile::Folder: return "a folder";
    case NotAFile::TooLarge: return "a file of 67108865 bytes";
  }
  return "";
}

inline constexpr NotAFile kNotAFiles[] = {NotAFile::LinkToLargeFile, NotAFile::LinkToDevZero, NotAFile::Fifo,
                                          NotAFile::Folder};
inline constexpr NotAFile kStateFilePlaces[] = {NotAFile::Fifo,         NotAFile::Folder,
                                                NotAFile::LinkToLargeFile, NotAFile::LinkToDevZero,
                                                NotAFile::DanglingLink, NotAFile::TooLarge};

// Whether what kind puts in a file's place holds data that must not be
// deleted (it is moved aside), rather than nothing of its own (removed).
inline bool notAFileHoldsData(NotAFile kind) { return kind == NotAFile::Folder || kind == NotAFile::TooLarge; }

inline void writeNotAFileBytes(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// The large file the links point at, made once per home; the links must
// leave it whole.
inline std::string largeLinkTarget() {
  const std::string path = homePath() + "/large-link-target";
  if (!std::filesystem::exists(path)) {
    writeNotAFileBytes(path, "");
    std::filesystem::resize_file(path, uint64_t{64} << 20);
  }
  return path;
}

// Replaces whatever is at path (its folder must exist) by kind.
inline void putInPlaceOf(const std::string& path, NotAFile kind) {
  std::filesystem::remove_all(path);
  switch (kind) {
    case NotAFile::LinkToLargeFile: std::filesystem::create_symlink(largeLinkTarget(), path); break;
    case NotAFile::LinkToDevZero: std::filesystem::create_symlink("/dev/zero", path); break;
    case NotAFile::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; break;
    case NotAFile::Folder: writeNotAFileBytes(path + "/inside", "x"); break;
    case NotAFile::DanglingLink: std::filesystem::create_symlink(path + ".nowhere", path); break;
    case NotAFile::TooLarge:
      writeNotAFileBytes(path, "");
      std::filesystem::resize_file(path, (uint64_t{64} << 20) + 1);
      break;
  }
}

}  // namespace tessera::test
