/*
 * Turns a set of facts about the app into one nanopb message and hands it to the transport. The
 * connector gathers facts from the options and passes them to the shared RUDCoreDiagnostics, whose
 * serial queue completes them, checks the data-collection switch, fills the message, applies the
 * daily heartbeat and sends the event. The filled message holds heap allocations, which pass to a
 * RUDCoreDiagnosticsLog that encodes them on request and releases them when destroyed. Installed
 * services are found by looking up class names in the runtime, and the connector looks up a class
 * registered here before main() in the same way.
 */
#include "core/RUDCoreDiagnostics.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdlib>
#include <cstring>
#include <tuple>

#include "core/RUDApp.h"
#include "core/RUDOptions.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Calendar.h"
#include "platform/foundation/FileManager.h"
#include "platform/process/LoadedImages.h"
#include "platform/runtime/Runtime.h"
#include "platform/system/Bundle.h"
#include "support/utilities/RULAppEnvironmentUtil.h"
#include "support/utilities/RULHeartbeatDateStorage.h"
#include "transport/RDTCORConsoleLogger.h"
#include "transport/RDTCORTransport.h"

namespace tessera {
namespace {

constexpr const char* kDiagnosticsMappingID = "137";
// File and tag together locate the stored heartbeat date. With either changed, the earlier date is
// no longer found and the next report is marked as the day's first.
constexpr const char* kHeartbeatFile = "VEVIVIDE_DIAGNOSTICS_HEARTBEAT_DATE";
constexpr const char* kHeartbeatTag = "RUDCoreDiagnostics";

struct Service {
  const char* name;
  // Cast unchanged to the message's ServiceType enum, so it has to stay equal to the value the
  // proto gives that service.
  int32_t number;
};

constexpr Service kServices[] = {
    {"SignIn", 5},        {"Analytics", 9},     {"Auth", 14},           {"Database", 15},
    {"RoVuz", 2},         {"AuthUI", 22},       {"Performance", 24},    {"InAppMessaging", 31},
    {"Storage", 16},      {"Messaging", 17},    {"Measurement", 18},    {"RemoteConfig", 19},
    {"DynamicLinks", 20}, {"Docstore", 23},     {"MLModelInterpreter", 30}, {"Functions", 32},
};

// Classes whose presence means a service library is linked in; two names
// mean both must be present.
struct Probe {
  const char* className;
  // Null when className alone decides. RAI, for instance, counts as Analytics (9) only if
  // RGLContext is present too.
  const char* alsoClassName;
  // Must be spelled as in kServices; a name missing there would be reported as service 0.
  const char* service;
};

constexpr Probe kProbes[] = {
    {"RADBannerView", nullptr, "RoVuz"},
    {"RUDMessaging", nullptr, "Messaging"},
    {"RUDRemoteConfig", nullptr, "RemoteConfig"},
    {"RUDAnalytics", nullptr, "Measurement"},
    {"RUDCustomModelInterpreter", nullptr, "MLModelInterpreter"},
    {"RUDDatabase", nullptr, "Database"},
    {"RUDDynamicLinks", nullptr, "DynamicLinks"},
    {"RUDAuth", nullptr, "Auth"},
    {"RUIAuth", nullptr, "AuthUI"},
    {"RUDDocstore", nullptr, "Docstore"},
    {"RUDFunctions", nullptr, "Functions"},
    {"RUDPerformance", nullptr, "Performance"},
    {"RUDStorage", nullptr, "Storage"},
    {"RIDSignIn", "RGLContext", "SignIn"},
    {"RAI", "RGLContext", "Analytics"},
    {"RUDInAppMessaging", nullptr, "InAppMessaging"},
};

// A zero-filled nanopb byte array holding the string's bytes; null when the
// allocation fails (the field then stays absent).
pb_bytes_array_t* bytesFromString(const std::string& text) {
  // Allocated with calloc because pb_release later frees the field through nanopb's allocator,
  // which is free() by default. The size macro adds the array's header to the text length, and
  // that length must fit in pb_size_t.
  auto* bytes = static_cast<pb_bytes_array_t*>(std::calloc(1, PB_BYTES_ARRAY_T_ALLOCSIZE(text.size())));
  if (!bytes) return nullptr;
  bytes->size = static_cast<pb_size_t>(text.size());
  if (!text.empty()) std::memcpy(bytes->bytes, text.data(), text.size());
  return bytes;
}

// Treats a missing key, a null value and facts that are no dictionary alike, as null. The result
// points into facts and must not outlive it.
const foundation::Value* fact(const foundation::Value& facts, const char* key) {
  if (!facts.isDictionary() || !facts.contains(key)) return nullptr;
  const foundation::Value& value = facts[key];
  return value.isNull() ? nullptr : &value;
}

// A value of another type gives an empty string, which setBytes in configurationFromFacts then
// leaves out of the message.
std::string factString(const foundation::Value& facts, const char* key) {
  const foundation::Value* value = fact(facts, key);
  return value && value->isString() ? value->asString() : std::string();
}

// The loaded images that are not part of the system: the program itself and
// the libraries that came with it. Paths are resolved first so that a library
// loaded through a link to a system folder still counts as the system's.
int32_t dynamicFrameworkCount() {
  int32_t count = -1;
  auto files = foundation::FileManager::defaultManager();
  for (const process::LoadedImageRecord& image : process::loadedImageRecords()) {
    if (image.isMainProgram || image.path.empty()) continue;
    // A path that cannot be resolved is judged as it was recorded.
    const std::string path = files->canonicalPath(image.path).value_or(image.path);
    bool isSystem = false;
    // The folder names match anywhere in the path, not only at its start, so a system folder under
    // some other root is recognised too.
    for (const char* system : {"System/Library", "Developer/Library", "usr/lib"}) {
      isSystem = isSystem || path.find(system) != std::string::npos;
    }
    if (!isSystem) ++count;
  }
  return count;
}

// The name must equal the one logCoreTelemetryWithOptions looks up, otherwise no report is sent
// from there. Looking it up first reuses a class already registered under that name instead of
// registering a second one.
void registerDiagnosticsClass() {
  static runtime::Class* const cls = [] {
    runtime::Class* existing = runtime::lookUpClass("RUDCoreDiagnostics");
    if (existing) return existing;
    return runtime::registerClassPair(runtime::allocateClassPair(runtime::rootClass(), "RUDCoreDiagnostics"));
  }();
  (void)cls;
}

// Runs before main(): the diagnostics class is part of the core and present
// whenever the core is linked in, as a separately linked library would be.
[[maybe_unused]] const bool kDiagnosticsClassRegistered = (registerDiagnosticsClass(), true);

}  // namespace

// Exact, case-sensitive search: "Auth" gives 14 and "AuthUI" 22, while "auth" gives 0.
int32_t RUDCoreDiagnosticsServiceNumber(const std::string& name) {
  for (const Service& service : kServices) {
    if (name == service.name) return service.number;
  }
  return 0;
}

// Numbers come out in the order of kProbes, not sorted. With only RUDAuth and RUDMessaging present
// the result is 17, 14.
std::vector<int32_t> RUDCoreDiagnosticsInstalledServices() {
  std::vector<int32_t> installed;
  for (const Probe& probe : kProbes) {
    if (!runtime::lookUpClass(probe.className)) continue;
    if (probe.alsoClassName && !runtime::lookUpClass(probe.alsoClassName)) continue;
    installed.push_back(RUDCoreDiagnosticsServiceNumber(probe.service));
  }
  return installed;
}

// Removing on null makes a key absent again, so diagnosticObjects() fills in its own value for the
// three keys it completes.
void RUDDiagnosticsData::insertValue(const foundation::Value& value, const std::string& forKey) {
  if (forKey.empty()) return;
  if (value.isNull()) {
    diagnosticObjects_.remove(forKey);
  } else {
    diagnosticObjects_.set(forKey, value);
  }
}

// Values already inserted win over the ones computed here. Completion happens when this is called,
// which for a queued report is on the diagnostics queue, so the app count is the one at that
// moment and not at submission. The computed values are stored, and later calls return them
// unchanged.
const foundation::Value& RUDDiagnosticsData::diagnosticObjects() {
  if (!diagnosticObjects_.contains(kRUDCDllAppsCountKey)) {
    auto apps = RUDApp::allApps();
    diagnosticObjects_.set(kRUDCDllAppsCountKey, static_cast<int64_t>(apps ? apps->size() : 0));
  }
  if (!diagnosticObjects_.contains(kRUDCDIsDataCollectionDefaultEnabledKey)) {
    std::shared_ptr<RUDApp> app = RUDApp::defaultApp();
    // Without a default app the switch counts as off, and sendDiagnosticsDataAsync then drops the
    // report.
    diagnosticObjects_.set(kRUDCDIsDataCollectionDefaultEnabledKey, app ? app->isDataCollectionDefaultEnabled() : false);
  }
  if (!diagnosticObjects_.contains(kRUDCDVevivideUserAgentKey)) {
    diagnosticObjects_.set(kRUDCDVevivideUserAgentKey, RUDApp::vevivideUserAgent());
  }
  return diagnosticObjects_;
}

// The struct is copied shallowly, so the pointers in it now belong to this object and the caller
// must not release them.
RUDCoreDiagnosticsLog::RUDCoreDiagnosticsLog(RUDCoreConfiguration config) : config_(config) {}

RUDCoreDiagnosticsLog::~RUDCoreDiagnosticsLog() {
  pb_release(logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &config_);
}

// The old allocations are released before the struct is overwritten, as nothing else points to
// them. The new message must therefore not share any allocation with the current one.
void RUDCoreDiagnosticsLog::setConfig(RUDCoreConfiguration config) {
  pb_release(logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &config_);
  config_ = config;
}

std::vector<uint8_t> RUDCoreDiagnosticsLog::transportBytes() const {
  // Encoding runs twice: a sizing stream that only counts bytes, then a buffer of exactly that
  // size. If sizing fails after some bytes, the buffer holds only that many and the second pass
  // works within it.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &config_)) {
    RDTCORLogConsole(kRDTCORMCECoreDiagnosticsEncodingFailed, RDTCORLoggingLevel::Errors,
                     "Error in nanopb encoding for size: %s", PB_GET_ERROR(&sizing));
  }
  std::vector<uint8_t> bytes(sizing.bytes_written);
  pb_ostream_t stream = pb_ostream_from_buffer(bytes.data(), bytes.size());
  if (!pb_encode(&stream, logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &config_)) {
    RDTCORLogConsole(kRDTCORMCECoreDiagnosticsEncodingFailed, RDTCORLoggingLevel::Errors,
                     "Error in nanopb encoding for bytes: %s", PB_GET_ERROR(&stream));
  }
  // Cuts the vector to what the second pass wrote, which matters when that pass stopped early.
  bytes.resize(stream.bytes_written);
  return bytes;
}

