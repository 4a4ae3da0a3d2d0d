/*
 * Reads a regular file into memory up to a bound and, when it cannot, reports what stood at the
 * path. The open comes first and the checks use its descriptor; the path is looked at again only
 * when the open fails, to tell why. The outcome travels as a status with its size, bound and
 * errno, from which the phrase for a log line and the file error are later built. The FileManager
 * variant at the end turns that outcome into an optional and an error.
 */
#include "platform/foundation/BoundedRead.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/StatePlace.h"
#include "platform/foundation/internal/FileError.h"

namespace tessera::foundation {
namespace {

// The status of something that is not a regular file, from its mode.
BoundedReadStatus statusOfMode(mode_t mode) {
  if (S_ISREG(mode)) return BoundedReadStatus::kRead;
  if (S_ISLNK(mode)) return BoundedReadStatus::kSymbolicLink;
  if (S_ISFIFO(mode)) return BoundedReadStatus::kFifo;
  if (S_ISDIR(mode)) return BoundedReadStatus::kDirectory;
  if (S_ISSOCK(mode)) return BoundedReadStatus::kSocket;
  // Character and block devices both end here; the status does not tell them apart.
  return BoundedReadStatus::kDevice;
}

BoundedRead found(BoundedReadStatus status, uint64_t maximumLength, int posixError = 0) {
  BoundedRead read;
  read.status = status;
  read.maximumLength = maximumLength;
  read.posixError = posixError;
  return read;
}

// A failed open, told apart by what stands at the path: with O_NOFOLLOW a
// link fails with ELOOP, a socket with ENXIO.
BoundedRead openFailed(const std::string& path, uint64_t maximumLength, int openError, FinalLink finalLink) {
  // Settled from the errno alone, since nothing stands at the path to be looked at.
  if (openError == ENOENT || openError == ENOTDIR) return found(BoundedReadStatus::kMissing, maximumLength, openError);
  struct stat info {};
  // Looks the way the open did: with links refused, lstat sees the link itself, where stat would
  // describe its target.
  const int looked = finalLink == FinalLink::kRefuse ? ::lstat(path.c_str(), &info) : ::stat(path.c_str(), &info);
  if (looked == 0 && !S_ISREG(info.st_mode)) {
    return found(statusOfMode(info.st_mode), maximumLength);
  }
  // Either a regular file that could not be opened or a look that failed too; the errno reported
  // is the open's, not that of the look.
  return found(BoundedReadStatus::kReadError, maximumLength, openError);
}

}  // namespace

BoundedRead readBoundedFileAtPath(const std::string& path, uint64_t maximumLength, FinalLink finalLink) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer; for a
  // regular file it changes nothing. O_NOCTTY: a terminal in a file's place
  // does not become the process's.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                                          (finalLink == FinalLink::kRefuse ? O_NOFOLLOW : 0));
  if (fd < 0) return openFailed(path, maximumLength, errno, finalLink);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved before close, which may set errno itself.
    const int statError = errno;
    ::close(fd);
    return found(BoundedReadStatus::kReadError, maximumLength, statError);
  }
  // The type comes from the descriptor, so replacing what stands at the path after the open cannot
  // change the answer.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return found(statusOfMode(info.st_mode), maximumLength);
  }
  const uint64_t listed = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  // A file that already lists too much is refused before any memory is taken for its content.
  if (listed > maximumLength) {
    ::close(fd);
    BoundedRead read = found(BoundedReadStatus::kTooLarge, maximumLength);
    read.size = listed;
    return read;
  }
  // One byte beyond the bound tells a file that grew since fstat (or that
  // lists no size, as the kernel's own files do) from one that fits.
  const uint64_t limit = maximumLength == UINT64_MAX ? maximumLength : maximumLength + 1;
  BoundedRead read = found(BoundedReadStatus::kRead, maximumLength);
  // Starts with the listed size but at least 4096 bytes, for files that list none, and never
  // beyond the limit: a bound of 100 gives a buffer of 101.
  read.content.resize(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(listed, 4096), limit)));
  uint64_t total = 0;
  while (total < limit) {
    if (total == read.content.size()) {
      // Doubling always makes progress: a full buffer still below the limit holds at least 4096
      // bytes. A file of exactly the listed size also gets here, as only a further read returning
      // 0 shows its end.
      read.content.resize(static_cast<size_t>(std::min<uint64_t>(limit, total * 2)));
    }
    const ssize_t got = ::read(fd, read.content.data() + total, static_cast<size_t>(read.content.size() - total));
    if (got < 0) {
      // A signal came before any byte was read; the same read is tried again.
      if (errno == EINTR) continue;
      const int readError = errno;
      ::close(fd);
      return found(BoundedReadStatus::kReadError, maximumLength, readError);
    }
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
  }
  ::close(fd);
  // Reached by a file that grew or listed no size. Without a bound this cannot hold, as the limit
  // is then the bound itself.
  if (total > maximumLength) {
    BoundedRead tooLarge = found(BoundedReadStatus::kTooLarge, maximumLength);
    tooLarge.size = total;
    return tooLarge;
  }
  // Cuts off the part of the buffer that was never filled, so the content's length equals the
  // bytes read.
  read.content.resize(static_cast<size_t>(total));
  read.content.shrink_to_fit();
  read.size = total;
  return read;
}

