/*
 * Turns names into file locations and wraps two file operations in the engine's error conventions.
 * The path functions only compute a string: they create no folder or file, and they return an
 * empty string on failure, which callers must test for. Deletion accepts that empty string and
 * reports it as a bad argument, so a failed lookup can be passed straight on.
 */
#include "measurement/base/APMFileUtil.h"

#include "measurement/base/APMError.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "platform/foundation/FileManager.h"
#include "platform/system/Sandbox.h"

namespace tessera {

std::string APMPreferencesPlistPath(const std::string& name) {
  if (name.empty()) return {};
  std::string folder = system::preferencesDirectory();
  if (folder.empty()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 19000, "NSSearchPath for Library directory is empty");
    return {};
  }
  // The platform's suites keep a "/" in a name out of the path the same way.
  std::string file = name;
  // Without this a slash would point into a subfolder and a NUL would cut the name short in C file
  // calls: "a/b" becomes "a_b.plist".
  for (char& c : file)
    if (c == '/' || c == '\0') c = '_';
  return foundation::appendingPathComponent(folder, file + ".plist");
}

std::string APMApplicationSupportPath(const std::string& name) {
  if (name.empty()) return {};
  std::string folder = system::applicationSupportDirectory();
  if (folder.empty()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 19001, "NSSearchPath for ApplicationSupport directory is empty");
    return {};
  }
  return foundation::appendingPathComponent(foundation::appendingPathComponent(folder, "Revavi/Measurement"), name);
}

bool APMDeleteFile(const std::string& path, const foundation::OwnNames& own, foundation::Error* error) {
  if (path.empty()) {
    APMSetError(error, kAPMErrorBadArgument, "Received empty path for deleting file");
    return false;
  }
  // One entry: a folder someone put at the file's place is not the engine's,
  // and stays whole with what it holds.
  const foundation::Removal removal = foundation::removeOwnFile(*foundation::FileManager::defaultManager(), path, own);
  // Success is judged by the outcome of the removal step rather than by a separate existence check
  // beforehand.
  if (removal.isGone()) return true;
  // Two kinds of refusal are told apart: a removal that was tried and failed passes on its own
  // error, while an entry that was left in place gets a message saying what was found and whose
  // file it is not. Both return false.
  foundation::setError(error, removal.result == foundation::RemovalResult::kFailed
                                  ? removal.error
                                  : foundation::Error::withDescription(foundation::kFoundationErrorDomain,
                                                                       foundation::kFileWriteError,
                                                                       "Kept " + removal.found + " at " + path +
                                                                           ": it is not " + own.owner() + "'s"));
  return false;
}

bool APMExcludeFromBackup(const std::string& path, foundation::Error* error) {
  return foundation::FileManager::defaultManager()->setExtendedAttribute(path, kAPMBackupAttributeName,
                                                                         kAPMBackupAttributeValue, error);
}

}  // namespace tessera
