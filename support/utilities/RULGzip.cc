#include "support/utilities/RULGzip.h"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <string>

namespace tessera {
namespace {

using foundation::Error;
using foundation::Value;

// Output grows in fixed steps straight into the result buffer.
constexpr size_t kStep = 1024;
constexpr uint64_t kLimit = uint64_t{1} << 32;
// The result is pre-sized from the input; beyond this the pre-sizing would
// reserve memory the output may never need.
constexpr size_t kMaximumPresize = size_t{64} << 20;

Error zlibError(int code, const char* message) {
  Value info = Value::dictionary({{RULNSDataZlibErrorKey, Value(code)}});
  if (message) info.set(foundation::kLocalizedDescriptionKey, Value(message));
  return Error(RULNSDataZlibErrorDomain, RULNSDataZlibErrorInternal, std::move(info));
}

}  // namespace

std::optional<std::vector<uint8_t>> rul_dataByGzippingData(std::span<const uint8_t> data, Error* error) {
  if (data.empty()) return std::nullopt;
  if (data.size() >= kLimit) {
    foundation::setError(error, Error(RULNSDataZlibErrorDomain, RULNSDataZlibErrorGreaterThan32BitsToCompress));
    return std::nullopt;
  }
  z_stream stream{};
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  int status = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  if (status != Z_OK) {
    foundation::setError(error, zlibError(status, nullptr));
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  try {
    out.reserve(std::min(data.size() / 4, kMaximumPresize));
    do {
      size_t used = out.size();
      out.resize(used + kStep);
      stream.next_out = out.data() + used;
      stream.avail_out = kStep;
      status = deflate(&stream, Z_FINISH);
      out.resize(used + kStep - stream.avail_out);
    } while (status == Z_OK);
  } catch (const std::bad_alloc&) {
    status = Z_MEM_ERROR;
  }
  deflateEnd(&stream);
  if (status != Z_STREAM_END) {
    foundation::setError(error, zlibError(status, nullptr));
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<uint8_t>> rul_dataByInflatingGzippedData(std::span<const uint8_t> data, Error* error,
                                                                  size_t maximumLength) {
  if (data.empty() || data.size() >= kLimit) return std::nullopt;
  z_stream stream{};
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  // 15 + 32: a window of 32 KiB, and the header tells gzip from zlib.
  int status = inflateInit2(&stream, 47);
  if (status != Z_OK) {
    foundation::setError(error, zlibError(status, stream.msg));
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  bool tooLarge = false;
  try {
    out.reserve(std::min({data.size() * 4, kMaximumPresize, maximumLength}));
    do {
      const size_t used = out.size();
      const size_t room = std::min(kStep, maximumLength - used);
      if (room == 0) {
        // At the maximum: one more byte of output means the stream is too
        // long; none, and it may still end here (the trailer is left).
        uint8_t probe = 0;
        stream.next_out = &probe;
        stream.avail_out = 1;
        status = inflate(&stream, Z_NO_FLUSH);
        if (stream.avail_out == 0) {
          tooLarge = true;
          break;
        }
        continue;
      }
      out.resize(used + room);
      stream.next_out = out.data() + used;
      stream.avail_out = static_cast<uInt>(room);
      status = inflate(&stream, Z_NO_FLUSH);
      out.resize(used + room - stream.avail_out);
    } while (status == Z_OK);
  } catch (const std::bad_alloc&) {
    status = Z_MEM_ERROR;
  }
  std::optional<std::vector<uint8_t>> result;
  if (tooLarge) {
    Value info = Value::dictionary({{RULNSDataZlibMaximumLengthKey, Value(static_cast<int64_t>(maximumLength))}});
    info.set(foundation::kLocalizedDescriptionKey,
             Value("The inflated data would be larger than " + std::to_string(maximumLength) + " bytes."));
    foundation::setError(error, Error(RULNSDataZlibErrorDomain, RULNSDataZlibErrorOutputTooLarge, std::move(info)));
  } else if (status != Z_STREAM_END) {
    // A data error, a missing dictionary, or a buffer error when the input
    // stops before the stream's end.
    foundation::setError(error, zlibError(status, stream.msg));
  } else if (stream.avail_in > 0) {
    foundation::setError(error, Error(RULNSDataZlibErrorDomain, RULNSDataZlibErrorDataRemaining,
                                      Value::dictionary({{RULNSDataZlibRemainingBytesKey,
                                                          Value(static_cast<int64_t>(stream.avail_in))}})));
  } else {
    result = std::move(out);
  }
  inflateEnd(&stream);
  return result;
}

}  // namespace tessera
