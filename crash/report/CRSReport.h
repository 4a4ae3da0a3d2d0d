// CRSReport: the public, read-mostly object over one report directory, with
// its own key-value storage written through the user-logging recorder into
// the directory's key-value files. The crash reporter hands none out itself.
//
// A report made with prefetching reads every fact at once and ignores writes;
// otherwise facts are read on first use and cached.
//
// Thread-safety: none for the cached facts (one thread at a time); the
// key-value writes are serialised on the crash reporter's logging queue.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "crash/capture/CRSContext.h"
#include "crash/report/CRSInternalReport.h"

namespace tessera {

inline constexpr const char* kCRSUserIdentifierKey = "zaz.udodoviruze.user-id";

class CRSReport {
 public:
  explicit CRSReport(std::shared_ptr<CRSInternalReport> internalReport, bool prefetchData = false);
  CRSReport(const CRSReport&) = delete;
  CRSReport& operator=(const CRSReport&) = delete;

  const std::shared_ptr<CRSInternalReport>& internalReport() const { return internalReport_; }

  const std::string& identifier() const { return internalReport_->identifier(); }
  const std::map<std::string, std::string>& customKeys();
  const std::optional<std::string>& bundleVersion();
  const std::optional<std::string>& bundleShortVersionString();
  const std::optional<foundation::Date>& dateCreated();
  const std::optional<foundation::Date>& crashedOnDate();
  const std::optional<std::string>& OSVersion();
  const std::optional<std::string>& OSBuildVersion();
  bool isCrash();

  // False when read-only (prefetched); otherwise whether the crash-time
  // context is initialized.
  bool canRecordNewValues() const;
  CRSKeyValueStorage internalKVStorage() const;
  CRSKeyValueStorage userKVStorage() const;
  // Record the pair into this directory's storage when canRecordNewValues();
  // otherwise nothing. A null value removes the key.
  void recordValueForInternalKey(const char* value, const std::string& key);
  void recordValueForUserKey(const char* value, const std::string& key);
  void setObjectValue(const char* value, const std::string& key) { recordValueForUserKey(value, key); }
  void setUserIdentifier(const std::string& identifier) {
    recordValueForInternalKey(identifier.c_str(), kCRSUserIdentifierKey);
  }
  // Write-only: always nullopt.
  std::optional<std::string> userIdentifier() const { return std::nullopt; }
  // The merged, decoded user key-values of the directory.
  std::map<std::string, std::string> readCustomKeys() const;

  std::optional<std::string> userName;
  std::optional<std::string> userEmail;

 private:
  std::shared_ptr<CRSInternalReport> internalReport_;
  uint32_t internalKVCounter_ = 0;
  uint32_t userKVCounter_ = 0;
  const std::string internalCompactedPath_;
  const std::string internalIncrementalPath_;
  const std::string userCompactedPath_;
  const std::string userIncrementalPath_;
  const bool readOnly_;

  std::optional<std::optional<std::string>> bundleVersion_, bundleShortVersionString_, OSVersion_, OSBuildVersion_;
  std::optional<std::optional<foundation::Date>> dateCreated_, crashedOnDate_;
  std::optional<bool> isCrash_;
  std::optional<std::map<std::string, std::string>> customKeys_;
};

}  // namespace tessera
