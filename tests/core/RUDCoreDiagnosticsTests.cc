/*
 * Follows diagnostics from collected facts to a stored event. RUDDiagnosticsData gathers facts,
 * configurationFromFacts turns them into a nanopb message, RUDCoreDiagnosticsLog encodes it, and
 * Decoded reads the bytes back, so the checks see what really went over the wire. Other tests feed
 * the heartbeat chosen dates, post the notification that the app became active and wait for the
 * event file, and look up service numbers. Tests that configure the default app reset the apps at
 * the end, since that state is shared by the program.
 */
#include "core/RUDCoreDiagnostics.h"

#include <gtest/gtest.h>
#include <pb_decode.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/RUDApp.h"
#include "core/RUDOptions.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/ApplicationNotifications.h"
#include "support/utilities/RULHeartbeatDateStorage.h"
#include "transport/RDTCORFlatFileStorage.h"
#include "transport/RDTCORTransport.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

using foundation::Value;

// The encoded message decoded again, owning its allocations.
struct Decoded {
  // Starts with null pointers and cleared has_ flags, so a field that is absent from the bytes can
  // be recognised after decoding.
  RUDCoreConfiguration message = logs_proto_mobilesdk_ios_ICoreConfiguration_init_zero;
  explicit Decoded(const std::vector<uint8_t>& bytes) {
    pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
    EXPECT_TRUE(pb_decode(&stream, logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &message));
  }
  // The decoder allocates pointer fields such as app_id on the heap; this frees them together with
  // the message. Pointers taken from message are dead once the Decoded is gone.
  ~Decoded() { pb_release(logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &message); }
  static std::string text(const pb_bytes_array_t* bytes) {
    // Keeps an absent field apart from an empty one: null gives "(absent)", zero bytes give "".
    // The size is passed because the bytes carry no terminator.
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->bytes), bytes->size) : "(absent)";
  }
};

TEST(RUDCoreDiagnosticsTest, TheMessageCarriesTheFactsThroughTheWire) {
  RUDApp::configure();
  RUDDiagnosticsData data;
  data.insertValue(int64_t{1}, kRUDCDConfigurationTypeKey);
  data.insertValue("1:9:ios:f00d", kRUDCDRevaviAppIDKey);
  data.insertValue("org.tessera.camera", kRUDCDBundleIDKey);
  data.insertValue(true, kRUDCDUsingOptionsFromDefaultPlistKey);
  data.insertValue("", kRUDCDLibraryVersionIDKey);
  // A name without a service number: it is sent as an explicit 0, with has_sdk_name set, instead
  // of being left out.
  data.insertValue("NotAService", kRUDCDSdkNameKey);
  data.insertValue("4.5.6", kRUDCDSdkVersionKey);
  data.insertValue(Value(), kRUDCDSdkVersionKey);  // a null value removes the fact
  const Value& facts = data.diagnosticObjects();
  // Neither of these two facts was inserted above, so the data object supplies them itself. The
  // count is 1 because one app is configured.
  EXPECT_EQ(facts[kRUDCDllAppsCountKey].asInt64(), 1);
  EXPECT_TRUE(facts[kRUDCDIsDataCollectionDefaultEnabledKey].asBool());

  RUDCoreDiagnosticsLog log(RUDCoreDiagnostics::configurationFromFacts(facts));
  Decoded decoded(log.transportBytes());
  const RUDCoreConfiguration& m = decoded.message;
  EXPECT_TRUE(m.has_configuration_type);
  EXPECT_EQ(m.configuration_type, 1);
  EXPECT_EQ(Decoded::text(m.app_id), "1:9:ios:f00d");
  EXPECT_EQ(Decoded::text(m.bundle_id), "org.tessera.camera");
  EXPECT_TRUE(m.has_use_default_app && m.use_default_app);
  EXPECT_EQ(Decoded::text(m.icore_version), "");  // present, empty
  EXPECT_TRUE(m.has_sdk_name);
  EXPECT_EQ(m.sdk_name, 0);
  EXPECT_EQ(m.sdk_version, nullptr);
  EXPECT_EQ(m.pod_name, 2);
  EXPECT_EQ(m.app_count, 1);
  EXPECT_EQ(m.deployment_type, 1);
  // A field that was never sent would also read as false, so the has_ flag is needed to show that
  // false was sent on purpose.
  EXPECT_TRUE(m.has_using_zip_file && !m.using_zip_file);
  EXPECT_TRUE(m.has_using_rdt && m.using_rdt);
  EXPECT_TRUE(m.has_swizzling_enabled && m.swizzling_enabled);
  EXPECT_EQ(Decoded::text(m.apple_framework_version), "-");  // no build facts in our Info.plist
  EXPECT_EQ(m.min_supported_ios_version, nullptr);
  EXPECT_EQ(Decoded::text(m.platform_info), RUDApp::vevivideUserAgent());
  EXPECT_NE(m.device_model, nullptr);
  EXPECT_GE(m.dynamic_framework_count, 0);  // at least the test program itself
  RUDApp::resetApps();
}

