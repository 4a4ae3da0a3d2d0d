// Feeds arbitrary bytes as the body of a configuration answer to the
// engine's applying of it, over a real database: decoding, the app ID check,
// audience validation and storage, and the tunables. The first input byte
// chooses whether the body is taken as sent or with the engine's app ID
// stamped over it (so most inputs get past the app ID check). Whatever is
// accepted must hold together: every tunable inside its bounds, no more
// audiences stored than allowed, and every stored filter evaluates against an
// event of its own name without harm. Each input is rolled back, so the next
// one starts from the same store.
// fuzz-sources: measurement/engine/APMMeasurementConfigFetch.cc measurement/features/APMAudience.cc measurement/features/APMAudienceFilterEvaluation.cc measurement/messages/NANOCodec.cc third_party/nanopb/pb_decode.c
// fuzz-links: tessera_measurement_engine
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "measurement/base/APMPersistedConfig.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/features/APMAudience.h"
#include "measurement/messages/APMPBMessages.h"
#include "measurement/store/APMDatabase.h"
#include "platform/base/Log.h"
#include "support/utilities/RULLogger.h"
#include "tests/fuzz/FuzzHome.h"

namespace {

using namespace tessera;
using tessera::foundation::Value;

constexpr const char* kAppID = "1:1:ios:fuzz";

struct Store {
  std::shared_ptr<APMDatabase> database;
  std::shared_ptr<APMRemoteConfig> config;
  std::shared_ptr<APMAudience> audience;
};

Store& store() {
  static Store* made = [] {
    auto* s = new Store;
    foundation::Error error;
    s->database = APMDatabase::initWithDatabaseName("fuzz-config.sql", APMPersistedConfig::sharedInstance(), &error);
    if (!s->database) std::abort();
    s->config = APMRemoteConfig::create(kAppID, s->database);
    if (!s->config) std::abort();
    s->audience = std::make_shared<APMAudience>(s->database, s->config);
    return s;
  }();
  return *made;
}

template <class T>
void inBounds(T value, T minimum, T maximum) {
  if (value < minimum || value > maximum) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The database and the monitor's health sample live in the home: a
  // scratch one.
  tessera::fuzz::scratchHome();
  // Every refusal is logged through queues of their own; their lines and
  // the work they leave behind each input cost far more than the input.
  RULLoggerSetLevel(3);
  base::Log::setSink([](base::LogLevel, const std::string&) {});
  (void)store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> body(data + 1, data + size);
  if (data[0] & 1) {
    // Stamp the app ID over whatever the input holds, when it decodes.
    if (auto config = measurement::APMPBMeasurementConfig::createWithBuffer(Value(body))) {
      measurement::NANOSetString(config.get(), 1, Value(kAppID));
      Value encoding = config->protoBuffer();
      if (encoding.isData()) body = encoding.asData();
    }
  }
  Store& s = store();
  s.database->performTransaction([&] {
    if (!APMApplyMeasurementConfigData(body, std::string(kAppID), *s.audience, *s.config)) return false;
    inBounds(s.config->uploadingInterval(), 15.0, 86400.0);
    inBounds(s.config->uploadingRetryCount(), 1, 24);
    inBounds(s.config->uploadingBackoffInterval(), 3600.0, 604800.0);
    inBounds(s.config->uploadMaxSizeLimitBytes(), int64_t{0}, int64_t{10485760});
    inBounds(s.config->networkTimeout(), 30.0, 3600.0);
    foundation::Error error;
    std::vector<int32_t> ids = s.database->allAudienceIDs(&error).value_or(std::vector<int32_t>{});
    if (static_cast<int64_t>(ids.size()) > s.config->maxAudienceCount()) std::abort();
    auto config = measurement::APMPBMeasurementConfig::createWithBuffer(Value(body));
    if (!config) std::abort();  // accepted, so it decoded
    for (const auto& audience : measurement::NANOGetArray<measurement::APMPBAudience>(config.get(), 5)) {
      for (const auto& filter : measurement::NANOGetArray<measurement::APMPBEventFilter>(audience.get(), 2)) {
        Value name = measurement::NANOGetString(filter.get(), 1);
        if (!name.isString() || name.asString().empty()) continue;
        APMParameters parameters;
        s.audience->evaluateFiltersForEventName(name.asString(), parameters, nullptr, 1704067200.0, nullptr);
      }
    }
    return false;  // roll back: the next input starts from the same store
  });
  s.config->reset();
  return 0;
}
