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
//         holds the number of bytes left.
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

enum RULNSDataZlibErrorCode : int64_t {
  RULNSDataZlibErrorGreaterThan32BitsToCompress = 1024,
  RULNSDataZlibErrorInternal = 1025,
  RULNSDataZlibErrorDataRemaining = 1026,
};

// The gzip stream of `data` (default level, window bits 31). Empty input gives
// nothing and sets no error; input of 2^32 bytes or more gives nothing and
// error 1024; a zlib failure gives nothing and error 1025.
std::optional<std::vector<uint8_t>> rul_dataByGzippingData(std::span<const uint8_t> data,
                                                          foundation::Error* error);

// The bytes inflated from a gzip or zlib stream. Empty input, or input of 2^32
// bytes or more, gives nothing and sets no error; corrupt or truncated input
// gives nothing and error 1025; bytes after the end of the stream give nothing
// and error 1026. Never reads outside `data`.
std::optional<std::vector<uint8_t>> rul_dataByInflatingGzippedData(std::span<const uint8_t> data,
                                                                  foundation::Error* error);

}  // namespace tessera
