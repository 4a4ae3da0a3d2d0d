#include "transport/RDTCORStorageFiles.h"

#include <atomic>
#include <exception>

#include "platform/foundation/FileManager.h"
#include "platform/system/Sandbox.h"
#include "transport/RDTCORConsoleLogger.h"
#include "transport/RDTCOREvent.h"

namespace tessera {

std::string RDTCOREventStoreRootPath() {
  // Built from the sandbox on every call (not once): a process that points
  // its home elsewhere, as tests do, keeps its events where it now lives.
  std::string root = system::cachesDirectory() + "/revavi-sdks-events";
  foundation::FileManager::defaultManager()->createDirectory(root, true);
  static std::atomic<bool> announced{false};
  if (!announced.exchange(true)) {
    RDTCORLogDebug("RDT's state will be saved to: %s", foundation::Url::fileUrlWithPath(root, true).absoluteString().c_str());
  }
  return root;
}

foundation::Url RDTCOREventStoreRootURL() { return foundation::Url::fileUrlWithPath(RDTCOREventStoreRootPath(), true); }

namespace {

bool createParentDirectory(const std::string& path, foundation::Error* error) {
  std::string parent = foundation::deletingLastPathComponent(path);
  foundation::Error failure;
  if (!parent.empty() && !foundation::FileManager::defaultManager()->createDirectory(parent, true, &failure)) {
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
    if (!path.empty() && !createParentDirectory(path, error)) return std::nullopt;
    foundation::Error failure;
    std::optional<std::vector<uint8_t>> archive = foundation::KeyedArchiver::archivedDataWithRootObject(object, &failure);
    if (!archive) {
      RDTCORLogDebug("Encoding an object failed: %s", failure.description().c_str());
      foundation::setError(error, failure);
      return std::nullopt;
    }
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
    std::optional<std::vector<uint8_t>> data = bytes;
    if (!data) {
      data = foundation::FileManager::defaultManager()->readFile(path, error);
      if (!data) return nullptr;
    }
    foundation::Error failure;
    std::shared_ptr<foundation::Archivable> object =
        foundation::KeyedUnarchiver::unarchivedObjectOfClasses({className}, *data, &failure);
    if (!object) {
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
  if (path.empty()) return false;
  if (!createParentDirectory(path, error)) return false;
  return writeAtomically(bytes, path, error);
}

std::optional<std::vector<uint8_t>> RDTCORReadStoreFile(const std::string& path, uint64_t maxBytes,
                                                        foundation::Error* error) {
  std::shared_ptr<foundation::FileManager> files = foundation::FileManager::defaultManager();
  // Measured first: a file of gigabytes (or a sparse one claiming so) is
  // never read into memory.
  std::optional<foundation::FileAttributes> attributes = files->attributesOfItem(path, error);
  if (!attributes) return std::nullopt;
  if (attributes->isRegularFile && attributes->size > maxBytes) {
    foundation::Error removal;
    const bool removed = files->removeItem(path, &removal);
    RDTCORReportDamagedStoreFile(
        path,
        std::to_string(attributes->size) + " bytes, more than the " + std::to_string(maxBytes) +
            " the store ever writes there",
        removed ? "removed unread, and taken as missing"
                : "left unread and taken as missing; it could not be removed: " + removal.description());
    foundation::setError(error, foundation::Error::withDescription(foundation::kFoundationErrorDomain,
                                                                   foundation::kFileReadError,
                                                                   "The file was larger than the store writes."));
    return std::nullopt;
  }
  return files->readFile(path, error);
}

void RDTCORReportDamagedStoreFile(const std::string& file, const std::string& damage, const std::string& action) {
  RDTCORLogError(kRDTCORMCEGeneralError, "The event store's file %s is damaged (%s): %s.", file.c_str(),
                 damage.c_str(), action.c_str());
}

}  // namespace tessera
