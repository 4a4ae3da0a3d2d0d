/*
 * Deflates a whole buffer as one gzip stream, growing the output while zlib still has data to
 * write, and tells gzip data from its first two bytes.
 */
#include "transport/RDTCCTCompressionHelper.h"

#include <zlib.h>

namespace tessera {

std::optional<std::vector<uint8_t>> RDTCCTCompressionHelper::gzippedData(const std::vector<uint8_t>& data) {
  if (data.empty() || data.size() >= (static_cast<uint64_t>(1) << 32)) return std::nullopt;
  z_stream stream{};
  // Window bits 31 are 15, the largest window, plus 16, which asks zlib for a gzip header and
  // trailer instead of its own.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::vector<uint8_t> output(data.size() / 4 > 0 ? data.size() / 4 : 1024);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  do {
    // Growing may move the buffer, so next_out is worked out anew from total_out in each round.
    if (stream.total_out >= output.size()) output.resize(output.size() + 1024);
    stream.next_out = output.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(output.size() - stream.total_out);
    status = deflate(&stream, Z_FINISH);
  } while (status == Z_OK || (status == Z_BUF_ERROR && stream.avail_out == 0));
  size_t produced = stream.total_out;
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  output.resize(produced);
  return output;
}

bool RDTCCTCompressionHelper::isGzipped(const std::vector<uint8_t>& data) {
  return data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B;
}

}  // namespace tessera
