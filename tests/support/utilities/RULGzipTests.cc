#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/common/Bytes.h"
#include "tests/common/TestHome.h"
#include "support/utilities/RULGzip.h"

namespace tessera {
namespace {

using foundation::Error;
using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

using test::fileBytes;

void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs the system's gzip program in the shell; true when it succeeded.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

Bytes gzipped(const Bytes& data) {
  Error error;
  auto out = rul_dataByGzippingData(data, &error);
  EXPECT_TRUE(out.has_value()) << error.description();
  return out.value_or(Bytes());
}

TEST(RULGzipTest, RoundTripsEveryShapeOfInput) {
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"one byte", test::bytes("x")},
      {"one output step", randomBytes(1024, 1)},
      {"just past a step", randomBytes(1025, 2)},
      {"incompressible", randomBytes(200000, 3)},
      {"highly compressible", Bytes(3 << 20, 0)},  // inflates to far more than 4x its input
      {"text", test::bytes(std::string(5000, 'a') + "The quick brown fox jumps over the lazy dog")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packed = gzipped(c.data);
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(packed[0], 0x1f);  // gzip framing, deflate method
    EXPECT_EQ(packed[1], 0x8b);
    EXPECT_EQ(packed[2], 8);
    Error error;
    auto unpacked = rul_dataByInflatingGzippedData(packed, &error);
    ASSERT_TRUE(unpacked.has_value()) << error.description();
    EXPECT_EQ(*unpacked, c.data);
    EXPECT_FALSE(error.isSet());
  }
}

// Streams made by the system's gzip program (and zlib framing) decode, and
// ours decode with the system's gzip.
TEST(RULGzipTest, InteroperatesWithTheSystemGzipProgram) {
  const std::string home = test::homePath();
  Bytes original = test::bytes("line of text\n");
  for (int i = 0; i < 12; ++i) original.insert(original.end(), original.begin(), original.end());
  Bytes random = randomBytes(70000, 7);
  original.insert(original.end(), random.begin(), random.end());
  writeFile(home + "/plain", original);
  writeFile(home + "/empty", {});
  ASSERT_TRUE(shell("cd '" + home + "' && gzip -c -1 plain > fast.gz && gzip -c -9 plain > best.gz && "
                    "gzip -c -n empty > empty.gz"));
  for (const char* name : {"fast.gz", "best.gz"}) {
    SCOPED_TRACE(name);
    Error error;
    auto out = rul_dataByInflatingGzippedData(fileBytes(home + "/" + name), &error);
    ASSERT_TRUE(out.has_value()) << error.description();
    EXPECT_EQ(*out, original);
  }
  // A gzip stream of nothing inflates to empty data, not to a failure.
  Error error;
  auto empty = rul_dataByInflatingGzippedData(fileBytes(home + "/empty.gz"), &error);
  ASSERT_TRUE(empty.has_value()) << error.description();
  EXPECT_TRUE(empty->empty());

  // zlib framing is recognised by its header.
  Bytes zlibStream(compressBound(original.size()));
  uLongf length = zlibStream.size();
  ASSERT_EQ(compress(zlibStream.data(), &length, original.data(), original.size()), Z_OK);
  zlibStream.resize(length);
  auto fromZlib = rul_dataByInflatingGzippedData(zlibStream, &error);
  ASSERT_TRUE(fromZlib.has_value()) << error.description();
  EXPECT_EQ(*fromZlib, original);

  writeFile(home + "/ours.gz", gzipped(original));
  ASSERT_TRUE(shell("cd '" + home + "' && gzip -t ours.gz && gzip -dc ours.gz > ours.out"));
  EXPECT_EQ(fileBytes(home + "/ours.out"), original);
}

TEST(RULGzipTest, EmptyInputGivesNothingWithoutError) {
  Error error;
  EXPECT_FALSE(rul_dataByGzippingData(Bytes(), &error).has_value());
  EXPECT_FALSE(rul_dataByInflatingGzippedData(Bytes(), &error).has_value());
  EXPECT_FALSE(error.isSet());
  EXPECT_FALSE(rul_dataByGzippingData(Bytes(), nullptr).has_value());
}

TEST(RULGzipTest, InputOf4GiBIsRefusedBeforeAnyWork) {
  // Address space only: the functions must refuse on the length alone.
  const size_t size = size_t{1} << 32;
  void* region = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  std::span<const uint8_t> huge(static_cast<const uint8_t*>(region), size);
  Error error;
  EXPECT_FALSE(rul_dataByGzippingData(huge, &error).has_value());
  EXPECT_EQ(error.domain(), RULNSDataZlibErrorDomain);
  EXPECT_EQ(error.code(), RULNSDataZlibErrorGreaterThan32BitsToCompress);
  EXPECT_TRUE(error.userInfo().empty());
  Error inflateError;
  EXPECT_FALSE(rul_dataByInflatingGzippedData(huge, &inflateError).has_value());
  EXPECT_FALSE(inflateError.isSet());
  munmap(region, size);
}

TEST(RULGzipTest, CorruptInputFailsWithTheZlibCodes) {
  const Bytes payload = randomBytes(5000, 11);
  const Bytes good = gzipped(payload);
  const Bytes second = gzipped(test::bytes("second member"));
  Bytes badChecksum = good;
  badChecksum[badChecksum.size() - 6] ^= 0xff;  // inside the CRC-32 of the trailer
  Bytes badBody = good;
  badBody[good.size() / 2] ^= 0x55;
  Bytes badLength = good;
  badLength[badLength.size() - 1] ^= 0x01;  // the trailer's length field
  Bytes concatenated = good;
  concatenated.insert(concatenated.end(), second.begin(), second.end());
  Bytes trailing = good;
  trailing.push_back(0);

  struct Case {
    const char* name;
    Bytes input;
    int64_t code;
    int64_t remaining;  // for 1026
  } cases[] = {
      {"header only", Bytes(good.begin(), good.begin() + 10), RULNSDataZlibErrorInternal, 0},
      {"cut in the middle", Bytes(good.begin(), good.begin() + good.size() / 2), RULNSDataZlibErrorInternal, 0},
      {"last byte missing", Bytes(good.begin(), good.end() - 1), RULNSDataZlibErrorInternal, 0},
      {"one byte", test::bytes("\x1f"), RULNSDataZlibErrorInternal, 0},
      {"not compressed at all", test::bytes("hello, this is plain text"), RULNSDataZlibErrorInternal, 0},
      {"wrong checksum", badChecksum, RULNSDataZlibErrorInternal, 0},
      {"wrong length", badLength, RULNSDataZlibErrorInternal, 0},
      {"damaged body", badBody, RULNSDataZlibErrorInternal, 0},
      {"one trailing byte", trailing, RULNSDataZlibErrorDataRemaining, 1},
      {"a second member", concatenated, RULNSDataZlibErrorDataRemaining, static_cast<int64_t>(second.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_FALSE(rul_dataByInflatingGzippedData(c.input, &error).has_value());
    EXPECT_EQ(error.domain(), RULNSDataZlibErrorDomain);
    EXPECT_EQ(error.code(), c.code);
    if (c.code == RULNSDataZlibErrorInternal) {
      const foundation::Value& zlibCode = error.userInfo()[RULNSDataZlibErrorKey];
      ASSERT_TRUE(zlibCode.isInteger());
      EXPECT_TRUE(zlibCode.asInt64() == Z_DATA_ERROR || zlibCode.asInt64() == Z_BUF_ERROR) << zlibCode.asInt64();
      if (zlibCode.asInt64() == Z_DATA_ERROR) {
        EXPECT_FALSE(error.localizedDescription().empty());  // zlib's own words, e.g. "incorrect data check"
        EXPECT_TRUE(error.userInfo().contains(foundation::kLocalizedDescriptionKey));
      }
    } else {
      EXPECT_EQ(error.userInfo()[RULNSDataZlibRemainingBytesKey].asInt64(), c.remaining);
    }
    // Without an error slot the answer is the same, quietly.
    EXPECT_FALSE(rul_dataByInflatingGzippedData(c.input, nullptr).has_value());
  }
}

// A gzip stream of `mebibytes` MiB of zeros (about 1 KiB each), made without
// deflating them all: after a full flush every further MiB of zeros deflates
// to the same bytes, so one block is repeated, closed by an empty final block
// and the trailer of the whole.
Bytes gzipBombOfZeros(size_t mebibytes) {
  const Bytes zeros(size_t{1} << 20, 0);
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  auto deflateZeros = [&] {
    Bytes out(64 << 10);
    stream.next_in = const_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(zeros.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
    EXPECT_EQ(stream.avail_in, 0u);
    out.resize(out.size() - stream.avail_out);
    return out;
  };
  Bytes bomb = deflateZeros();  // the gzip header and the first MiB
  const Bytes block = deflateZeros();
  deflateEnd(&stream);
  for (size_t i = 1; i < mebibytes; ++i) bomb.insert(bomb.end(), block.begin(), block.end());
  bomb.insert(bomb.end(), {0x03, 0x00});  // an empty final block
  const uLong crcOfOne = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
  uLong crc = crcOfOne;
  for (size_t i = 1; i < mebibytes; ++i) crc = crc32_combine(crc, crcOfOne, static_cast<z_off_t>(zeros.size()));
  const uint32_t length = static_cast<uint32_t>(mebibytes << 20);
  for (uint32_t word : {static_cast<uint32_t>(crc), length})
    for (int shift = 0; shift < 32; shift += 8) bomb.push_back(static_cast<uint8_t>(word >> shift));
  return bomb;
}

TEST(RULGzipTest, OutputPastTheMaximumIsRefusedAtTheMaximum) {
  // About 1 MB that asks for 1 GiB.
  const Bytes bomb = gzipBombOfZeros(1024);
  ASSERT_LT(bomb.size(), size_t{1100000});
  Error error;
  EXPECT_FALSE(rul_dataByInflatingGzippedData(bomb, &error).has_value());
  EXPECT_EQ(error.domain(), RULNSDataZlibErrorDomain);
  EXPECT_EQ(error.code(), RULNSDataZlibErrorOutputTooLarge);
  EXPECT_EQ(error.userInfo()[RULNSDataZlibMaximumLengthKey].asInt64(),
            static_cast<int64_t>(kRULGzipDefaultMaximumInflatedLength));
  EXPECT_EQ(error.localizedDescription(), "The inflated data would be larger than 67108864 bytes.");

  // The bomb itself is sound: a caller that allows its size gets it whole.
  const Bytes small = gzipBombOfZeros(3);
  auto whole = rul_dataByInflatingGzippedData(small, &error, size_t{3} << 20);
  ASSERT_TRUE(whole.has_value()) << error.description();
  EXPECT_EQ(*whole, Bytes(size_t{3} << 20, 0));

  // The maximum is exact, whether it falls on an output step or not.
  const Bytes payload = randomBytes(5000, 21);
  const Bytes packed = gzipped(payload);
  struct Case {
    size_t maximum;
    bool fits;
  } cases[] = {{5000, true}, {4999, false}, {1024, false}, {5001, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maximum);
    Error capped;
    auto out = rul_dataByInflatingGzippedData(packed, &capped, c.maximum);
    EXPECT_EQ(out.has_value(), c.fits);
    if (c.fits) {
      EXPECT_EQ(out.value_or(Bytes()), payload);
    } else {
      EXPECT_EQ(capped.code(), RULNSDataZlibErrorOutputTooLarge);
    }
  }
}

}  // namespace
}  // namespace tessera
