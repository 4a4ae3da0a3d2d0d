// Whole-buffer gzip compression and decompression with zlib, for request and
// response bodies of the service clients. Compression writes the standard gzip
// framing; decompression reads gzip or zlib framing, whichever the header
// shows.
//
// Errors are in RULNSDataZlibErrorDomain:
//   1024  the input to compress is 2^32 bytes or longer (no user-info);
//   1025  zlib failed: RULNSDataZlibErrorKey holds zlib's return code and, when
//         decompressing, the localized description holds zlib's message (when
//         it gave one);
//   1026  the gzip stream ended with input left over: RULNSDataZlibRemainingBytesKey
//         holds the number of bytes left;
//   1027  the inflated bytes would pass the caller's maximum output length:
//         RULNSDataZlibMaximumLengthKey holds that maximum.
//
// Stateless: both functions may run concurrently on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/foundation/Error.h"

namespace tessera {

inline constexpr const char* RULNSDataZlibErrorDomain = "zoz.revavi.RULNSDataZlibErrorDomain";
inline constexpr const char* RULNSDataZlibErrorKey = "RULNSDataZlibErrorKey";
inline constexpr const char* RULNSDataZlibRemainingBytesKey = "RULNSDataZlibRemainingBytesKey";
inline constexpr const char* RULNSDataZlibMaximumLengthKey = "RULNSDataZlibMaximumLengthKey";

// Inflating stops here unless the caller names another maximum: far above any
// answer or stored row the service clients inflate, far below what a small
// hostile stream (gzip expands up to about 1,000 times) could ask for.
inline constexpr size_t kRULGzipDefaultMaximumInflatedLength = size_t{64} << 20;

enum RULNSDataZlibErrorCode : int64_t {
  RULNSDataZlibErrorGreaterThan32BitsToCompress = 1024,
  RULNSDataZlibErrorInternal = 1025,
  RULNSDataZlibErrorDataRemaining = 1026,
  RULNSDataZlibErrorOutputTooLarge = 1027,
};

// The gzip stream of `data` (default level, window bits 31). Empty input gives
// nothing and sets no error; input of 2^32 bytes or more gives nothing and
// error 1024; a zlib failure gives nothing and error 1025.
std::optional<std::vector<uint8_t>> rul_dataByGzippingData(std::span<const uint8_t> data,
                                                          foundation::Error* error);

// The bytes inflated from a gzip or zlib stream. Empty input, or input of 2^32
// bytes or more, gives nothing and sets no error; corrupt or truncated input
// gives nothing and error 1025; bytes after the end of the stream give nothing
// and error 1026; a stream that inflates to more than maximumLength bytes
// gives nothing and error 1027, and no more than maximumLength bytes (plus
// one step) are ever held. Never reads outside `data`.
std::optional<std::vector<uint8_t>> rul_dataByInflatingGzippedData(
    std::span<const uint8_t> data, foundation::Error* error,
    size_t maximumLength = kRULGzipDefaultMaximumInflatedLength);

}  // namespace tessera
