// The upload wire messages: the request built from events, its exact bytes
// where peers depend on them, and decoding of the service's answers.
#include <gtest/gtest.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <random>

#include "tests/common/CollectionServer.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/RDTCCTNanopbHelpers.h"

namespace tessera {
namespace {

using test::makeEvent;

// Encodes twice: the first pass writes nowhere and just counts bytes, so that the second gets a
// buffer of exactly the right size.
std::vector<uint8_t> encodeRecord(const transport_EventRecord& record) {
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  EXPECT_TRUE(pb_encode(&sizing, transport_EventRecord_fields, &record));
  std::vector<uint8_t> bytes(sizing.bytes_written);
  pb_ostream_t out = pb_ostream_from_buffer(bytes.data(), bytes.size());
  EXPECT_TRUE(pb_encode(&out, transport_EventRecord_fields, &record));
  return bytes;
}

// Looks for needle as one unbroken run of bytes; an empty needle is found everywhere.
bool contains(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(UploadWireTest, EventRecordBytesMatchTheWireFormat) {
  auto event = makeEvent(kRDTCORTargetFLL, 3, "ab");
  // The last argument is in nanoseconds: 2000000 goes out as 2 ms. In the expected bytes 0x08,
  // 0x32 and 0x78 are the keys of fields 1, 6 and 15, and 0x88 0x01 is 136, which is 17 times 8.
  event->setClockSnapshot(std::make_shared<RDTCORClock>(1, -1, 0, 2000000));
  transport_EventRecord record = RDTCCTBuildEventRecord(*event);
  std::vector<uint8_t> bytes = encodeRecord(record);
  // Frees what the record allocated. It has to come after the encoding, which still reads those
  // fields.
  pb_release(transport_EventRecord_fields, &record);
  // time 1; extension "ab"; zigzag offset -1; uptime 2 ms (tag 17: two-byte key).
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x08, 0x01, 0x32, 0x02, 'a', 'b', 0x78, 0x01, 0x88, 0x01, 0x02}));

  event->setClockSnapshot(std::make_shared<RDTCORClock>(1, -18000, 0, 0));
  record = RDTCCTBuildEventRecord(*event);
  bytes = encodeRecord(record);
  pb_release(transport_EventRecord_fields, &record);
  // In groups of seven bits, lowest first, 35999 is 31, 25 and 2. The first two carry the
  // continuation bit, giving 0x9F and 0x99, and 0x02 ends the number.
  EXPECT_TRUE(contains(bytes, {0x78, 0x9F, 0x99, 0x02}));  // zigzag(-18000) = 35999
}

TEST(UploadWireTest, CustomBytesGiveEventCodeAndNetworkDescription) {
  // An event with neither value set must leave both fields absent, rather than present and zero.
  auto plain = makeEvent(kRDTCORTargetFLL, 3, "p");
  transport_EventRecord record = RDTCCTBuildEventRecord(*plain);
  EXPECT_FALSE(record.has_event_code);
  EXPECT_FALSE(record.has_network_connection_info);
  pb_release(transport_EventRecord_fields, &record);

  auto custom = makeEvent(kRDTCORTargetFLL, 3, "p");
  custom->setEventCode(5);
  // The record's in-memory image: present, type 7, present, subtype 2.
  custom->setNetworkConnectionInfoData(std::vector<uint8_t>{1, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0});
  // Each value in that image takes four bytes, lowest first, so the data suits a little-endian
  // host.
  record = RDTCCTBuildEventRecord(*custom);
  EXPECT_TRUE(record.has_event_code);
  EXPECT_EQ(record.event_code, 5);
  ASSERT_TRUE(record.has_network_connection_info);
  EXPECT_EQ(record.network_connection_info.network_type, 7);
  EXPECT_EQ(record.network_connection_info.mobile_subtype, 2u);
  pb_release(transport_EventRecord_fields, &record);
}

