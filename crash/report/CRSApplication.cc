/*
 * Answers questions about the running application from a bundle's info dictionary, its receipt
 * path and the runtime's class table. The string getters share one type-checked lookup that turns
 * a missing or mistyped entry into an empty string. The extension test rests on the extension
 * point identifier, and the lookup of the application object asks that test first.
 */
#include "crash/report/CRSApplication.h"

#include <algorithm>

#include "crash/capture/CRSContext.h"
#include "crash/capture/CRSSDKLog.h"
#include "platform/foundation/FileManager.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/ApplicationRuntime.h"

namespace tessera {

std::string CRSApplicationGetInfoString(const system::Bundle& bundle, const char* key) {
  const foundation::Value value = bundle.objectForInfoDictionaryKey(key);
  return value.isString() ? value.asString() : std::string();
}

std::string CRSApplicationGetBundleIdentifier(const system::Bundle& bundle) {
  std::string identifier = bundle.bundleIdentifier();
  // The crash reporter's root folder uses this text as one path component; a slash left in would
  // nest folders. "a/b" becomes "a_b".
  std::replace(identifier.begin(), identifier.end(), '/', '_');
  return identifier;
}

std::string CRSApplicationGetSDKBundleID() { return kCRSSDKBundleID; }

std::string CRSApplicationGetPlatform() { return "ios"; }

std::string CRSApplicationGetBundleVersion(const system::Bundle& bundle) {
  return CRSApplicationGetInfoString(bundle, "CFBundleVersion");
}

std::string CRSApplicationGetShortBundleVersion(const system::Bundle& bundle) {
  return CRSApplicationGetInfoString(bundle, "CFBundleShortVersionString");
}

std::string CRSApplicationGetName(const system::Bundle& bundle) {
  // An empty display name counts as missing: "" with a CFBundleName of "Notes" gives "Notes". The
  // result can still be empty when the version is missing too.
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    std::string name = CRSApplicationGetInfoString(bundle, key);
    if (!name.empty()) return name;
  }
  return CRSApplicationGetBundleVersion(bundle);
}

bool CRSApplicationHasAppStoreReceipt(const system::Bundle& bundle) {
  return foundation::FileManager::defaultManager()->fileExists(bundle.appStoreReceiptURL());
}

int CRSApplicationInstallSource(const system::Bundle& bundle) {
  return CRSApplicationHasAppStoreReceipt(bundle) ? kCRSInstallSourceAppStore : kCRSInstallSourceUnknown;
}

std::optional<std::string> CRSApplicationExtensionPointIdentifier(const system::Bundle& bundle) {
  const foundation::Value extension = bundle.objectForInfoDictionaryKey("NSExtension");
  // No entry is the ordinary case of a plain application, so it is not logged; only a wrong type
  // is.
  if (extension.isNull()) return std::nullopt;
  if (!extension.isDictionary()) {
    CRSSDKLogWarn("Error: NSExtension Info.plist entry is mal-formed\n");
    return std::nullopt;
  }
  const foundation::Value identifier = extension["NSExtensionPointIdentifier"];
  // Giving none here also makes CRSApplicationIsExtension() answer false.
  if (!identifier.isString()) {
    CRSSDKLogWarn("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n");
    return std::nullopt;
  }
  return identifier.asString();
}

bool CRSApplicationIsExtension(const system::Bundle& bundle) {
  return CRSApplicationExtensionPointIdentifier(bundle).has_value();
}

std::shared_ptr<ui::Application> CRSApplicationSharedInstance() {
  if (CRSApplicationIsExtension()) return nullptr;
  runtime::Class* application = runtime::lookUpClass("UIApplication");
  // The class must exist and answer the message before it is sent; either failing gives null,
  // which callers must expect.
  if (application == nullptr || !ui::kSharedApplicationMessage.isAnsweredBy(*application)) return nullptr;
  return ui::kSharedApplicationMessage.send(*application);
}

void CRSApplicationActivity(uint64_t, const std::string&, const std::function<void()>& block) {
  // Calling an empty std::function would throw, so an empty block is skipped.
  if (block) block();
}

}  // namespace tessera
