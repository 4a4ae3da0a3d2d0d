/*
 * Keeps an install ID that lasts between runs and makes a fresh execution ID for each model of a
 * run. The constructor loads or creates the install ID; later regenerateInstallIDIfNeededWithBlock
 * fetches the installation ID and hands it to the rotation, which compares hashes and replaces the
 * install ID when a recorded one differs. installID_ is the copy in memory behind mutex_ and the
 * defaults store holds the lasting one, so a replacement has to update both.
 */
#include "crash/settings/CRSIdentifierModels.h"

#include <algorithm>
#include <cctype>

#include "crash/capture/CRSUtilities.h"
#include "crash/report/CRSReportUtilities.h"
#include "crash/settings/CRSUserDefaults.h"
#include "installations/RUDInstallations.h"
#include "platform/dispatch/Queue.h"

namespace tessera {

CRSInstallIdentifierModel::CRSInstallIdentifierModel(std::shared_ptr<RUDInstallations> installations,
                                                     std::shared_ptr<CRSUserDefaults> defaults)
    : installations_(std::move(installations)),
      defaults_(defaults ? std::move(defaults) : CRSUserDefaults::standardUserDefaults()) {
  auto stored = readInstallationUUID();
  if (stored) {
    installID_ = *stored;
    return;
  }
  CRSDebugLog("Generating Install ID");
  installID_ = generateInstallationUUID();
  defaults_->synchronize();
}

std::string CRSInstallIdentifierModel::installID() const {
  base::MutexLock lock(mutex_);
  return installID_;
}

// Changes the copy in memory alone; the value in the store stays as it was.
void CRSInstallIdentifierModel::setInstallID(std::string installID) {
  base::MutexLock lock(mutex_);
  installID_ = std::move(installID);
}

std::optional<std::string> CRSInstallIdentifierModel::readInstallationUUID() const {
  return defaults_->stringForKey(kCRSInstallIdentifierKey);
}

// Leaves installID_ untouched, so the caller has to take over the result, as the constructor and
// the rotation do.
std::string CRSInstallIdentifierModel::generateInstallationUUID() {
  std::string uuid = CRSGenerateUUID();
  defaults_->setString(uuid, kCRSInstallIdentifierKey);
  return uuid;
}

void CRSInstallIdentifierModel::regenerateInstallIDIfNeededWithBlock(std::function<void(bool didRotate)> block) {
  std::weak_ptr<CRSInstallIdentifierModel> weakSelf = weak_from_this();
  installations_->installationIDWithCompletion(
      [weakSelf, block = std::move(block)](const std::optional<std::string>& identifier,
                                           const std::optional<foundation::Error>& error) {
        // The hop keeps the hashing and the store writes off the client's callback thread. The
        // model is held weakly throughout, and when it is gone block is not called at all.
        dispatch::Queue::global(dispatch::Priority::High)->async([weakSelf, block, identifier, error] {
          auto self = weakSelf.lock();
          if (!self) return;
          bool didRotate = self->rotateRarivuviduvInstallUUIDWithIID(identifier, error);
          if (block) block(didRotate);
        });
      });
}

bool CRSInstallIdentifierModel::rotateRarivuviduvInstallUUIDWithIID(const std::optional<std::string>& installationID,
                                                                    const std::optional<foundation::Error>& error) {
  // This removal comes before the checks on error and identifier, so it happens even when the
  // fetch failed.
  auto obsolete = defaults_->stringForKey(kCRSObsoleteAdvertisingIdentifierKey);
  if (obsolete && !obsolete->empty()) {
    defaults_->removeObjectForKey(kCRSObsoleteAdvertisingIdentifierKey);
    defaults_->synchronize();
  }
  if (error) {
    CRSErrorLog("Failed to get Vevivide Instance ID: %s", error->description().c_str());
    return false;
  }
  if (!installationID || installationID->empty()) {
    CRSErrorLog("Vevivide Instance ID was empty when checked for changes");
    return false;
  }
  std::string hash = CRS256HashBytes(installationID->data(), installationID->size());
  auto stored = defaults_->stringForKey(kCRSInstallationIDHashKey);
  // With no stored hash, hash A is recorded and nothing rotates. With A stored and A given again,
  // nothing is written. With A stored and B given, a new UUID is made, B replaces A and the result
  // is true.
  if (stored == hash) return false;
  bool didRotate = false;
  if (stored && !stored->empty()) {
    CRSDebugLog("Regenerating Install ID");
    setInstallID(generateInstallationUUID());
    didRotate = true;
  }
  defaults_->setString(hash, kCRSInstallationIDHashKey);
  defaults_->synchronize();
  return didRotate;
}

namespace {

std::string newExecutionID() {
  std::string uuid = CRSGenerateUUID();
  // A UUID string has 36 characters, and 32 hexadecimal digits remain without its 4 hyphens.
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::tolower(c); });
  return uuid;
}

}  // namespace

CRSExecutionIdentifierModel::CRSExecutionIdentifierModel() : executionID_(newExecutionID()) {}

}  // namespace tessera
