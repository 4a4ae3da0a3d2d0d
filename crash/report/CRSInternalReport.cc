/*
 * Answers questions about one report directory from its record files: its identifier, whether it
 * is worth sending, whether it holds a crash and when that happened. Existence tests ask the file
 * manager at each call, while the sections of the metadata file are cached once they have been
 * read. Metadata facts go through metadataSection(), which picks a section by position and then a
 * dictionary by name. The pointers it hands out point into the cache, so they must not be used
 * after the cache is dropped. Crash times bypass the cache and read their record file again at
 * each call.
 */
#include "crash/report/CRSInternalReport.h"

#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSFileReader.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/capture/CRSUtilities.h"
#include "platform/foundation/FileManager.h"

namespace tessera {

namespace {

// Contains the three crashFileNames() too, so a report that isCrash() also needs to be submitted;
// a crash file added there belongs here as well.
const std::vector<std::string>& submittableFileNames() {
  static const std::vector<std::string> names = {
      "exception.crsrecord",        "signal.crsrecord",       "custom_exception_a.crsrecord",
      "custom_exception_b.crsrecord", "mach_exception.crsrecord", "errors_a.crsrecord",
      "errors_b.crsrecord"};
  return names;
}

// The pointer borrows from object and is valid only as long as it is. A key that holds JSON null
// still gives a non-null pointer; only a missing key or a non-object gives nullptr.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Accepts only a non-negative integer: 1700000000 gives a date, while -5, 1.5 or "1700000000"
// gives nullopt.
std::optional<foundation::Date> secondsSince1970(const nlohmann::json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return foundation::Date::fromTimeIntervalSince1970(static_cast<double>(value->get<uint64_t>()));
}

}  // namespace

// Copies the value, so a record stays usable after the metadata cache it was built from is
// dropped.
CRSRecordField CRSRecordBase::field(const nlohmann::json& dict, const char* key) {
  const nlohmann::json* value = member(dict, key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

// A dict that is not a JSON object leaves both fields nullopt, because field() looks keys up
// through member().
CRSRecordIdentity::CRSRecordIdentity(const nlohmann::json& dict)
    : build_version(field(dict, CRSRecordKey::kBuildVersion)), install_id(field(dict, CRSRecordKey::kInstallId)) {}

CRSRecordHost::CRSRecordHost(const nlohmann::json& dict) : platform(field(dict, CRSRecordKey::kPlatform)) {}

CRSRecordApplication::CRSRecordApplication(const nlohmann::json& dict)
    : build_version(field(dict, CRSRecordKey::kBuildVersion)),
      display_version(field(dict, CRSRecordKey::kDisplayVersion)) {}

CRSInternalReport::CRSInternalReport(std::string path, std::string identifier)
    : identifier_(std::move(identifier)), path_(std::move(path)) {}

// Works in two steps because identifier_ is const: a nameless report reads the metadata, then a
// second one is built with the identifier found.
std::unique_ptr<CRSInternalReport> CRSInternalReport::reportWithPath(const std::string& path) {
  std::unique_ptr<CRSInternalReport> report(new CRSInternalReport(path, ""));
  const nlohmann::json* identity = report->metadataSection(0, CRSRecordSection::kIdentity);
  const nlohmann::json* session = identity ? member(*identity, CRSRecordKey::kSessionId) : nullptr;
  std::string identifier;
  // Copied out, since session points into the sections that are moved to the other report below. A
  // session id of another JSON type counts as missing.
  if (session != nullptr && session->is_string()) identifier = session->get<std::string>();
  if (identifier.empty()) {
    // The folder is named by the run's identifier: damaged metadata costs
    // the report its facts, not the report.
    bool isDirectory = false;
    const bool exists = foundation::FileManager::defaultManager()->fileExists(path, &isDirectory);
    // For example, a folder "active/abc" without a usable session id gets the identifier "abc".
    if (exists && isDirectory) identifier = foundation::lastPathComponent(path);
    // What stands where the report belongs is no report: its removal says
    // what it was and what became of it.
    if (exists && !isDirectory) return nullptr;
  }
  if (identifier.empty()) {
    CRSErrorLog("Unable to read identifier at path %s", path.c_str());
    return nullptr;
  }
  std::unique_ptr<CRSInternalReport> named(new CRSInternalReport(path, identifier));
  // Hands over what was read, so the first metadata query does not read the file again. If the
  // read failed, the cache is empty and the next query retries.
  named->metadataSections_ = std::move(report->metadataSections_);
  return named;
}

std::unique_ptr<CRSInternalReport> CRSInternalReport::reportWithPath(const std::string& path,
                                                                     const std::string& executionIdentifier) {
  // Checks the strings only and does not touch the disk, so the directory need not exist and its
  // metadata is not compared with the identifier.
  if (path.empty() || executionIdentifier.empty()) return nullptr;
  return std::unique_ptr<CRSInternalReport>(new CRSInternalReport(path, executionIdentifier));
}

// Follows path_, so it can change with setPath(), while identifier() stays fixed.
std::string CRSInternalReport::directoryName() const { return foundation::lastPathComponent(path_); }

std::string CRSInternalReport::pathForContentFile(const std::string& name) const { return path_ + "/" + name; }

bool CRSInternalReport::needsToBeSubmitted() const {
  return checkExistenceOfAtLeastOnceFileInArray(submittableFileNames());
}

const std::vector<std::string>& CRSInternalReport::crashFileNames() {
  static const std::vector<std::string> names = {"exception.crsrecord", "mach_exception.crsrecord",
                                                 "signal.crsrecord"};
  return names;
}

bool CRSInternalReport::isCrash() const { return checkExistenceOfAtLeastOnceFileInArray(crashFileNames()); }

bool CRSInternalReport::checkExistenceOfAtLeastOnceFileInArray(const std::vector<std::string>& names) const {
  auto files = foundation::FileManager::defaultManager();
  // Asked without following a link: a link in a record's place, dangling or
  // not, is there, for the report check to judge and name, not a report to
  // drop without a word.
  for (const std::string& name : names) {
    if (files->attributesOfItem(pathForContentFile(name))) return true;
  }
  return false;
}

void CRSInternalReport::enumerateSymbolicatableFilesInContent(
    const std::function<void(const std::string& path)>& block) const {
  for (const std::string& name : crashFileNames()) block(pathForContentFile(name));
}

std::optional<std::vector<nlohmann::json>> CRSInternalReport::readCRSFileAtPath(const std::string& path) {
  auto sections = CRSFileReadSections(path.c_str(), false, nullptr);
  // An empty list is turned into nullopt, which lets timeFromCrashContentFile() call front()
  // without a check of its own.
  if (!sections || sections->empty()) return std::nullopt;
  return sections;
}

const std::vector<nlohmann::json>& CRSInternalReport::metadataSections() {
  // Empty doubles as "not read yet", so a missing or damaged file is tried again at each call. The
  // returned reference shows later changes to the cache, including forgetMetadata().
  if (metadataSections_.empty()) {
    // Read before the report check has looked at the folder: the bounded
    // read takes nothing but a regular file of a size a run writes.
    auto sections = CRSFileReadSections(metadataPath().c_str(), false, nullptr, kCRSMetadataMaximumLength);
    if (sections && !sections->empty()) metadataSections_ = std::move(*sections);
  }
  return metadataSections_;
}

const nlohmann::json* CRSInternalReport::metadataSection(size_t position, const char* name) {
  const auto& sections = metadataSections();
  // A file cut short after its first section still answers for position 0 and gives null for 1 and
  // 2.
  if (position >= sections.size()) return nullptr;
  return member(sections[position], name);
}

std::optional<std::string> CRSInternalReport::metadataString(size_t position, const char* section,
                                                             const char* key) {
  const nlohmann::json* dict = metadataSection(position, section);
  const nlohmann::json* value = dict ? member(*dict, key) : nullptr;
  // A number or JSON null under the key reads as absent and is not converted to text.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> CRSInternalReport::bundleVersion() {
  // The position is part of the file format: identity is section 0, host 1 and application 2. A
  // writer that reorders them makes these getters return nullopt.
  return metadataString(2, CRSRecordSection::kApplication, CRSRecordKey::kBuildVersion);
}
std::optional<std::string> CRSInternalReport::bundleShortVersionString() {
  return metadataString(2, CRSRecordSection::kApplication, CRSRecordKey::kDisplayVersion);
}
std::optional<std::string> CRSInternalReport::OSVersion() {
  return metadataString(1, CRSRecordSection::kHost, CRSRecordKey::kOsDisplayVersion);
}
std::optional<std::string> CRSInternalReport::OSBuildVersion() {
  return metadataString(1, CRSRecordSection::kHost, CRSRecordKey::kOsBuildVersion);
}

std::optional<foundation::Date> CRSInternalReport::dateCreated() {
  const nlohmann::json* identity = metadataSection(0, CRSRecordSection::kIdentity);
  return secondsSince1970(identity ? member(*identity, CRSRecordKey::kStartedAt) : nullptr);
}

std::optional<foundation::Date> CRSInternalReport::crashedOnDate() const {
  if (!isCrash()) return std::nullopt;
  // The signal file is also tried when the Mach exception file exists but yields no usable time. A
  // report whose only crash file is exception.crsrecord passes the check above and still gives
  // nullopt.
  if (auto time = timeFromCrashContentFile("mach_exception.crsrecord", CRSRecordSection::kMachException)) return time;
  return timeFromCrashContentFile("signal.crsrecord", CRSRecordSection::kSignal);
}

std::optional<foundation::Date> CRSInternalReport::timeFromCrashContentFile(const std::string& name,
                                                                          const std::string& sectionName) const {
  auto sections = readCRSFileAtPath(pathForContentFile(name));
  if (!sections) return std::nullopt;
  // Only the first section is searched; a time in a later one is not found.
  const nlohmann::json* section = member(sections->front(), sectionName.c_str());
  return secondsSince1970(section ? member(*section, CRSRecordKey::kTime) : nullptr);
}

}  // namespace tessera
