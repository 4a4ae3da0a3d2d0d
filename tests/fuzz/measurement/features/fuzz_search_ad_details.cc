// Feeds arbitrary bytes, read as JSON, as the attribution client's details
// reply. Whatever the reply holds, it is read as one of the four answers,
// and only a real answer carries a campaign or keyword.
// fuzz-sources: measurement/features/APMSearchAdReporter.cc
// fuzz-links: tessera_measurement_engine
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "measurement/features/APMSearchAdReporter.h"
#include "platform/foundation/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tessera::APMSearchAdDetailsAnswer;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<tessera::foundation::Value> reply = tessera::foundation::Json::parse(text);
  const APMSearchAdDetailsAnswer answer =
      tessera::APMSearchAdDetailsAnswerFromReply(reply ? *reply : tessera::foundation::Value());
  if (answer.kind != APMSearchAdDetailsAnswer::Kind::kAnswer &&
      (answer.attributed || !answer.campaign.empty() || !answer.term.empty())) {
    std::abort();
  }
  if (!reply && answer.kind != APMSearchAdDetailsAnswer::Kind::kNoDetails) std::abort();
  return 0;
}
