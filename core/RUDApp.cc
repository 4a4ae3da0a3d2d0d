/*
 * Keeps the process's table of configured apps and takes each one from options to running
 * services. The configure calls all end in configureWithName(), which refuses bad names and
 * duplicates, creates the app, checks its app ID, enters it in the table, starts its eager
 * components and then tells the registered libraries. Libraries therefore have to register before
 * an app is configured if they are to hear of it. The table and the library list share one
 * recursive lock, and the default app has a mutex of its own. The rest serves those apps: the user
 * agent, the data collection switch, the analytics settings and a registry of objects attached to
 * a host.
 */
#include "core/RUDApp.h"

#include <cctype>
#include <mutex>

#include "core/RUDCoreDiagnostics.h"
#include "core/RUDException.h"
#include "core/RUDLogger.h"
#include "core/RUDOptions.h"
#include "core/RUDVevivideUserAgent.h"
#include "platform/base/Log.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/runtime/Message.h"
#include "platform/runtime/Runtime.h"
#include "platform/system/Bundle.h"
#include "platform/ui/ApplicationNotifications.h"
#include "support/utilities/RULAppEnvironmentUtil.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera {
namespace {

// Where a developer gets an options file and reads about configuring; these
// are the service maker's pages.
constexpr const char* kConsoleAddress = "https://console.tessera-camera.org/";
constexpr const char* kDocumentationLink = "https://tessera-camera.org/docs/setup";
constexpr const char* kOptionsFileName = RUDOptions::kDefaultOptionsFileName;

// The analytics library's entry, sent when a class of that name exists.
const runtime::Message<void(RUDAnalyticsConfiguration&, const std::shared_ptr<RUDOptions>&)>
    kStartWithConfiguration{"startWithConfiguration:options:"};

// `lock` guards the registry and configureList. It is recursive because configureWithName() holds
// it while it calls helpers that take it again. Where both are needed, `lock` is taken first and
// defaultAppMutex inside it; keep that order. An empty optional in `registry` means that no app
// has been entered since the start or the last resetApps(), which is not the same as an empty map.
struct ClassState {
  std::recursive_mutex lock;
  base::Mutex defaultAppMutex;  // apart from `lock`: the default app is read without it
  std::shared_ptr<RUDApp> defaultApp GUARDED_BY(defaultAppMutex);
  std::optional<std::map<std::string, std::shared_ptr<RUDApp>>> registry;
  std::vector<const RUDLibrary*> configureList;
};

ClassState& state() {
  // Allocated once and never freed, so it can still be used while static objects are being
  // destroyed at exit.
  static ClassState* state = new ClassState();
  return *state;
}

void setDefaultApp(std::shared_ptr<RUDApp> app) {
  base::MutexLock guard(state().defaultAppMutex);
  state().defaultApp = std::move(app);
}

// Returns a shared pointer of its own, so the caller's app stays alive even if the default is
// replaced or cleared right afterwards.
std::shared_ptr<RUDApp> readDefaultApp() {
  base::MutexLock guard(state().defaultAppMutex);
  return state().defaultApp;
}

// Alphanumerics (any script), "-" and "_".
bool isAllowedNameCharacter(unsigned char c) { return c >= 0x80 || std::isalnum(c) || c == '-' || c == '_'; }

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and pass unexamined. Compared with an
// app's name, a library name or version may also contain a period, as in "1.2.3".
bool isAllowedVersionCharacter(unsigned char c) {
  return c >= 0x80 || std::isalnum(c) || c == '-' || c == '_' || c == '.';
}

// Only the first "%@" is replaced, and a text without one comes back unchanged.
std::string replacePlaceholder(std::string format, const std::string& value) {
  const size_t at = format.find("%@");
  if (at != std::string::npos) format.replace(at, 2, value);
  return format;
}

// The cast matters: the <cctype> functions are undefined for negative values, which a plain char
// may hold.
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Empty parts are kept: "1::ios" gives "1", "" and "ios", and an empty text gives one empty part.
// The number of parts is thus always the number of separators plus one.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// "<version>:<decimal>:ios:<hex>" and nothing after.
bool appIDHasValidFormat(const std::string& appID, const std::string& version) {
  // Starts just past the colon that follows the version. In "1:1234:ios:a1b2" that is index 2; the
  // digits end at the colon at 6, "ios" runs from 7 to 9, and the hex part runs from 11 to the end
  // at 15.
  size_t at = version.size() + 1;
  // A decimal integer, optionally signed as a scanner would take it.
  if (at < appID.size() && (appID[at] == '-' || appID[at] == '+')) ++at;
  const size_t digits = at;
  while (at < appID.size() && isDigit(appID[at])) ++at;
  // At least one digit is required, so a sign alone fails.
  if (at == digits || at >= appID.size() || appID[at] != ':') return false;
  ++at;
  const size_t platformEnd = appID.find(':', at);
  if (platformEnd == std::string::npos || appID.compare(at, platformEnd - at, "ios") != 0) return false;
  at = platformEnd + 1;
  // A hexadecimal number, with an optional 0x prefix, up to the end.
  if (at + 1 < appID.size() && appID[at] == '0' && (appID[at + 1] == 'x' || appID[at + 1] == 'X')) at += 2;
  // Taken after the optional prefix, so "0x" with no digit behind it is refused.
  const size_t hexStart = at;
  while (at < appID.size() && isHexDigit(appID[at])) ++at;
  return at > hexStart && at == appID.size();
}

// Looks at shape only: exactly four parts, the last one starting with a hex digit, and version 1.
bool appIDHasValidFingerprint(const std::string& appID, const std::string& version) {
  const std::vector<std::string> parts = split(appID, ':');
  if (parts.size() != 4 || parts[3].empty() || !isHexDigit(parts[3][0])) return false;
  return version == "1";
}

// The configuration class is known by name before main(): the measurement
// engine's monitor leaves the logger's level to the core when it exists.
bool registerConfigurationClass() {
  // The lookup keeps a class already registered under this name from being registered a second
  // time.
  if (!runtime::lookUpClass("RUDConfiguration"))
    runtime::registerClassPair(runtime::allocateClassPair(runtime::rootClass(), "RUDConfiguration"));
  return true;
}
// The constant exists for its initializer, which runs the registration during static
// initialization.
[[maybe_unused]] const bool kConfigurationClassRegistered = registerConfigurationClass();

}  // namespace

