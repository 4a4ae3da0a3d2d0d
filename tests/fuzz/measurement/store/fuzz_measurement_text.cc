// Feeds arbitrary text to the measurement engine's query-string parser and
// to its numeric-text and exact-decimal readers. The first byte picks the
// path. Whatever parses must hold together: a parsed query is a dictionary of
// strings; a decimal the engine accepts came from a numeric text, and its own
// text reads back as the same decimal.
// fuzz-sources: measurement/store/APMQueryString.cc measurement/store/APMNumericUtil.cc platform/foundation/Decimal.cc
// fuzz-links: tessera_measurement_engine
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "measurement/store/APMNumericUtil.h"
#include "measurement/store/APMQueryString.h"
#include "platform/foundation/Decimal.h"
#include "tests/fuzz/FuzzHome.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine's monitor keeps its health sample in the home: a scratch one.
  tessera::fuzz::scratchHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using tessera::foundation::Decimal;
  switch (data[0] % 3) {
    case 0: {
      tessera::foundation::Value arguments = tessera::apm_dictionaryWithHttpArgumentsString(text);
      if (!arguments.isDictionary()) std::abort();
      for (const auto& [key, value] : arguments.asDictionary())
        if (!value.isString()) std::abort();
      (void)tessera::apm_queryString(arguments);
      break;
    }
    case 1: {
      std::optional<Decimal> number = tessera::APMDecimalNumberFromString(text);
      if (number) {
        if (!tessera::APMIsNumericString(text)) std::abort();
        std::optional<Decimal> again = Decimal::fromString(number->description());
        if (!again || *again != *number) std::abort();
      }
      break;
    }
    default: {
      std::optional<Decimal> number = Decimal::fromString(text);
      if (number) {
        std::optional<Decimal> again = Decimal::fromString(number->description());
        if (!again || *again != *number || (*again <=> *number) != 0) std::abort();
        if (number->negated().negated() != *number) std::abort();
      }
      break;
    }
  }
  return 0;
}
