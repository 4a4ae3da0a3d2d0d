#include "platform/foundation/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/internal/FileError.h"

namespace tessera::foundation {

FileLock::FileLock(int descriptor, std::string path, Mode mode)
    : descriptor_(descriptor), path_(std::move(path)), mode_(mode) {}

FileLock::~FileLock() {
  ::close(descriptor_);  // closing the last descriptor of the description releases the lock
}

std::unique_ptr<FileLock> FileLock::lock(const std::string& path, Mode mode, Error* error) {
  return acquire(path, mode, true, error);
}

std::unique_ptr<FileLock> FileLock::tryLock(const std::string& path, Mode mode, Error* error) {
  return acquire(path, mode, false, error);
}

std::unique_ptr<FileLock> FileLock::acquire(const std::string& path, Mode mode, bool wait, Error* error) {
  using internal::FileOperation;
  // flock rather than fcntl record locks: flock locks belong to the open file
  // description, so two FileLocks in one process exclude each other, and
  // closing some other descriptor of the same file does not drop the lock.
  // Opening read-only serves files and folders alike.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    internal::failFile(error, FileOperation::Read, path, errno, "Opening for a lock");
    return nullptr;
  }
  const int operation = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  while (::flock(descriptor, operation) != 0) {
    const int reason = errno;
    if (reason == EINTR) continue;
    ::close(descriptor);
    internal::failFile(error, FileOperation::Write, path, reason, "Locking");
    return nullptr;
  }
  return std::unique_ptr<FileLock>(new FileLock(descriptor, path, mode));
}

}  // namespace tessera::foundation
