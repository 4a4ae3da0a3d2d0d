// fuzz-sources: support/utilities/RULGzip.cc
// fuzz-links: tessera_platform_foundation
// Any bytes given to the inflater give data or an error of the zlib domain;
// whatever inflates also survives a round trip through the compressor.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/utilities/RULGzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessera;
  foundation::Error error;
  auto inflated = rul_dataByInflatingGzippedData(std::span<const uint8_t>(data, size), &error);
  if (!inflated) {
    if (size > 0 && error.domain() != RULNSDataZlibErrorDomain) std::abort();
    return 0;
  }
  if (error.isSet()) std::abort();
  if (inflated->empty()) return 0;
  auto packed = rul_dataByGzippingData(*inflated, &error);
  if (!packed) std::abort();
  auto again = rul_dataByInflatingGzippedData(*packed, &error);
  if (!again || *again != *inflated) std::abort();
  return 0;
}
