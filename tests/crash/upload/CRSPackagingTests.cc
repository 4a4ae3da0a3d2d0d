// The multipart body of the legacy report upload, byte for byte, and the
// packaging of a report directory into one such body in prepared-legacy.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "crash/upload/CRSMultipartMimeStreamEncoder.h"
#include "crash/upload/CRSPackageReportOperation.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/LogCapture.h"
#include "tests/crash/capture/CrashTestContext.h"
#include "tests/crash/upload/ReportDirectory.h"

namespace tessera {
namespace {

// Checks the encoder alone first, against a memory stream, a file stream and a request, then the
// operation that feeds it a report directory. Results are compared with literal bytes or with the
// parts a multipart parser finds. The boundary links the pieces: a package file is named after it,
// so tests take it from the file name to parse the body. The fixture starts the operation
// directly, and finalPath is read right after; it is empty when there is no package.
std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(CRSMultipartMimeStreamEncoderTest, WritesPartsByteForByteAndCountsThem) {
  auto stream = CRSOutputStream::toMemory();
  CRSMultipartMimeStreamEncoder encoder(stream, std::string("B"));
  test::LogCapture log;
  // The callback only adds parts; encode puts the MIME-Version line before them and the closing
  // boundary after them. It still returns true here although four of the additions are refused.
  EXPECT_TRUE(encoder.encode([&] {
    encoder.addValue(std::string("O1"), "org_id");
    // The gzip type also brings a Content-Transfer-Encoding line. The next part, given no type,
    // falls back to application/octet-stream and has no such line.
    encoder.addFileData(bytes("zz"), "a.gz", std::string("application/x-gzip"), "a");
    encoder.addFileData(bytes("raw"), "b.bin", std::nullopt, "b");
    // Refused, each with its own line; nothing of them is written.
    encoder.addValue(std::nullopt, "missing");
    encoder.addValue(std::string("v"), "");
    encoder.addFileData({}, "c.gz", std::nullopt, "c");
    // The log line for this refusal shows the field name d as name and the empty file name as
    // fieldname.
    encoder.addFileData(bytes("x"), "", std::nullopt, "d");
  }));
  const std::string expected =
      "MIME-Version: 1.0\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"org_id\"\r\nContent-Type: text/plain\r\n\r\nO1\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a.gz\"\r\n"
      "Content-Type: application/x-gzip\r\nContent-Transfer-Encoding: binary\r\n\r\nzz\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"b\"; filename=\"b.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nraw\r\n"
      "--B--\r\n";
  EXPECT_EQ(text(stream->data()), expected);
  // The length covers the whole stream, with the MIME-Version line and the closing boundary,
  // because it becomes the Content-Length value.
  EXPECT_EQ(encoder.length(), expected.size());
  EXPECT_EQ(encoder.contentLengthHTTPHeaderValue(), std::to_string(expected.size()));
  EXPECT_EQ(encoder.contentTypeHTTPHeaderValue(), "multipart/form-data; boundary=B");
  for (const char* line : {"name (missing) or value ((null)) is invalid", "name () or value (v) is invalid",
                           "Unable to MIME encode data with zero length (c)", "name (d) or fieldname () is invalid"})
    EXPECT_TRUE(log.waitForLine(line)) << line;

  // A new boundary per encoder: an upper-case UUID.
  std::string boundary = CRSMultipartMimeStreamEncoder::generateBoundary();
  // 8+4+4+4+12 digits and four dashes make 36 characters, the size the packaging test expects of a
  // package's base name.
  EXPECT_TRUE(std::regex_match(boundary, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << boundary;
  // Without a boundary the encoder makes its own. Nothing is encoded here, so the stream that
  // already holds a body is not touched.
  EXPECT_NE(CRSMultipartMimeStreamEncoder(stream, std::nullopt).boundary(), boundary);
}

TEST(CRSMultipartMimeStreamEncoderTest, AFileStreamWritesItsFileWholeOrNotAtAll) {
  std::string path = test::homePath() + "/body.multipartmime";
  {
    CRSMultipartMimeStreamEncoder encoder(CRSOutputStream::toFileAtPath(path), std::string("B"));
    EXPECT_TRUE(encoder.encode([&] { encoder.addValue(std::string("v"), "f"); }));
  }
  EXPECT_EQ(test::fileText(path), "MIME-Version: 1.0\r\n--B\r\nContent-Disposition: form-data; name=\"f\"\r\n"
                                  "Content-Type: text/plain\r\n\r\nv\r\n--B--\r\n");

  // A full disk: the stream says so and no file appears.
  test::FaultyFileManagerScope faults({{test::FaultyFileManager::Method::kWriteFileAtomically}});
  // A fresh path is needed: body.multipartmime exists from the first half and would fail the check
  // for absence whatever the encoder did.
  std::string other = test::homePath() + "/other.multipartmime";
  CRSMultipartMimeStreamEncoder encoder(CRSOutputStream::toFileAtPath(other), std::nullopt);
  // The write failure reaches the caller through the result of encode, so a caller that ignores it
  // would miss that there is no file.
  EXPECT_FALSE(encoder.encode([&] { encoder.addValue(std::string("v"), "f"); }));
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST(CRSMultipartMimeStreamEncoderTest, PopulatesARequest) {
  net::UrlRequest request(foundation::Url::fromString("https://example.invalid/upload").value());
  CRSMultipartMimeStreamEncoder::populateRequest(
      request, [](CRSMultipartMimeStreamEncoder& encoder) { encoder.addValue(std::string("v"), "f"); });
  std::string contentType = request.valueForHTTPHeaderField("Content-Type").value_or("");
  ASSERT_TRUE(contentType.starts_with("multipart/form-data; boundary="));
  // The prefix checked above is 30 characters long, so the rest is the boundary. The assertion has
  // to come first, since substr throws when the string is shorter than its start position.
  std::string boundary = contentType.substr(30);
  std::string body = text(request.HTTPBody().value_or(std::vector<uint8_t>{}));
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(body.size()));
  auto parsed = test::parseMultipart(body, boundary);
  EXPECT_TRUE(parsed.complete);
  ASSERT_EQ(parsed.parts.size(), 1u);
  EXPECT_EQ(parsed.parts[0].body, "v");
}

// Serves both as the directory name in active/ and as the value expected in the report_id part,
// which is how the test sees that the identifier comes through unchanged.
constexpr const char* kReportID = "0123456789abcdef0123456789abcdef";

// A crash reporter tree with one report in active/ and sdk.log open.
class PackageReportTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fileManager->createReportDirectories());
    // Of these four files only the first two become parts. The second holds 5001 bytes, and the
    // others cover an empty file and a hidden one.
    reportPath = test::makeReportDirectory(fileManager->activePath() + "/" + kReportID,
                                           {{"metadata.crsrecord", test::metadataRecord()},
                                            {"binary_images.crsrecord", std::string(5000, 'b') + "\n"},
                                            {"empty.crsrecord", ""},
                                            {".hidden", "not listed"}});
  }