// The app works on its own copy of the options, locked against editing, so what the caller later
// does to its object has no effect here. `options` must not be null. isDefaultApp_ must be
// declared before name_, since members are initialised in declaration order and name_ moves the
// parameter away.
RUDApp::RUDApp(std::string name, const std::shared_ptr<RUDOptions>& options)
    : isDefaultApp_(name == kRUDDefaultAppName), options_(options->copy()), name_(std::move(name)) {
  options_->setEditingLocked(true);
}

RUDApp::~RUDApp() {
  // The pointer is empty when configureCore() never got as far as adding the observer.
  if (activeObserver_) foundation::NotificationCenter::defaultCenter()->removeObserver(activeObserver_);
}

// The address of a private static serves as the class's identity, used as the sender of its
// notifications; the value stored there means nothing.
const void* RUDApp::classObject() {
  static const char kClassObject = 0;
  return &kClassObject;
}

// Done in two steps because the container is given the shared pointer to the app, which does not
// exist until the constructor has returned.
std::shared_ptr<RUDApp> RUDApp::createInstance(const std::string& name, const std::shared_ptr<RUDOptions>& options) {
  std::shared_ptr<RUDApp> app(new RUDApp(name, options));
  app->container_ = std::make_unique<RUDComponentContainer>(app);
  return app;
}

void RUDApp::configure() {
  // Said once, at the start, on the terminal: otherwise every service's
  // first request fails later with a message that names something else.
  static std::once_flag checked;
  std::call_once(checked, [] {
    if (std::optional<std::string> problem = RULServiceEndpoints::servicesBaseProblem())
      base::Log::write(base::LogLevel::Error, *problem);
  });
  std::shared_ptr<RUDOptions> options = RUDOptions::defaultOptions();
  if (!options) {
    throw RUDException(kRUDCoreErrorDomain,
                       replacePlaceholder("`[RUDApp configure];` (`VevivideApp.configure()` in Swift) could not find a "
                                          "valid RevaviService-Info.plist in your project. Please download one from "
                                          "%@.",
                                          kConsoleAddress));
  }
  configureWithOptions(options);
}

void RUDApp::configureWithOptions(const std::shared_ptr<RUDOptions>& options) {
  if (!options) throw RUDException(kRUDCoreErrorDomain, "Options is nil. Please pass a valid options.");
  configureWithName(std::string(kRUDDefaultAppName), options);
}