TEST(UploadWireTest, RequestGroupsEventsByMappingID) {
  // Building the request body needs no registered storage, so an empty registrar is enough.
  RDTCCTUploader uploader(std::make_shared<RDTCORRegistrar>());
  RDTCOREventSet events = {makeEvent(1001, 3, "a", "137"), makeEvent(1001, 3, "b", "137"),
                           makeEvent(1001, 3, "c", "1206")};
  test::ReceivedRequest decoded;
  ASSERT_TRUE(test::decodeBatch(uploader.constructRequestProtoWithEvents(events), decoded));
  ASSERT_EQ(decoded.sources.size(), 2u);
  // Payloads are gathered into sets under their source, so the comparison does not depend on the
  // order of events or groups.
  std::map<int32_t, std::set<std::string>> bySource;
  for (const auto& source : decoded.sources) {
    bySource[source.logSource].insert(source.payloads.begin(), source.payloads.end());
    EXPECT_EQ(source.clientType, 15u);
    EXPECT_FALSE(source.hasRequestTier);
    const std::string& full = source.deviceFields.at(4);
    // Field 3 must be field 4 up to its first dot: "14.2" would give "14". With no dot, substr
    // takes the whole text.
    EXPECT_EQ(source.deviceFields.at(3), full.substr(0, full.find('.')));
  }
  EXPECT_EQ(bySource, (std::map<int32_t, std::set<std::string>>{{137, {"a", "b"}}, {1206, {"c"}}}));

  // Leading digits are used and the rest ignored, so "12ab" gives 12; no digits give 0, and a
  // number too large is held at the 32-bit maximum.
  EXPECT_EQ(RDTCCTLogSourceFromMappingID("137"), 137);
  EXPECT_EQ(RDTCCTLogSourceFromMappingID("12ab"), 12);
  EXPECT_EQ(RDTCCTLogSourceFromMappingID("abc"), 0);
  EXPECT_EQ(RDTCCTLogSourceFromMappingID("99999999999"), 2147483647);

  // An empty group is logged and left empty, never a crash.
  transport_SourceRequest empty = RDTCCTBuildSourceRequest(137, {});
  EXPECT_FALSE(empty.has_log_source);
  EXPECT_EQ(empty.event_record_count, 0u);
  pb_release(transport_SourceRequest_fields, &empty);
}

TEST(UploadWireTest, ResponseDecoding) {
  foundation::Error error;
  std::string wait = test::waitResponse(3600000);
  transport_UploadResponse response = RDTCCTParseResponse(std::vector<uint8_t>(wait.begin(), wait.end()), &error);
  EXPECT_FALSE(error.isSet());
  EXPECT_TRUE(response.has_next_request_wait_millis);
  EXPECT_EQ(response.next_request_wait_millis, 3600000);
  // The variable is used again below, so each response is released first; overwriting it would
  // lose the memory it points to.
  pb_release(transport_UploadResponse_fields, &response);

  // No bytes at all is a valid message with every field absent, so this is no error.
  response = RDTCCTParseResponse({}, &error);
  EXPECT_FALSE(error.isSet());
  EXPECT_FALSE(response.has_next_request_wait_millis);
  EXPECT_FALSE(response.has_tier_overrides);
  pb_release(transport_UploadResponse_fields, &response);

  // Tier overrides (tag 3) are read and let go; unknown fields are skipped.
  std::vector<uint8_t> overrides = {0x1A, 0x06, 0x0A, 0x02, 0x10, 0x01, 0x10, 0x07, 0x08, 0x05, 0x28, 0x01};
  // Read in order: 0x1A 0x06 opens field 3 with six bytes. Inside, 0x0A 0x02 opens one override
  // holding field 2 = 1, and 0x10 0x07 is field 2 = 7. Back outside, 0x08 0x05 sets field 1, the
  // wait, to 5, and 0x28 0x01 is field 5 = 1.
  response = RDTCCTParseResponse(overrides, &error);
  EXPECT_FALSE(error.isSet());
  EXPECT_TRUE(response.has_tier_overrides);
  EXPECT_EQ(response.tier_overrides.tier_override_count, 1u);
  EXPECT_EQ(response.next_request_wait_millis, 5);
  pb_release(transport_UploadResponse_fields, &response);
}

TEST(UploadWireTest, MalformedResponsesGiveAnErrorAndAnEmptyMessage) {
  // The fixed seed gives the same random inputs in every run, so a failure can be repeated.
  std::mt19937 random(7);
  const std::vector<std::vector<uint8_t>> bad = {
      {0x08},                          // varint cut short
      {0x1A, 0x7F, 0x00},              // sub-message longer than the input
      {0x0F},                          // wire type 7
      {0x1A, 0x02, 0x0A, 0x05},        // nested length beyond its message
  };
  for (const auto& bytes : bad) {
    foundation::Error error;
    transport_UploadResponse response = RDTCCTParseResponse(bytes, &error);
    ASSERT_TRUE(error.isSet());
    EXPECT_EQ(error.code(), -1);
    EXPECT_TRUE(error.userInfo()[kRDTCCTNanopbErrorKey].isString());
    EXPECT_FALSE(response.has_next_request_wait_millis);
    // A failed parse is released just like a good one, so the message it returns must be fit for
    // that.
    pb_release(transport_UploadResponse_fields, &response);
  }
  int failures = 0;
  for (int round = 0; round < 200; ++round) {
    // From 1 to 64 bytes; an empty input would be a valid message.
    std::vector<uint8_t> bytes(1 + random() % 64);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    foundation::Error error;
    transport_UploadResponse response = RDTCCTParseResponse(bytes, &error);
    failures += error.isSet();
    pb_release(transport_UploadResponse_fields, &response);
  }
  // Some random inputs happen to be well-formed, so the test asks for failures in more than half
  // of the 200 rounds, not in all. Getting through the rounds without a crash is the other half of
  // the check.
  EXPECT_GT(failures, 100);
}

}  // namespace
}  // namespace tessera