// The dates are passed in, so days go by without waiting. The first check needs a storage that
// holds no date under this tag yet.
TEST(RUDCoreDiagnosticsTest, TheHeartbeatMarksTheFirstReportOfEachLaterDay) {
  auto storage = std::make_shared<RULHeartbeatDateStorage>("VEVIVIDE_DIAGNOSTICS_HEARTBEAT_DATE");
  RUDCoreDiagnostics diagnostics(nullptr, storage);
  // Starts from a zeroed message on each call, so a mark left by an earlier call cannot be
  // mistaken for a new one.
  auto marked = [&](foundation::Date now) {
    RUDCoreConfiguration config = logs_proto_mobilesdk_ios_ICoreConfiguration_init_zero;
    diagnostics.setHeartbeatFlagIfNeededToConfig(&config, now);
    return config.has_sdk_name && config.sdk_name == 1;
  };
  const foundation::Date noon = foundation::Date::fromTimeIntervalSince1970(1781265600);  // 2026-06-12 12:00 UTC
  EXPECT_TRUE(marked(noon));
  EXPECT_FALSE(marked(noon.addingTimeInterval(60)));
  // Marks the report and stores noon of the 13th, which the checks below are measured against.
  // Noon of the 12th lies before it, 13:00 on the 13th is just one hour after it, and noon of the
  // 14th is a full day later and is marked again.
  EXPECT_TRUE(marked(noon.addingTimeInterval(86400)));
  // The clock moved back: nothing until a day after the stored one.
  EXPECT_FALSE(marked(noon));
  EXPECT_FALSE(marked(noon.addingTimeInterval(86400 + 3600)));
  EXPECT_TRUE(marked(noon.addingTimeInterval(2 * 86400)));
}

TEST(RUDCoreDiagnosticsTest, BecomingActiveStoresATelemetryEventForTheTransport) {
  // Uploads go nowhere (a closed local port), so the stored event stays put.
  setenv("TESSERA_SERVICES_BASE", "http://127.0.0.1:9", 1);
  RDTCORLoadTransport();
  RUDApp::configure();
  foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationDidBecomeActiveNotification);
  const std::filesystem::path folder = std::filesystem::path(RDTCORFlatFileStorage::eventDataStoragePath()) / "1001";
  bool stored = false;
  // Polls, because the event may reach the disk some time after the notification has been posted.
  EXPECT_TRUE(test::waitUntil([&] {
    std::error_code error;
    // The folder may not exist until the first event is written. With the error code the iterator
    // is then simply empty and the next poll tries again, where the other constructor would throw.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      // The length test comes first because size() - 4 is unsigned and would wrap round for a
      // shorter name.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, "-137") == 0) stored = true;
    }
    return stored;
  })) << "the diagnostics were never stored";
  RUDApp::resetApps();
}

TEST(RUDCoreDiagnosticsTest, InstalledServicesAreProbedByClassName) {
  EXPECT_EQ(RUDCoreDiagnosticsServiceNumber("RemoteConfig"), 19);
  // The same 0 that the first test finds in sdk_name for "NotAService".
  EXPECT_EQ(RUDCoreDiagnosticsServiceNumber("Nope"), 0);
  EXPECT_TRUE(RUDCoreDiagnosticsInstalledServices().empty());  // no service library is linked into this test
}

}  // namespace
}  // namespace tessera
