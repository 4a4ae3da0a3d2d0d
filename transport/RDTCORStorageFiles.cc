/*
 * Reads, writes and repairs the event store's files and folders. Objects pass through a keyed
 * archive on their way to and from a file, while plain bytes are written as they are; both kinds
 * of write first see to the parent folder through RDTCOREnsureStoreFolder(). When a store file
 * read or a folder check finds the wrong thing in a place, RDTCORClearStoreItem() tries to clear
 * it and reports the damage, so that the store can carry on as if nothing had been there. Failures
 * come back as false, null or an empty optional.
 */
#include "transport/RDTCORStorageFiles.h"

#include <atomic>
#include <exception>

#include "platform/foundation/BoundedRead.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/StatePlace.h"
#include "platform/system/Sandbox.h"
#include "transport/RDTCORConsoleLogger.h"
#include "transport/RDTCOREvent.h"

namespace tessera {

std::string RDTCOREventStoreRootPath() {
  // Built from the sandbox on every call (not once): a process that points
  // its home elsewhere, as tests do, keeps its events where it now lives.
  std::string root = system::cachesDirectory() + "/revavi-sdks-events";
  // The path is returned whether or not the folder could be made; a later write tries again
  // through createParentDirectory().
  RDTCOREnsureStoreFolder(root);
  static std::atomic<bool> announced{false};
  // exchange returns the old value, so a single caller gets false and logs, even with several
  // threads here at once. A root that changes later isn't logged.
  if (!announced.exchange(true)) {
    RDTCORLogDebug("RDT's state will be saved to: %s", foundation::Url::fileUrlWithPath(root, true).absoluteString().c_str());
  }
  return root;
}

foundation::Url RDTCOREventStoreRootURL() { return foundation::Url::fileUrlWithPath(RDTCOREventStoreRootPath(), true); }

namespace {

bool createParentDirectory(const std::string& path, foundation::Error* error) {
  // For "a/b/c" the folder is "a/b"; when the path has no folder part, there is nothing to make
  // and the answer is true.
  std::string parent = foundation::deletingLastPathComponent(path);
  foundation::Error failure;
  if (!parent.empty() && !RDTCOREnsureStoreFolder(parent, &failure)) {
    RDTCORLogDebug("Attempt to create directory failed: path:%s error:%s", parent.c_str(),
                   failure.description().c_str());
    foundation::setError(error, failure);
    return false;
  }
  return true;
}

bool writeAtomically(const std::vector<uint8_t>& bytes, const std::string& path, foundation::Error* error) {
  foundation::Error failure;
  if (!foundation::FileManager::defaultManager()->writeFileAtomically(path, bytes, &failure)) {
    RDTCORLogDebug("Attempt to write archive failed: path:%s error:%s", path.c_str(), failure.description().c_str());
    foundation::setError(error, failure);
    return false;
  }
  RDTCORLogDebug("Writing archive succeeded: %s", path.c_str());
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> RDTCORArchiveObject(const foundation::Archivable& object, const std::string& path,
                                                        foundation::Error* error) {
  RDTCOREvent::registerArchivableClasses();
  try {
    // An empty path asks for the bytes alone and touches no file. The folder is made before the
    // encoding, so when it can't be, no work is spent on the archive.
    if (!path.empty() && !createParentDirectory(path, error)) return std::nullopt;
    foundation::Error failure;
    std::optional<std::vector<uint8_t>> archive = foundation::KeyedArchiver::archivedDataWithRootObject(object, &failure);
    if (!archive) {
      RDTCORLogDebug("Encoding an object failed: %s", failure.description().c_str());
      foundation::setError(error, failure);
      return std::nullopt;
    }
    // A failed write gives up the encoded bytes too: a caller that named a path gets a value only
    // when the file was written.
    if (!path.empty() && !writeAtomically(*archive, path, error)) return std::nullopt;
    return archive;
  } catch (const std::exception& exception) {
    RDTCORLogDebug("An exception was thrown during encoding: %s", exception.what());
    foundation::setError(error, foundation::Error::withDescription(foundation::kFoundationErrorDomain,
                                                                   foundation::kArchiveWriteInvalidError,
                                                                   exception.what()));
    return std::nullopt;
  }
}

std::shared_ptr<foundation::Archivable> RDTCORUnarchiveObject(const std::string& className, const std::string& path,
                                                              const std::optional<std::vector<uint8_t>>& bytes,
                                                              foundation::Error* error) {
  RDTCOREvent::registerArchivableClasses();
  try {
    // Bytes, when given, win over the path, and an empty vector counts as given. The file is read
    // only when the optional holds nothing, and then under the storage's size limit.
    std::optional<std::vector<uint8_t>> data = bytes;
    if (!data) {
      data = foundation::readFileWithMaximumLength(*foundation::FileManager::defaultManager(), path,
                                                   kRDTCORFlatFileStorageSizeLimit, error);
      if (!data) return nullptr;
    }
    foundation::Error failure;
    std::shared_ptr<foundation::Archivable> object =
        foundation::KeyedUnarchiver::unarchivedObjectOfClasses({className}, *data, &failure);
    if (!object) {
      // Without this, an archive that yields no object and no error would return null and leave
      // the caller without a reason.
      if (!failure.isSet()) {
        failure = foundation::Error::withDescription(foundation::kFoundationErrorDomain,
                                                     foundation::kArchiveReadCorruptError,
                                                     "The archive holds no " + className + ".");
      }
      foundation::setError(error, failure);
    }
    return object;
  } catch (const std::exception& exception) {
    foundation::setError(error, foundation::Error::withDescription(foundation::kFoundationErrorDomain,
                                                                   foundation::kArchiveReadCorruptError,
                                                                   exception.what()));
    return nullptr;
  }
}

bool RDTCORSaveDataAtPath(const std::vector<uint8_t>& bytes, const std::string& path, foundation::Error* error) {
  // An empty path is refused with error left as it was, whereas RDTCORArchiveObject() takes it to
  // mean that no file is wanted.
  if (path.empty()) return false;
  if (!createParentDirectory(path, error)) return false;
  return writeAtomically(bytes, path, error);
}

bool RDTCORClearStoreItem(const std::string& path, const std::string& damage, const std::string& then) {
  const foundation::PlaceClearing cleared = foundation::clearStatePlace(path);
  if (cleared.isClear() && !cleared.changedThePlace()) return true;  // it went meanwhile
  // A place that was cleared is reported each time; one that couldn't be is reported only when
  // firstFailureAt() says so, and it isn't asked otherwise. The text in then is added on success
  // alone, since it tells what follows from the clearing.
  if (cleared.isClear() || foundation::firstFailureAt(path)) {
    RDTCORReportDamagedStoreFile(path, damage, cleared.outcome() + (cleared.isClear() ? "; " + then : ""));
  }
  // True means the place is clear, whether this call removed the item or it had already gone.
  return cleared.isClear();
}

std::optional<std::vector<uint8_t>> RDTCORReadStoreFile(const std::string& path, uint64_t maxBytes,
                                                        foundation::Error* error) {
  std::shared_ptr<foundation::FileManager> files = foundation::FileManager::defaultManager();
  // Never follows a link, never waits on a FIFO, and reads no more than the
  // bound: a link to a large file or to /dev/zero, or a sparse file of
  // gigabytes, costs nothing.
  foundation::BoundedRead read = files->readBoundedFile(path, maxBytes);
  if (read.isRead()) return std::move(read.content);
  // The error is set before any clearing, so the caller learns what the read found even when the
  // item is then removed.
  foundation::setError(error, read.error(path));
  // Nothing there is no damage, and a disk that failed to hand a file over
  // may hand it over next time.
  if (read.status == foundation::BoundedReadStatus::kMissing ||
      read.status == foundation::BoundedReadStatus::kReadError) {
    return std::nullopt;
  }
  // Anything else in a store file's place is out of the way before the store
  // writes the file again (a write cannot replace a folder, and must not go
  // through a link).
  RDTCORClearStoreItem(path,
                       read.status == foundation::BoundedReadStatus::kTooLarge
                           ? read.whatWasFound()
                           : read.whatWasFound() + " where the store keeps a file",
                       "it is taken as missing");
  return std::nullopt;
}

bool RDTCOREnsureStoreFolder(const std::string& path, foundation::Error* error) {
  std::shared_ptr<foundation::FileManager> files = foundation::FileManager::defaultManager();
  // Not followed: a link in a folder's place would have the store write,
  // select and remove files wherever it points.
  std::optional<foundation::FileAttributes> attributes = files->attributesOfItem(path);
  if (attributes && attributes->isDirectory) return true;
  if (attributes) {
    RDTCORClearStoreItem(path, foundation::describeItemAt(path) + " where the store keeps a folder",
                         "the folder is made in its place");
  }
  // This call decides the answer, also after a clearing that failed, and it is the one that gets
  // the caller's error.
  return files->createDirectory(path, true, error);
}

// With damage "a link" and action "removed" the line ends in "is damaged (a link): removed.", so
// both are passed as phrases without a full stop.
void RDTCORReportDamagedStoreFile(const std::string& file, const std::string& damage, const std::string& action) {
  RDTCORLogError(kRDTCORMCEGeneralError, "The event store's file %s is damaged (%s): %s.", file.c_str(),
                 damage.c_str(), action.c_str());
}

}  // namespace tessera
