/*
 * Turns a property list or code-supplied values into one dictionary and answers typed questions
 * from it. For the default options, a bundle search yields a path, the plist reader a dictionary,
 * and that dictionary one shared object; both results are remembered under a process-wide lock
 * until a reset. Setters test the edit lock before they touch anything. The analytics questions
 * read a separate merged dictionary that the first of them fixes, so the switches must be in place
 * before any is asked.
 */
#include "core/RUDOptions.h"

#include <cstdio>
#include <functional>

#include "core/RUDApp.h"
#include "core/RUDException.h"
#include "core/RUDLogger.h"
#include "platform/foundation/PropertyList.h"
#include "platform/system/Bundle.h"
#include "support/utilities/RULAppEnvironmentUtil.h"

namespace tessera {
namespace {

constexpr const char* kMeasurementEnabledKey = "IS_MEASUREMENT_ENABLED";
constexpr const char* kCollectionEnabledKey = "VEVIVIDE_ANALYTICS_COLLECTION_ENABLED";
constexpr const char* kCollectionDeactivatedKey = "VEVIVIDE_ANALYTICS_COLLECTION_DEACTIVATED";

// The default options and their dictionary, each read at most once until a
// reset.
struct DefaultOptionsState {
  base::Mutex mutex;
  // True once a read was tried, whatever came of it. With an empty dictionary this tells "nothing
  // found" from "not looked yet".
  bool dictionaryRead GUARDED_BY(mutex) = false;
  std::optional<foundation::Value> dictionary GUARDED_BY(mutex);
  bool optionsMade GUARDED_BY(mutex) = false;
  // The same object goes to every caller of defaultOptions(), so an edit made through one pointer
  // is seen through the others.
  std::shared_ptr<RUDOptions> options GUARDED_BY(mutex);
};

DefaultOptionsState& defaultState() {
  // Allocated once and never freed, so the mutex and the remembered options stay usable while
  // other static objects are destroyed at exit.
  static DefaultOptionsState* state = new DefaultOptionsState();
  return *state;
}

// The caller must hold the mutex and keeps it through the bundle search, the file read and any
// logging. The result is a copy, so it may be used after the lock is released.
std::optional<foundation::Value> readDefaultDictionaryLocked(DefaultOptionsState& state) REQUIRES(state.mutex) {
  if (!state.dictionaryRead) {
    // Set before the search, so that a missing or malformed file is looked for and logged once,
    // not on each call.
    state.dictionaryRead = true;
    const std::string path = RUDOptions::plistFilePathWithName(RUDOptions::kDefaultOptionsFileName);
    if (!path.empty()) {
      std::optional<foundation::Value> read = foundation::PropertyList::readFile(path);
      // A failed read and a root of another type both end in the same message and leave the
      // dictionary empty.
      if (read && read->isDictionary()) {
        state.dictionary = std::move(read);
      } else {
        RUDLoggerWriteError(kRUDLoggerCore, "I-COR000011", "The configuration file is not a dictionary: '%s.%s'.",
                            RUDOptions::kDefaultOptionsFileName, "plist");
      }
    }
  }
  return state.dictionary;
}

// A value that is not a number, such as the string "true", counts as false instead of being
// converted.
bool boolOf(const foundation::Value& value) { return value.isNumber() && value.asBool(); }

}  // namespace

RUDOptions::RUDOptions(foundation::Value dictionary) : optionsDictionary_(std::move(dictionary)) {
  // Any other kind of value becomes an empty dictionary, so the key lookups and setters have a
  // dictionary to work on from the start.
  if (!optionsDictionary_.isDictionary()) optionsDictionary_ = foundation::Value::dictionary();
}

std::shared_ptr<RUDOptions> RUDOptions::defaultOptions() {
  DefaultOptionsState& state = defaultState();
  base::MutexLock lock(state.mutex);
  if (!state.optionsMade) {
    // Marked as made even when no dictionary is found: later calls then return null at once until
    // resetDefaultOptions().
    state.optionsMade = true;
    if (std::optional<foundation::Value> dictionary = readDefaultDictionaryLocked(state)) {
      state.options = createInternalWithOptionsDictionary(*dictionary);
    }
  }
  return state.options;
}

std::optional<foundation::Value> RUDOptions::defaultOptionsDictionary() {
  DefaultOptionsState& state = defaultState();
  base::MutexLock lock(state.mutex);
  // Shares the remembered read with defaultOptions(), so whichever is called first does the file
  // work for both.
  return readDefaultDictionaryLocked(state);
}

std::string RUDOptions::plistFilePathWithName(const std::string& name) {
  std::string path = RUDBundleUtil::optionsDictionaryPathWithResourceName(name, "plist", RUDBundleUtil::relevantBundles());
  if (path.empty()) {
    RUDLoggerWriteError(kRUDLoggerCore, "I-COR000012", "Could not locate configuration file: '%s.%s'.", name.c_str(),
                        "plist");
  }
  return path;
}

void RUDOptions::resetDefaultOptions() {
  DefaultOptionsState& state = defaultState();
  // Both flags and both results are cleared under one lock, so no caller sees a new dictionary
  // beside old options. Objects already handed out live on with their holders and keep their old
  // values.
  base::MutexLock lock(state.mutex);
  state.dictionaryRead = false;
  state.dictionary.reset();
  state.optionsMade = false;
  state.options.reset();
}

std::shared_ptr<RUDOptions> RUDOptions::createWithContentsOfFile(const std::optional<std::string>& path) {
  if (!path) {
    RUDLoggerWriteError(kRUDLoggerCore, "I-COR000013", "The plist file path is nil.");
    return nullptr;
  }
  std::optional<foundation::Value> read = foundation::PropertyList::readFile(*path);
  if (!read || !read->isDictionary()) {
    RUDLoggerWriteError(kRUDLoggerCore, "I-COR000014",
                        "The configuration file at %s does not exist or is not a well-formed plist file.",
                        path->c_str());
    return nullptr;
  }
  // The constructor is private, so std::make_shared could not call it. The default-file mark stays
  // false here, even if the path is that of the default file.
  return std::shared_ptr<RUDOptions>(new RUDOptions(std::move(*read)));
}

std::shared_ptr<RUDOptions> RUDOptions::createWithRevaviAppID(const std::optional<std::string>& revaviAppID,
                                                              const std::optional<std::string>& RCMSenderID) {
  foundation::Value dictionary = foundation::Value::dictionary();
  // Only nullopt leaves a key out; an empty string is stored and later read back as an empty
  // string. The bundle identifier below is treated differently: when empty, it is left out.
  if (revaviAppID) dictionary.set("REVAVI_APP_ID", *revaviAppID);
  if (RCMSenderID) dictionary.set("RCM_SENDER_ID", *RCMSenderID);
  const std::string bundleID = system::Bundle::main()->bundleIdentifier();
  if (!bundleID.empty()) dictionary.set("BUNDLE_ID", bundleID);
  return std::shared_ptr<RUDOptions>(new RUDOptions(std::move(dictionary)));
}

std::shared_ptr<RUDOptions> RUDOptions::createInternalWithOptionsDictionary(const foundation::Value& dictionary) {
  auto options = std::shared_ptr<RUDOptions>(new RUDOptions(dictionary));
  // This mark is set for any dictionary passed in, which is why copy() has to put the source's own
  // mark back afterwards.
  options->usingOptionsFromDefaultPlist_ = true;
  return options;
}

const std::string& RUDOptions::libraryVersionID() const {
  // "7.3.0" -> "7" "03" "00" "000".
  static const std::string id = [] {
    std::string version = kRUDCoreVersionString;
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = version.find('.', start)) != std::string::npos; start = dot + 1) {
      parts.push_back(version.substr(start, dot - start));
    }
    // The loop stores a part only when it meets a dot, so the text after the last dot is added
    // here. For "7.3.0" the loop yields "7" and "3", and this line "0".
    parts.push_back(version.substr(start));
    while (parts.size() < 3) parts.push_back("0");
    char minor[16];
    char patch[16];
    // Two digits keep the places fixed: 3 becomes "03" and 12 stays "12", so a version "7.12.4"
    // would give "71204000". The 16-byte buffers hold any 32-bit int with its sign and terminator.
    std::snprintf(minor, sizeof minor, "%02d", std::atoi(parts[1].c_str()));
    std::snprintf(patch, sizeof patch, "%02d", std::atoi(parts[2].c_str()));
    return parts[0] + minor + patch + "000";
  }();
  return id;
}

