/*
 * Keeps one process-wide pair of consent settings and source number, and turns it into yes/no
 * answers, a signal string and a readable line. Setters post a block to the serial queue and
 * return at once; getters wait on the same queue and hand back a copy. The denied checks and the
 * withdrawal check consult the remote config switch first and answer false while it is off,
 * whatever is stored. The two builders that read a dictionary or the plist return fresh settings
 * without touching the stored state.
 */
#include "measurement/engine/APMConsentSettingsUtil.h"

#include <cctype>

#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "platform/dispatch/Queue.h"
#include "platform/system/Bundle.h"

namespace tessera {
namespace {

using foundation::Value;

struct ConsentState {
  Value settings;
  int64_t source = 100;
};

// Touched only on the queue.
ConsentState& consentState() {
  // The object is not deleted, so a block still running on the queue at process exit does not
  // reach a destroyed state.
  static auto* instance = new ConsentState;
  return *instance;
}

std::string lowercased(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isDenied(const Value& value) { return value.isString() && lowercased(value.asString()) == "denied"; }

// "Denied" gives '0' and "GRANTED" gives '1'; another word such as "yes" gives '-', just as an
// absent entry does.
char signalCharacter(const Value& value) {
  if (!value.isString()) return '-';
  std::string lower = lowercased(value.asString());
  return lower == "denied" ? '0' : lower == "granted" ? '1' : '-';
}

bool deniedOnQueue(const char* key) {
  if (!APMMeasurement::remoteConfig()->isConsentSettingsEnabled()) return false;
  bool denied = false;
  APMConsentSettingsUtil::serialQueue()->sync([&] { denied = isDenied(consentState().settings[key]); });
  return denied;
}

}  // namespace

std::shared_ptr<dispatch::Queue> APMConsentSettingsUtil::serialQueue() {
  static auto* queue = [] {
    auto made = dispatch::Queue::createSerial("APMConsentSettingsUtilQueue");
    made->setTargetQueue(dispatch::Queue::global(dispatch::Priority::Low));
    return new std::shared_ptr<dispatch::Queue>(std::move(made));
  }();
  return *queue;
}

Value APMConsentSettingsUtil::consentSettings() {
  Value settings;
  serialQueue()->sync([&] { settings = consentState().settings; });
  return settings;
}

int64_t APMConsentSettingsUtil::consentSource() {
  int64_t source = 0;
  serialQueue()->sync([&] { source = consentState().source; });
  return source;
}

void APMConsentSettingsUtil::setConsentSettings(const Value& settings) {
  serialQueue()->async([settings] {
    // A value that is neither null nor a dictionary clears the settings but keeps the source; just
    // null resets both.
    consentState().settings = settings.isDictionary() ? settings : Value();
    if (settings.isNull()) consentState().source = 100;
  });
}

void APMConsentSettingsUtil::setConsentSource(int64_t source) {
  serialQueue()->async([source] { consentState().source = source; });
}

void APMConsentSettingsUtil::updateSettings(const Value& settings) {
  serialQueue()->async([settings] {
    // The merge reads and writes inside one block, so two updates in a row cannot lose each
    // other's entries. Laying {ad: denied} over {ad: granted, analytics: granted} leaves analytics
    // granted; the source is not changed.
    Value merged = consentState().settings.isDictionary() ? consentState().settings : Value::dictionary();
    for (const auto& [key, value] : settings.asDictionary()) merged.set(key, value);
    consentState().settings = merged;
  });
}

bool APMConsentSettingsUtil::isAdStorageDenied() { return deniedOnQueue(kAPMConsentAdStorage); }
bool APMConsentSettingsUtil::isAnalyticsStorageDenied() { return deniedOnQueue(kAPMConsentAnalyticsStorage); }

// With 30 stored, 30 and 20 pass but 40 does not.
bool APMConsentSettingsUtil::isConsentSourceHigherPriority(int64_t source) { return consentSource() >= source; }

bool APMConsentSettingsUtil::didWithdrawPreviousConsent(const Value& previous) {
  if (!APMMeasurement::remoteConfig()->isConsentSettingsEnabled()) return false;
  // Null is let through: with no earlier settings nothing was denied, so a first denial counts as
  // a withdrawal.
  if (!previous.isNull() && !previous.isDictionary()) return false;
  Value current = consentSettings();
  if (!current.isDictionary() || previous == current) return false;
  for (const char* key : {kAPMConsentAdStorage, kAPMConsentAnalyticsStorage}) {
    if (!isDenied(previous[key]) && isDenied(current[key])) return true;
  }
  return false;
}

Value APMConsentSettingsUtil::consentSettingsFromDictionary(const Value& dictionary) {
  Value result = Value::dictionary();
  for (const char* key : {kAPMConsentAdStorage, kAPMConsentAnalyticsStorage})
    if (dictionary.contains(key)) result.set(key, dictionary[key]);
  return result;
}

Value APMConsentSettingsUtil::consentSettingsFromPlist() {
  Value result = Value::dictionary();
  std::shared_ptr<system::Bundle> bundle = system::Bundle::main();
  const std::pair<const char*, const char*> keys[] = {
      {"REVAVI_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", kAPMConsentAdStorage},
      {"REVAVI_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", kAPMConsentAnalyticsStorage},
  };
  for (const auto& [plistKey, settingKey] : keys) {
    Value value = bundle->objectForInfoDictionaryKey(plistKey);
    // A plist value that is not a number leaves its key out, so it counts as neither granted nor
    // denied.
    if (value.isNumber()) result.set(settingKey, value.asBool() ? "granted" : "denied");
  }
  return result;
}

std::optional<std::string> APMConsentSettingsUtil::consentSignals() {
  std::shared_ptr<APMRemoteConfig> config = APMMeasurement::remoteConfig();
  if (!config->isConsentSettings3PEnabled() || !config->isConsentSettingsEnabled()) return std::nullopt;
  Value settings = consentSettings();
  // Starting from a std::string makes + append the character; on the bare literal it would move a
  // pointer. Ad storage denied with analytics absent gives "G10-".
  return std::string("G1") + signalCharacter(settings[kAPMConsentAdStorage]) +
         signalCharacter(settings[kAPMConsentAnalyticsStorage]);
}

std::string APMConsentSettingsUtil::description() {
  Value settings = consentSettings();
  auto shown = [&](const char* key) {
    const Value& value = settings[key];
    return value.isNull() ? std::string("granted") : value.description();
  };
  return std::string(kAPMConsentAdStorage) + " is " + shown(kAPMConsentAdStorage) + ". " +
         kAPMConsentAnalyticsStorage + " is " + shown(kAPMConsentAnalyticsStorage) + ".";
}

void APMConsentSettingsUtil::resetForTesting() {
  // Waiting here means earlier queued writes have run and are wiped before the call returns.
  serialQueue()->sync([] { consentState() = ConsentState(); });
}

}  // namespace tessera
