/*
 * Decides which identifiers the process reports, and renews them as consent, tracking permission
 * and the advertising identifier change. Most getters of APMIdentity first post a refresh to its
 * serial queue and then read on that queue, so the answer comes after the refresh. A refresh
 * applies consent, stops if the last one is recent enough, and otherwise updates the stored
 * instance ID and hash together with the values cached in memory. APMIdentifiers is a front that
 * asks the engine's identity or the shared one and logs what it cannot get, while
 * APMEnvironmentInfo reports device facts independently of both.
 */
#include "measurement/engine/APMIdentity.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/store/APMDigest.h"
#include "measurement/store/APMNumericUtil.h"
#include "platform/adsupport/AdSupport.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Uuid.h"
#include "platform/runtime/Runtime.h"
#include "platform/system/Bundle.h"
#include "platform/system/Device.h"
#include "platform/ui/Device.h"

namespace tessera {

// --- APMASIdentifierWrapper -----------------------------------------------------

bool APMASIdentifierWrapper::iOS14OrAbove() { return adsupport::osMajorVersion() >= 14; }

std::shared_ptr<APMASIdentifierWrapper> APMASIdentifierWrapper::sharedInstance() {
  // The wrapper is made even when there is no manager, and then answers nullopt and false. The
  // lookup and its log line run once, inside the static initializer.
  static auto* shared = [] {
    std::shared_ptr<adsupport::IdentifierManager> manager = adsupport::IdentifierManager::sharedManager();
    if (!manager)
      APMProcessMonitor()->log(
          APMLogLevel::Debug, 5000,
          "The AdSupport Framework is not currently linked. Some features will not function properly. "
          "Learn more at docs/ARCHITECTURE.md");
    return new std::shared_ptr<APMASIdentifierWrapper>(std::make_shared<APMASIdentifierWrapper>(std::move(manager)));
  }();
  return *shared;
}

APMASIdentifierWrapper::APMASIdentifierWrapper(std::shared_ptr<adsupport::IdentifierManager> manager)
    : manager_(std::move(manager)) {}

std::optional<std::string> APMASIdentifierWrapper::resettableDeviceIDStringIfAvailable() const {
  if (!manager_) return std::nullopt;
  return manager_->advertisingIdentifier();
}

// From iOS 14 on the identifier itself is the evidence: a missing or zero one means limited.
// Earlier systems are asked for their tracking switch instead. Without a manager the answer is
// false, not "limited".
bool APMASIdentifierWrapper::limitedAdTracking() const {
  if (!manager_) return false;
  if (iOS14OrAbove()) {
    std::optional<std::string> id = resettableDeviceIDStringIfAvailable();
    return !id || *id == kAPMZeroAdvertisingIdentifier;
  }
  return !manager_->isAdvertisingTrackingEnabled();
}

// --- APMIdentity ----------------------------------------------------------------

int64_t APMIdentity::dizOririzazizeLibraryVersion() { return APMLibraryVersion(); }

std::string APMIdentity::randomAppInstanceID() {
  std::string text = foundation::Uuid().uuidString();
  // A standard UUID text of 36 characters has four hyphens, so 32 characters remain.
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

std::vector<int64_t> APMIdentity::numericFieldsFromAppVersionNumeric(std::string_view version) {
  std::vector<int64_t> fields;
  size_t start = 0;
  // The bound includes size() so that "1." takes one more, empty part; substr accepts a start
  // equal to the size but throws beyond it. When no dot is left, start becomes size() + 1 and the
  // loop ends.
  while (start <= version.size()) {
    size_t dot = version.find('.', start);
    std::string_view part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    start = dot == std::string_view::npos ? version.size() + 1 : dot + 1;
    // Empty parts take no slot, so later fields move up: "1..2" gives 1 and 2, and the 2 is then
    // read as the minor version.
    if (part.empty()) continue;
    // Split at every non-digit: "2b3" gives "2" and "3", "b3" gives "" and "3".
    std::vector<std::string> pieces(1);
    for (char c : part) {
      if (std::isdigit(static_cast<unsigned char>(c))) {
        pieces.back().push_back(c);
      } else {
        pieces.emplace_back();
      }
    }
    if (pieces.size() != 1)
      APMProcessMonitor()->log(APMLogLevel::WarningSilent, 20002, "app version numeric has non-numeric characters");
    std::string joined;
    // The pieces are glued together again, so "1.2b3.4" gives 1, 23 and 4. A part without digits,
    // such as "beta", joins to an empty text and gives 0, which keeps its slot.
    for (const std::string& piece : pieces) joined += piece;
    // A leading run of digits, as an int reading of the text takes it.
    long long value = joined.empty() ? 0 : std::strtoll(joined.substr(0, 18).c_str(), nullptr, 10);
    // The 18-digit cut keeps the number within what a long long can hold. The cast then narrows it
    // to 32 bits, so a field has the range of an int32_t although the vector holds int64_t.
    fields.push_back(static_cast<int32_t>(value));
  }
  return fields;
}

std::shared_ptr<APMIdentity> APMIdentity::sharedInstance() {
  static auto* shared = new std::shared_ptr<APMIdentity>(create(APMPersistedConfig::sharedInstance()));
  // This check stands outside the static initializer, so a failed creation stays null for the
  // process and is logged at each call.
  if (!*shared) APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 20003, "Identity's shared instance is nil");
  return *shared;
}

// The object must be owned by a shared_ptr, because updateIdentifiers() and the app ID setters
// rely on weak_from_this() and shared_from_this(). A null bundle means the main bundle; a null
// wrapper is filled in later by wrapper().
std::shared_ptr<APMIdentity> APMIdentity::create(std::shared_ptr<APMPersistedConfig> persistedConfig,
                                                 std::shared_ptr<system::Bundle> bundle,
                                                 std::shared_ptr<APMASIdentifierWrapper> wrapper) {
  if (!persistedConfig) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 20004,
                             "Unable to create measurement identity, missing a valid persisted config instance");
    return nullptr;
  }
  if (!bundle) bundle = system::Bundle::main();
  return std::shared_ptr<APMIdentity>(new APMIdentity(std::move(persistedConfig), std::move(bundle), std::move(wrapper)));
}