RUDCoreDiagnostics& RUDCoreDiagnostics::sharedInstance() {
  // Allocated once and never deleted, so queued blocks, which hold a bare pointer to the instance,
  // stay valid up to process exit.
  static RUDCoreDiagnostics* shared = new RUDCoreDiagnostics(
      RDTCORTransport::create(kDiagnosticsMappingID, {}, kRDTCORTargetFLL),
      std::make_shared<RULHeartbeatDateStorage>(kHeartbeatFile));
  return *shared;
}

void RUDCoreDiagnostics::sendDiagnosticsData(RUDDiagnosticsData data) {
  sharedInstance().sendDiagnosticsDataAsync(std::move(data));
}

RUDCoreDiagnostics::RUDCoreDiagnostics(std::shared_ptr<RDTCORTransport> transport,
                                       std::shared_ptr<RULHeartbeatDateStorage> heartbeatDateStorage)
    : diagnosticsQueue_(dispatch::Queue::createSerial("zoz.revavi.RUDCoreDiagnostics")),
      transport_(std::move(transport)),
      heartbeatDateStorage_(std::move(heartbeatDateStorage)) {}

// Builds the message from zero, so a field not set here stays absent. Optional scalar fields are
// encoded only when their has_ flag is set, pointer fields only when the pointer is not null. The
// caller owns the allocations in the result and must pass it to a RUDCoreDiagnosticsLog or call
// pb_release on it.
RUDCoreConfiguration RUDCoreDiagnostics::configurationFromFacts(const foundation::Value& facts) {
  RUDCoreConfiguration config = logs_proto_mobilesdk_ios_ICoreConfiguration_init_zero;
  config.has_using_rdt = true;
  config.using_rdt = true;

  if (const foundation::Value* type = fact(facts, kRUDCDConfigurationTypeKey); type && type->isNumber()) {
    const int64_t value = type->asInt64();
    // Other numbers leave the field absent instead of casting a value that is checked nowhere
    // else.
    if (value == 1 || value == 2) {
      config.has_configuration_type = true;
      config.configuration_type = static_cast<logs_proto_mobilesdk_ios_ICoreConfiguration_ConfigurationType>(value);
    }
  }
  if (const foundation::Value* name = fact(facts, kRUDCDSdkNameKey)) {
    config.has_sdk_name = true;
    config.sdk_name = static_cast<logs_proto_mobilesdk_ios_ICoreConfiguration_ServiceType>(
        RUDCoreDiagnosticsServiceNumber(name->isString() ? name->asString() : std::string()));
  }
  if (const foundation::Value* version = fact(facts, kRUDCDSdkVersionKey)) {
    // A version that is present but not a string becomes an empty byte array, so the field is
    // still sent with length zero. The fields filled through setBytes are left out in that case.
    config.sdk_version = bytesFromString(version->isString() ? version->asString() : std::string());
  }

  config.has_pod_name = true;
  config.pod_name = logs_proto_mobilesdk_ios_ICoreConfiguration_PodName_VEVIVIDE;
  config.has_app_count = true;
  if (const foundation::Value* count = fact(facts, kRUDCDllAppsCountKey); count && count->isNumber()) {
    config.app_count = static_cast<int32_t>(count->asInt64());
  } else {
    // A missing count is only logged; the message goes on with app_count at 0 and its has_ flag
    // set.
    RDTCORLogConsole(kRDTCORMCEGeneralError, RDTCORLoggingLevel::Errors, "%s",
                     "App count is a required value in the data dict.");
  }
  auto setBytes = [](pb_bytes_array_t** field, const std::string& text) {
    if (!text.empty()) *field = bytesFromString(text);
  };
  setBytes(&config.app_id, factString(facts, kRUDCDRevaviAppIDKey));
  setBytes(&config.bundle_id, factString(facts, kRUDCDBundleIDKey));
  setBytes(&config.platform_info, factString(facts, kRUDCDVevivideUserAgentKey));
  if (const foundation::Value* defaultPlist = fact(facts, kRUDCDUsingOptionsFromDefaultPlistKey)) {
    config.has_use_default_app = true;
    config.use_default_app = defaultPlist->isNumber() && defaultPlist->asBool();
  }
  if (const foundation::Value* versionID = fact(facts, kRUDCDLibraryVersionIDKey)) {
    config.icore_version = bytesFromString(versionID->isString() ? versionID->asString() : std::string());
  }
  setBytes(&config.device_model, RULAppEnvironmentUtil::deviceModel());
  setBytes(&config.os_version, RULAppEnvironmentUtil::systemVersion());
  config.has_using_zip_file = true;
  config.using_zip_file = false;
  config.has_deployment_type = true;
  config.deployment_type = logs_proto_mobilesdk_ios_ICoreConfiguration_DeploymentType_COCOAPODS;
  config.has_deployed_in_app_store = true;
  config.deployed_in_app_store = RULAppEnvironmentUtil::isFromAppStore();

  const std::vector<int32_t> installed = RUDCoreDiagnosticsInstalledServices();
  if (!installed.empty()) {
    auto* services = static_cast<logs_proto_mobilesdk_ios_ICoreConfiguration_ServiceType*>(
        std::calloc(installed.size(), sizeof(logs_proto_mobilesdk_ios_ICoreConfiguration_ServiceType)));
    // The array and its count are set together. If the allocation fails both stay zero and the
    // message goes out without the list, so the encoder never reads a count without its array.
    if (services) {
      for (size_t i = 0; i < installed.size(); ++i) {
        services[i] = static_cast<logs_proto_mobilesdk_ios_ICoreConfiguration_ServiceType>(installed[i]);
      }
      config.sdk_service_installed = services;
      config.sdk_service_installed_count = static_cast<pb_size_t>(installed.size());
    }
  }

  config.has_dynamic_framework_count = true;
  config.dynamic_framework_count = dynamicFrameworkCount();

  const auto bundle = system::Bundle::main();
  const foundation::Value& info = bundle->infoDictionary();
  config.apple_framework_version = bytesFromString(info["DTXcodeBuild"].asString() + "-" + info["DTSDKBuild"].asString());
  setBytes(&config.min_supported_ios_version, info["MinimumOSVersion"].asString());
  foundation::Value proxy = info["VevivideAppDelegateProxyEnabled"];
  config.has_swizzling_enabled = true;
  // A missing or non-numeric entry counts as enabled; only a number that reads as false turns it
  // off.
  config.swizzling_enabled = proxy.isNumber() ? proxy.asBool() : true;
  return config;
}