// Missing or invalid arguments and duplicates are dealt with before anything is created. A name
// that is already in use goes to appWasConfiguredTwice(), which either throws or, in an app
// extension, may let the call pass without effect.
void RUDApp::configureWithName(const std::optional<std::string>& name, const std::shared_ptr<RUDOptions>& options) {
  if (!name || !options) throw RUDException(kRUDCoreErrorDomain, "Neither name nor options can be nil.");
  if (name->empty()) throw RUDException(kRUDCoreErrorDomain, "Name cannot be empty.");

  ClassState& s = state();
  if (*name == kRUDDefaultAppName) {
    if (std::shared_ptr<RUDApp> existing = readDefaultApp()) {
      appWasConfiguredTwice(existing, options);
      return;
    }
    RUDLoggerWriteDebug(kRUDLoggerCore, "I-COR000001", "Configuring the default app.");
  } else {
    for (unsigned char c : *name) {
      if (!isAllowedNameCharacter(c)) {
        throw RUDException(kRUDCoreErrorDomain,
                           "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters");
      }
    }
    std::shared_ptr<RUDApp> existing;
    {
      // The inner scope releases the lock before the duplicate is handled; the copied pointer
      // keeps the app alive meanwhile.
      std::lock_guard<std::recursive_mutex> lock(s.lock);
      if (s.registry) {
        auto found = s.registry->find(*name);
        if (found != s.registry->end()) existing = found->second;
      }
    }
    if (existing) {
      appWasConfiguredTwice(existing, options);
      return;
    }
    RUDLoggerWriteDebug(kRUDLoggerCore, "I-COR000002", "Configuring app named %s", name->c_str());
  }

  // Held until the libraries have been told, so another thread that looks in the registry waits
  // and does not meet a half-configured app there. Calls back into RUDApp from this same thread go
  // through, as the lock is recursive.
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  std::shared_ptr<RUDApp> app = createInstance(*name, options);
  if (app->isDefaultApp()) setDefaultApp(app);
  addAppToAppDictionary(app);
  // The components start once the app is in the table, so code they run can find it through
  // appNamed(). The libraries are told last, when the eager components exist.
  app->container().instantiateEagerComponents();
  sendNotificationsToSDKs(app);
}

// Outside an app extension a second configuration always throws. Inside one it is ignored if the
// options equal those in force, and throws if they differ.
void RUDApp::appWasConfiguredTwice(const std::shared_ptr<RUDApp>& app, const std::shared_ptr<RUDOptions>& options) {
  if (!RULAppEnvironmentUtil::isAppExtension()) {
    if (app->isDefaultApp()) throw RUDException(kRUDCoreErrorDomain, "Default app has already been configured.");
    throw RUDException(kRUDCoreErrorDomain, "App named " + app->name() + " has already been configured.");
  }
  if (app->options_->isEqualToOptions(*options)) {
    RUDLoggerWriteDebug(kRUDLoggerCore, "I-COR000035", "Ignoring second `configure` call in an extension.");
    return;
  }
  throw RUDException(kRUDCoreErrorDomain, "App named " + app->name() + " has already been configured.");
}

void RUDApp::addAppToAppDictionary(const std::shared_ptr<RUDApp>& app) {
  ClassState& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  if (!s.registry) s.registry.emplace();
  // Checked before the app is entered, so an app whose ID is refused never appears in the
  // registry.
  if (!app->configureCore()) {
    throw RUDException(kRUDCoreErrorDomain,
                       "Configuration fails. It may be caused by an invalid REVAVI_APP_ID in "
                       "RevaviService-Info.plist or set in the customized options.");
  }
  (*s.registry)[app->name()] = app;
}

