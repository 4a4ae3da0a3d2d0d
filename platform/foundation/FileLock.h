// FileLock: an advisory lock on a file or folder, held for as long as the
// FileLock lives. Processes that agree to take the lock before touching a
// file never interleave their reads and writes; nothing stops one that does
// not ask.
//
// A lock belongs to the FileLock that took it, not to the process: two
// FileLocks on the same path conflict with each other even in one process,
// as they would in two. Many shared holders may hold a path at once; an
// exclusive holder holds it alone. A folder can carry the lock for a file
// that is replaced by renaming a new file over it (the replaced file would
// take its lock away with it).
//
// Failures give an Error like FileManager's (kFoundationErrorDomain, the path
// in kFilePathErrorKey, the errno value as the underlying error); a try that
// meets a conflicting holder fails with kFileLockedError.
//
// Thread-safety: the functions may be called from any thread; one FileLock
// is owned by one thread at a time. Destroying it releases the lock.
#pragma once

#include <memory>
#include <string>

#include "platform/foundation/Error.h"

namespace tessera::foundation {

class FileLock {
 public:
  enum class Mode { Exclusive, Shared };

  // Waits until the lock on path is held in mode and returns it. Null with
  // *error set (when given) when path cannot be opened: a missing path fails
  // with kFileNoSuchFileError. The path is never created.
  static std::unique_ptr<FileLock> lock(const std::string& path, Mode mode, Error* error = nullptr);
  // Like lock(), but returns null at once, with kFileLockedError, when another
  // holder's lock conflicts.
  static std::unique_ptr<FileLock> tryLock(const std::string& path, Mode mode, Error* error = nullptr);

  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const std::string& path() const { return path_; }
  Mode mode() const { return mode_; }

 private:
  FileLock(int descriptor, std::string path, Mode mode);
  static std::unique_ptr<FileLock> acquire(const std::string& path, Mode mode, bool wait, Error* error);

  int descriptor_;
  std::string path_;
  Mode mode_;
};

}  // namespace tessera::foundation