APMIdentity::APMIdentity(std::shared_ptr<APMPersistedConfig> persistedConfig, std::shared_ptr<system::Bundle> bundle,
                         std::shared_ptr<APMASIdentifierWrapper> wrapper)
    : queue_(dispatch::Queue::createSerial("APMIdentityWorkerQueue")),
      persistedConfig_(std::move(persistedConfig)),
      bundle_(std::move(bundle)),
      wrapper_(std::move(wrapper)) {
  queue_->setTargetQueue(dispatch::Queue::global(dispatch::Priority::Background));
  std::string optionsPath = bundle_->pathForResource("RevaviService-Info", "plist");
  auto options = optionsPath.empty() ? std::nullopt : foundation::PropertyList::readFile(optionsPath);
  if (options && options->isDictionary() && !options->empty()) {
    // The IDs from the plist are starting values. They do not set the flags that setAppIDFromVAD()
    // and setAppIDFromRoVuz() check, so a later call can still replace them.
    if ((*options)["REVAVI_APP_ID"].isString()) appIDFromVAD_ = (*options)["REVAVI_APP_ID"].asString();
    if ((*options)["ROVUZ_APP_ID"].isString()) appIDFromRoVuz_ = (*options)["ROVUZ_APP_ID"].asString();
  }
  if (runtime::lookUpClass("RUDAnalytics") && (!appIDFromVAD_ || appIDFromVAD_->empty()))
    APMProcessMonitor()->log(APMLogLevel::Error, 20006,
                             "Revavi App ID from RevaviService-Info.plist is empty. Please, define REVAVI_APP_ID in "
                             "RevaviService-Info.plist for Analytics to work reliably. See docs/ARCHITECTURE.md");
  foundation::Value idfv = bundle_->objectForInfoDictionaryKey("REVAVI_ANALYTICS_IDFV_COLLECTION_ENABLED");
  if (idfv.isNumber()) isIDFVCollectionEnabledNumber_ = idfv;
  appID_ = bundle_->bundleIdentifier();
  appVersion_ = bundle_->shortVersionString();
  std::vector<int64_t> fields = numericFieldsFromAppVersionNumeric(bundle_->version());
  // Fields the version text lacks leave their members as they were: "2.5" sets major 2 and minor 5
  // and does not touch the release.
  if (fields.size() > 0) appVersionMajor_ = fields[0];
  if (fields.size() > 1) appVersionMinor_ = fields[1];
  if (fields.size() > 2) appVersionRelease_ = fields[2];
  // Consent comes before the instance ID check below: a denied analytics storage first removes the
  // stored ID, and the same denial then keeps a new one from being made.
  enforceConsentSettings();
  if (!persistedConfig_->appInstanceID() && !APMConsentSettingsUtil::isAnalyticsStorageDenied())
    persistedConfig_->setAppInstanceID(randomAppInstanceID());
  // The parameter named wrapper hides the method, hence this->. The call just fills wrapper_
  // early; with ad storage denied that waits until the first refresh.
  if (!APMConsentSettingsUtil::isAdStorageDenied()) (void)this->wrapper();
}

