// Remote configuration's rows read back from its database as JSON, as an
// earlier version or a damaged file may have left them. The first input
// byte picks the rows, the rest is their bytes, split at NUL bytes:
//   0  the fetch metadata row: digest per namespace, device context, app
//      context, success and failure fetch times, taken up by the settings;
//   1  the experiment rows: payloads, then the metadata, taken up by the
//      experiments.
// Whatever the rows hold, the settings and experiments come out whole: fetch
// times are numbers, contexts dictionaries, every payload kept is JSON.
// fuzz-sources: remoteconfig/RCNConfigDBManager.cc remoteconfig/RCNConfigSettings.cc remoteconfig/RCNConfigExperiment.cc
// fuzz-links: tessera_remoteconfig
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/Log.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Json.h"
#include "remoteconfig/RCNConfigDBManager.h"
#include "remoteconfig/RCNConfigExperiment.h"
#include "remoteconfig/RCNConfigSettings.h"
#include "tests/fuzz/FuzzHome.h"

namespace {

using namespace tessera;
using tessera::foundation::Value;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

struct Setup {
  std::shared_ptr<RCNConfigDBManager> manager;
  std::unique_ptr<RCNConfigSettings> settings;
};

Setup& setup() {
  static Setup* made = [] {
    dispatch::RunLoop::markMainThread();
    auto* s = new Setup;
    s->manager = RCNConfigDBManager::createWithPath(fuzz::scratchPath("rows.db"));
    s->settings = std::make_unique<RCNConfigSettings>(s->manager, "vevivide:__RUDAPP_DEFAULT", "__RUDAPP_DEFAULT",
                                                      "1:1:ios:fuzz");
    return s;
  }();
  return *made;
}

// Runs the main queue until a database completion has come.
void await(const std::function<void(RCNDBCompletion)>& start) {
  bool done = false;
  start([&](bool, const Value&) { done = true; });
  check(dispatch::RunLoop::runUntil([&] { return done; }, 60.0), "the database did not answer");
}

std::vector<Value::Data> pieces(const uint8_t* data, size_t size, size_t count) {
  std::vector<Value::Data> out(count);
  size_t at = 0;
  for (size_t i = 0; i < count && at <= size; ++i) {
    size_t end = at;
    while (end < size && data[end] != 0) ++end;
    out[i].assign(data + at, data + end);
    at = end + 1;
  }
  return out;
}

void readMetadataRow(Setup& s, const uint8_t* data, size_t size) {
  const std::vector<Value::Data> json = pieces(data, size, 5);
  const std::string bundle = s.settings->bundleIdentifier();
  Value row = Value::dictionary({{"bundle_identifier", Value(bundle)},
                                 {"fetch_time", Value(1704067200.0)},
                                 {"digest_per_ns", Value(json[0])},
                                 {"device_context", Value(json[1])},
                                 {"app_context", Value(json[2])},
                                 {"success_fetch_time", Value(json[3])},
                                 {"failure_fetch_time", Value(json[4])},
                                 {"last_fetch_status", Value(int64_t{1})},
                                 {"last_fetch_error", Value(int64_t{0})},
                                 {"last_apply_time", Value(1.0)},
                                 {"last_set_defaults_time", Value(2.0)}});
  s.manager->deleteRecordWithBundleIdentifier(bundle, false);
  await([&](RCNDBCompletion done) { s.manager->insertMetadataTableWithValues(row, done); });
  (void)s.settings->loadConfigFromMetadataTable();
  // What was taken up is used at the next fetch.
  (void)s.settings->shouldThrottle(1704067300.0);
  (void)s.settings->hasMinimumFetchIntervalElapsed(60, 1704067300.0);
  (void)s.settings->nextRequestWithUserProperties(Value::dictionary({{"p", Value("v")}}));
  s.settings->updateMetadataWithFetchSuccessStatus(false, 1704067400.0);
  s.manager->deleteRecordWithBundleIdentifier(bundle, false);
}

void readExperimentRows(Setup& s, const uint8_t* data, size_t size) {
  const std::vector<Value::Data> rows = pieces(data, size, 3);
  for (const char* key : {RCNExperimentTableKeyPayload, RCNExperimentTableKeyMetadata})
    s.manager->deleteExperimentTableForKey(key);
  for (size_t i = 0; i < 2; ++i) {
    await([&](RCNDBCompletion done) { s.manager->insertExperimentTableWithKey(RCNExperimentTableKeyPayload, rows[i], done); });
  }
  await([&](RCNDBCompletion done) {
    s.manager->insertExperimentTableWithKey(RCNExperimentTableKeyMetadata, rows[2], done);
  });
  auto experiment = RCNConfigExperiment::create(s.manager, nullptr);
  // The experiment's own load completes on the main queue before this one.
  await([&](RCNDBCompletion done) { s.manager->loadExperimentWithCompletionHandler(done); });
  for (const Value::Data& payload : experiment->experimentPayloads())
    check(foundation::Json::parse(payload).has_value(), "a payload kept that is no JSON");
  check(experiment->experimentMetadata().isDictionary(), "experiment metadata that is no dictionary");
  (void)experiment->latestStartTimeWithExistingLastStartTime(0);
  bool handled = false;
  experiment->updateExperimentsWithHandler([&](const std::optional<foundation::Error>&) { handled = true; });
  check(dispatch::RunLoop::runUntil([&] { return handled; }, 60.0), "the experiments were not handed on");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessera::fuzz::scratchHome();
  base::Log::setSink([](base::LogLevel, const std::string&) {});
  (void)setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Setup& s = setup();
  if (data[0] % 2 == 0) {
    readMetadataRow(s, data + 1, size - 1);
  } else {
    readExperimentRows(s, data + 1, size - 1);
  }
  return 0;
}