std::optional<std::string> RUDOptions::stringForKey(const char* key) const {
  const foundation::Value& value = optionsDictionary_[key];
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

bool RUDOptions::boolForKey(const char* key) const { return boolOf(optionsDictionary_[key]); }

void RUDOptions::checkEditingLocked() const {
  // Every setter that goes through this check calls it before changing anything, so an exception
  // leaves the object as it was.
  if (editingLocked_) {
    throw RUDException(kRUDCoreErrorDomain,
                       "Attempted to modify options after it's set on RUDApp. Please modify all properties before "
                       "initializing RUDApp.");
  }
}

void RUDOptions::setString(const char* key, const std::optional<std::string>& value) {
  checkEditingLocked();
  if (value) {
    optionsDictionary_.set(key, *value);
  } else {
    optionsDictionary_.remove(key);
  }
}

void RUDOptions::setDeepLinkURLScheme(const std::optional<std::string>& value) {
  checkEditingLocked();
  deepLinkURLScheme_ = value;
}

void RUDOptions::setAppGroupID(const std::optional<std::string>& value) {
  checkEditingLocked();
  appGroupID_ = value;
}

// The copy has its own dictionary, so later edits on either side do not reach the other.
std::shared_ptr<RUDOptions> RUDOptions::copy() const {
  std::shared_ptr<RUDOptions> copy = createInternalWithOptionsDictionary(optionsDictionary_);
  copy->setDeepLinkURLScheme(deepLinkURLScheme_);
  copy->setAppGroupID(appGroupID_);
  // The lock must be copied after the two setters above, since they would raise on a copy that is
  // already locked.
  copy->editingLocked_ = editingLocked_;
  copy->usingOptionsFromDefaultPlist_ = usingOptionsFromDefaultPlist_;
  return copy;
}

bool RUDOptions::isEqualToOptions(const RUDOptions& other) const {
  if (this == &other) return true;
  // Neither the edit lock nor the default-file mark is compared. Comparing the analytics options
  // fixes them on both objects if that has not happened yet, but only when the three comparisons
  // before it succeed. Each side's mutex is taken and released in turn, so the two are never held
  // together.
  return optionsDictionary_ == other.optionsDictionary_ && deepLinkURLScheme_ == other.deepLinkURLScheme_ &&
         appGroupID_ == other.appGroupID_ && analyticsOptionsDictionary() == other.analyticsOptionsDictionary();
}

// The analytics options are compared by isEqualToOptions() but left out here, which only means
// that objects differing in them alone share a hash. A missing scheme or group adds 0. If both are
// present and equal, their hashes cancel under XOR and the dictionary's hash remains.
size_t RUDOptions::hash() const {
  std::hash<std::string> hashString;
  const size_t dictionaryHash = hashString(optionsDictionary_.description());
  return dictionaryHash ^ (deepLinkURLScheme_ ? hashString(*deepLinkURLScheme_) : 0) ^
         (appGroupID_ ? hashString(*appGroupID_) : 0);
}

// The first call decides the result for the object's lifetime: a later call with another Info
// dictionary gets the first answer, and later changes to the options are not picked up. A copy
// made by copy() starts without this result.
foundation::Value RUDOptions::analyticsOptionsDictionaryWithInfoDictionary(
    const foundation::Value& infoDictionary) const {
  base::MutexLock lock(analyticsMutex_);
  if (!analyticsOptionsDictionary_) {
    foundation::Value analytics = foundation::Value::dictionary();
    for (const char* key : {kMeasurementEnabledKey, kCollectionEnabledKey, kCollectionDeactivatedKey}) {
      // Presence alone decides, not the type. If the Info dictionary holds the string "YES" for a
      // key and the options hold the number 1, the string wins and boolOf() reads it as false.
      if (infoDictionary.isDictionary() && infoDictionary.contains(key)) {
        analytics.set(key, infoDictionary[key]);
      } else if (optionsDictionary_.contains(key)) {
        analytics.set(key, optionsDictionary_[key]);
      }
    }
    analyticsOptionsDictionary_ = std::move(analytics);
  }
  return *analyticsOptionsDictionary_;
}

foundation::Value RUDOptions::analyticsOptionsDictionary() const {
  return analyticsOptionsDictionaryWithInfoDictionary(system::Bundle::main()->infoDictionary());
}

bool RUDOptions::isAnalyticsCollectionDeactivated() const {
  return boolOf(analyticsOptionsDictionary()[kCollectionDeactivatedKey]);
}

// Deactivation beats everything, then comes the explicit switch, then the default app's
// data-collection setting. With no switch and no configured default app the answer is false.
bool RUDOptions::isMeasurementEnabled() const {
  if (isAnalyticsCollectionDeactivated()) return false;
  const foundation::Value analytics = analyticsOptionsDictionary();
  if (analytics.contains(kMeasurementEnabledKey)) return boolOf(analytics[kMeasurementEnabledKey]);
  if (std::shared_ptr<RUDApp> app = RUDApp::defaultAppIfConfigured()) return app->isDataCollectionDefaultEnabled();
  return false;
}

bool RUDOptions::isAnalyticsCollectionEnabled() const {
  if (isAnalyticsCollectionDeactivated()) return false;
  const foundation::Value analytics = analyticsOptionsDictionary();
  // The collection switch overrides the measurement switch: with collection 0 and measurement 1
  // the answer is false. Without a collection switch, the whole measurement decision applies,
  // including its fallback to the default app.
  if (analytics.contains(kCollectionEnabledKey)) return boolOf(analytics[kCollectionEnabledKey]);
  return isMeasurementEnabled();
}

bool RUDOptions::isAnalyticsCollectionExplicitlySet() const {
  // Being deactivated counts as an explicit choice. The default app's setting does not, so
  // collection can be enabled while this returns false.
  if (isAnalyticsCollectionDeactivated()) return true;
  const foundation::Value analytics = analyticsOptionsDictionary();
  // A collection switch that is present but not a number gives false here, without a look at the
  // measurement switch.
  if (analytics.contains(kCollectionEnabledKey)) return analytics[kCollectionEnabledKey].isNumber();
  return analytics[kMeasurementEnabledKey].isNumber();
}

std::vector<std::shared_ptr<system::Bundle>> RUDBundleUtil::relevantBundles() {
  std::shared_ptr<system::Bundle> main = system::Bundle::main();
  return {main, main};
}

std::string RUDBundleUtil::optionsDictionaryPathWithResourceName(
    const std::string& name, const std::string& fileType, const std::vector<std::shared_ptr<system::Bundle>>& bundles) {
  for (const auto& bundle : bundles) {
    // Null entries are skipped, and the order of the list decides which file wins when several
    // bundles hold the resource.
    if (!bundle) continue;
    std::string path = bundle->pathForResource(name, fileType);
    if (!path.empty()) return path;
  }
  return {};
}

std::vector<std::string> RUDBundleUtil::relevantURLSchemes() {
  std::vector<std::string> schemes;
  // Duplicates are kept: as relevantBundles() lists the main bundle twice, each of its schemes
  // appears twice. Items of an unexpected type are passed over without ending the search.
  for (const auto& bundle : relevantBundles()) {
    const foundation::Value& types = bundle->infoDictionary()["CFBundleURLTypes"];
    if (!types.isArray()) continue;
    for (const foundation::Value& type : types.asArray()) {
      const foundation::Value& list = type["CFBundleURLSchemes"];
      if (!list.isArray()) continue;
      for (const foundation::Value& scheme : list.asArray()) {
        if (scheme.isString()) schemes.push_back(scheme.asString());
      }
    }
  }
  return schemes;
}

bool RUDBundleUtil::hasBundleIdentifierPrefix(const std::string& identifier,
                                              const std::vector<std::shared_ptr<system::Bundle>>& bundles) {
  return hasBundleIdentifierPrefix(identifier, bundles, RULAppEnvironmentUtil::isAppExtension());
}

bool RUDBundleUtil::hasBundleIdentifierPrefix(const std::string& identifier,
                                              const std::vector<std::shared_ptr<system::Bundle>>& bundles,
                                              bool isAppExtension) {
  for (const auto& bundle : bundles) {
    if (!bundle) continue;
    const std::string bundleIdentifier = bundle->bundleIdentifier();
    if (bundleIdentifier == identifier) return true;
    // An extension's identifier is its app's plus one part, so "a.b.share" matches "a.b" inside an
    // extension but not in the app itself. Only one part is removed: "a.b.share.x" does not match
    // "a.b".
    if (isAppExtension && bundleIdentifierByRemovingLastPartFrom(bundleIdentifier) == identifier) return true;
  }
  return false;
}

std::string RUDBundleUtil::bundleIdentifierByRemovingLastPartFrom(const std::string& identifier) {
  const size_t dot = identifier.rfind('.');
  // Without a dot there is nothing to keep, so "app" gives an empty string, while "a.b.c" gives
  // "a.b".
  if (dot == std::string::npos) return {};
  return identifier.substr(0, dot);
}

}  // namespace tessera