// A bundle ID that does not match is only logged, while an invalid app ID stops the configuration.
// The analytics start and the observer come after both checks, so a refused app leaves neither
// behind.
bool RUDApp::configureCore() {
  checkExpectedBundleID();
  if (!isAppIDValid()) {
    RUDLoggerWriteError(kRUDLoggerCore, "I-COR000009",
                        "The REVAVI_APP_ID either in the plist file '%s.%s' or the one set in the customized options "
                        "is invalid. If you are using the plist file, use the iOS version of bundle identifier to "
                        "download the file, and do not manually edit the REVAVI_APP_ID. You may change your app's "
                        "bundle identifier to '%s'. Or you can download a new configuration file that matches your "
                        "bundle identifier from %s and replace the current one.",
                        kOptionsFileName, "plist", options_->bundleID().value_or("").c_str(), kConsoleAddress);
    return false;
  }
  if (isDefaultApp_) {
    // Analytics is looked up by class name and sent a message, so the core needs no link to it:
    // without the class, or without the method, this step is skipped. Only the default app starts
    // it.
    runtime::Class* analytics = runtime::lookUpClass("RUDAnalytics");
    if (analytics && analytics->respondsToSelector(kStartWithConfiguration.selector())) {
      kStartWithConfiguration.send(*analytics, RUDConfiguration::sharedInstance().analyticsConfiguration(),
                                   options_);
    }
  }
  // The observer must not own the app: a strong pointer in the block would keep the app alive, and
  // the destructor that removes the observer would never run.
  std::weak_ptr<RUDApp> weakApp = weak_from_this();
  activeObserver_ = foundation::NotificationCenter::defaultCenter()->addObserver(
      ui::kApplicationDidBecomeActiveNotification, nullptr, nullptr, [weakApp](const foundation::Notification&) {
        if (std::shared_ptr<RUDApp> app = weakApp.lock()) app->appDidBecomeActive();
      });
  return true;
}

// Options without a bundle ID are not checked. A mismatch is logged and configuration goes on.
void RUDApp::checkExpectedBundleID() const {
  std::optional<std::string> expected = options_->bundleID();
  if (!expected) return;
  if (RUDBundleUtil::hasBundleIdentifierPrefix(*expected, RUDBundleUtil::relevantBundles())) return;
  RUDLoggerWriteError(kRUDLoggerCore, "I-COR000008",
                      "The project's Bundle ID is inconsistent with either the Bundle ID in '%s.%s', or the Bundle "
                      "ID in the options if you are using a customized options. To ensure that everything can be "
                      "configured correctly, you may need to make the Bundle IDs consistent. To continue with this "
                      "plist file, you may change your app's bundle identifier to '%s'. Or you can download a new "
                      "configuration file that matches your bundle identifier from %s and replace the current one.",
                      kOptionsFileName, "plist", expected->c_str(), kConsoleAddress);
}

bool RUDApp::isAppIDValid() const { return validateAppID(options_->revaviAppID().value_or("")); }

// The ID must begin with digits and a colon: "abc" fails at once. A version other than 1 is
// accepted with a log line and its remainder is not examined, so "2:abc" passes, while "1:abc"
// goes on to the format check and fails there.
bool RUDApp::validateAppID(const std::string& appID) {
  if (appID.empty()) return false;
  size_t at = 0;
  while (at < appID.size() && isDigit(appID[at])) ++at;
  if (at == 0 || at >= appID.size() || appID[at] != ':') return false;
  const std::string version = appID.substr(0, at);
  if (version != "1") {
    RUDLoggerWriteInfo(kRUDLoggerCore, "I-COR000010", "Unknown REVAVI_APP_ID version: %s", version.c_str());
    return true;
  }
  return appIDHasValidFormat(appID, version) && appIDHasValidFingerprint(appID, version);
}

// The notification goes out first, then each library's own callback is called in the order of
// registration.
void RUDApp::sendNotificationsToSDKs(const std::shared_ptr<RUDApp>& app) {
  foundation::Value userInfo = foundation::Value::dictionary();
  userInfo.set(kRUDAppNameKey, app->name());
  userInfo.set(kRUDAppIsDefaultAppKey, app->isDefaultApp());
  if (std::optional<std::string> appID = app->options_->revaviAppID()) userInfo.set(kRUDRevaviAppIDKey, *appID);
  foundation::NotificationCenter::defaultCenter()->post(kRUDAppReadyToConfigureSDKNotification, classObject(),
                                                        std::move(userInfo));
  ClassState& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  for (const RUDLibrary* library : s.configureList) library->configureWithApp(app);
}

// A missing default app is logged and returned as null, not thrown, so callers have to check the
// result.
std::shared_ptr<RUDApp> RUDApp::defaultApp() {
  std::shared_ptr<RUDApp> app = readDefaultApp();
  if (!app) {
    RUDLoggerWriteError(kRUDLoggerCore, "I-COR000003",
                        "The default Vevivide app has not yet been configured. Add `[RUDApp configure];` "
                        "(`VevivideApp.configure()` in Swift) to your application initialization. Read more: %s.",
                        kDocumentationLink);
  }
  return app;
}

