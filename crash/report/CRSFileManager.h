// CRSFileManager: the crash reporter's directory tree on disk and the one
// object through which its object layer (report manager, uploader, settings,
// packaging, network client) creates, lists, moves and removes report files.
//
//   <Caches>/zaz.udodoviruze.data/<bundle id>            rootPath
//     v5/settings/{settings.json,cache-key.json}
//     v5/reports/{active,pending,processing,prepared,prepared-legacy}
//
// A report directory under active/ is named by the run's execution
// identifier. What the crash reporter makes in these folders, and so all it
// ever removes, is declared once: the files by CRSReportFileNames() and
// CRSOwnFileNames() (crash/capture/CRSUtilities.h), the report folders and
// packages below (reportFolders(), packages()). Every file operation forwards to
// foundation::FileManager::defaultManager(), read at each call, so a test's
// wrapper sees the crash reporter's file work. Crash-time code never calls
// this object; it gets plain paths derived from it.
//
// Thread-safety: every method may be called from any thread; the manager
// holds no mutable state after creation. Callers that move and list the same
// directory order their work themselves.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash/capture/CRSFileReader.h"
#include "crash/report/CRSApplication.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/Value.h"

namespace tessera {


class CRSFileManager {
 public:
  // Computes rootPath once from the caches directory and the bundle ID.
  CRSFileManager();
  // A tree under an explicit root (tests).
  explicit CRSFileManager(std::string rootPath);
  CRSFileManager(const CRSFileManager&) = delete;
  CRSFileManager& operator=(const CRSFileManager&) = delete;

  // The platform's default file manager, read at each call.
  std::shared_ptr<foundation::FileManager> underlyingFileManager() const;

