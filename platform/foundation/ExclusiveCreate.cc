/*
 * Creates an empty file through a single exclusive open, so the check for an existing name and the
 * creation can't be split by another process; the descriptor is closed at once.
 */
#include "platform/foundation/ExclusiveCreate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/internal/FileError.h"

namespace tessera::foundation {

bool createFileExclusively(const std::string& path, mode_t permissions, Error* error) {
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
  if (descriptor < 0) return internal::failFile(error, internal::FileOperation::Write, path, errno, "Creating file");
  ::close(descriptor);
  return true;
}

}  // namespace tessera::foundation