  std::shared_ptr<CRSPackageReportOperation> package(std::optional<std::string> orgID) {
    auto operation = std::make_shared<CRSPackageReportOperation>(
        std::shared_ptr<CRSInternalReport>(CRSInternalReport::reportWithPath(reportPath)), fileManager,
        std::move(orgID));
    // Called on the test's own thread with no queue, so the tests can read finalPath without
    // waiting.
    operation->start();
    return operation;
  }

  // Declared before the file manager, and so constructed before it and destroyed after it.
  test::CrashTestContext context{{}, true, "sdk"};
  std::shared_ptr<CRSFileManager> fileManager = std::make_shared<CRSFileManager>(test::homePath() + "/root");
  std::string reportPath;
};

TEST_F(PackageReportTest, PackagesEveryFileGzippedBehindTheOrganisationAndReportIDs) {
  // An earlier attempt's compressed copy gets no part of its own.
  test::writeFile(reportPath + "/metadata.crsrecord.gz", "stale");
  auto operation = package("ORG");
  ASSERT_TRUE(operation->finalPath());
  const std::string& path = *operation->finalPath();
  EXPECT_EQ(foundation::deletingLastPathComponent(path), fileManager->legacyPreparedPath());
  ASSERT_TRUE(path.ends_with(".multipartmime"));
  // The base name without its extension is the boundary. The sender can thus rebuild the
  // Content-Type header from the path alone, and renaming a package would break that link.
  std::string boundary = foundation::deletingPathExtension(foundation::lastPathComponent(path));
  EXPECT_EQ(boundary.size(), 36u);

  std::string body = test::fileText(path);
  EXPECT_TRUE(body.starts_with("MIME-Version: 1.0\r\n--" + boundary + "\r\n"));
  auto parsed = test::parseMultipart(body, boundary);
  EXPECT_TRUE(parsed.complete);
  // Two identifier parts and two files: the empty file, the hidden one and the stale .gz add
  // nothing. The assertion guards the indexing below, which reaches part 3.
  ASSERT_EQ(parsed.parts.size(), 4u);
  EXPECT_EQ(parsed.parts[0].name, "org_id");
  EXPECT_EQ(parsed.parts[0].body, "ORG");
  EXPECT_EQ(parsed.parts[1].name, "report_id");
  EXPECT_EQ(parsed.parts[1].body, kReportID);
  // The files follow the two identifiers in name order, so files[0] is part 2 and files[1] is part
  // 3.
  const char* files[] = {"binary_images.crsrecord", "metadata.crsrecord"};
  for (size_t i = 0; i < 2; ++i) {
    const test::MultipartPart& part = parsed.parts[2 + i];
    EXPECT_EQ(part.name, files[i]);
    EXPECT_EQ(part.fileName, std::string(files[i]) + ".gz");
    EXPECT_EQ(part.contentType, "application/x-gzip");
    EXPECT_EQ(part.transferEncoding, "binary");
    // Compared with the file on disk, so for metadata.crsrecord this also proves that the body was
    // compressed anew: the old copy's text "stale" would not match.
    EXPECT_EQ(test::gunzip(part.body), test::fileText(reportPath + "/" + files[i])) << files[i];
  }
  // The empty file is left out, with a line in sdk.log.
  EXPECT_NE(context.text("sdk.log").find("unable to read data for compression: empty.crsrecord"), std::string::npos);
}

TEST_F(PackageReportTest, WithoutAnOrganisationIDNothingIsWritten) {
  // An absent identifier and an empty one must be treated alike; both end with no path and an
  // empty prepared-legacy directory.
  for (const std::optional<std::string>& orgID : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_FALSE(package(orgID)->finalPath());
    EXPECT_TRUE(fileManager->legacyPreparedPathContents().empty());
  }
}

TEST_F(PackageReportTest, AFileThatCannotBeCompressedGoesAsItIs) {
  // A folder where the compressed copy would go.
  std::filesystem::create_directories(reportPath + "/binary_images.crsrecord.gz");
  auto operation = package("ORG");
  ASSERT_TRUE(operation->finalPath());
  const std::string& path = *operation->finalPath();
  std::string boundary = foundation::deletingPathExtension(foundation::lastPathComponent(path));
  auto parsed = test::parseMultipart(test::fileText(path), boundary);
  ASSERT_EQ(parsed.parts.size(), 4u);
  // The part keeps the .gz file name although its body is the raw file; only the content type,
  // text/plain instead of application/x-gzip, tells a reader not to gunzip it.
  EXPECT_EQ(parsed.parts[2].fileName, "binary_images.crsrecord.gz");
  EXPECT_EQ(parsed.parts[2].contentType, "text/plain");
  EXPECT_EQ(parsed.parts[2].body, test::fileText(reportPath + "/binary_images.crsrecord"));
  // The fallback is decided file by file: metadata.crsrecord is still sent compressed.
  EXPECT_EQ(parsed.parts[3].contentType, "application/x-gzip");
  EXPECT_NE(context.text("sdk.log").find("compression failed for binary_images.crsrecord.gz"), std::string::npos);
}

TEST_F(PackageReportTest, APackageThatCannotBeWrittenIsNoPackage) {
  // The fault names .multipartmime, so it is aimed at the package itself and not at other files.
  // The scope object has to live until the operation has run.
  test::FaultyFileManagerScope faults(
      {{test::FaultyFileManager::Method::kWriteFileAtomically, ENOSPC, ".multipartmime"}});
  EXPECT_FALSE(package("ORG")->finalPath());
  // The directory is checked as well as the path, so a partly written package left behind would be
  // noticed.
  EXPECT_TRUE(fileManager->legacyPreparedPathContents().empty());
}

}  // namespace
}  // namespace tessera
