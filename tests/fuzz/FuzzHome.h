// The scratch folders of a fuzz target. scratchHome() makes one fresh folder
// for the run, in memory (/dev/shm) where it can so that the files and
// databases an input touches cost no disk writes, points TESSERA_HOME at it,
// and removes it with everything in it when the fuzzer exits. A crash leaves
// it for whoever reads the artifact.
//
// Thread-safety: scratchHome() may be called from any thread; the folder is
// made once.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessera::fuzz {

inline const std::string& scratchHome() {
  static const std::string* made = [] {
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string folder = std::string(base) + "/tessera-fuzz-XXXXXX";
      if (::mkdtemp(folder.data()) == nullptr) continue;
      static std::string kept = folder;
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(kept, ignored);
      });
      ::setenv("TESSERA_HOME", kept.c_str(), 1);
      return &kept;
    }
    std::perror("no scratch folder for the fuzzer");
    std::abort();
  }();
  return *made;
}

// A path inside the scratch home.
inline std::string scratchPath(std::string_view name) { return scratchHome() + "/" + std::string(name); }

// Writes bytes to path whole; false when it cannot.
inline bool writeScratchFile(const std::string& path, const void* bytes, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

}  // namespace tessera::fuzz
