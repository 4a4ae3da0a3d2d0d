// Feeds arbitrary text to the JSON parser; whatever parses must serialise and
// parse back to an equal value with the same kinds.
// fuzz-sources: platform/foundation/Json.cc
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/foundation/Json.h"

using tessera::foundation::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = Json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto text = Json::serialize(*value);
  if (!text) __builtin_trap();  // everything JSON can say, we can write back
  auto again = Json::parse(*text);
  if (!again || !(*again == *value) || again->type() != value->type()) __builtin_trap();
  return 0;
}
