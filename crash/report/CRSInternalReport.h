// CRSInternalReport: the in-memory handle on one report directory (named by
// the execution identifier of the run that wrote it). It tells whether the
// directory holds anything worth sending and whether it holds a crash, and
// reads facts back out of the report's record files. The record classes turn
// sections of "metadata.crsrecord" into objects for the report message.
//
// Unreadable or missing files read as absent: no section, empty values,
// false for existence tests. Every file test goes through
// foundation::FileManager::defaultManager().
//
// Thread-safety: none; one piece of work uses a report at a time.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"

namespace tessera {

// The most "metadata.crsrecord" is read with: a run writes a few lines of
// host and build facts into it, far less than this.
inline constexpr uint64_t kCRSMetadataMaximumLength = uint64_t{1} << 20;

// A record's field: the value as it stands in the file (a string, or JSON
// null when the file held null); nullopt when the key is missing.
using CRSRecordField = std::optional<nlohmann::json>;

class CRSRecordBase {
 public:
  virtual ~CRSRecordBase() = default;

 protected:
  static CRSRecordField field(const nlohmann::json& dict, const char* key);
};

struct CRSRecordIdentity : CRSRecordBase {
  explicit CRSRecordIdentity(const nlohmann::json& dict);
  CRSRecordField build_version;
  CRSRecordField install_id;
};

struct CRSRecordHost : CRSRecordBase {
  explicit CRSRecordHost(const nlohmann::json& dict);
  CRSRecordField platform;
};

struct CRSRecordApplication : CRSRecordBase {
  explicit CRSRecordApplication(const nlohmann::json& dict);
  CRSRecordField build_version;
  CRSRecordField display_version;
};

class CRSInternalReport {
 public:
  // Reads the directory's "metadata.crsrecord": the identifier is section 0's
  // "identity" "session_id". A directory whose metadata names none (missing,
  // damaged, larger than a run writes) goes by its own name, which is the
  // identifier of the run that made it. Anything but a directory gives null;
  // nothing at the path logs "Unable to read identifier at path ..." (what
  // stands there otherwise is said by the removal that follows).
  static std::unique_ptr<CRSInternalReport> reportWithPath(const std::string& path);
  // Null unless both are non-empty.
  static std::unique_ptr<CRSInternalReport> reportWithPath(const std::string& path,
                                                           const std::string& executionIdentifier);
  CRSInternalReport(const CRSInternalReport&) = delete;
  CRSInternalReport& operator=(const CRSInternalReport&) = delete;

  const std::string& identifier() const { return identifier_; }
  const std::string& path() const { return path_; }
  // The uploader re-points the report when it moves the directory.
  void setPath(std::string path) { path_ = std::move(path); }

  std::string directoryName() const;
  std::string pathForContentFile(const std::string& name) const;
  std::string metadataPath() const { return pathForContentFile("metadata.crsrecord"); }
  std::string binaryImagePath() const { return pathForContentFile("binary_images.crsrecord"); }

  // True when an exception, signal, Mach exception, custom exception or
  // recorded-error file exists.
  bool needsToBeSubmitted() const;
  // "exception.crsrecord", "mach_exception.crsrecord", "signal.crsrecord".
  static const std::vector<std::string>& crashFileNames();
  // True when a crash file exists.
  bool isCrash() const;
  // True at the first name whose file exists in the directory.
  bool checkExistenceOfAtLeastOnceFileInArray(const std::vector<std::string>& names) const;
  // The full path of each crash file, in crashFileNames() order, whether or
  // not it exists.
  void enumerateSymbolicatableFilesInContent(const std::function<void(const std::string& path)>& block) const;
  // Every section of a record file; nullopt when it yields none.
  static std::optional<std::vector<nlohmann::json>> readCRSFileAtPath(const std::string& path);
  // Read on first use and cached; a failed read is retried on the next use.
  // A file larger than kCRSMetadataMaximumLength is not read.
  const std::vector<nlohmann::json>& metadataSections();
  // Drops the cached sections (the file was replaced).
  void forgetMetadata() { metadataSections_.clear(); }

  std::optional<std::string> bundleVersion();
  std::optional<std::string> bundleShortVersionString();
  std::optional<foundation::Date> dateCreated();
  std::optional<std::string> OSVersion();
  std::optional<std::string> OSBuildVersion();
  // Nullopt unless isCrash(); then the first line's "time" of
  // "mach_exception.crsrecord", else of "signal.crsrecord".
  std::optional<foundation::Date> crashedOnDate() const;
  std::optional<foundation::Date> timeFromCrashContentFile(const std::string& name,
                                                          const std::string& sectionName) const;

  // Section position's named dictionary of the metadata, or null.
  const nlohmann::json* metadataSection(size_t position, const char* name);

 private:
  CRSInternalReport(std::string path, std::string identifier);

  std::optional<std::string> metadataString(size_t position, const char* section, const char* key);

  const std::string identifier_;
  std::string path_;
  std::vector<nlohmann::json> metadataSections_;
};

}  // namespace tessera
