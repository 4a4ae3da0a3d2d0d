/*
 * Answers questions about the bundle and the device from platform queries and from lookups in the
 * bundle folder. Overloads without an argument hand the main bundle to the ones that take it. The
 * store answer is built on the simulator and receipt answers, so changing either of those shifts
 * it too. The once-guarded statics are the only state kept between calls.
 */
#include "support/utilities/RULAppEnvironmentUtil.h"

#include "platform/dispatch/Once.h"
#include "platform/foundation/FileManager.h"
#include "platform/system/Bundle.h"
#include "platform/system/Device.h"

namespace tessera {
namespace {

// Whether the executable was built for the store: the platform's store-build
// switch stands in for an encrypted executable. Computed once per process.
bool executableIsStoreBuild() {
  static dispatch::OnceFlag once;
  static bool flag = false;
  dispatch::once(once, [] { flag = system::isAppStoreBuild(); });
  return flag;
}

bool bundleHas(const system::Bundle& bundle, const char* relativePath) {
  return foundation::FileManager::defaultManager()->fileExists(
      foundation::appendingPathComponent(bundle.bundlePath(), relativePath));
}

}  // namespace

bool RULAppEnvironmentUtil::isFromAppStore() { return isFromAppStore(*system::Bundle::main()); }

bool RULAppEnvironmentUtil::isFromAppStore(const system::Bundle& bundle) {
  bool storeBuild = executableIsStoreBuild();
  if (isSimulator()) return false;
  // Must stay ahead of the "SC_Info" test: a bundle holding both items is then reported as not
  // from the store.
  if (isAppStoreReceiptSandbox(bundle)) return false;
  if (bundleHas(bundle, "SC_Info")) return true;
  if (!storeBuild) return false;
  return bundle.pathForResource("embedded", "mobileprovision").empty();
}

bool RULAppEnvironmentUtil::isAppStoreReceiptSandbox() { return isAppStoreReceiptSandbox(*system::Bundle::main()); }

bool RULAppEnvironmentUtil::isAppStoreReceiptSandbox(const system::Bundle& bundle) {
  foundation::Value check = bundle.objectForInfoDictionaryKey("VevivideAppStoreReceiptURLCheckEnabled");
  // With the check switched off the answer is false even if the receipt exists, so isFromAppStore
  // goes on to its later tests.
  if (check.isNumber() && !check.asBool()) return false;
  return bundleHas(bundle, "StoreKit/sandboxReceipt");
}

bool RULAppEnvironmentUtil::isSimulator() { return system::isSimulator(); }

std::string RULAppEnvironmentUtil::deviceModel() {
  static dispatch::OnceFlag once;
  static std::string* model = nullptr;
  // The string is never freed, so it stays valid for callers that run during process exit.
  dispatch::once(once, [] { model = new std::string(system::machine()); });
  return *model;
}

std::string RULAppEnvironmentUtil::systemVersion() { return system::systemVersion(); }

bool RULAppEnvironmentUtil::isAppExtension() { return isAppExtension(*system::Bundle::main()); }

bool RULAppEnvironmentUtil::isAppExtension(const system::Bundle& bundle) {
  const std::string& path = bundle.bundlePath();
  static constexpr std::string_view kSuffix = ".appex";
  // The length test comes first because the subtraction would wrap for a shorter path.
  // "/a/Share.appex" has 14 characters, so the comparison starts at 8.
  return path.size() >= kSuffix.size() && path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

bool RULAppEnvironmentUtil::isIOS7OrHigher() { return true; }

bool RULAppEnvironmentUtil::hasSwiftRuntime() { return false; }

std::string RULAppEnvironmentUtil::applePlatform() { return "ios"; }

std::string RULAppEnvironmentUtil::deploymentType() { return "cocoapods"; }

}  // namespace tessera
