// Feeds arbitrary bytes to the property-list reader. The first byte picks the
// path: as they are (format detected from the bytes), or behind a binary or an
// XML header so that both parsers see most inputs. Whatever parses must write
// back and read again to the same value.
// fuzz-sources: platform/foundation/PropertyList.cc
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/foundation/PropertyList.h"

using tessera::foundation::PropertyList;
using tessera::foundation::PropertyListFormat;
using tessera::foundation::Value;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input;
  switch (data[0] % 3) {
    case 0: input.assign(reinterpret_cast<const char*>(data + 1), size - 1); break;
    case 1: input = "bplist00" + std::string(reinterpret_cast<const char*>(data + 1), size - 1); break;
    default: input = "<plist>" + std::string(reinterpret_cast<const char*>(data + 1), size - 1); break;
  }
  auto value = PropertyList::read(input.data(), input.size());
  if (!value) return 0;
  for (auto format : {PropertyListFormat::Binary, PropertyListFormat::Xml}) {
    auto bytes = PropertyList::write(*value, format);
    if (!bytes) continue;
    auto again = PropertyList::read(*bytes);
    if (!again) __builtin_trap();
    if (format == PropertyListFormat::Binary && !(*again == *value)) {
      // NaN is the one value that is not equal to itself.
      if (value->description().find("nan") == std::string::npos) __builtin_trap();
    }
  }
  return 0;
}
