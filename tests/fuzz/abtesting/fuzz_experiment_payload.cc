// Feeds arbitrary bytes to the experiment payload reader (the server's
// description of an experiment, stored and read again on every start). It
// must give a payload exactly when the bytes are a JSON object, keep only
// ongoing experiments that name themselves, map the overflow policy's names,
// and leave every lifecycle event name it adopts starting with "_". The bytes
// as text also go to the start-time reader, which must accept only its one
// fixed-width form.
// fuzz-sources: abtesting/ABTExperimentPayload.cc
// fuzz-links: tessera_platform_foundation
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "abtesting/ABTExperimentPayload.h"
#include "platform/foundation/Json.h"

using tessera::ABTExperimentPayload;
using tessera::foundation::Json;
using tessera::foundation::Value;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool startsWithUnderscore(const std::string& name) { return !name.empty() && name[0] == '_'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Value::Data bytes(data, data + size);
  std::optional<ABTExperimentPayload> payload = ABTExperimentPayload::parseFromData(bytes);
  std::optional<Value> json = Json::parse(bytes);
  check(payload.has_value() == (json && json->isDictionary()));

  const std::string text(reinterpret_cast<const char*>(data), size);
  if (ABTExperimentPayload::experimentStartTimeMillisFromString(text)) check(text.size() == 24 && text[23] == 'Z');
  if (!payload) return 0;

  const Value& policy = (*json)["overflowPolicy"];
  if (policy.isString() && policy.asString() == "DISCARD_OLDEST") check(payload->overflowPolicy() == 1);
  if (policy.isString() && policy.asString() == "IGNORE_NEWEST") check(payload->overflowPolicy() == 2);
  check(payload->overflowPolicyIsValid() == (payload->overflowPolicy() == 1 || payload->overflowPolicy() == 2));

  const Value& ongoing = (*json)["ongoingExperiments"];
  check(payload->ongoingExperiments().size() <= (ongoing.isArray() ? ongoing.asArray().size() : 0));

  tessera::RUDLifecycleEvents events;
  events.setSetExperimentEventName(payload->setEventToLog());
  events.setActivateExperimentEventName(payload->activateEventToLog());
  events.setClearExperimentEventName(payload->clearEventToLog());
  events.setTimeoutExperimentEventName(payload->timeoutEventToLog());
  events.setExpireExperimentEventName(payload->ttlExpiryEventToLog());
  check(startsWithUnderscore(events.setExperimentEventName()));
  check(startsWithUnderscore(events.activateExperimentEventName()));
  check(startsWithUnderscore(events.clearExperimentEventName()));
  check(startsWithUnderscore(events.timeoutExperimentEventName()));
  check(startsWithUnderscore(events.expireExperimentEventName()));
  return 0;
}