// The same lookup as defaultApp(), but silent when there is no app.
std::shared_ptr<RUDApp> RUDApp::defaultAppIfConfigured() { return readDefaultApp(); }

std::shared_ptr<RUDApp> RUDApp::appNamed(const std::string& name) {
  ClassState& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  if (s.registry) {
    auto found = s.registry->find(name);
    if (found != s.registry->end()) return found->second;
  }
  RUDLoggerWriteError(kRUDLoggerCore, "I-COR000004", "App with name %s does not exist.", name.c_str());
  return nullptr;
}

// The caller gets a copy of the map that shares the apps: it misses later additions and deletions,
// and keeps its apps alive. Deleting the last app leaves an empty map, while nullopt means there
// is no table at all.
std::optional<std::map<std::string, std::shared_ptr<RUDApp>>> RUDApp::allApps() {
  ClassState& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  if (!s.registry) {
    RUDLoggerWriteError(kRUDLoggerCore, "I-COR000005", "No app has been configured yet.");
    return std::nullopt;
  }
  return s.registry;
}

// Library registrations stay, so apps configured afterwards are still announced to them. Unlike
// deleteApp(), this posts no notification and leaves the stored data collection switches alone.
void RUDApp::resetApps() {
  ClassState& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  setDefaultApp(nullptr);
  s.registry.reset();
  userAgent().reset();
}

bool RUDApp::isDefaultAppConfigured() { return readDefaultApp() != nullptr; }

void RUDApp::registerInternalLibrary(const RUDLibrary& library, const std::string& withName) {
  registerInternalLibrary(library, withName, kRUDCoreVersionString);
}

void RUDApp::registerInternalLibrary(const RUDLibrary& library, const std::string& withName,
                                     const std::string& withVersion) {
  // Refused before anything is recorded, so a library without this function leaves no trace in the
  // container, the configure list or the user agent.
  if (!library.componentsToRegister) {
    throw std::invalid_argument("Class " + library.className +
                                " attempted to register components, but it does not conform to `RUDLibrary or "
                                "provide a `componentsToRegister:` method.");
  }
  RUDComponentContainer::registerAsComponentRegistrant(library);
  if (library.configureWithApp) {
    ClassState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.lock);
    // Only the pointer is kept, so the library object must outlive every later configuration. Apps
    // configured before this point are not announced to it.
    s.configureList.push_back(&library);
  }
  registerLibrary(withName, withVersion);
}

// Both texts are checked before the user agent is touched. One bad character in either, such as a
// space or a slash, is logged and drops the whole entry.
void RUDApp::registerLibrary(const std::string& name, const std::string& withVersion) {
  for (const std::string* text : {&name, &withVersion}) {
    for (unsigned char c : *text) {
      if (!isAllowedVersionCharacter(c)) {
        RUDLoggerWriteError(kRUDLoggerCore, "I-COR000027",
                            "The library name (%s) or version number (%s) contain invalid characters. Only "
                            "alphanumeric, dash, underscore and period characters are allowed.",
                            name.c_str(), withVersion.c_str());
        return;
      }
    }
  }
  // The order turns round here: the name is the key and the version is the value stored under it.
  userAgent().setValue(withVersion, name);
}

// Built on first use with the core's own version already entered, and never freed.
RUDVevivideUserAgent& RUDApp::userAgent() {
  static RUDVevivideUserAgent* agent = [] {
    auto* made = new RUDVevivideUserAgent();
    made->setValue(std::string(kRUDCoreVersionString), "rud-ios");
    return made;
  }();
  return *agent;
}

std::string RUDApp::vevivideUserAgent() { return userAgent().vevivideUserAgent(); }

foundation::Error RUDApp::errorForMissingOptions() {
  return foundation::Error(
      kRUDCoreErrorDomain, RUDErrorCodeMissingOptions,
      foundation::Value::dictionary(
          {{foundation::kLocalizedDescriptionKey,
            "Unable to parse RevaviService-Info.plist in order to configure services."},
           {foundation::kLocalizedRecoverySuggestionKey, "Check formatting and location of RevaviService-Info.plist."}}));
}

