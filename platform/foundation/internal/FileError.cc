/*
 * Turns a failed file operation's errno into an Error with a readable description and the path,
 * which failFile hands on through setError.
 */
#include "platform/foundation/internal/FileError.h"

#include <cerrno>
#include <cstring>

namespace tessera::foundation::internal {

Error fileError(FileOperation operation, const std::string& path, int errnoValue, const std::string& action) {
  int64_t code = operation == FileOperation::Read ? kFileReadError : kFileWriteError;
  // These specific codes override the read or write default; an errno of 0 matches none and keeps
  // it.
  if (errnoValue == ENOENT) code = kFileNoSuchFileError;
  if (errnoValue == EEXIST) code = kFileExistsError;
  if (errnoValue == EWOULDBLOCK) code = kFileLockedError;
  std::string reason = errnoValue ? std::strerror(errnoValue) : "unknown reason";
  Error error(kFoundationErrorDomain, code,
              Value::dictionary({{kLocalizedDescriptionKey, action + " \"" + path + "\" failed: " + reason},
                                 {kFilePathErrorKey, path}}));
  // With an errno of 0 there is no system error to attach, and the description says "unknown
  // reason".
  if (errnoValue) error.setUnderlyingError(Error(kPosixErrorDomain, errnoValue));
  return error;
}

bool failFile(Error* error, FileOperation operation, const std::string& path, int errnoValue,
              const std::string& action) {
  return setError(error, fileError(operation, path, errnoValue, action));
}

}  // namespace tessera::foundation::internal