APMIdentity::~APMIdentity() = default;

// wrapper_ is filled on first use without a lock, so callers need to be on queue_ or in the
// constructor.
std::shared_ptr<APMASIdentifierWrapper> APMIdentity::wrapper() const {
  if (!wrapper_) wrapper_ = APMASIdentifierWrapper::sharedInstance();
  return wrapper_;
}

// Removing the hash also forgets which advertising identifier was seen. When ad storage is allowed
// again, the next identifier looks like a first one and does not by itself bring a new instance
// ID.
void APMIdentity::enforceConsentSettings() {
  if (APMConsentSettingsUtil::isAdStorageDenied()) persistedConfig_->setHashedResettableDeviceID(std::nullopt);
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) persistedConfig_->setAppInstanceID(std::nullopt);
}

bool APMIdentity::supportsAppTrackingConsentStatus() const { return APMASIdentifierWrapper::iOS14OrAbove(); }

bool APMIdentity::isFromAppStore() const { return APMAEU::isFAS(); }

uint64_t APMIdentity::retrieveAdTrackingConsentStatus() {
  // Two kinds of "no answer" are kept apart: undetermined when there is no manager or the system
  // is older than iOS 14, unavailable when the status is missing or the Info.plist has no usage
  // description string.
  if (!wrapper()->sharedIdentifierManager() || !supportsAppTrackingConsentStatus()) return kAPMTrackingUndetermined;
  std::optional<uint64_t> status = adsupport::trackingAuthorizationStatus();
  if (!status || !bundle_->objectForInfoDictionaryKey("NSUserTrackingUsageDescription").isString())
    return kAPMTrackingUnavailable;
  // The raw status is the index, so the order of this table must follow the values 0 to 3: status
  // 3 gives kAPMTrackingAuthorized. The range check has to stay ahead of the lookup.
  static constexpr uint64_t kCoding[] = {kAPMTrackingNotDetermined, kAPMTrackingRestricted, kAPMTrackingDenied,
                                         kAPMTrackingAuthorized};
  if (*status > 3) {
    APMProcessMonitor()->log(APMLogLevel::WarningSampled, 20008, "Unrecognized tracking authorization status. Status",
                             static_cast<int64_t>(*status));
    return kAPMTrackingUnavailable;
  }
  return kCoding[*status];
}

void APMIdentity::updateIdentifiers() {
  // A weak pointer keeps a waiting refresh from prolonging the identity's life; if it is gone by
  // then, the block does nothing.
  std::weak_ptr<APMIdentity> weakSelf = weak_from_this();
  queue_->async([weakSelf] {
    if (std::shared_ptr<APMIdentity> self = weakSelf.lock()) self->refreshOnQueue();
  });
}

