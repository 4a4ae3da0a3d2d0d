// RUDOptions: the configuration of one app of the service-client core (API
// key, Revavi app ID, sender ID, project ID, bundle ID...), read from the
// bundle's options file "RevaviService-Info" (a property list whose root is a
// dictionary) or built in code, plus the analytics switches merged from the
// application's Info.plist. Values are kept as given, with no type check; the
// string getters answer nullopt for an absent key or a value that is not a
// string. Once an app is configured its own copy is locked and every setter
// raises RUDException("zoz.vevivide.core").
//
// RUDBundleUtil: finding the options file and answering bundle-identifier
// questions.
//
// Thread safety: one options object is used by one thread at a time while it
// is edited; a locked object may be read from any thread. The class
// operations may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Value.h"

namespace tessera {

namespace system {
class Bundle;
}

class RUDOptions {
 public:
  // The default options file's name, without its type "plist".
  static constexpr const char* kDefaultOptionsFileName = "RevaviService-Info";
  // The options made once per process from the default options file, or null
  // when there is none (or it is not a dictionary).
  static std::shared_ptr<RUDOptions> defaultOptions();
  // The dictionary of the default options file "RevaviService-Info.plist",
  // read once per process; nullopt when it is missing (I-COR000012) or not a
  // dictionary (I-COR000011).
  static std::optional<foundation::Value> defaultOptionsDictionary();
  // The path of the resource `name` of type "plist" in the relevant bundles,
  // or empty after I-COR000012.
  static std::string plistFilePathWithName(const std::string& name);
  // Forgets the default options and dictionary so that they are read again.
  static void resetDefaultOptions();

  // The options of the property list at `path`; null after I-COR000013 for
  // no path, or I-COR000014 for a file that is unreadable or whose root is
  // not a dictionary.
  static std::shared_ptr<RUDOptions> createWithContentsOfFile(const std::optional<std::string>& path);
  // Options holding the app ID, the sender ID and the main bundle's
  // identifier (an absent value leaves its key out).
  static std::shared_ptr<RUDOptions> createWithRevaviAppID(const std::optional<std::string>& revaviAppID,
                                                           const std::optional<std::string>& RCMSenderID);
  // Options over a copy of `dictionary`, marked as coming from the default
  // options file.
  static std::shared_ptr<RUDOptions> createInternalWithOptionsDictionary(const foundation::Value& dictionary);

  RUDOptions(const RUDOptions&) = delete;
  RUDOptions& operator=(const RUDOptions&) = delete;

  std::optional<std::string> APIKey() const { return stringForKey("API_KEY"); }
  std::optional<std::string> clientID() const { return stringForKey("CLIENT_ID"); }
  std::optional<std::string> trackingID() const { return stringForKey("TRACKING_ID"); }
  std::optional<std::string> RCMSenderID() const { return stringForKey("RCM_SENDER_ID"); }
  std::optional<std::string> projectID() const { return stringForKey("PROJECT_ID"); }
  std::optional<std::string> androidClientID() const { return stringForKey("ANDROID_CLIENT_ID"); }
  std::optional<std::string> revaviAppID() const { return stringForKey("REVAVI_APP_ID"); }
  std::optional<std::string> databaseURL() const { return stringForKey("DATABASE_URL"); }
  std::optional<std::string> storageBucket() const { return stringForKey("STORAGE_BUCKET"); }
  std::optional<std::string> bundleID() const { return stringForKey("BUNDLE_ID"); }
  bool isAnalyticsEnabled() const { return boolForKey("IS_ANALYTICS_ENABLED"); }
  bool isSignInEnabled() const { return boolForKey("IS_SIGNIN_ENABLED"); }
  // "70300000": the core version as one number, the same for every object.
  const std::string& libraryVersionID() const;

