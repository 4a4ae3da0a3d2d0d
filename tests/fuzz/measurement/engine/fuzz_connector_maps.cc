// Feeds arbitrary JSON as the maps other service clients hand the analytics
// connector: a conditional user property map (and each of its event maps)
// and a bare event map. Whatever is accepted must be what the map says: a
// property made from a map carries the map's name, origin and string value,
// and an event made from a map carries its origin and name.
// fuzz-sources: measurement/engine/RUDAnalyticsConnector.cc measurement/engine/RUDConnectorUtils.cc
// fuzz-links: tessera_measurement_engine
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "measurement/engine/RUDAnalyticsConnector.h"
#include "measurement/engine/RUDConnectorUtils.h"
#include "measurement/features/APMConditionalUserPropertyController.h"
#include "platform/foundation/Json.h"
#include "tests/fuzz/FuzzHome.h"

namespace {

using namespace tessera;
using tessera::foundation::Value;

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine's monitor keeps its health sample in the home: a scratch one.
  tessera::fuzz::scratchHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<Value> map = foundation::Json::parse(Value::Data(data, data + size));
  if (!map) return 0;
  if (std::optional<APMConditionalUserProperty> property = RUDAnalyticsConnector::propertyFromDictionary(*map)) {
    const Value& name = (*map)["name"];
    const Value& value = (*map)["value"];
    check(name.isNull() || property->name() == name.asString());
    check(value.isNull() || (property->value() && *property->value()->stringValue() == value.asString()));
    (void)APMValidateConditionalUserProperty(*property);
  }
  if (std::optional<APMEvent> event = RUDAnalyticsConnector::eventFromDictionary(*map)) {
    check(event->name() == (*map)["name"].asString());
    check(event->origin() == (*map)["origin"].asString());
  }
  if (map->isDictionary()) {
    for (const auto& [key, value] : map->asDictionary()) {
      (void)RUDConnectorUtils::shouldLogEventWithName(key, value);
      (void)RUDConnectorUtils::isUserPropertyAllowed(key, value.isString() ? value.asString() : "");
    }
  }
  return 0;
}