void APMIdentity::refreshOnQueue() {
  // This runs before the cache check, so a withdrawn consent takes effect even when the rest of
  // the refresh is skipped. It also has to precede the read of the instance ID, which would
  // otherwise still show the removed value.
  enforceConsentSettings();
  std::shared_ptr<APMRemoteConfig> config = APMMeasurement::remoteConfig();
  std::optional<std::string> instanceID = persistedConfig_->appInstanceID();
  double now = base::Clock::current()->wallTime();
  // With a cache time of 3600 and a last refresh at 1000, a call at 2000 is skipped and one at
  // 4600 is due. A call at 500 is due as well, since a clock set back would otherwise block
  // refreshes for long. A missing instance ID makes a refresh due at any time.
  bool due = !instanceID || !lastAppInstanceIDUpdateTimestamp_ || *lastAppInstanceIDUpdateTimestamp_ > now ||
             now - *lastAppInstanceIDUpdateTimestamp_ >= config->adIDCacheTime();
  if (!due) return;

  std::optional<std::string> previousHash = persistedConfig_->hashedResettableDeviceID();
  std::optional<std::string> identifier = resettableDeviceID_;
  std::shared_ptr<APMASIdentifierWrapper> ads = wrapper();
  bool limited = ads->limitedAdTracking();
  uint64_t status = retrieveAdTrackingConsentStatus();
  bool adDenied = APMConsentSettingsUtil::isAdStorageDenied();
  // From iOS 14 on, with the config switch set, the identifier is not read unless tracking is
  // authorized. Older systems are not gated, whatever the status says.
  bool gated = supportsAppTrackingConsentStatus() && config->gateIDFAOnATTMASEnabled() &&
               status != kAPMTrackingAuthorized;
  std::optional<std::string> read;
  if (!gated && !adDenied) read = ads->resettableDeviceIDStringIfAvailable();

  bool write = !instanceID;
  std::optional<std::string> hash = previousHash;
  std::optional<std::string> newInstanceID;
  if (read && !read->empty()) {
    // The zero identifier clears the cached one but leaves the stored hash alone. If the same real
    // identifier comes back later, its hash still matches and the instance ID is kept.
    if (*read == kAPMZeroAdvertisingIdentifier) {
      identifier.reset();
    } else {
      identifier = read;
      std::optional<std::string> readHash = apm_MD5String(*read);
      if (readHash != previousHash) {
        // Without an earlier hash this is a first sighting: the hash is stored and an existing
        // instance ID stays. Going from hash A to hash B also replaces the instance ID.
        if (previousHash) {
          // The advertising identifier changed: a new installation for
          // measurement, reported as a user property when asked for.
          newInstanceID = randomAppInstanceID();
          if (config->lastAdvertisingIDResetFeatureEnabled())
            persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(true);
        }
        hash = readHash;
        write = true;
      }
    }
  }
  if (write) {
    // Consent is asked for again because it lives on another queue and may have changed since the
    // refresh began.
    if (!APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
      // An ID already made for a changed identifier takes precedence, so one refresh does not
      // generate two. If an ID exists and just the hash is new, newInstanceID stays empty and
      // nothing overwrites it.
      if (!newInstanceID && !instanceID) newInstanceID = randomAppInstanceID();
      if (newInstanceID) persistedConfig_->setAppInstanceID(newInstanceID);
    }
    if (!adDenied) persistedConfig_->setHashedResettableDeviceID(hash);
  }
  // The time is recorded even if consent held back the writes. The cached members change here
  // together, on queue_, and just when the refresh was due.
  lastAppInstanceIDUpdateTimestamp_ = now;
  limitedAdTracking_ = limited;
  resettableDeviceID_ = identifier;
  appTrackingConsentStatus_ = status;
}

std::optional<std::string> APMIdentity::appInstanceID() {
  // The refresh is posted before the sync block, and a serial queue runs them in that order, so
  // the value read below is already renewed. The other getters that call updateIdentifiers()
  // depend on the same order.
  updateIdentifiers();
  std::optional<std::string> id;
  queue_->sync([&] { id = persistedConfig_->appInstanceID(); });
  return id;
}

void APMIdentity::setAppInstanceID(const std::optional<std::string>& id) {
  // The block holds the config rather than the identity, so the write still happens if the
  // identity is destroyed first. While analytics storage is denied, the next refresh removes the
  // ID again.
  queue_->async([config = persistedConfig_, id] { config->setAppInstanceID(id); });
}

std::optional<std::string> APMIdentity::resettableDeviceID() {
  updateIdentifiers();
  std::optional<std::string> id;
  queue_->sync([&] { id = resettableDeviceID_; });
  return id;
}

std::optional<std::string> APMIdentity::hashedResettableDeviceID() {
  updateIdentifiers();
  std::optional<std::string> hash;
  queue_->sync([&] { hash = persistedConfig_->hashedResettableDeviceID(); });
  return hash;
}

bool APMIdentity::limitedAdTracking() {
  updateIdentifiers();
  bool limited = false;
  queue_->sync([&] { limited = limitedAdTracking_; });
  return limited;
}

