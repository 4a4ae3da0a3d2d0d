// What the measurement messages read from outside: configuration and
// experiment replies from the service, and bundles, events, filters, results
// and snapshots stored as blobs by earlier launches. Every one of the 29
// decoders either refuses the bytes or decodes them; what decodes encodes
// again, and those bytes decode to the same slots and encode to themselves.
// Never a crash, a leak or a read out of bounds, however deep the nesting.
//
// The first input byte picks the message (its place in kNANOMessageSchemas);
// the rest is its bytes.
// fuzz-sources: measurement/messages/NANOCodec.cc measurement/messages/NANOMessageBase.cc measurement/messages/NANOAccessors.cc tests/measurement/messages/MessageTesting.cc
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "measurement/messages/APMPBMessages.h"
#include "measurement/messages/NANOCodec.h"
#include "platform/base/Log.h"
#include "tests/measurement/messages/MessageTesting.h"

using namespace tessera;
using namespace tessera::measurement;

namespace {

MessageInfo* decode(const NANOMessageSchema& schema, const uint8_t* bytes, size_t size) {
  auto* info = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
  if (info == nullptr || !NANOInit(schema, info) || !NANODecode(schema, bytes, size, info)) {
    NANOFree(schema, info);
    return nullptr;
  }
  return info;
}

[[noreturn]] void fail(const NANOMessageSchema& schema, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", schema.name, what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoders report every refusal; a fuzzing run would drown in them.
  base::Log::setSink([](base::LogLevel, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const NANOMessageSchema& schema = *kNANOMessageSchemas[data[0] % kNANOMessageSchemaCount];
  MessageInfo* decoded = decode(schema, data + 1, size - 1);
  if (decoded == nullptr) return 0;

  std::vector<uint8_t> encoded;
  if (NANOEncode(schema, decoded, &encoded) < 0) fail(schema, "a decoded message does not encode");
  MessageInfo* again = decode(schema, encoded.data(), encoded.size());
  if (again == nullptr) fail(schema, "its encoding does not decode");
  const std::string difference = messagetest::differences(schema, decoded, again);
  if (!difference.empty()) fail(schema, "decoded again differs: " + difference);
  std::vector<uint8_t> reencoded;
  if (NANOEncode(schema, again, &reencoded) < 0 || reencoded != encoded) fail(schema, "encoding is not stable");

  // A copy is the same message, and outlives the original.
  MessageInfo* copy = nullptr;
  if (!NANOCopy(schema, &copy, decoded)) fail(schema, "the copy failed");
  NANOFree(schema, decoded);
  NANOFree(schema, again);
  std::vector<uint8_t> copied;
  if (NANOEncode(schema, copy, &copied) < 0 || copied != encoded) fail(schema, "the copy encodes otherwise");
  NANOFree(schema, copy);
  return 0;
}
