// RDTCCTCompressionHelper: gzip for upload bodies. The transport deflates its
// bodies itself, with zlib, and sends the compressed form only when it is
// shorter.
//
// Stateless: both functions may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tessera {

class RDTCCTCompressionHelper {
 public:
  RDTCCTCompressionHelper() = delete;
  // The gzip stream of the bytes; none for empty input, input of 2^32 bytes
  // or more, or a zlib failure.
  static std::optional<std::vector<uint8_t>> gzippedData(const std::vector<uint8_t>& data);
  // True when the bytes begin with the gzip magic 1F 8B.
  static bool isGzipped(const std::vector<uint8_t>& data);
};

}  // namespace tessera
