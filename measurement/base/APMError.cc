/*
 * Builds the engine's error values and funnels the argument checks through one path: the null and
 * zero checks reduce to a condition, and a failed condition stores an error. The checks attach no
 * monitor context, so only errors built with one contribute to the joined context string that goes
 * into health reports.
 */
#include "measurement/base/APMError.h"

namespace tessera {

foundation::Error apm_errorWithCode(int64_t code, const std::string& description, const std::string& monitorContext) {
  foundation::Value userInfo = foundation::Value::dictionary();
  if (!description.empty()) userInfo.set(foundation::kLocalizedDescriptionKey, description);
  if (!monitorContext.empty()) userInfo.set(kAPMMonitorContextKey, monitorContext);
  return foundation::Error(kAPMErrorDomain, code, std::move(userInfo));
}

void APMSetError(foundation::Error* error, int64_t code, const std::string& description) {
  if (error) *error = apm_errorWithCode(code, description);
}

void APMSetErrorWithContext(foundation::Error* error, int64_t code, const std::string& description,
                            const std::string& context) {
  if (error) *error = apm_errorWithCode(code, description, context);
}

bool APMCheckTrue(bool condition, foundation::Error* error, int64_t code, const std::string& description) {
  if (condition) return true;
  APMSetError(error, code, description);
  return false;
}

// The pointer is compared with null and never dereferenced, so any object type can be passed.
bool APMCheckNotNull(const void* pointer, foundation::Error* error, int64_t code, const std::string& description) {
  return APMCheckTrue(pointer != nullptr, error, code, description);
}

bool APMCheckNonZero(uint64_t count, foundation::Error* error, int64_t code, const std::string& description) {
  return APMCheckTrue(count != 0, error, code, description);
}

std::string APMMonitorContextFromErrors(const std::vector<foundation::Error>& errors) {
  std::string joined;
  for (const foundation::Error& error : errors) {
    // Errors from other domains are skipped even if they carry the same user-info key.
    if (error.domain() != kAPMErrorDomain) continue;
    const foundation::Value& context = error.userInfo()[kAPMMonitorContextKey];
    // An error built without a context has no such key and is passed over here, so the contexts
    // "a", none and "b" join to "a,b" with no empty slot.
    if (!context.isString() || context.asString().empty()) continue;
    if (!joined.empty()) joined += ",";
    joined += context.asString();
  }
  return joined;
}

}  // namespace tessera
