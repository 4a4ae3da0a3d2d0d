// The errors the foundation's file code reports, built in one place so every
// file failure reads alike: kFoundationErrorDomain, a code chosen from errno,
// the path and the system's reason in the user-info, and the errno value as
// the underlying error. Not for use outside platform/foundation.
// Stateless; safe from any thread.
#pragma once

#include <string>

#include "platform/foundation/Error.h"

namespace tessera::foundation::internal {

enum class FileOperation { Read, Write };

// kFileNoSuchFileError for ENOENT, kFileExistsError for EEXIST,
// kFileLockedError for EWOULDBLOCK (a lock held by another), otherwise
// kFileReadError or kFileWriteError after the operation. The description reads
// "<action> "<path>" failed: <reason>".
Error fileError(FileOperation operation, const std::string& path, int errnoValue, const std::string& action);

// Stores fileError(...) in *error when error is non-null; returns false.
bool failFile(Error* error, FileOperation operation, const std::string& path, int errnoValue,
              const std::string& action);

// Calls the test's OwnFolderListedHook, if one is installed (FileManager.h):
// every removal of an own folder, once it has listed the folder.
void reportOwnFolderListed(const std::string& folder);

}  // namespace tessera::foundation::internal