std::string BoundedRead::whatWasFound() const {
  switch (status) {
    case BoundedReadStatus::kRead:
      return describeItem(S_IFREG, size);
    case BoundedReadStatus::kMissing:
      return "missing";
    case BoundedReadStatus::kTooLarge:
      return describeItem(S_IFREG, size) + ", more than the " + std::to_string(maximumLength) + " allowed";
    case BoundedReadStatus::kSymbolicLink:
      return describeItem(S_IFLNK, 0);
    case BoundedReadStatus::kFifo:
      return describeItem(S_IFIFO, 0);
    case BoundedReadStatus::kDirectory:
      return describeItem(S_IFDIR, 0);
    case BoundedReadStatus::kDevice:
      // Block devices are described as character devices here, the status being the same for both.
      return describeItem(S_IFCHR, 0);
    case BoundedReadStatus::kSocket:
      return describeItem(S_IFSOCK, 0);
    case BoundedReadStatus::kReadError:
      break;
  }
  return std::string("unreadable (") + (posixError ? std::strerror(posixError) : "unknown reason") + ")";
}

Error BoundedRead::error(const std::string& path) const {
  // The statuses found by looking at the file carry no errno of a failed call, so each gets a
  // fitting one below; a read error keeps its own.
  int errnoValue = posixError;
  switch (status) {
    case BoundedReadStatus::kTooLarge:
      errnoValue = EFBIG;
      break;
    case BoundedReadStatus::kSymbolicLink:
      errnoValue = ELOOP;
      break;
    case BoundedReadStatus::kDirectory:
      errnoValue = EISDIR;
      break;
    case BoundedReadStatus::kFifo:
    case BoundedReadStatus::kDevice:
    case BoundedReadStatus::kSocket:
      errnoValue = EINVAL;
      break;
    case BoundedReadStatus::kMissing:
      if (errnoValue == 0) errnoValue = ENOENT;
      break;
    case BoundedReadStatus::kRead:
    case BoundedReadStatus::kReadError:
      break;
  }
  const std::string action = maximumLength == UINT64_MAX
                                 ? std::string("Reading file")
                                 : "Reading file of at most " + std::to_string(maximumLength) + " bytes";
  Error plain = internal::fileError(internal::FileOperation::Read, path, errnoValue, action);
  // The code and underlying errno as every file error has them; the text
  // names what stood at the path.
  Value userInfo = plain.userInfo();
  userInfo.set(kLocalizedDescriptionKey, action + " \"" + path + "\" failed: it is " + whatWasFound());
  // The domain, code and underlying error come from the plain error, except that a missing file
  // always gets the no-such-file code, whatever its errno (ENOTDIR, for one).
  Error error(plain.domain(), status == BoundedReadStatus::kMissing ? kFileNoSuchFileError : plain.code(), userInfo);
  if (plain.underlyingError()) error.setUnderlyingError(*plain.underlyingError());
  return error;
}

std::optional<Value::Data> readFileWithMaximumLength(FileManager& files, const std::string& path,
                                                     uint64_t maximumLength, Error* error) {
  // Goes through the manager rather than straight to the path, so a manager that replaces the read
  // is honoured.
  BoundedRead read = files.readBoundedFile(path, maximumLength);
  if (!read.isRead()) {
    setError(error, read.error(path));
    return std::nullopt;
  }
  return std::move(read.content);
}

}  // namespace tessera::foundation