bool APMIdentity::hasLimitedAdTracking() {
  updateIdentifiers();
  bool has = false;
  // This asks the wrapper rather than a cached member, but still on queue_, because wrapper() may
  // fill wrapper_.
  queue_->sync([&] { has = wrapper()->hasLimitedAdTracking(); });
  return has;
}

uint64_t APMIdentity::appTrackingConsentStatus() {
  updateIdentifiers();
  uint64_t status = 0;
  queue_->sync([&] { status = appTrackingConsentStatus_; });
  return status;
}

// The vendor identifier is a fallback: it is withheld while a non-empty advertising identifier is
// known, when the Info.plist number turns it off, or when analytics storage is denied. These
// checks come before the cache, so a value cached earlier is withheld too.
std::optional<std::string> APMIdentity::identifierForVendor() {
  std::optional<std::string> advertising = resettableDeviceID();
  if (advertising && !advertising->empty()) return std::nullopt;
  // An absent plist entry does not block collection; it takes a number that reads as false.
  if (isIDFVCollectionEnabledNumber_.isNumber() && !isIDFVCollectionEnabledNumber_.asBool()) return std::nullopt;
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  std::optional<std::string> cached;
  queue_->sync([&] { cached = identifierForVendorString_; });
  if (cached) return cached;
  std::optional<foundation::Uuid> vendor = ui::Device::currentDevice()->identifierForVendor();
  // Nothing is cached on failure, so the next call asks the device again.
  if (!vendor) return std::nullopt;
  std::string text = vendor->uuidString();
  std::weak_ptr<APMIdentity> weakSelf = weak_from_this();
  // The caller gets the text without waiting for this store. Two callers arriving together may
  // both ask the device, and the later store simply wins.
  queue_->async([weakSelf, text] {
    if (std::shared_ptr<APMIdentity> self = weakSelf.lock()) self->identifierForVendorString_ = text;
  });
  return text;
}

std::optional<std::string> APMIdentity::appIDFromVAD() {
  std::optional<std::string> id;
  queue_->sync([&] { id = appIDFromVAD_; });
  return id;
}

void APMIdentity::setAppIDFromVAD(const std::string& id) {
  if (id.empty()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 20005, "Cannot set empty Revavi App ID");
    return;
  }
  queue_->async([self = shared_from_this(), id] {
    // The first non-empty ID wins and later ones are dropped without a log line. An empty ID was
    // turned away above, so it does not use up this one chance.
    if (self->appIDFromVADSet_) return;
    self->appIDFromVADSet_ = true;
    self->appIDFromVAD_ = id;
  });
}

std::optional<std::string> APMIdentity::appIDFromRoVuz() {
  std::optional<std::string> id;
  queue_->sync([&] { id = appIDFromRoVuz_; });
  return id;
}

void APMIdentity::setAppIDFromRoVuz(const std::string& id) {
  if (id.empty()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 20007, "Cannot set empty RoVuz App ID");
    return;
  }
  queue_->async([self = shared_from_this(), id] {
    if (self->appIDFromRoVuzSet_) return;
    self->appIDFromRoVuzSet_ = true;
    self->appIDFromRoVuz_ = id;
  });
}

std::optional<std::string> APMIdentity::vevivideInstallationID() const {
  // This ID has its own mutex instead of queue_, so reading it does not wait behind a refresh.
  base::MutexLock lock(installationMutex_);
  return vevivideInstallationID_;
}

void APMIdentity::setVevivideInstallationID(std::optional<std::string> id) {
  base::MutexLock lock(installationMutex_);
  vevivideInstallationID_ = std::move(id);
}

bool APMIdentity::shouldSetLastAdvertisingIDResetUserProperty() {
  // This goes straight to the persisted config and posts no refresh, so an identifier change shows
  // up here once a refresh started elsewhere has noticed it.
  return persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty();
}

void APMIdentity::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(value);
}

// --- APMEnvironmentInfo ---------------------------------------------------------

std::shared_ptr<APMEnvironmentInfo> APMEnvironmentInfo::sharedInstance() {
  static auto* shared = new std::shared_ptr<APMEnvironmentInfo>(std::make_shared<APMEnvironmentInfo>());
  return *shared;
}

