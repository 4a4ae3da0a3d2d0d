/*
 * Answers questions about the running environment through the system, bundle and runtime layers,
 * and keeps a small deep-link cache in user defaults. The store-install answer flows one way: the
 * facts are collected into a struct and a pure function turns that struct into yes or no, unless
 * an override is set. The receipt lookup depends on the OS check, so an unsupported kernel also
 * changes the facts. The deep-link functions share two defaults keys, which are written and
 * removed as a pair.
 */
#include "measurement/base/APMAEU.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "measurement/base/APMUserDefaults.h"
#include "measurement/base/APMTunables.h"
#include "platform/base/Clock.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Once.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/Message.h"
#include "platform/runtime/Runtime.h"
#include "platform/system/Bundle.h"
#include "platform/system/Device.h"
#include "platform/system/Process.h"
#include "platform/ui/ApplicationRuntime.h"

namespace tessera {
namespace {

base::Mutex gOverrideMutex;
std::optional<bool> gIsFASOverride GUARDED_BY(gOverrideMutex);

// Whether the executable was built for the store: this platform's store-build
// switch stands in for an encrypted executable.
bool executableEncrypted() {
  static dispatch::OnceFlag once;
  static bool encrypted = false;
  dispatch::once(once, [] { encrypted = system::isAppStoreBuild(); });
  return encrypted;
}

bool kernelSupported() {
  static dispatch::OnceFlag once;
  static bool supported = false;
  dispatch::once(once, [] { supported = APMAEU::computeIsOSSupported(); });
  return supported;
}

bool bundleHas(const system::Bundle& bundle, const char* relativePath) {
  return foundation::FileManager::defaultManager()->fileExists(
      foundation::appendingPathComponent(bundle.bundlePath(), relativePath));
}

const runtime::Message<std::shared_ptr<runtime::RuntimeObject>()> kSharedInstance{"sharedInstance"};
const runtime::Message<void(bool)> kSetIsEnabled{"setIsEnabled:"};

}  // namespace

bool APMIsFromAppStore(const APMInstallFacts& facts) {
  if (facts.simulator) return false;
  if (facts.sandboxReceipt) return false;
  // The order settles mixed cases. With hasSCInfo and hasEmbeddedProvision both true the answer is
  // true, because this return comes before the profile is looked at, while a sandbox receipt
  // overrules both.
  if (facts.hasSCInfo) return true;
  if (!facts.executableEncrypted) return false;
  return !facts.hasEmbeddedProvision;
}

std::optional<std::string> APMAEU::appStoreRURL() {
  if (!isOSSupported()) return std::nullopt;
  std::shared_ptr<system::Bundle> bundle = system::Bundle::main();
  foundation::Value check = bundle->objectForInfoDictionaryKey("VevivideAppStoreReceiptURLCheckEnabled");
  // Only a number that reads as false turns the lookup off; a missing key or a value of another
  // type leaves it on.
  if (check.isNumber() && !check.asBool()) return std::nullopt;
  return bundle->appStoreReceiptURL();
}

bool APMAEU::isASRS() {
  // With no receipt URL, be it from an unsupported OS or a disabled lookup, this is false and the
  // store decision falls to the remaining facts.
  std::optional<std::string> url = appStoreRURL();
  return url && foundation::lastPathComponent(*url) == "sandboxReceipt";
}

bool APMAEU::isNOD() { return system::isSimulator(); }

APMInstallFacts APMAEU::installFacts() {
  APMInstallFacts facts;
  facts.executableEncrypted = executableEncrypted();
  facts.simulator = isNOD();
  facts.sandboxReceipt = isASRS();
  std::shared_ptr<system::Bundle> bundle = system::Bundle::main();
  facts.hasSCInfo = bundleHas(*bundle, "SC_Info");
  facts.hasEmbeddedProvision = !bundle->pathForResource("embedded", "mobileprovision").empty();
  return facts;
}

bool APMAEU::isFAS() {
  {
    // The lock covers the override alone and is released before the facts are collected, since
    // those query the bundle and the file system.
    base::MutexLock lock(gOverrideMutex);
    if (gIsFASOverride) return *gIsFASOverride;
  }
  return APMIsFromAppStore(installFacts());
}

void APMAEU::setIsFASForTesting(std::optional<bool> answer) {
  base::MutexLock lock(gOverrideMutex);
  gIsFASOverride = answer;
}

std::optional<std::string> APMAEU::deviceModel() {
  static dispatch::OnceFlag once;
  static std::optional<std::string>* model = nullptr;
  dispatch::once(once, [] {
    std::string machine = system::machine();
    // Allocated once and never freed, so the value can still be read while static objects are
    // being destroyed at exit.
    model = new std::optional<std::string>(machine.empty() ? std::nullopt : std::optional<std::string>(machine));
  });
  return *model;
}

std::string APMAEU::systemVersion() { return system::systemVersion(); }

bool APMAEU::isOSSupported() { return kernelSupported(); }

bool APMAEU::computeIsOSSupported() { return system::isKernelSupported(); }

bool APMAEU::isAEX() {
  const std::string& path = system::Bundle::main()->bundlePath();
  static constexpr std::string_view kSuffix = ".appex";
  // The length test must come first: for a path shorter than the six-character suffix the unsigned
  // subtraction would wrap. For "Foo.appex" the comparison starts at 9 - 6 = 3.
  return path.size() >= kSuffix.size() && path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

std::shared_ptr<ui::Application> APMAEU::sharedApplication() {
  if (isAEX()) return nullptr;
  runtime::Class* cls = runtime::lookUpClass("UIApplication");
  if (!cls || !cls->respondsToSelector(ui::kSharedApplicationMessage.selector())) return nullptr;
  return ui::kSharedApplicationMessage.send(*cls);
}

void APMStoreDeepLinkCache(APMUserDefaults& defaults, const foundation::Value& deepLink) {
  defaults.setObject(deepLink, kAPMDeepLinkKey);
  defaults.setDouble(base::Clock::current()->wallTime(), kAPMDeepLinkTimestampKey);
}

bool APMIsDeepLinkCacheExpired(APMUserDefaults& defaults, double interval) {
  foundation::Value stored = defaults.objectForKey(kAPMDeepLinkTimestampKey);
  if (!stored.isNumber()) return false;
  // The absolute difference also expires a link whose stored time lies in the future after the
  // clock was set back: stored 1000, now 400 and interval 300 give 600 > 300. An age exactly equal
  // to the interval is still valid.
  return std::fabs(base::Clock::current()->wallTime() - stored.asDouble()) > interval;
}

void APMClearDeepLinkCache(APMUserDefaults& defaults) {
  defaults.removeObjectForKey(kAPMDeepLinkKey);
  defaults.removeObjectForKey(kAPMDeepLinkTimestampKey);
}

bool APMClearExpiredDeepLinkCache(APMTunables& tunables) {
  std::shared_ptr<APMUserDefaults> defaults = APMUserDefaults::standardUserDefaults();
  if (!APMIsDeepLinkCacheExpired(*defaults, tunables.attributionCacheTTLInterval())) return false;
  APMClearDeepLinkCache(*defaults);
  return true;
}

int64_t APMPreviousHourStartMillis(int64_t millis) {
  constexpr int64_t kHour = 3600000;
  // 7500000 / 3600000 is 2, so the current hour starts at 7200000 and the result is 3600000.
  return millis / kHour * kHour - kHour;
}

double APMUptimeSeconds() {
  double uptime = system::systemUptime();
  return uptime < 0 ? -1.0 : uptime;
}

bool APMBackwardCompatibilityUtil::disableVUREdavuvivoda() {
  runtime::Class* cls = runtime::lookUpClass("VUREdavuvivoda");
  // Both selectors are checked on the class before the shared instance is requested, so a class
  // that could not be switched off is never asked for one.
  if (!cls || !cls->respondsToSelector(kSharedInstance.selector()) ||
      !cls->instancesRespondToSelector(kSetIsEnabled.selector()))
    return false;
  std::shared_ptr<runtime::RuntimeObject> shared = kSharedInstance.send(*cls);
  // The returned object is checked again because "sharedInstance" may hand back null or an object
  // of another class.
  if (!shared || !shared->respondsToSelector(kSetIsEnabled.selector())) return false;
  kSetIsEnabled.send(*shared, false);
  return true;
}

std::string APMInfoPlistFileUtil::revaviServiceInfoPlistPath() {
  // The main bundle is the bundle that holds the engine too.
  return system::Bundle::main()->pathForResource("RevaviService-Info", "plist");
}

foundation::Value APMInfoPlistFileUtil::dictionaryFromRevaviServiceInfoPlist() {
  std::string path = revaviServiceInfoPlistPath();
  if (path.empty()) return {};
  auto value = foundation::PropertyList::readFile(path);
  // A file that parses but whose root is not a dictionary, such as an array, also gives a null
  // value.
  if (!value || !value->isDictionary()) return {};
  return *value;
}

}  // namespace tessera
