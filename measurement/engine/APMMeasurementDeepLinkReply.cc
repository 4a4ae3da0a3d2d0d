// The deferred deep-link reply of APMMeasurement, on its own so that the
// fuzz target can feed it without the rest of the campaign code.
#include "measurement/base/APMMonitor.h"
#include "measurement/engine/APMMeasurement.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Url.h"

namespace tessera {

using foundation::Value;

std::optional<Value::Dictionary> APMMeasurement::deepLinkInfoFromResponseData(const std::vector<uint8_t>& data) {
  if (data.empty()) {
    monitor()->log(8, 23201, "Deferred Deep Link response is empty");
    return std::nullopt;
  }
  foundation::Error error;
  std::optional<Value> reply = foundation::Json::parse(data, &error);
  if (!reply) {
    monitor()->log(1, 23202, "Failed to parse Deferred Deep Link from JSON. Error", error);
    return std::nullopt;
  }
  // An array, or any other value that is not an object, is no reply.
  if (!reply->isDictionary() || reply->empty()) return std::nullopt;
  const Value& link = (*reply)["deeplink"];
  if (!link.isString() || !foundation::Url::fromString(link.asString())) return std::nullopt;
  return reply->asDictionary();
}

}  // namespace tessera