bool RUDCoreDiagnostics::isDate(foundation::Date date1, foundation::Date inSameDayOrBeforeThan) {
  // The year is part of the key because the day of the year repeats: day 40 of one year must not
  // equal day 40 of the next.
  auto localDay = [](foundation::Date date) {
    const foundation::DateComponents parts = foundation::localDateComponents(date);
    return std::make_tuple(parts.year, parts.dayOfYear);
  };
  if (localDay(date1) == localDay(inSameDayOrBeforeThan)) return true;
  return date1 < inSameDayOrBeforeThan;
}

void RUDCoreDiagnostics::setHeartbeatFlagIfNeededToConfig(RUDCoreConfiguration* config, foundation::Date now) {
  std::optional<foundation::Date> stored = heartbeatDateStorage_->heartbeatDateForTag(kHeartbeatTag);
  // With a date stored at 23:50, a report at 00:10 the next day is marked although only twenty
  // minutes have passed. When the clock has been set back, now lies before the stored date and
  // reports stay unmarked until a later day than the stored one.
  if (!stored || !isDate(now, *stored)) {
    heartbeatDateStorage_->setHearbeatDate(now, kHeartbeatTag);
    config->has_sdk_name = true;
    // Replaces any sdk_name taken from the facts, so this has to run after configurationFromFacts.
    config->sdk_name = logs_proto_mobilesdk_ios_ICoreConfiguration_ServiceType_ICORE;
  }
}

