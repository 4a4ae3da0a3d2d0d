#include "crash/report/CRSFileManager.h"

#include <algorithm>
#include <atomic>

#include "crash/capture/CRSUtilities.h"
#include "platform/foundation/BoundedRead.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/StatePlace.h"
#include "platform/system/Bundle.h"
#include "platform/system/Sandbox.h"

namespace tessera {

using foundation::appendingPathComponent;

namespace {

std::string defaultRootPath() {
  return appendingPathComponent(appendingPathComponent(system::cachesDirectory(), "zaz.udodoviruze.data"),
                                CRSApplicationGetBundleIdentifier());
}

std::atomic<bool> folderNotMade{false};

}  // namespace

void CRSFileManager::sayFolderNotMade(const foundation::Error& error) {
  if (folderNotMade.exchange(true)) {
    CRSDebugLog("Unable to create directory %s", error.description().c_str());
    return;
  }
  CRSErrorLog("The crash reporter's files cannot be kept: %s", error.localizedDescription().c_str());
}

bool CRSFileManager::folderNotMadeSaid() { return folderNotMade.load(); }

CRSFileManager::CRSFileManager() : rootPath_(defaultRootPath()) {}

CRSFileManager::CRSFileManager(std::string rootPath) : rootPath_(std::move(rootPath)) {}

std::shared_ptr<foundation::FileManager> CRSFileManager::underlyingFileManager() const {
  return foundation::FileManager::defaultManager();
}

bool CRSFileManager::fileExistsAtPath(const std::string& path) const {
  return underlyingFileManager()->fileExists(path);
}

bool CRSFileManager::createFileAtPath(const std::string& path, const foundation::Value::Data& contents) const {
  return underlyingFileManager()->writeFileAtomically(path, contents);
}

bool CRSFileManager::createDirectoryAtPath(const std::string& path) const {
  foundation::Error error;
  auto files = underlyingFileManager();
  // Below the root every folder is the crash reporter's own: anything else
  // in a folder's place (a file, a link, a FIFO) is damage that would keep
  // the folder from ever being made, or lead its files elsewhere.
  if (path.size() > rootPath_.size() && path.starts_with(rootPath_ + "/")) {
    for (size_t end = rootPath_.size() + 1; end <= path.size(); ++end) {
      if (end != path.size() && path[end] != '/') continue;
      const std::string folder = path.substr(0, end);
      std::optional<foundation::FileAttributes> attributes = files->attributesOfItem(folder);
      if (!attributes) break;
      if (attributes->isDirectory) continue;
      // A link goes even when it leads to a folder; a file, or a folder
      // that takes its place meanwhile, is moved aside and kept.
      const foundation::PlaceClearing cleared = foundation::clearStatePlace(*files, folder);
      if (cleared.changedThePlace()) {
        CRSErrorLog("Found %s where the folder %s belongs: it is %s%s", cleared.found.c_str(), folder.c_str(),
                    cleared.outcome().c_str(), cleared.isClear() ? " and the folder made" : "");
      }
      break;
    }
  }
  if (!files->createDirectory(path, true, &error)) {
    sayFolderNotMade(error);
    return false;
  }
  // Reports hold installation and device identifiers: their folders are
  // the user's alone, also when an earlier version made them open to all.
  files->setPermissions(path, 0700);
  return true;
}

bool CRSFileManager::isReportFileName(const std::string& name) { return CRSReportFileNames().names(name); }

const foundation::OwnNames& CRSFileManager::reportFolders() {
  static const auto* own =
      new foundation::OwnNames(foundation::OwnNames("the crash reporter's reports")
                                   .shaped("", foundation::lowerHexPart(32), ""));  // a run's execution ID
  return *own;
}

const foundation::OwnNames& CRSFileManager::packages() {
  static const auto* own =
      new foundation::OwnNames(foundation::OwnNames("the crash reporter's packages")
                                   .shaped("", foundation::uuidPart(), ".multipartmime"));  // its boundary
  return *own;
}

namespace {

bool sayNotRemoved(const std::string& path, const foundation::Error& error) {
  CRSErrorLog("Failed to remove file %s: %s", path.c_str(), error.description().c_str());
  return false;
}

// A report's folder, entry by entry: what was listed once and is the crash
// reporter's own goes. When anything else is in it, the folder stays with
// it, moved aside through the clearing step and said in one line: left
// under the report's name, it would be met as a report, and said again, at
// every launch.
bool removeReportFolder(foundation::FileManager& files, const std::string& path) {
  const foundation::Removal removal =
      foundation::removeOwnFolder(files, path, CRSFileManager::reportFolders(), CRSReportFileNames());
  if (removal.isGone()) return true;
  if (removal.result == foundation::RemovalResult::kFailed) return sayNotRemoved(path, removal.error);
  // The report counts as removed whatever becomes of the folder: none of its
  // files is left in it. A folder emptied meanwhile is simply removed.
  const foundation::PlaceClearing cleared = foundation::clearStatePlace(files, path);
  if (cleared.result == foundation::PlaceOutcome::kMovedAside || cleared.result == foundation::PlaceOutcome::kLeft) {
    const std::string kept = removal.kept.empty() ? removal.found : removal.keptList();
    CRSErrorLog("The report %s holds what is not the crash reporter's own (%s): it is kept, with the folder, %s",
                path.c_str(), kept.c_str(), cleared.outcome().c_str());
  }
  return true;
}

}  // namespace

bool CRSFileManager::removeItemAtPath(const std::string* path, Wrote wrote) const {
  if (path == nullptr) {
    CRSErrorLog("Failed to remove file %s: %s", "(null)", "(null)");
    return false;
  }
  if (wrote == Wrote::kFile) return CRSUnlinkIfExists(path->c_str());
  auto files = underlyingFileManager();
  foundation::Error error;
  std::optional<foundation::FileAttributes> attributes = files->attributesOfItem(*path, &error);
  if (!attributes) return sayNotRemoved(*path, error);
  if (attributes->isDirectory) return removeReportFolder(*files, *path);
  // Only the legacy folder holds reports that are files (packages); a file
  // where any other report belongs, or under a name no package has, is not
  // the crash reporter's own and is kept aside.
  if (attributes->isRegularFile && foundation::deletingLastPathComponent(*path) == legacyPreparedPath()) {
    const foundation::Removal removal = foundation::removeOwnFile(*files, *path, packages());
    if (removal.isGone()) return true;
    if (removal.result == foundation::RemovalResult::kFailed) return sayNotRemoved(*path, removal.error);
  }
  const foundation::PlaceClearing cleared = foundation::clearStatePlace(*files, *path);
  if (cleared.changedThePlace()) {
    CRSErrorLog("Found %s where a report belongs, %s: it is %s", cleared.found.c_str(), path->c_str(),
                cleared.outcome().c_str());
  }
  return cleared.isClear();
}

bool CRSFileManager::removeContentsOfDirectoryAtPath(const std::string& directory) const {
  bool allRemoved = true;
  enumerateFilesInDirectory(directory, [&](const std::string& path, const std::string&) {
    allRemoved = removeItemAtPath(path) && allRemoved;
  });
  return allRemoved;
}

bool CRSFileManager::moveItemAtPath(const std::string* source, const std::string* directory) const {
  if (source == nullptr || directory == nullptr) {
    CRSErrorLog("Failed to move file, inputs invalid");
    return false;
  }
  foundation::Error error;
  std::string destination = appendingPathComponent(*directory, foundation::lastPathComponent(*source));
  if (!underlyingFileManager()->moveItem(*source, destination, &error)) {
    CRSErrorLog("Failed to move file: %s", error.description().c_str());
    return false;
  }
  return true;
}

bool CRSFileManager::moveItemAtPath(const std::string& source, const std::string& destination,
                                    foundation::Error* error) const {
  return underlyingFileManager()->moveItem(source, destination, error);
}

void CRSFileManager::enumerateFilesInDirectory(
    const std::string& directory,
    const std::function<void(const std::string& path, const std::string& extension)>& block) const {
  auto names = underlyingFileManager()->contentsOfDirectory(directory);
  if (!names) return;
  for (const std::string& name : *names) {
    // Hidden entries are temporaries; a copy kept where a report or one of
    // its files stood is left to the user, never taken for what it was.
    if (name.empty() || name[0] == '.' || foundation::parseMovedAsidePath(name)) continue;
    block(appendingPathComponent(directory, name), foundation::pathExtension(name));
  }
}

std::vector<std::string> CRSFileManager::contentsOfDirectory(const std::string& directory) const {
  std::vector<std::string> paths;
  enumerateFilesInDirectory(directory, [&](const std::string& path, const std::string&) { paths.push_back(path); });
  return paths;
}

std::optional<uint64_t> CRSFileManager::fileSizeAtPath(const std::string& path) const {
  foundation::Error error;
  auto attributes = underlyingFileManager()->attributesOfItem(path, &error);
  if (!attributes) {
    CRSErrorLog("Unable to read file size: %s", error.description().c_str());
    return std::nullopt;
  }
  return attributes->size;
}

std::optional<foundation::Value::Data> CRSFileManager::dataWithContentsOfFile(const std::string& path,
                                                                              uint64_t maximumLength,
                                                                              foundation::Error* error) const {
  return foundation::readFileWithMaximumLength(*underlyingFileManager(), path, maximumLength, error);
}

bool CRSFileManager::createReportDirectories() const {
  for (const std::string& path : {activePath(), processingPath(), legacyPreparedPath(), preparedPath()}) {
    if (!createDirectoryAtPath(path)) return false;
  }
  return true;
}

std::optional<std::string> CRSFileManager::setupNewPathForExecutionIdentifier(const std::string& identifier) const {
  std::string path = appendingPathComponent(activePath(), identifier);
  if (!createDirectoryAtPath(path)) return std::nullopt;
  return path;
}

std::string CRSFileManager::versionedPath() const { return appendingPathComponent(rootPath_, "v5"); }
std::string CRSFileManager::settingsDirectoryPath() const { return appendingPathComponent(versionedPath(), "settings"); }
std::string CRSFileManager::settingsFilePath() const {
  return appendingPathComponent(settingsDirectoryPath(), "settings.json");
}
std::string CRSFileManager::settingsCacheKeyPath() const { return settingsCacheKeyPathIn(settingsDirectoryPath()); }
std::string CRSFileManager::settingsCacheKeyPathIn(const std::string& settingsDirectory) {
  return appendingPathComponent(settingsDirectory, "cache-key.json");
}
std::string CRSFileManager::structurePath() const { return appendingPathComponent(versionedPath(), "reports"); }
std::string CRSFileManager::activePath() const { return appendingPathComponent(structurePath(), "active"); }
std::string CRSFileManager::pendingPath() const { return appendingPathComponent(structurePath(), "pending"); }
std::string CRSFileManager::processingPath() const { return appendingPathComponent(structurePath(), "processing"); }
std::string CRSFileManager::preparedPath() const { return appendingPathComponent(structurePath(), "prepared"); }
std::string CRSFileManager::legacyPreparedPath() const {
  return appendingPathComponent(structurePath(), "prepared-legacy");
}

}  // namespace tessera
