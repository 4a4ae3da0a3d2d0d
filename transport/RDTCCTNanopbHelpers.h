// The upload wire messages: building the request (one source request per
// mapping ID, with the client's description and one record per event) from
// stored events, encoding it, and decoding the service's response. The
// messages are the nanopb structures generated from transport/proto/
// upload.proto; byte fields and repeated fields are allocated, and every
// structure built here is freed with pb_release of its descriptor.
//
// Stateless: every function may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "transport/RDTCOREvent.h"
#include "transport/RDTCORStorageProtocol.h"
#include "transport/proto/upload.pb.h"

namespace tessera {

// Key of the error's user info that holds the decoder's message.
inline constexpr const char* kRDTCCTNanopbErrorKey = "nanopb error:";

// One allocation: the length, then the bytes. An absent input gives an
// empty field. Null only when the allocation fails.
pb_bytes_array_t* RDTCCTBytesFromString(const std::string& text);
pb_bytes_array_t* RDTCCTBytesFromData(const std::optional<std::vector<uint8_t>>& data);

// The device and application, read afresh on every call.
transport_ClientDeviceInfo RDTCCTBuildDeviceInfo();
transport_EventRecord RDTCCTBuildEventRecord(const RDTCOREvent& event);
// An empty set gives a request with every field absent (and a logged error).
transport_SourceRequest RDTCCTBuildSourceRequest(int32_t logSource, const RDTCOREventSet& events);
transport_BatchRequest RDTCCTBuildBatchFromGroups(const std::map<std::string, RDTCOREventSet>& groups);
// Two passes: the size, then the bytes into a buffer of exactly that size.
// Encoding failures are logged and give what was written.
std::vector<uint8_t> RDTCCTSerializeBatch(const transport_BatchRequest& batch);
// The decoded response; on failure an all-absent one, with *error set (the
// URL error domain, code -1, the decoder's message under kRDTCCTNanopbErrorKey).
// The caller releases it with pb_release in every case.
transport_UploadResponse RDTCCTParseResponse(const std::vector<uint8_t>& data, foundation::Error* error);

// The mapping ID as a log source: its leading decimal digits, 0 without any.
int32_t RDTCCTLogSourceFromMappingID(const std::string& mappingID);

}  // namespace tessera
