// The multipart body of the legacy report upload, byte for byte, and the
// packaging of a report directory into one such body in prepared-legacy.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "crash/CRSMultipartMimeStreamEncoder.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/LogCapture.h"
#include "tests/crash/ReportDirectory.h"

namespace tessera {
namespace {

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(CRSMultipartMimeStreamEncoderTest, WritesPartsByteForByteAndCountsThem) {
  auto stream = CRSOutputStream::toMemory();
  // A fixed boundary makes the output predictable, so the whole body can be compared as one
  // string.
  CRSMultipartMimeStreamEncoder encoder(stream, std::string("B"));
  test::LogCapture log;
  // encode writes the opening header, runs the block for the parts and then adds the closing
  // boundary. It still returns true here: a refused part is logged and skipped without failing the
  // whole body.
  EXPECT_TRUE(encoder.encode([&] {
    encoder.addValue(std::string("O1"), "org_id");
    encoder.addFileData(bytes("zz"), "a.gz", std::string("application/x-gzip"), "a");
    encoder.addFileData(bytes("raw"), "b.bin", std::nullopt, "b");
    // Refused, each with its own line; nothing of them is written.
    encoder.addValue(std::nullopt, "missing");
    encoder.addValue(std::string("v"), "");
    // Empty data is refused even though both names are given.
    encoder.addFileData({}, "c.gz", std::nullopt, "c");
    encoder.addFileData(bytes("x"), "", std::nullopt, "d");
  }));
  // The two file parts differ in more than content: the one with a given type also gets a
  // Content-Transfer-Encoding line, while the one without falls back to application/octet-stream
  // and has no such line.
  const std::string expected =
      "MIME-Version: 1.0\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"org_id\"\r\nContent-Type: text/plain\r\n\r\nO1\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a.gz\"\r\n"
      "Content-Type: application/x-gzip\r\nContent-Transfer-Encoding: binary\r\n\r\nzz\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"b\"; filename=\"b.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nraw\r\n"
      "--B--\r\n";
  EXPECT_EQ(text(stream->data()), expected);
  // The length covers the opening header and the closing boundary too, not just the parts, so it
  // can serve as the Content-Length.
  EXPECT_EQ(encoder.length(), expected.size());
  EXPECT_EQ(encoder.contentLengthHTTPHeaderValue(), std::to_string(expected.size()));
  EXPECT_EQ(encoder.contentTypeHTTPHeaderValue(), "multipart/form-data; boundary=B");
  // One line per refused call, in the order of the calls above. A missing value is printed as
  // (null), an empty name as nothing between the brackets.
  for (const char* line : {"name (missing) or value ((null)) is invalid", "name () or value (v) is invalid",
                           "Unable to MIME encode data with zero length (c)", "name (d) or fieldname () is invalid"})
    EXPECT_TRUE(log.waitForLine(line)) << line;

  // A new boundary per encoder: an upper-case UUID.
  std::string boundary = CRSMultipartMimeStreamEncoder::generateBoundary();
  EXPECT_TRUE(std::regex_match(boundary, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << boundary;
  // Without a given boundary, the encoder generates one of its own.
  EXPECT_NE(CRSMultipartMimeStreamEncoder(stream, std::nullopt).boundary(), boundary);
}

TEST(CRSMultipartMimeStreamEncoderTest, AFileStreamWritesItsFileWholeOrNotAtAll) {
  std::string path = test::homePath() + "/body.multipartmime";
  {
    // The inner scope ends the encoder and its stream before the file is read back.
    CRSMultipartMimeStreamEncoder encoder(CRSOutputStream::toFileAtPath(path), std::string("B"));
    EXPECT_TRUE(encoder.encode([&] { encoder.addValue(std::string("v"), "f"); }));
  }
  EXPECT_EQ(test::readFile(path), "MIME-Version: 1.0\r\n--B\r\nContent-Disposition: form-data; name=\"f\"\r\n"
                                  "Content-Type: text/plain\r\n\r\nv\r\n--B--\r\n");

  // A full disk: the stream says so and no file appears.
  test::FaultyFileManagerScope faults({{test::FaultyFileManager::Method::kWriteFileAtomically}});
  std::string other = test::homePath() + "/other.multipartmime";
  CRSMultipartMimeStreamEncoder encoder(CRSOutputStream::toFileAtPath(other), std::nullopt);
  // The write error comes back as encode's result. The fault scope lasts until the end of the
  // test, which is why the successful write had to come first.
  EXPECT_FALSE(encoder.encode([&] { encoder.addValue(std::string("v"), "f"); }));
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST(CRSMultipartMimeStreamEncoderTest, PopulatesARequest) {
  net::UrlRequest request(foundation::Url::fromString("https://example.invalid/upload").value());
  // The encoder is created inside populateRequest and lent to the block by reference, so the block
  // can add parts but has no encoder to keep afterwards.
  CRSMultipartMimeStreamEncoder::populateRequest(
      request, [](CRSMultipartMimeStreamEncoder& encoder) { encoder.addValue(std::string("v"), "f"); });
  std::string contentType = request.valueForHTTPHeaderField("Content-Type").value_or("");
  ASSERT_TRUE(contentType.starts_with("multipart/form-data; boundary="));
  // "multipart/form-data; boundary=" is 30 characters long, so this keeps just the boundary. The
  // assertion above guarantees that the string is long enough for substr not to throw.
  std::string boundary = contentType.substr(30);
  std::string body = text(request.HTTPBody().value_or(std::vector<uint8_t>{}));
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(body.size()));
  // The boundary is generated anew for this request, so the body is parsed with the one from the
  // header instead of being compared with a fixed text. That also proves the header and the body
  // use the same boundary.
  auto parsed = test::parseMultipart(body, boundary);
  EXPECT_TRUE(parsed.complete);
  // Has to stop the test on a wrong count, because the next line indexes the first part.
  ASSERT_EQ(parsed.parts.size(), 1u);
  EXPECT_EQ(parsed.parts[0].body, "v");
}

}  // namespace
}  // namespace tessera