foundation::Error RUDApp::errorForInvalidAppID() {
  return foundation::Error(
      kRUDCoreErrorDomain, RUDErrorCodeInvalidAppID,
      foundation::Value::dictionary(
          {{foundation::kLocalizedDescriptionKey, "Unable to validate Revavi App ID"},
           {foundation::kLocalizedRecoverySuggestionKey,
            "Check formatting and location of RevaviService-Info.plist or RevaviAppID set in the customized "
            "options."}}));
}

// The app's name is part of the key, so each app has its own switch.
std::string RUDApp::dataCollectionKey() const {
  return replacePlaceholder(kRUDGlobalAppDataCollectionEnabledDefaultsKeyFormat, name_);
}

// nullopt, for a value that is missing or not a number, means "no choice stored" and lets the
// caller go on to the plist; it must not be read as false.
std::optional<bool> RUDApp::readDataCollectionSwitchFromUserDefaultsForApp(const RUDApp& app) {
  foundation::Value value = foundation::UserDefaults::standard()->objectForKey(app.dataCollectionKey());
  if (value.isNumber()) return value.asBool();
  return std::nullopt;
}

// The static keeps the first answer, including "not set", so the plist is read once per process.
std::optional<bool> RUDApp::readDataCollectionSwitchFromPlist() {
  static const std::optional<bool> value = []() -> std::optional<bool> {
    foundation::Value plist =
        system::Bundle::main()->objectForInfoDictionaryKey("VevivideDataCollectionDefaultEnabled");
    if (plist.isNumber()) return plist.asBool();
    return std::nullopt;
  }();
  return value;
}

std::string RUDApp::actualBundleID() { return system::Bundle::main()->bundleIdentifier(); }

// A copy, so changes the caller makes do not reach the app.
std::shared_ptr<RUDOptions> RUDApp::options() const { return options_->copy(); }

std::optional<std::string> RUDApp::expectedBundleID() const { return options_->bundleID(); }

// The whole tear-down, including the completion, runs with the lock held, so a completion that
// waits for another thread which needs the registry would deadlock. An app that is no longer in
// the registry gets false.
void RUDApp::deleteApp(const std::function<void(bool)>& completion) {
  ClassState& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  if (s.registry && s.registry->count(name_) != 0) {
    RUDLoggerWriteDebug(kRUDLoggerCore, "I-COR000006", "Deleting app named %s", name_.c_str());
    // Keep this object alive through the tear-down.
    std::shared_ptr<RUDApp> self = shared_from_this();
    // The components go first, while the app can still be found; the registry entry, the stored
    // switch and the default app follow, and the notification comes after all of them.
    container_->removeAllComponents();
    container_->removeAllCachedInstances();
    s.registry->erase(name_);
    // The stored choice goes too, so a later app of the same name starts again from the plist or
    // the built-in default.
    foundation::UserDefaults::standard()->removeObject(dataCollectionKey());
    if (name_ == kRUDDefaultAppName) setDefaultApp(nullptr);
    foundation::Value userInfo = foundation::Value::dictionary();
    userInfo.set(kRUDAppNameKey, name_);
    foundation::NotificationCenter::defaultCenter()->post(kRUDAppDeleteNotification, classObject(),
                                                          std::move(userInfo));
    if (completion) completion(true);
    return;
  }
  RUDLoggerWriteError(kRUDLoggerCore, "I-COR000007", "App does not exist.");
  if (completion) completion(false);
}

// The first source that has a value wins: the stored switch, then the plist, then true. A stored
// false therefore beats a true in the plist.
bool RUDApp::isDataCollectionDefaultEnabled() const {
  if (std::optional<bool> stored = readDataCollectionSwitchFromUserDefaultsForApp(*this)) return *stored;
  if (std::optional<bool> plist = readDataCollectionSwitchFromPlist()) return *plist;
  return true;
}

void RUDApp::setDataCollectionDefaultEnabled(bool enabled) {
  foundation::UserDefaults::standard()->setBool(enabled, dataCollectionKey());
  // Analytics follows the switch only for the default app, and only while its options leave the
  // analytics setting open. The false argument keeps the change out of the stored measurement
  // state.
  if (isDefaultApp_ && !options_->isAnalyticsCollectionExplicitlySet()) {
    RUDAnalyticsConfiguration::sharedInstance().setAnalyticsCollectionEnabled(enabled, false);
  }
}