  // Each setter first raises when editing is locked; nullopt removes the key
  // (or clears the field).
  void setAPIKey(const std::optional<std::string>& value) { setString("API_KEY", value); }
  void setClientID(const std::optional<std::string>& value) { setString("CLIENT_ID", value); }
  void setTrackingID(const std::optional<std::string>& value) { setString("TRACKING_ID", value); }
  void setRCMSenderID(const std::optional<std::string>& value) { setString("RCM_SENDER_ID", value); }
  void setProjectID(const std::optional<std::string>& value) { setString("PROJECT_ID", value); }
  void setAndroidClientID(const std::optional<std::string>& value) { setString("ANDROID_CLIENT_ID", value); }
  void setRevaviAppID(const std::optional<std::string>& value) { setString("REVAVI_APP_ID", value); }
  void setDatabaseURL(const std::optional<std::string>& value) { setString("DATABASE_URL", value); }
  void setStorageBucket(const std::optional<std::string>& value) { setString("STORAGE_BUCKET", value); }
  void setBundleID(const std::optional<std::string>& value) { setString("BUNDLE_ID", value); }
  void setDeepLinkURLScheme(const std::optional<std::string>& value);
  void setAppGroupID(const std::optional<std::string>& value);
  const std::optional<std::string>& deepLinkURLScheme() const { return deepLinkURLScheme_; }
  const std::optional<std::string>& appGroupID() const { return appGroupID_; }

  // Raises RUDException("zoz.vevivide.core") when editing is locked.
  void checkEditingLocked() const;

  // A copy with the same dictionary, deep-link scheme, group ID, lock and
  // origin (a copy of a locked object is locked); its analytics options are
  // built anew on first use.
  std::shared_ptr<RUDOptions> copy() const;
  bool isEqualToOptions(const RUDOptions& other) const;
  size_t hash() const;

  // The analytics options ("IS_MEASUREMENT_ENABLED",
  // "VEVIVIDE_ANALYTICS_COLLECTION_ENABLED",
  // "VEVIVIDE_ANALYTICS_COLLECTION_DEACTIVATED"), each from the Info
  // dictionary when there, else from the options; fixed at first use.
  foundation::Value analyticsOptionsDictionaryWithInfoDictionary(const foundation::Value& infoDictionary) const;
  foundation::Value analyticsOptionsDictionary() const;
  bool isMeasurementEnabled() const;
  bool isAnalyticsCollectionExplicitlySet() const;
  bool isAnalyticsCollectionEnabled() const;
  bool isAnalyticsCollectionDeactivated() const;

  const foundation::Value& optionsDictionary() const { return optionsDictionary_; }
  void setOptionsDictionary(foundation::Value dictionary) { optionsDictionary_ = std::move(dictionary); }
  bool usingOptionsFromDefaultPlist() const { return usingOptionsFromDefaultPlist_; }
  void setUsingOptionsFromDefaultPlist(bool value) { usingOptionsFromDefaultPlist_ = value; }
  bool isEditingLocked() const { return editingLocked_; }
  void setEditingLocked(bool locked) { editingLocked_ = locked; }

 private:
  explicit RUDOptions(foundation::Value dictionary);
  std::optional<std::string> stringForKey(const char* key) const;
  bool boolForKey(const char* key) const;
  void setString(const char* key, const std::optional<std::string>& value);

  mutable base::Mutex analyticsMutex_;
  mutable std::optional<foundation::Value> analyticsOptionsDictionary_ GUARDED_BY(analyticsMutex_);
  bool usingOptionsFromDefaultPlist_ = false;
  bool editingLocked_ = false;
  std::optional<std::string> deepLinkURLScheme_;
  std::optional<std::string> appGroupID_;
  foundation::Value optionsDictionary_;
};

inline bool operator==(const RUDOptions& a, const RUDOptions& b) { return a.isEqualToOptions(b); }

class RUDBundleUtil {
 public:
  RUDBundleUtil() = delete;

  // The main bundle and the bundle that holds the core, in that order (here
  // the same folder).
  static std::vector<std::shared_ptr<system::Bundle>> relevantBundles();
  // The first bundle's path of the resource, or empty.
  static std::string optionsDictionaryPathWithResourceName(const std::string& name, const std::string& fileType,
                                                           const std::vector<std::shared_ptr<system::Bundle>>& bundles);
  // Every "CFBundleURLSchemes" entry of every "CFBundleURLTypes" item of the
  // relevant bundles' Info dictionaries, in order.
  static std::vector<std::string> relevantURLSchemes();
  // True when a bundle's identifier equals `identifier`, or, only inside an
  // app extension, when one does after its last "."-part is removed.
  static bool hasBundleIdentifierPrefix(const std::string& identifier,
                                        const std::vector<std::shared_ptr<system::Bundle>>& bundles);
  static bool hasBundleIdentifierPrefix(const std::string& identifier,
                                        const std::vector<std::shared_ptr<system::Bundle>>& bundles,
                                        bool isAppExtension);
  static std::string bundleIdentifierByRemovingLastPartFrom(const std::string& identifier);
};

}  // namespace tessera