  bool fileExistsAtPath(const std::string& path) const;
  bool createFileAtPath(const std::string& path, const foundation::Value::Data& contents) const;
  // Creates the directory and missing parents and leaves it 0700 (owner
  // only), also when it existed; an existing directory is success. Below
  // the root, anything else standing where one of these folders belongs is
  // cleared first, with a line: a file or a folder with something in it is
  // moved aside to "<folder>.moved-aside-<n>" and kept, a link or a FIFO
  // removed. A failure is said with sayFolderNotMade().
  bool createDirectoryAtPath(const std::string& path) const;
  // Says that a folder the crash reporter keeps files in (its reports, its
  // settings) could not be made, `error` naming it and the system's reason:
  // at error level the first time in a launch, in the debug log after that.
  // A home that cannot be used fails every such folder, for one cause.
  // Any thread.
  static void sayFolderNotMade(const foundation::Error& error);
  // Whether sayFolderNotMade() has been called in this launch. Any thread.
  static bool folderNotMadeSaid();
  // The one removal of what the crash reporter wrote, never a recursive
  // one. `wrote` says what it wrote at path:
  // - kFile (a settings file, a marker, a record, a package being written):
  //   a regular file is unlinked; anything else in its place (a folder, a
  //   link, a FIFO) goes through the clearing step with a line, a folder
  //   with anything in it moved aside and kept. Nothing there is success.
  // - kReport (an entry of a reports folder: a report's folder, or a
  //   legacy package file): a package file is unlinked; a regular file in
  //   any other reports folder is moved aside and kept, a link or a FIFO
  //   removed, with a line; a folder is removed entry by entry as one listing
  //   shows it, taking only the files the crash reporter writes in a report
  //   (isReportFileName) and never following a link. Anything else in it (a
  //   copy kept there when a file's place was cleared, a folder, someone's
  //   file) is kept with the folder, which is moved aside through the
  //   clearing step ("<report>.moved-aside-<n>", which listings skip, so no
  //   later launch meets it again), said in one line; the report counts as
  //   removed. A missing path fails. A package file under a name the
  //   crash reporter does not give is kept aside the same way.
  // A null path or a failed removal logs "Failed to remove file ...: ..."
  // and returns false.
  enum class Wrote { kFile, kReport };
  bool removeItemAtPath(const std::string* path, Wrote wrote = Wrote::kReport) const;
  bool removeItemAtPath(const std::string& path, Wrote wrote = Wrote::kReport) const {
    return removeItemAtPath(&path, wrote);
  }
  // Whether a report folder's entry of this name is one the crash reporter
  // writes there (CRSReportFileNames()).
  static bool isReportFileName(const std::string& name);
  // A report's folder in active/, processing/ or prepared/: the run's
  // identifier, any name but a hidden one or a moved-aside copy's.
  static const foundation::OwnNames& reportFolders();
  // A package in prepared/ or prepared-legacy/: "<boundary>.multipartmime".
  static const foundation::OwnNames& packages();
  // Removes every entry the enumeration yields (hidden entries stay); true
  // only if every removal succeeded (true for an empty or unreadable folder).
  bool removeContentsOfDirectoryAtPath(const std::string& directory) const;
  // Moves source to <directory>/<last component of source>; an existing item
  // there makes it fail and leaves both in place. Null inputs log "Failed to
  // move file, inputs invalid"; a failed move logs "Failed to move file: ...".
  bool moveItemAtPath(const std::string* source, const std::string* directory) const;
  bool moveItemAtPath(const std::string& source, const std::string& directory) const {
    return moveItemAtPath(&source, &directory);
  }
  // Forwarded, no log.
  bool moveItemAtPath(const std::string& source, const std::string& destination, foundation::Error* error) const;
  // Calls block with "<directory>/<name>" and the name's extension for each
  // entry whose name does not begin with "." and is no moved-aside copy
  // ("<name>.moved-aside-<n>", kept for the user); nothing for a missing or
  // unreadable directory.
  void enumerateFilesInDirectory(
      const std::string& directory,
      const std::function<void(const std::string& path, const std::string& extension)>& block) const;
  std::vector<std::string> contentsOfDirectory(const std::string& directory) const;
  // The file's size, or nullopt with "Unable to read file size: ..." logged.
  std::optional<uint64_t> fileSizeAtPath(const std::string& path) const;
  // The whole file, or nullopt when it is anything but a regular file of at
  // most maximumLength bytes (the bounded read: a link is not followed, a
  // FIFO not waited on), with the error naming what was found.
  std::optional<foundation::Value::Data> dataWithContentsOfFile(
      const std::string& path, uint64_t maximumLength = kCRSFileMaximumReadLength,
      foundation::Error* error = nullptr) const;

  // Creates active, processing, prepared-legacy and prepared in that order;
  // false at the first failure, without trying the rest.
  bool createReportDirectories() const;
  // Creates active/<identifier> and returns its path; nullopt on failure.
  std::optional<std::string> setupNewPathForExecutionIdentifier(const std::string& identifier) const;

  std::vector<std::string> activePathContents() const { return contentsOfDirectory(activePath()); }
  std::vector<std::string> processingPathContents() const { return contentsOfDirectory(processingPath()); }
  std::vector<std::string> preparedPathContents() const { return contentsOfDirectory(preparedPath()); }
  std::vector<std::string> legacyPreparedPathContents() const { return contentsOfDirectory(legacyPreparedPath()); }

  const std::string& rootPath() const { return rootPath_; }
  std::string versionedPath() const;
  std::string settingsDirectoryPath() const;
  std::string settingsFilePath() const;
  std::string settingsCacheKeyPath() const;
  // The cache key's path in a settings folder.
  static std::string settingsCacheKeyPathIn(const std::string& settingsDirectory);
  std::string structurePath() const;
  std::string activePath() const;
  // Defined and never created or used.
  std::string pendingPath() const;
  std::string processingPath() const;
  std::string preparedPath() const;
  std::string legacyPreparedPath() const;
  std::string pathNamespace() const { return CRSApplicationGetBundleIdentifier(); }

 private:
  const std::string rootPath_;
};

}  // namespace tessera