// A model that cannot be read is kept as an empty string, not as a missing value.
APMEnvironmentInfo::APMEnvironmentInfo() : deviceModel_(APMAEU::deviceModel().value_or("")) {
  if (deviceModel_.empty())
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 14000, "Failed to get device model",
                             std::string(std::strerror(errno)));
}

std::string APMEnvironmentInfo::deviceOSVersion() const { return system::systemVersion(); }

std::optional<std::string> APMEnvironmentInfo::userDefaultLanguage() const {
  std::vector<std::string> languages = system::preferredLanguages();
  if (languages.empty()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 14001, "Failed to get preferred language");
    return std::nullopt;
  }
  // The list is taken in order of preference, so the first entry is the answer; "en-US" becomes
  // "en-us".
  std::string language = languages.front();
  for (char& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return language;
}

int32_t APMEnvironmentInfo::timeZoneOffsetMinutes() const {
  // Seconds that do not fill a minute are dropped toward zero: 19800 gives 330 and -12600 gives
  // -210.
  return static_cast<int32_t>(system::timeZoneOffsetSeconds() / 60);
}

// --- APMIdentifiers -------------------------------------------------------------

std::shared_ptr<APMIdentifiers> APMIdentifiers::sharedInstance() {
  static auto* shared = new std::shared_ptr<APMIdentifiers>(std::make_shared<APMIdentifiers>());
  return *shared;
}

namespace {

// The engine's identity when the engine exists, else the shared one; the
// flag says which, for the log lines that follow.
std::pair<std::shared_ptr<APMIdentity>, bool> identityToAsk() {
  if (APMMeasurement::hasSharedInstance()) {
    if (std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance()) {
      // An engine that has no identity yet falls through to the shared one, and the flag is then
      // false.
      if (engine->identity()) return {engine->identity(), true};
    }
  }
  return {APMIdentity::sharedInstance(), false};
}

}  // namespace

std::optional<std::string> APMIdentifiers::revaviAppID() {
  auto [identity, ofEngine] = identityToAsk();
  std::optional<std::string> id = identity ? identity->appIDFromVAD() : std::nullopt;
  // A missing ID is what gets logged; an empty string is returned as it is, unlike in
  // analyticsAppID().
  if (!id && ofEngine) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 37000, "Unable to fetch Revavi App ID from identity");
  } else if (!id) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 37001, "Unable to fetch Revavi App ID from default options");
  }
  return id;
}

std::optional<std::string> APMIdentifiers::appInstanceID() {
  auto [identity, ofEngine] = identityToAsk();
  std::optional<std::string> id = identity ? identity->appInstanceID() : std::nullopt;
  if (!id && ofEngine) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 37002, "Unable to fetch App Instance ID from identity");
  } else if (!id) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 37003,
                             "Unable to fetch App Instance ID from identity shared instance");
  }
  return id;
}

std::optional<std::string> APMIdentifiers::analyticsAppID() {
  std::shared_ptr<APMIdentity> identity = identityToAsk().first;
  if (identity) {
    std::optional<std::string> vad = identity->appIDFromVAD();
    // Empty counts as missing here, so an empty first ID still lets the second one be used.
    if (vad && !vad->empty()) return vad;
    std::optional<std::string> rovuz = identity->appIDFromRoVuz();
    if (rovuz && !rovuz->empty()) return rovuz;
  }
  APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 37005, "Unable to fetch effective App ID from identity");
  return std::nullopt;
}

std::string APMIdentifiers::adEventID() {
  // The start is drawn once per process and fetch_add returns the value before adding, so a start
  // of 41 gives "41", then "42". Relaxed order is enough, since callers need distinct numbers and
  // no ordering of other memory. The text can begin with a minus sign.
  static std::atomic<int64_t> counter{APMNumericUtil::randomInt64()};
  // Signed atomic arithmetic wraps, as the counter it stands for does.
  return std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

std::string APMIdentifiers::libraryVersion() const { return std::to_string(APMIdentity::dizOririzazizeLibraryVersion()); }

std::string APMIdentifiers::origin() const {
  base::MutexLock lock(mutex_);
  return origin_;
}

void APMIdentifiers::setOrigin(const std::string& origin) {
  // An empty origin leaves the previous one in place.
  if (origin.empty()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 37004,
                             "Cannot set the data collection origin. Origin cannot be empty");
    return;
  }
  base::MutexLock lock(mutex_);
  origin_ = origin;
}

}  // namespace tessera
