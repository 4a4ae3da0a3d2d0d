#include "platform/process/SafeMemory.h"

#include <sys/uio.h>
#include <unistd.h>

namespace tessera::process {

bool readMemory(uintptr_t source, void* destination, size_t length) {
  if (source < kLowestReadableAddress) return false;
  if (length == 0) return true;
  if (source + length < source) return false;
  struct iovec local {
    destination, length
  };
  struct iovec remote {
    reinterpret_cast<void*>(source), length
  };
  // getpid() is a plain system call (no cached value to go stale in a forked
  // child), and reading our own pid needs no ptrace permission.
  ssize_t copied = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  return copied == static_cast<ssize_t>(length);
}

bool readString(uintptr_t source, const char** out, size_t maxLength) {
  if (out == nullptr) return false;
  if (maxLength == 0 || source + maxLength < source) {
    *out = reinterpret_cast<const char*>(source);
    return true;
  }
  if (source < kLowestReadableAddress) return false;
  for (size_t i = 0; i < maxLength; ++i) {
    char byte;
    if (!readMemory(source + i, &byte, 1)) return false;
    if (byte == '\0') {
      *out = reinterpret_cast<const char*>(source);
      return true;
    }
  }
  return false;
}

size_t clampPageSize(long answer) {
  if (answer < 0) return 16384;
  if (answer <= 4096) return 4096;
  if (answer > 16384) return 16384;
  return static_cast<size_t>(answer);
}

size_t pageSize() { return clampPageSize(::sysconf(_SC_PAGESIZE)); }

}  // namespace tessera::process
