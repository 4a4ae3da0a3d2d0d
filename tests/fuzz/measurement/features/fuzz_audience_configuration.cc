// Feeds arbitrary bytes as a measurement configuration to the audience
// checks and filter tests: decoding, the validation of each audience against
// the ones accepted before it, and every filter of a valid audience
// evaluated against an event or property made to reach it (its own name, its
// parameters, values drawn from the input). Whatever is accepted must hold
// together: filter IDs of an accepted audience are in range and distinct,
// and a result written for a filter reads back as written.
// fuzz-sources: measurement/features/APMAudience.cc measurement/features/APMAudienceFilterEvaluation.cc measurement/features/APMAudienceTimestampsCache.cc measurement/messages/NANOCodec.cc third_party/nanopb/pb_decode.c
// fuzz-links: tessera_measurement_engine
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/features/APMAudience.h"
#include "measurement/features/APMAudienceFilterEvaluation.h"
#include "measurement/messages/APMPBMessages.h"
#include "tests/fuzz/FuzzHome.h"

namespace {

using namespace tessera;
using namespace tessera::measurement;
using tessera::foundation::Value;

// One value of each kind, picked by a byte of the input.
APMValue valueFor(uint8_t pick, const std::string& text) {
  switch (pick % 4) {
    case 0:
      return APMValue(static_cast<int64_t>(pick) - 100);
    case 1:
      return APMValue(static_cast<double>(pick) / 7.0);
    case 2:
      return APMValue(std::to_string(pick) + ".5");
    default:
      return APMValue(text);
  }
}

std::string stringOf(const NANOMessageBase* message, int32_t slot) {
  Value value = NANOGetString(message, slot);
  return value.isString() ? value.asString() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine's monitor keeps its health sample in the home: a scratch one.
  tessera::fuzz::scratchHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = APMPBMeasurementConfig::createWithBuffer(Value(Value::Data(data, data + size)));
  if (!config) return 0;
  static auto limits = std::make_shared<APMRemoteConfig>("1:1:ios:fuzz");
  const int64_t maxFilters = limits->maxFiltersPerAudience();
  const uint8_t pick = size ? data[size - 1] : 0;
  const std::string text(reinterpret_cast<const char*>(data), size < 40 ? size : 40);

  std::set<int32_t> accepted;
  for (const auto& audience : NANOGetArray<APMPBAudience>(config.get(), 5)) {
    if (!APMValidateAudienceDefinition(*audience, accepted, *limits, nullptr)) continue;
    int32_t audienceID = NANOGetInt32(audience.get(), 0);
    if (audienceID < 0 || !accepted.insert(audienceID).second) std::abort();

    std::set<int32_t> filterIDs;
    APMAudienceTimestampsCache cache;
    std::unique_ptr<APMFilterResult> result;
    auto record = [&](int32_t filterID, APMFilterEvaluation evaluation) {
      if (filterID < 0 || filterID >= maxFilters || !filterIDs.insert(filterID).second) std::abort();
      if (!evaluation) return;
      result = std::make_unique<APMFilterResult>(
          APMAudience::updatedFilterResult(filterID, audienceID, result.get(), *evaluation, cache));
      if (APMAudience::isFilterResultTrueForFilterID(result.get(), filterID) != *evaluation) std::abort();
    };

    for (const auto& filter : NANOGetArray<APMPBEventFilter>(audience.get(), 2)) {
      std::string eventName = stringOf(filter.get(), 1);
      APMParameters parameters;
      uint8_t n = pick;
      for (const auto& parameter : NANOGetArray<APMPBFilter>(filter.get(), 2)) {
        parameters.insert_or_assign(stringOf(parameter.get(), 3), valueFor(n++, text));
      }
      auto aggregates = APMEventAggregates::create("_fuzz", pick, 1, pick / 2, 1);
      record(NANOGetInt32(filter.get(), 0),
             APMEvaluateEventFilter(filter.get(), eventName, parameters, aggregates ? &*aggregates : nullptr));
    }
    for (const auto& filter : NANOGetArray<APMPBPropertyFilter>(audience.get(), 1)) {
      auto attribute = APMUserAttribute::create("app", stringOf(filter.get(), 1), valueFor(pick, text), 1);
      record(NANOGetInt32(filter.get(), 0),
             APMEvaluatePropertyFilter(filter.get(), attribute ? &*attribute : nullptr));
    }
  }
  return 0;
}
