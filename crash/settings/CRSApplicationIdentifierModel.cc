/*
 * Describes the running application to the rest of the crash reporter. create() reads the
 * executable's slice once and keeps its UUID, SDK versions and a build ID derived from them, while
 * names and versions are looked up in the bundle on each call. A model made without a bundle falls
 * back to the main one.
 */
#include "crash/settings/CRSApplicationIdentifierModel.h"

#include <cstdio>

#include "crash/report/CRSApplication.h"
#include "crash/report/CRSFileManager.h"
#include "crash/report/CRSMachOBinary.h"
#include "platform/foundation/FileManager.h"
#include "platform/system/Bundle.h"

namespace tessera {

namespace {

// Zero parts are kept, so 14, 0, 0 gives "14.0.0". Three ints of at most 11 characters, two dots
// and the terminator need 36 bytes, which fit in the 48.
std::string versionString(const CRSVersion& version) {
  char text[48];
  std::snprintf(text, sizeof text, "%d.%d.%d", static_cast<int>(version.major), static_cast<int>(version.minor),
                static_cast<int>(version.bugfix));
  return text;
}

}  // namespace

CRSApplicationIdentifierModel::CRSApplicationIdentifierModel(std::shared_ptr<system::Bundle> bundle)
    : bundle_(std::move(bundle)) {}

std::shared_ptr<CRSApplicationIdentifierModel> CRSApplicationIdentifierModel::create(
    std::shared_ptr<system::Bundle> bundle) {
  std::unique_ptr<CRSMachOSlice> slice = CRSMachOSlice::runningSlice();
  // Without a slice there is no model at all, so callers of create() must expect null.
  if (!slice) return nullptr;
  auto model = std::shared_ptr<CRSApplicationIdentifierModel>(new CRSApplicationIdentifierModel(std::move(bundle)));
  // One slice: an ELF executable holds one architecture.
  if (slice->uuid()) model->architectureUUIDMap_[slice->architectureName()] = *slice->uuid();
  model->builtSDK_ = slice->linkedSDKVersion();
  model->minimumSDK_ = slice->minimumOSVersion();
  std::string concatenated;
  // The order matters because the hash covers the joined text: the same UUIDs joined differently
  // would give another ID.
  for (const auto& [architecture, uuid] : model->architectureUUIDMap_) concatenated += uuid;  // map: name order
  model->buildInstanceID_ = CRSMachOBinary::hashNSString(concatenated);
  return model;
}

std::shared_ptr<system::Bundle> CRSApplicationIdentifierModel::bundle() const {
  return bundle_ ? bundle_ : system::Bundle::main();
}

std::string CRSApplicationIdentifierModel::bundleID() const {
  if (!bundle_) return CRSApplicationGetBundleIdentifier();
  return bundle_->bundleIdentifier();
}

std::string CRSApplicationIdentifierModel::displayName() const {
  auto bundle = this->bundle();
  // The first non-empty entry wins: with no display name and a CFBundleName of "Notes" the result
  // is "Notes". The version is the last resort before an empty string.
  for (const char* key : {"CFBundleDisplayName", "CFBundleName", "CFBundleVersion"}) {
    std::string name = CRSApplicationGetInfoString(*bundle, key);
    if (!name.empty()) return name;
  }
  return {};
}

std::string CRSApplicationIdentifierModel::buildVersion() const { return bundle()->version(); }

std::string CRSApplicationIdentifierModel::displayVersion() const { return bundle()->shortVersionString(); }

std::string CRSApplicationIdentifierModel::synthesizedVersion() const {
  // "2.1" and "57" give "2.1 (57)"; the parentheses appear even when the build version is empty.
  return displayVersion() + " (" + buildVersion() + ")";
}

int64_t CRSApplicationIdentifierModel::installSource() const { return CRSApplicationInstallSource(*bundle()); }

std::string CRSApplicationIdentifierModel::builtSDKString() const { return versionString(builtSDK_); }

std::string CRSApplicationIdentifierModel::minimumSDKString() const { return versionString(minimumSDK_); }

}  // namespace tessera
