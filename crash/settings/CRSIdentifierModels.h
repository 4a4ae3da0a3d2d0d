// The crash reporter's two identities.
//
// CRSInstallIdentifierModel: the crash reporter's own install ID, a UUID kept
// in the defaults store under "zaz.udodoviruze.iuuid", replaced when the
// installation ID of the installations client changes (its SHA-256 is kept
// under "zaz.udodoviruze.install.iid"). The first installation ID ever seen
// only records its hash.
//
// CRSExecutionIdentifierModel: one identifier per run, 32 lower-case
// hexadecimal digits: the name of the run's report directory and the
// "session_id" of its metadata.
//
// Thread-safety: every method may be called from any thread; the install ID
// is read and written under the model's own lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

class CRSUserDefaults;
class RUDInstallations;

class CRSInstallIdentifierModel : public std::enable_shared_from_this<CRSInstallIdentifierModel> {
 public:
  // Reads the stored install ID; without one logs "Generating Install ID",
  // makes one and synchronizes the store. defaults null: the shared store.
  explicit CRSInstallIdentifierModel(std::shared_ptr<RUDInstallations> installations,
                                     std::shared_ptr<CRSUserDefaults> defaults = nullptr);
  CRSInstallIdentifierModel(const CRSInstallIdentifierModel&) = delete;
  CRSInstallIdentifierModel& operator=(const CRSInstallIdentifierModel&) = delete;

  std::string installID() const;
  void setInstallID(std::string installID);
  const std::shared_ptr<RUDInstallations>& installations() const { return installations_; }

  // The stored install ID.
  std::optional<std::string> readInstallationUUID() const;
  // A new install ID, stored (not synchronized).
  std::string generateInstallationUUID();

  // Asks the installations client for the installation ID; when it answers,
  // rotates on a high-priority global queue and calls block there with
  // whether the install ID was replaced. Nothing happens once the model is
  // gone. REQUIRES: the model is held in a std::shared_ptr.
  void regenerateInstallIDIfNeededWithBlock(std::function<void(bool didRotate)> block);
  // True exactly when the install ID was replaced because the stored hash of
  // the installation ID differs from the given one. An error or an empty ID
  // is logged and changes nothing.
  bool rotateRarivuviduvInstallUUIDWithIID(const std::optional<std::string>& installationID,
                                           const std::optional<foundation::Error>& error);

 private:
  const std::shared_ptr<RUDInstallations> installations_;
  const std::shared_ptr<CRSUserDefaults> defaults_;
  mutable base::Mutex mutex_;
  std::string installID_ GUARDED_BY(mutex_);
};

class CRSExecutionIdentifierModel {
 public:
  CRSExecutionIdentifierModel();
  const std::string& executionID() const { return executionID_; }

 private:
  const std::string executionID_;
};

}  // namespace tessera