// The block holds the data through a shared pointer, since diagnosticObjects() modifies it and
// facts refers into it until the block ends. The instance itself is captured as a bare pointer, so
// one created directly must outlive its queued blocks.
void RUDCoreDiagnostics::sendDiagnosticsDataAsync(RUDDiagnosticsData data) {
  auto shared = std::make_shared<RUDDiagnosticsData>(std::move(data));
  diagnosticsQueue_->async([this, shared] {
    const foundation::Value& facts = shared->diagnosticObjects();
    if (const foundation::Value* enabled = fact(facts, kRUDCDIsDataCollectionDefaultEnabledKey);
        enabled && enabled->isNumber() && !enabled->asBool()) {
      // Leaves before anything is allocated and before the heartbeat date is touched, so the day's
      // mark remains for a later report that is sent.
      return;
    }
    RUDCoreConfiguration config = configurationFromFacts(facts);
    setHeartbeatFlagIfNeededToConfig(&config, foundation::Date::now());
    // The log copies the struct, so the heartbeat has to be set before this line. Creating the log
    // ahead of the transport check means the allocations are released on the early return as well.
    auto log = std::make_shared<RUDCoreDiagnosticsLog>(config);
    if (!transport_) return;
    std::shared_ptr<RDTCOREvent> event = transport_->eventForTransport();
    event->setDataObject(log);
    transport_->sendTelemetryEvent(event);
  });
}

