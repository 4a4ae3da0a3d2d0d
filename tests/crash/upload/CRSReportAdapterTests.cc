// The crash report message built from a report directory: the identifying
// fields, the files and their order, and what reaches the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crash/upload/CRSReportAdapter.h"
#include "tests/common/LogCapture.h"
#include "tests/crash/upload/ReportDirectory.h"

namespace tessera {
namespace {

using test::DecodedReport;
using Files = std::vector<std::pair<std::string, std::string>>;

// Writes a small report directory, has the adapter turn it into a protobuf message, and checks
// that message in two ways. Decoding it gives the field values and the file list. The raw bytes
// are searched where presence matters, because an empty field and an absent one both decode to
// empty text. The last test swaps in a damaged message through setReport to reach the failure
// path, where encodedReport returns no value.
std::string wire(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(CRSReportAdapterTest, BuildsTheMessageFromMetadataAndRecordFilesInCaseInsensitiveOrder) {
  // Eight files go in and six come out. Keys.CRSRECORD shows that the extension matches in any
  // case, and signal.crsrecord.symbolicated that .crsrecord need not end the name; sdk.log and
  // notes.txt are left out.
  std::string dir = test::makeReportDirectory("report", {
      {"metadata.crsrecord", test::metadataRecord("iOS", "")},
      {"log_a.crsrecord", "log\n"},
      {"binary_images.crsrecord", "images\n"},
      {"signal.crsrecord", "signal\n"},
      {"signal.crsrecord.symbolicated", "frames\n"},
      {"Keys.CRSRECORD", "keys\n"},
      {"sdk.log", "internal log\n"},
      {"notes.txt", "not a record\n"},
  });
  CRSReportAdapter adapter(dir, "1:123:ios:abc");
  auto bytes = adapter.encodedReport();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(adapter.transportBytes(), *bytes);

  DecodedReport decoded(*bytes);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(DecodedReport::text(decoded.report.sdk_version), "7.3.0");
  EXPECT_EQ(DecodedReport::text(decoded.report.vad_app_id), "1:123:ios:abc");
  EXPECT_EQ(decoded.report.platform, revavi_rarivuviduv_Platform_PLATFORM_IOS);
  EXPECT_EQ(DecodedReport::text(decoded.report.installation_uuid), "INSTALL-1");
  EXPECT_EQ(DecodedReport::text(decoded.report.build_version), "42");
  EXPECT_EQ(DecodedReport::text(decoded.report.display_version), "");
  // The empty display version is on the wire: tag 7, length 0, right after
  // the build version.
  EXPECT_NE(wire(*bytes).find(std::string("\x32\x02" "42" "\x3a\x00", 6)), std::string::npos);
  // Plain byte order would put Keys.CRSRECORD first, since upper-case letters sort before
  // lower-case ones.
  EXPECT_EQ(decoded.files(), (Files{{"binary_images.crsrecord", "images\n"},
                                    {"Keys.CRSRECORD", "keys\n"},
                                    {"log_a.crsrecord", "log\n"},
                                    {"metadata.crsrecord", test::metadataRecord("iOS", "")},
                                    {"signal.crsrecord", "signal\n"},
                                    {"signal.crsrecord.symbolicated", "frames\n"}}));
}

TEST(CRSReportAdapterTest, PlatformNames) {
  // Case is ignored but the whole name must match: "mac" gives 5 while "macos" gives 0, the value
  // for unknown, empty and absent names.
  const std::pair<std::optional<std::string>, int> cases[] = {
      {"ios", 1}, {"IOS", 1}, {"tvOS", 2}, {"mac", 5}, {"macos", 0}, {"linux", 0}, {"", 0}, {std::nullopt, 0}};
  for (const auto& [name, value] : cases)
    EXPECT_EQ(CRSReportAdapter::protoPlatformFromString(name), value) << name.value_or("(none)");
}

TEST(CRSReportAdapterTest, NullAndMissingValuesBecomeEmptyAndABadLineIsSkipped) {
  test::LogCapture log;
  // Four lines: a record with a null value, a blank line, broken JSON and a good record. The
  // reader has to get past the third to reach the fourth.
  std::string dir = test::makeReportDirectory("report", {
      {"metadata.crsrecord",
       R"({"identity":{"build_version":"7.3.0","install_id":null}})"
       "\n\n{not json\n"
       R"({"host":{"platform":"linux"}})"
       "\n"},
  });
  CRSReportAdapter adapter(dir, "");
  auto bytes = adapter.encodedReport();
  ASSERT_TRUE(bytes);
  DecodedReport decoded(*bytes);
  ASSERT_TRUE(decoded.ok);
  // The identity record's build_version fills sdk_version, not the message's own build_version,
  // which stays empty below.
  EXPECT_EQ(DecodedReport::text(decoded.report.sdk_version), "7.3.0");
  // Filled, though empty: every bytes field is sent.
  for (const pb_bytes_array_t* field : {decoded.report.vad_app_id, decoded.report.installation_uuid,
                                        decoded.report.build_version, decoded.report.display_version})
    EXPECT_EQ(DecodedReport::text(field), "");
  // Tags 1, 3, 5, 6, 7 in order, then the payload: an unknown platform
  // (tag 4) stays off the wire.
  EXPECT_EQ(decoded.report.platform, 0);
  // Each key byte is the tag times 8 plus 2 for a length-delimited field: tag 1 gives 0x0a, tag 7
  // gives 0x3a, tag 10 gives 0x52. The explicit length 16 is needed because the literal holds zero
  // bytes, and it is split so that the 7 of "7.3.0" is not read as part of the escape before it.
  EXPECT_TRUE(wire(*bytes).starts_with(std::string("\x0a\x05" "7.3.0" "\x1a\x00\x2a\x00\x32\x00\x3a\x00\x52", 16)));
  // The blank line counts, so the broken one is number 3.
  EXPECT_TRUE(log.waitForLine("line (3)"));
  EXPECT_TRUE(log.waitForLine("Expected encodable string, but found NSNull instead."));
}

TEST(CRSReportAdapterTest, ADirectoryWithoutRecordFilesHasNoPayload) {
  std::string dir = test::makeReportDirectory("report", {{"sdk.log", "x"}});
  CRSReportAdapter adapter(dir, "app");
  auto bytes = adapter.encodedReport();
  // Having no record files is not an error: the message still encodes, only without its payload.
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(adapter.report().has_apple_payload);
  // Every field but the payload (tag 10): empty ones and the app ID.
  EXPECT_EQ(wire(*bytes), std::string("\x0a\x00\x1a\x03" "app" "\x2a\x00\x32\x00\x3a\x00", 13));

  // A missing directory is logged and gives the same.
  test::LogCapture log;
  CRSReportAdapter missing(test::homePath() + "/nowhere", "app");
  EXPECT_EQ(missing.report().apple_payload.files_count, 0u);
  EXPECT_TRUE(log.waitForLine("Failed to find .crsrecords from"));
}

TEST(CRSReportAdapterTest, AFailedEncodeIsReported) {
  std::string dir = test::makeReportDirectory("report", {{"metadata.crsrecord", test::metadataRecord()}});
  CRSReportAdapter adapter(dir, "app");
  // A payload that claims a file it does not hold cannot be encoded.
  revavi_rarivuviduv_Report broken = adapter.protoReport();
  // The directory holds one file, so index 0 is the whole array. Its two buffers are freed before
  // the array, which holds the only pointers to them used here.
  free(broken.apple_payload.files[0].filename);
  free(broken.apple_payload.files[0].contents);
  free(broken.apple_payload.files);
  // files_count still says 1, and that mismatch with a null array is what the encoder refuses.
  // Setting the count to 0 as well would remove the mismatch this test relies on.
  broken.apple_payload.files = nullptr;
  adapter.setReport(broken);
  test::LogCapture log;
  EXPECT_FALSE(adapter.encodedReport());
  EXPECT_TRUE(log.waitForLine("Error in nanopb encoding for size: array is null"));
}

}  // namespace
}  // namespace tessera
