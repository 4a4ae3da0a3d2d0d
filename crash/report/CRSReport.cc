/*
 * Gives access to the facts of one report directory and passes new key-values to the user-logging
 * recorder. The getters go through cached(), which asks the internal report once and keeps the
 * answer. The two record methods check canRecordNewValues(), describe this directory's files in a
 * CRSKeyValueStorage and hand that over with a counter kept per store. customKeys() keeps its
 * first reading, while readCustomKeys() reads the files again.
 */
#include "crash/report/CRSReport.h"

#include "crash/capture/CRSUserLogging.h"

namespace tessera {

namespace {

// The outer optional means "not read yet". For a fact that is itself optional, a missing value is
// stored as a filled slot holding nullopt, so it is not read again. The returned reference points
// into the report and lives as long as it does.
template <typename T, typename Read>
const T& cached(std::optional<T>& slot, Read read) {
  if (!slot) slot = read();
  return *slot;
}

}  // namespace

// The paths are built from the member, not from the parameter, which has been moved from by then.
// This relies on internalReport_ being declared before them, and on the report not being null.
CRSReport::CRSReport(std::shared_ptr<CRSInternalReport> internalReport, bool prefetchData)
    : internalReport_(std::move(internalReport)),
      internalCompactedPath_(internalReport_->pathForContentFile("internal_compacted_kv.crsrecord")),
      internalIncrementalPath_(internalReport_->pathForContentFile("internal_incremental_kv.crsrecord")),
      userCompactedPath_(internalReport_->pathForContentFile("user_compacted_kv.crsrecord")),
      userIncrementalPath_(internalReport_->pathForContentFile("user_incremental_kv.crsrecord")),
      readOnly_(prefetchData) {
  // The results are dropped on purpose: each call fills its cache slot, so later getters need no
  // more reading.
  if (prefetchData) {
    bundleVersion();
    bundleShortVersionString();
    dateCreated();
    crashedOnDate();
    OSVersion();
    OSBuildVersion();
    isCrash();
    customKeys();
  }
}

const std::map<std::string, std::string>& CRSReport::customKeys() {
  return cached(customKeys_, [&] { return readCustomKeys(); });
}
const std::optional<std::string>& CRSReport::bundleVersion() {
  return cached(bundleVersion_, [&] { return internalReport_->bundleVersion(); });
}
const std::optional<std::string>& CRSReport::bundleShortVersionString() {
  return cached(bundleShortVersionString_, [&] { return internalReport_->bundleShortVersionString(); });
}
const std::optional<foundation::Date>& CRSReport::dateCreated() {
  return cached(dateCreated_, [&] { return internalReport_->dateCreated(); });
}
const std::optional<foundation::Date>& CRSReport::crashedOnDate() {
  return cached(crashedOnDate_, [&] { return internalReport_->crashedOnDate(); });
}
const std::optional<std::string>& CRSReport::OSVersion() {
  return cached(OSVersion_, [&] { return internalReport_->OSVersion(); });
}
const std::optional<std::string>& CRSReport::OSBuildVersion() {
  return cached(OSBuildVersion_, [&] { return internalReport_->OSBuildVersion(); });
}
bool CRSReport::isCrash() {
  return cached(isCrash_, [&] { return internalReport_->isCrash(); });
}

bool CRSReport::canRecordNewValues() const { return !readOnly_ && CRSContextIsInitialized(); }

CRSKeyValueStorage CRSReport::internalKVStorage() const {
  // The struct borrows the path strings of this report, so it must not outlive it.
  CRSKeyValueStorage storage{internalIncrementalPath_.c_str(), internalCompactedPath_.c_str(), kCRSMaxIncrementalCount,
                             0};
  // Only the limits come from the context; the paths stay those of this directory. The null check
  // matters because readCustomKeys() gets its storage without asking canRecordNewValues().
  if (_crsContext != nullptr) {
    storage.maxIncrementalCount = _crsContext->logging.internalKVStorage.maxIncrementalCount;
    storage.maxCountInStorage = _crsContext->logging.internalKVStorage.maxCountInStorage;
  }
  return storage;
}

CRSKeyValueStorage CRSReport::userKVStorage() const {
  // The values are positional, with the incremental path before the compacted one; swapped paths
  // would still compile.
  CRSKeyValueStorage storage{userIncrementalPath_.c_str(), userCompactedPath_.c_str(), kCRSMaxIncrementalCount, 0};
  if (_crsContext != nullptr) {
    storage.maxIncrementalCount = _crsContext->logging.userKVStorage.maxIncrementalCount;
    storage.maxCountInStorage = _crsContext->logging.userKVStorage.maxCountInStorage;
  }
  return storage;
}

void CRSReport::recordValueForInternalKey(const char* value, const std::string& key) {
  if (!canRecordNewValues()) return;
  CRSKeyValueStorage storage = internalKVStorage();
  // The storage is rebuilt for each call, but the counter is a member, so its value carries over
  // between calls.
  CRSUserLoggingRecordKeyValue(key.c_str(), value, &storage, &internalKVCounter_);
}

void CRSReport::recordValueForUserKey(const char* value, const std::string& key) {
  if (!canRecordNewValues()) return;
  CRSKeyValueStorage storage = userKVStorage();
  CRSUserLoggingRecordKeyValue(key.c_str(), value, &storage, &userKVCounter_);
}

std::map<std::string, std::string> CRSReport::readCustomKeys() const {
  CRSKeyValueStorage storage = userKVStorage();
  auto entries = CRSUserLoggingGetCompactedKVEntries(&storage, true);
  // A failed read gives an empty map, which customKeys() then caches like any other result.
  if (!entries) return {};
  return std::map<std::string, std::string>(entries->begin(), entries->end());
}

}  // namespace tessera