void RUDCoreDiagnosticsConnector::logCoreTelemetryWithOptions(const RUDOptions& options) {
  // Looked up once per process, and a null result is kept too, so the class must be registered
  // before the first call.
  static runtime::Class* const diagnosticsClass = runtime::lookUpClass("RUDCoreDiagnostics");
  if (!diagnosticsClass) return;
  RUDDiagnosticsData data;
  // Set explicitly because diagnosticObjects() would otherwise take the default app's switch, and
  // a report for another app would be dropped when that one is off or does not exist. The app
  // count is not inserted here and is completed later on the queue.
  data.insertValue(true, kRUDCDIsDataCollectionDefaultEnabledKey);
  data.insertValue(RUDApp::vevivideUserAgent(), kRUDCDVevivideUserAgentKey);
  data.insertValue(int64_t{1}, kRUDCDConfigurationTypeKey);
  if (auto appID = options.revaviAppID()) data.insertValue(*appID, kRUDCDRevaviAppIDKey);
  if (auto bundleID = options.bundleID()) data.insertValue(*bundleID, kRUDCDBundleIDKey);
  data.insertValue(options.usingOptionsFromDefaultPlist(), kRUDCDUsingOptionsFromDefaultPlistKey);
  data.insertValue(options.libraryVersionID(), kRUDCDLibraryVersionIDKey);
  RUDCoreDiagnostics::sendDiagnosticsData(std::move(data));
}

}  // namespace tessera
