// What the transport reads from outside: the collection service's response
// body, an event file from the store (written by any earlier process, maybe
// cut short or damaged), and event and batch file names. Each gives a value
// or a clean failure; never a crash, a leak or a read out of bounds.
//
// The first input byte picks the reader; the rest is its input.
// fuzz-sources: transport/RDTCCTNanopbHelpers.cc transport/RDTCOREvent.cc transport/RDTCORFlatFileStorage.cc transport/RDTCORStorageFiles.cc third_party/nanopb/pb_decode.c
#include <pb_decode.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "transport/RDTCCTNanopbHelpers.h"
#include "transport/RDTCOREvent.h"
#include "transport/RDTCORFlatFileStorage.h"
#include "transport/RDTCORStorageFiles.h"

using namespace tessera;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> rest(data + 1, data + size);
  switch (data[0] % 3) {
    case 0: {
      foundation::Error error;
      transport_UploadResponse response = RDTCCTParseResponse(rest, &error);
      if (error.isSet() && response.has_next_request_wait_millis) std::abort();
      pb_release(transport_UploadResponse_fields, &response);
      break;
    }
    case 1: {
      foundation::Error error;
      auto object = RDTCORUnarchiveObject(RDTCOREvent::kClassName, "", rest, &error);
      if (auto event = std::dynamic_pointer_cast<RDTCOREvent>(object)) {
        // A decoded event always has its payload, and can be stored again.
        if (!event->serializedDataObjectBytes()) std::abort();
        (void)event->eventCode();
        (void)event->networkConnectionInfoData();
        if (!RDTCORArchiveObject(*event, "", nullptr)) std::abort();
      } else if (object) {
        std::abort();  // only an event may come out
      }
      break;
    }
    default: {
      std::string name(rest.begin(), rest.end());
      (void)RDTCORFlatFileStorage::eventComponentsFromFilename(name);
      (void)RDTCORFlatFileStorage::batchComponentsFromFilename(name);
      break;
    }
  }
  return 0;
}
