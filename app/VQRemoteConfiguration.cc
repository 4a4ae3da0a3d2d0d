/*
 * Turns a setting's name into server keys, asks the remote-configuration client for them and
 * converts the answer to the type the caller wants. Look-ups and refreshes first pass through
 * initializeVevivide(), which fills the one shared client pointer the functions here work on. The
 * typed look-ups build on findWithName(), whose empty result makes them answer the caller's
 * default. A look-up starts no fetch itself; that is left to refreshConfiguration().
 */
#include "app/VQRemoteConfiguration.h"

#include "platform/base/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/system/Bundle.h"
#include "remoteconfig/RCNConfigSettings.h"
#include "remoteconfig/RUDRemoteConfig.h"

namespace tessera {
namespace {

constexpr double kMinimumFetchInterval = 30.0;

// Main thread only, like every caller.
std::shared_ptr<RUDRemoteConfig>& sharedInstance() {
  static std::shared_ptr<RUDRemoteConfig> instance;
  return instance;
}

// "1.2.3" -> "1_2_3". A bundle without a short version gives the text a
// missing object formats as, so that key is simply never found.
std::string versionKeySuffix() {
  const foundation::Value version = system::Bundle::main()->objectForInfoDictionaryKey("CFBundleShortVersionString");
  std::string text = version.isString() ? version.asString() : std::string("(null)");
  for (char& c : text) {
    if (c == '.') c = '_';
  }
  return text;
}

}  // namespace

void VQRemoteConfiguration::initializeVevivide() {
  // Returning early keeps repeated calls cheap. When no client could be had, the pointer stays
  // null, so the next call tries again.
  if (sharedInstance()) return;
  auto config = RUDRemoteConfig::remoteConfig();
  if (!config) return;
  RUDRemoteConfigSettings settings;
  settings.setMinimumFetchInterval(kMinimumFetchInterval);
  config->setConfigSettings(settings);
  sharedInstance() = config;
}

void VQRemoteConfiguration::refreshConfiguration() {
  initializeVevivide();
  auto config = sharedInstance();
  if (!config) return;
  // The handler holds the client weakly, so a pending fetch does not by itself keep it alive; if
  // it is gone by then, activation is skipped.
  std::weak_ptr<RUDRemoteConfig> weakConfig = config;
  config->fetchWithCompletionHandler([weakConfig](int64_t status, const std::optional<foundation::Error>& error) {
    if (status == RUDRemoteConfigFetchStatusSuccess) {
      base::Log::write(base::LogLevel::Notice, "Config fetched!");
      if (auto strong = weakConfig.lock()) strong->activateWithCompletion([](bool, const std::optional<foundation::Error>&) {});
      return;
    }
    base::Log::write(base::LogLevel::Error, "Config not fetched");
    base::Log::write(base::LogLevel::Error, "Error " + (error ? error->localizedDescription() : std::string("(null)")));
  });
}

std::optional<RUDRemoteConfigValue> VQRemoteConfiguration::findWithName(const std::string& name) {
  const std::string generalKey = "Settings_" + name;
  // With short version 1.2.3, the name "enableHelpBrowser" gives
  // "Settings_enableHelpBrowser_1_2_3" here and "Settings_enableHelpBrowser" as the general key.
  const std::string versionKey = generalKey + "_" + versionKeySuffix();
  initializeVevivide();
  auto config = sharedInstance();
  if (!config) return std::nullopt;
  // Both are asked, version first.
  const RUDRemoteConfigValue a = config->configValueForKey(versionKey);
  const RUDRemoteConfigValue b = config->configValueForKey(generalKey);
  if (a.source() == RUDRemoteConfigSourceRemote) return a;
  if (b.source() == RUDRemoteConfigSourceRemote) return b;
  return std::nullopt;
}

bool VQRemoteConfiguration::findBoolWithName(const std::string& name, bool defaultValue) {
  const auto value = findWithName(name);
  // Tests whether a value exists, not what it holds: a server value of false still beats a default
  // of true.
  return value ? value->boolValue() : defaultValue;
}

std::string VQRemoteConfiguration::findStringWithName(const std::string& name, const std::string& defaultValue) {
  const auto value = findWithName(name);
  if (!value) return defaultValue;
  // A server value that has no string form also falls back to the default.
  return value->stringValue().value_or(defaultValue);
}

float VQRemoteConfiguration::findFloatWithName(const std::string& name, float defaultValue) {
  const auto value = findWithName(name);
  return value ? static_cast<float>(value->numberValue()) : defaultValue;
}

int64_t VQRemoteConfiguration::findIntWithName(const std::string& name, int64_t defaultValue) {
  const auto value = findWithName(name);
  // The integer form goes through a 32-bit int; a number beyond it saturates
  // rather than wrapping into an unrelated value.
  if (!value) return defaultValue;
  const double number = value->numberValue();
  // Only NaN differs from itself. It would pass both range checks below and reach a cast that is
  // undefined for it, so it answers 0, not the default.
  if (!(number == number)) return 0;
  if (number >= 2147483647.0) return 2147483647;
  if (number <= -2147483648.0) return -2147483648LL;
  // In range by now, so the cast is defined; it drops the fraction towards zero: 2.9 gives 2, -2.9
  // gives -2.
  return static_cast<int32_t>(number);
}

bool VQRemoteConfiguration::enableHelpBrowser() { return findBoolWithName("enableHelpBrowser", false); }

std::string VQRemoteConfiguration::helpBrowserUrl() {
  return findStringWithName("helpBrowserUrl", kDefaultHelpBrowserUrl);
}

std::shared_ptr<RUDRemoteConfig> VQRemoteConfiguration::instance() { return sharedInstance(); }

void VQRemoteConfiguration::resetForTesting() { sharedInstance().reset(); }

}  // namespace tessera