// The switch is read at every activation, so a change takes effect the next time the application
// becomes active.
void RUDApp::appDidBecomeActive() {
  if (!isDataCollectionDefaultEnabled()) return;
  std::shared_ptr<RUDOptions> options = options_->copy();
  // The job holds its own copy of the options and not the app, so the app may be deleted before
  // the job runs.
  dispatch::Queue::global(dispatch::Priority::Low)->async([options] {
    RUDCoreDiagnosticsConnector::logCoreTelemetryWithOptions(*options);
  });
}

RUDAnalyticsConfiguration& RUDAnalyticsConfiguration::sharedInstance() {
  static RUDAnalyticsConfiguration* shared = new RUDAnalyticsConfiguration();
  return *shared;
}

void RUDAnalyticsConfiguration::setAnalyticsCollectionEnabled(bool enabled, bool persistSetting) {
  if (persistSetting) {
    std::shared_ptr<foundation::UserDefaults> defaults = foundation::UserDefaults::standard();
    // Enabled is stored as 1 and disabled as 2, so off is not stored as 0.
    defaults->setInteger(enabled ? 1 : 2, kRUDMeasurementEnabledStateKey);
    defaults->synchronize();
  }
  // Sent whether or not the setting was stored.
  postNotificationName(kRUDAnalyticsConfigurationSetEnabledNotification, foundation::Value(enabled));
}

// The name does double duty: it names the notification and is the key of the value in its user
// info. An empty name or a null value posts nothing.
void RUDAnalyticsConfiguration::postNotificationName(const std::string& name, const foundation::Value& value) {
  if (name.empty() || value.isNull()) return;
  foundation::Value userInfo = foundation::Value::dictionary();
  userInfo.set(name, value);
  foundation::NotificationCenter::defaultCenter()->post(name, this, std::move(userInfo));
}

// The pointer refers to a singleton that is never freed, so it owns nothing and cannot dangle.
RUDConfiguration::RUDConfiguration() : analyticsConfiguration_(&RUDAnalyticsConfiguration::sharedInstance()) {}

RUDConfiguration& RUDConfiguration::sharedInstance() {
  static RUDConfiguration* shared = new RUDConfiguration();
  return *shared;
}

void RUDConfiguration::setLoggerLevel(int64_t level) { RUDLoggerSetLevel(level); }

// Returns the object stored on the host under the key, making it with the block at the first
// request. The table is attached to the host itself, so each host has its own set of keys.
std::shared_ptr<void> RUDAppAssociationRegistration::registeredObjectWithHost(
    runtime::RuntimeObject& host, const std::string& key, const std::function<std::shared_ptr<void>()>& creationBlock) {
  // One recursive lock for every host: a creation block may register objects
  // of other keys.
  static std::recursive_mutex* mutex = new std::recursive_mutex();
  // Only the address matters; it identifies this table among the host's associated objects.
  static const char kAssociationKey = 0;
  using Registry = std::shared_ptr<std::map<std::string, std::shared_ptr<void>>>;
  std::lock_guard<std::recursive_mutex> lock(*mutex);
  Registry registry = host.associatedObjectAs<Registry>(&kAssociationKey);
  if (!registry) {
    registry = std::make_shared<std::map<std::string, std::shared_ptr<void>>>();
    host.setAssociatedObject(&kAssociationKey, registry);
  }
  // The marker says "being made": the address of this function's own lock.
  static const std::shared_ptr<void> marker(mutex, [](void*) {});
  // The marker's deleter does nothing because the marker does not own the mutex it points to.
  auto found = registry->find(key);
  if (found == registry->end()) {
    (*registry)[key] = marker;
    // The block runs with the lock held and the marker in place: a block for "a" may ask for "b",
    // but asking for "a" again finds the marker and throws below.
    std::shared_ptr<void> made = creationBlock ? creationBlock() : nullptr;
    if (made) {
      (*registry)[key] = made;
    } else {
      // A block that gives nothing leaves no entry, so the next request for the key runs its block
      // again.
      registry->erase(key);
    }
    return made;
  }
  // Another thread cannot get here while an object is being made, since it waits for the lock, so
  // a marker found here comes from a nested call on the same thread.
  if (found->second == marker) {
    throw RUDException("Reentering registeredObjectWithHost:key:creationBlock: not allowed",
                       "host: " + host.description() + " key: " + key);
  }
  return found->second;
}

}  // namespace tessera
