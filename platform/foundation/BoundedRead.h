// Reading a state file that came from outside the process's control (left by
// an earlier run, damaged, or planted) so that nothing at its path decides
// how long the read blocks or how much memory it takes.
//
// The read opens the path without following a symbolic link and without
// blocking (a FIFO with no writer opens at once), checks from the open
// descriptor that a regular file was opened, and reads at most the bound plus
// one byte, so a file that grows while it is read is still refused. Whatever
// stands at the path instead (a link, a FIFO, a folder, a device, a socket, a
// file too large) is not read and is named in words a damaged-file line can
// print: "The report ... holds signal.crsrecord (a FIFO): ...".
//
// Only the last component of the path is not followed; the folders above it
// are the process's own and are resolved as usual.
//
//   foundation::BoundedRead read = files->readBoundedFile(path, 64 * 1024);
//   if (!read.isRead()) {
//     if (read.status != foundation::BoundedReadStatus::kMissing)
//       log("%s is %s: it is removed", path, read.whatWasFound().c_str());
//     return;
//   }
//   use(read.content);
//
// Thread-safety: stateless; may be called from any thread, on any path,
// at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace tessera::foundation {

class FileManager;

// What a bounded read found at the path.
enum class BoundedReadStatus {
  kRead,          // a regular file of at most the bound, read whole
  kMissing,       // nothing at the path (or a folder above it is missing or a file)
  kTooLarge,      // a regular file longer than the bound; not read beyond it
  kSymbolicLink,  // a symbolic link (dangling or not), not followed
  kFifo,          // a named pipe
  kDirectory,     // a folder
  kDevice,        // a character or block device
  kSocket,        // a Unix-domain socket
  kReadError,     // opening or reading failed otherwise (permissions, I/O)
};

struct BoundedRead {
  BoundedReadStatus status = BoundedReadStatus::kReadError;
  // kRead: the whole file. Empty otherwise.
  Value::Data content;
  // kRead: the bytes read. kTooLarge: the size the file gave, at least
  // maximumLength + 1. 0 otherwise.
  uint64_t size = 0;
  // The bound the read was made with.
  uint64_t maximumLength = 0;
  // kMissing and kReadError: the errno value of the failed call; 0 otherwise.
  int posixError = 0;

  bool isRead() const { return status == BoundedReadStatus::kRead; }
  // A phrase for a line about the file: "a file of 12 bytes", "missing",
  // "a file of 70000 bytes, more than the 65536 allowed", "a symbolic link",
  // "a FIFO", "a folder", "a device", "a socket", "unreadable (Permission
  // denied)".
  std::string whatWasFound() const;
  // The failure as a file error of kFoundationErrorDomain for path:
  // kFileNoSuchFileError when missing, otherwise kFileReadError whose
  // underlying errno is EFBIG (too large), ELOOP (a link), EISDIR (a folder),
  // EINVAL (a FIFO, a device, a socket) or the failed call's own; the
  // description names what was found. REQUIRES: !isRead().
  Error error(const std::string& path) const;
};

// Whether a link at the path itself is followed: never for a state file;
// FileManager::readFile() follows one (bundle resources are reached through
// links) but still reads nothing but a regular file, without waiting.
enum class FinalLink { kRefuse, kFollow };

// The bounded read itself, without a file manager (FileManager's
// readBoundedFile() and readFile() call it; a test wrapper of the manager
// can fail it there). UINT64_MAX: no bound.
BoundedRead readBoundedFileAtPath(const std::string& path, uint64_t maximumLength,
                                  FinalLink finalLink = FinalLink::kRefuse);

// files.readBoundedFile(path, maximumLength) as an optional: the content when
// a regular file of at most maximumLength bytes was read, otherwise nullopt
// with BoundedRead::error() in *error.
std::optional<Value::Data> readFileWithMaximumLength(FileManager& files, const std::string& path,
                                                     uint64_t maximumLength, Error* error = nullptr);

}  // namespace tessera::foundation
