/*
 * Turns stored events into a nested nanopb request, encodes it, and decodes the service's answer.
 * Building runs from the top down: the batch allocates one source request per group, each of those
 * allocates its records, and the byte fields hang off these, so a single pb_release of the batch
 * frees the whole tree. Everything is allocated with malloc or calloc to suit that release.
 * Serializing only reads the tree, which still belongs to the caller afterwards.
 */
#include "transport/RDTCCTNanopbHelpers.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/net/UrlError.h"
#include "platform/system/Bundle.h"
#include "platform/system/Device.h"
#include "transport/RDTCORClock.h"
#include "transport/RDTCORConsoleLogger.h"
#include "transport/RDTCORPlatform.h"

namespace tessera {
namespace {

// Clamps instead of wrapping: 2147483648 becomes 2147483647, where a plain cast would turn it
// negative.
int32_t saturatedInt32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The network description from its 16-byte in-memory image (presence byte
// and padding, network type, presence byte and padding, mobile subtype;
// little-endian). Read field by field, so any bytes a caller put there give
// a well-formed record.
transport_NetworkDescription networkDescriptionFromImage(const std::vector<uint8_t>& bytes) {
  // A short input leaves the rest of the image zero, which reads as absent or 0; bytes after the
  // sixteenth are ignored.
  uint8_t image[16] = {};
  std::memcpy(image, bytes.data(), bytes.size() < sizeof(image) ? bytes.size() : sizeof(image));
  // Put together by shifts, so neither the host's byte order nor alignment matters: the bytes 01
  // 02 00 00 give 513.
  auto read32 = [&](size_t offset) {
    return static_cast<uint32_t>(image[offset]) | (static_cast<uint32_t>(image[offset + 1]) << 8) |
           (static_cast<uint32_t>(image[offset + 2]) << 16) | (static_cast<uint32_t>(image[offset + 3]) << 24);
  };
  transport_NetworkDescription description = transport_NetworkDescription_init_default;
  description.has_network_type = image[0] != 0;
  description.network_type = static_cast<int32_t>(read32(4));
  description.has_mobile_subtype = image[8] != 0;
  description.mobile_subtype = read32(12);
  return description;
}

// The part between the first underscore and the next underscore, @ or dot: "en_US@x" gives "US". A
// locale without an underscore gives an empty string, and the device info then leaves the country
// out.
std::string countryCode() {
  std::string locale = system::localeIdentifier();
  size_t underscore = locale.find('_');
  if (underscore == std::string::npos) return "";
  std::string country = locale.substr(underscore + 1);
  size_t end = country.find_first_of("_@.");
  return end == std::string::npos ? country : country.substr(0, end);
}

// Uses the first preferred language alone, cut at its first dash or underscore: "pt-BR" gives
// "pt". "en" stands in when the list or its first entry is empty.
std::string preferredLanguage() {
  std::vector<std::string> languages = system::preferredLanguages();
  if (languages.empty() || languages.front().empty()) return "en";
  std::string language = languages.front();
  size_t dash = language.find_first_of("-_");
  return dash == std::string::npos ? language : language.substr(0, dash);
}

}  // namespace

pb_bytes_array_t* RDTCCTBytesFromData(const std::optional<std::vector<uint8_t>>& data) {
  size_t length = data ? data->size() : 0;
  // The macro counts the length field as well, so a length of 0 still gives a real block with size
  // 0, not a null pointer.
  auto* bytes = static_cast<pb_bytes_array_t*>(std::malloc(PB_BYTES_ARRAY_T_ALLOCSIZE(length)));
  if (!bytes) return nullptr;
  bytes->size = static_cast<pb_size_t>(length);
  if (length > 0) std::memcpy(bytes->bytes, data->data(), length);
  return bytes;
}

pb_bytes_array_t* RDTCCTBytesFromString(const std::string& text) {
  return RDTCCTBytesFromData(std::vector<uint8_t>(text.begin(), text.end()));
}

transport_ClientDeviceInfo RDTCCTBuildDeviceInfo() {
  transport_ClientDeviceInfo info = transport_ClientDeviceInfo_init_default;
  std::string version = system::systemVersion();
  // Without a dot, find returns npos and substr takes everything: "17.4.1" gives "17", and "17"
  // stays "17".
  info.os_major_version = RDTCCTBytesFromString(version.substr(0, version.find('.')));
  info.os_full_version = RDTCCTBytesFromString(version);
  std::shared_ptr<system::Bundle> bundle = system::Bundle::main();
  std::string build = bundle->version();
  // An empty build or country leaves its pointer null instead of storing an empty value; the other
  // fields are filled without such a test.
  if (!build.empty()) info.application_build = RDTCCTBytesFromString(build);
  std::string country = countryCode();
  if (!country.empty()) info.country = RDTCCTBytesFromString(country);
  info.model = RDTCCTBytesFromString(RDTCORHardwareModelString());
  info.language_code = RDTCCTBytesFromString(preferredLanguage());
  info.application_bundle_id = RDTCCTBytesFromString(bundle->bundleIdentifier());
  return info;
}

transport_EventRecord RDTCCTBuildEventRecord(const RDTCOREvent& event) {
  transport_EventRecord record = transport_EventRecord_init_default;
  // nanopb skips an optional value whose has_ flag is false, so the flag and the value must be set
  // together. An event without a clock snapshot leaves all three times absent.
  if (const auto& clock = event.clockSnapshot()) {
    record.has_event_time_ms = true;
    record.event_time_ms = clock->timeMillis();
    record.has_event_uptime_ms = true;
    record.event_uptime_ms = clock->uptimeMilliseconds();
    record.has_timezone_offset_seconds = true;
    record.timezone_offset_seconds = clock->timezoneOffsetSeconds();
  }
  if (event.customBytes()) {
    if (std::optional<std::vector<uint8_t>> network = event.networkConnectionInfoData()) {
      record.has_network_connection_info = true;
      record.network_connection_info = networkDescriptionFromImage(*network);
    }
    if (std::optional<int64_t> code = event.eventCode()) {
      record.has_event_code = true;
      record.event_code = saturatedInt32(*code);
    }
  }
  // The bytes are copied, so the record does not depend on the event after this.
  record.source_extension = RDTCCTBytesFromData(event.serializedDataObjectBytes());
  return record;
}

transport_SourceRequest RDTCCTBuildSourceRequest(int32_t logSource, const RDTCOREventSet& events) {
  transport_SourceRequest request = transport_SourceRequest_init_default;
  if (events.empty()) {
    RDTCORLogError(kRDTCORMCEGeneralError, "An empty event set can't be serialized to proto.");
    return request;
  }
  request.has_log_source = true;
  request.log_source = logSource;
  request.has_client_description = true;
  request.client_description.has_client_type = true;
  request.client_description.client_type = transport_ClientType_CLIENT_TYPE_MOBILE_APP;
  request.client_description.has_device_info = true;
  request.client_description.device_info = RDTCCTBuildDeviceInfo();

  // calloc, because zeroed records have null pointers and clear flags, so the request is well
  // formed even before they are filled. If it fails, the request keeps its client description but
  // has no records or request times.
  auto* records = static_cast<transport_EventRecord*>(std::calloc(events.size(), sizeof(transport_EventRecord)));
  if (!records) return request;
  request.event_record = records;
  request.event_record_count = static_cast<pb_size_t>(events.size());
  for (size_t i = 0; i < events.size(); ++i) records[i] = RDTCCTBuildEventRecord(*events[i]);

  // One clock serves both fields, so the wall time and the uptime describe the same moment.
  RDTCORClock now;
  request.has_request_time_ms = true;
  request.request_time_ms = now.timeMillis();
  request.has_request_uptime_ms = true;
  request.request_uptime_ms = now.uptimeMilliseconds();
  return request;
}

transport_BatchRequest RDTCCTBuildBatchFromGroups(const std::map<std::string, RDTCOREventSet>& groups) {
  transport_BatchRequest batch = transport_BatchRequest_init_default;
  if (groups.empty()) return batch;
  auto* requests = static_cast<transport_SourceRequest*>(std::calloc(groups.size(), sizeof(transport_SourceRequest)));
  if (!requests) return batch;
  batch.source_request = requests;
  batch.source_request_count = static_cast<pb_size_t>(groups.size());
  size_t i = 0;
  // The map iterates in key order, so source requests are sorted by mapping ID as text, "10"
  // before "9".
  for (const auto& [mappingID, events] : groups) {
    requests[i++] = RDTCCTBuildSourceRequest(RDTCCTLogSourceFromMappingID(mappingID), events);
  }
  return batch;
}

std::vector<uint8_t> RDTCCTSerializeBatch(const transport_BatchRequest& batch) {
  // A sizing stream stores nothing and only counts, so this pass yields the exact buffer length
  // for the second one.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, transport_BatchRequest_fields, &batch)) {
    RDTCORLogError(kRDTCORMCEGeneralError, "Error in nanopb encoding for size: %s", PB_GET_ERROR(&sizing));
  }
  std::vector<uint8_t> bytes(sizing.bytes_written);
  pb_ostream_t output = pb_ostream_from_buffer(bytes.data(), bytes.size());
  if (!pb_encode(&output, transport_BatchRequest_fields, &batch)) {
    RDTCORLogError(kRDTCORMCEGeneralError, "Error in nanopb encoding for bytes: %s", PB_GET_ERROR(&output));
  }
  return bytes;
}

transport_UploadResponse RDTCCTParseResponse(const std::vector<uint8_t>& data, foundation::Error* error) {
  transport_UploadResponse response = transport_UploadResponse_init_default;
  pb_istream_t input = pb_istream_from_buffer(data.data(), data.size());
  if (!pb_decode(&input, transport_UploadResponse_fields, &response)) {
    // pb_decode has released what it allocated; start from an empty response.
    response = transport_UploadResponse_init_default;
    foundation::setError(error, foundation::Error(net::kUrlErrorDomain, -1,
                                                  foundation::Value::dictionary(
                                                      {{kRDTCCTNanopbErrorKey, PB_GET_ERROR(&input)}})));
  }
  return response;
}

// Skips blanks and tabs, takes one optional sign, then reads digits up to the first other
// character: " -12ab" gives -12 and "abc" gives 0.
int32_t RDTCCTLogSourceFromMappingID(const std::string& mappingID) {
  int64_t value = 0;
  size_t i = 0;
  while (i < mappingID.size() && (mappingID[i] == ' ' || mappingID[i] == '\t')) ++i;
  bool negative = false;
  if (i < mappingID.size() && (mappingID[i] == '-' || mappingID[i] == '+')) negative = mappingID[i++] == '-';
  for (; i < mappingID.size() && mappingID[i] >= '0' && mappingID[i] <= '9'; ++i) {
    value = value * 10 + (mappingID[i] - '0');
    // Stopping here keeps the multiplication far inside 64 bits however many digits follow. The
    // negative cap is one larger, since its negation is exactly the int32 minimum: "-9999999999"
    // gives -2147483648, "9999999999" gives 2147483647.
    if (value > std::numeric_limits<int32_t>::max()) {
      value = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + (negative ? 1 : 0);
      break;
    }
  }
  return saturatedInt32(negative ? -value : value);
}

}  // namespace tessera
