// CRSApplicationIdentifierModel: the facts that identify the running build
// to the crash reporter's services: bundle ID, name and versions from the
// bundle's Info.plist, the platform, how the app was installed, and the
// build instance ID, a digest of the executable's build-ids that changes with
// every rebuild. The settings cache is tied to the build instance and the
// version, so an update makes cached settings stale.
//
// The executable is read once, when the model is made; the bundle facts are
// read anew on every call.
//
// Thread-safety: every method may be called from any thread; the setters are
// for set-up (and tests) and must not race with readers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "crash/capture/CRSBinaryImage.h"

namespace tessera {

namespace system {
class Bundle;
}

class CRSApplicationIdentifierModel {
 public:
  // Reads the running executable; null when it cannot be read. bundle null:
  // the main bundle, looked up at each call.
  static std::shared_ptr<CRSApplicationIdentifierModel> create(std::shared_ptr<system::Bundle> bundle = nullptr);
  CRSApplicationIdentifierModel(const CRSApplicationIdentifierModel&) = delete;
  CRSApplicationIdentifierModel& operator=(const CRSApplicationIdentifierModel&) = delete;

  // Architecture name to the build-id as 32 lower-case hex digits.
  const std::map<std::string, std::string>& architectureUUIDMap() const { return architectureUUIDMap_; }
  // SHA-1 (40 lower-case hex digits) of the build-ids in architecture-name
  // order.
  const std::string& buildInstanceID() const { return buildInstanceID_; }
  void setBuildInstanceID(std::string buildInstanceID) { buildInstanceID_ = std::move(buildInstanceID); }
  const CRSVersion& builtSDK() const { return builtSDK_; }
  const CRSVersion& minimumSDK() const { return minimumSDK_; }

  std::string bundleID() const;
  // "CFBundleDisplayName", else "CFBundleName", else "CFBundleVersion".
  std::string displayName() const;
  // "ios": the platform the services know the protocol by.
  std::string platform() const { return "ios"; }
  std::string buildVersion() const;
  std::string displayVersion() const;
  // "<displayVersion> (<buildVersion>)".
  std::string synthesizedVersion() const;
  // 4 when the store receipt file exists, else 1.
  int64_t installSource() const;
  std::string builtSDKString() const;
  std::string minimumSDKString() const;

 private:
  explicit CRSApplicationIdentifierModel(std::shared_ptr<system::Bundle> bundle);
  std::shared_ptr<system::Bundle> bundle() const;

  const std::shared_ptr<system::Bundle> bundle_;
  std::map<std::string, std::string> architectureUUIDMap_;
  std::string buildInstanceID_;
  CRSVersion builtSDK_;
  CRSVersion minimumSDK_;
};

}  // namespace tessera
