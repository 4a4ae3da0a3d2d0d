// Test helper: how many pictures of a recording a file left on disk holds
// for certain, read independently of the product's own movie check. A
// fragmented file (the writer's temporary while recording) counts the frames
// of its complete fragments only (a fragment's header, then its data, both
// whole); a regular one counts only when its top-level boxes run whole to the
// end of the file and include the header. Anything else holds none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "tests/platform/media/MovieProbe.h"

namespace tessera::test {

inline uint64_t boxNumber(const std::string& bytes, size_t at, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return value;
}

// The video frames the file at path holds for certain (see above).
inline int recordedFramesIn(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  uint64_t at = 0, wholeUntil = 0;
  bool fragmented = false, header = false, afterFragmentHeader = false;
  while (at + 8 <= bytes.size()) {
    uint64_t length = boxNumber(bytes, at, 4);
    const std::string type = bytes.substr(at + 4, 4);
    if (length == 1 && at + 16 <= bytes.size()) length = boxNumber(bytes, at + 8, 8);
    if (length < 8 || at + length > bytes.size()) break;
    if (type == "moov") header = true;
    if (type == "moof") {
      fragmented = true;
      afterFragmentHeader = true;
    } else if (type == "mdat" && afterFragmentHeader) {
      afterFragmentHeader = false;
      wholeUntil = at + length;
    }
    at += length;
  }
  if (!header) return 0;
  std::string kept;
  if (fragmented) {
    if (wholeUntil == 0) return 0;
    kept = (std::filesystem::temp_directory_path() / ("whole-fragments-" + std::to_string(::getpid()) + ".mp4")).string();
    std::ofstream(kept, std::ios::binary) << bytes.substr(0, wholeUntil);
  } else if (at != bytes.size()) {
    return 0;
  }
  // A file cut short may leave the reader's warnings; what counts is what it reads.
  const int level = av_log_get_level();
  av_log_set_level(AV_LOG_ERROR);
  const MovieFacts facts = probeMovie(kept.empty() ? path : kept);
  av_log_set_level(level);
  if (!kept.empty()) std::filesystem::remove(kept);
  const StreamFacts* video = facts.opened ? facts.stream(AVMEDIA_TYPE_VIDEO) : nullptr;
  return video ? static_cast<int>(video->ptsSeconds.size()) : 0;
}

}  // namespace tessera::test
