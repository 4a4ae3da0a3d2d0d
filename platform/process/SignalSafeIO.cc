/*
 * Turns file, mapping, clock and futex requests into direct system calls and reduces their results
 * to a descriptor, count, bool or null. Failure details stay in errno, so callers must fetch them
 * before another call replaces them. Writes pass through a fault seam whose process-wide atomic
 * counters are shared by all threads; while it is disarmed, they go straight to the kernel.
 */
#include "platform/process/SignalSafeIO.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace tessera::process {

int lastError() { return errno; }

const char* errorText(int error) {
  // strerror may format into a static buffer (unknown values) or translate;
  // a handler gets the untranslated name of the common values instead.
  switch (error) {
    case EPERM: return "Operation not permitted";
    case ENOENT: return "No such file or directory";
    case EINTR: return "Interrupted system call";
    case EIO: return "Input/output error";
    case EBADF: return "Bad file descriptor";
    case ENOMEM: return "Cannot allocate memory";
    case EACCES: return "Permission denied";
    case EFAULT: return "Bad address";
    case EEXIST: return "File exists";
    case ENOTDIR: return "Not a directory";
    case EISDIR: return "Is a directory";
    case EINVAL: return "Invalid argument";
    case EMFILE: return "Too many open files";
    case EFBIG: return "File too large";
    case ENOSPC: return "No space left on device";
    case EROFS: return "Read-only file system";
    case ENAMETOOLONG: return "File name too long";
    default: return "Unknown error";
  }
}

int openForWriting(const char* path, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  return ::open(path, flags, 0644);
}

namespace {

// An atomic built on a lock could deadlock if a signal interrupted the thread holding that lock
// and its handler then wrote.
static_assert(std::atomic<long>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the write seam's counters are safe in a signal handler");

std::atomic<long> gFailWriteAt{0};
std::atomic<bool> gFailWritesPersistently{false};
std::atomic<long> gWriteCalls{0};
std::atomic<long> gWriteFaults{0};

}  // namespace

// Disarms first and arms last, so a write that sees 0 in between leaves the freshly cleared
// counters alone. Calls are counted only while a fault is armed.
void failWriteForTesting(long n, bool persistent) {
  gFailWriteAt.store(0);
  gWriteCalls.store(0);
  gWriteFaults.store(0);
  gFailWritesPersistently.store(persistent);
  gFailWriteAt.store(n > 0 ? n : 0);
}

long writeCallsForTesting() { return gWriteCalls.load(); }
long writeFaultsForTesting() { return gWriteFaults.load(); }

// With n = 3 and 100-byte writes, calls 1 and 2 pass, call 3 submits 50 bytes, and call 4 returns
// -1 with ENOSPC. Call 5 passes unless the fault is persistent.
long writeOnce(int fd, const void* bytes, size_t length) {
  const long failAt = gFailWriteAt.load(std::memory_order_relaxed);
  if (failAt > 0) {
    const long call = gWriteCalls.fetch_add(1) + 1;
    // Half of a one-byte write would be zero bytes, so such a call takes the ENOSPC branch below
    // instead.
    if (call == failAt && length > 1) {
      gWriteFaults.fetch_add(1);
      return ::write(fd, bytes, length / 2);
    }
    if (call == failAt || call == failAt + 1 || (call > failAt && gFailWritesPersistently.load())) {
      gWriteFaults.fetch_add(1);
      errno = ENOSPC;
      return -1;
    }
  }
  return ::write(fd, bytes, length);
}

// Linux releases the descriptor even when close reports an error such as EINTR, so a retry could
// close another thread's new file.
bool closeFile(int fd) { return ::close(fd) == 0; }

int64_t endOffset(int fd) { return ::lseek(fd, 0, SEEK_END); }

bool unlinkFile(const char* path) { return ::unlink(path) == 0; }

bool renameFile(const char* from, const char* to) { return ::rename(from, to) == 0; }

// A failed reservation also loses any earlier file at path, since opening truncates it. A length
// of 0 fails, because fallocate rejects it.
bool reserveFile(const char* path, uint64_t length) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool reserved = ::fallocate(fd, 0, 0, static_cast<off_t>(length)) == 0;
  // Saved here because close and unlink may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!reserved) {
    ::unlink(path);
    errno = error;
  }
  return reserved;
}

int openExistingForWriting(const char* path) { return ::open(path, O_WRONLY | O_CLOEXEC); }

int openExistingForAppending(const char* path) { return ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC); }

int64_t currentOffset(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

// The descriptor's offset does not move with the cut.
bool truncateFile(int fd, uint64_t length) { return ::ftruncate(fd, static_cast<off_t>(length)) == 0; }

void* mapAnonymous(size_t length) {
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap signals failure with MAP_FAILED, which is not null.
  return address == MAP_FAILED ? nullptr : address;
}

bool protectNoAccess(void* address, size_t length) { return ::mprotect(address, length, PROT_NONE) == 0; }

bool protectReadOnly(void* address, size_t length) { return ::mprotect(address, length, PROT_READ) == 0; }

bool wallTime(int64_t* seconds, int64_t* microseconds) {
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  *seconds = now.tv_sec;
  *microseconds = now.tv_nsec / 1000;
  return true;
}

int64_t monotonicNanoseconds() {
  struct timespec now;
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  // Widened before multiplying; 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The kernel compares the word with value before sleeping, so a change made just before the call
// returns at once instead of being missed.
void waitWhileEqual(std::atomic<uint32_t>* word, uint32_t value, long nanoseconds) {
  struct timespec limit {
    0, nanoseconds
  };
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, &limit, nullptr, 0);
}

void wakeWaiters(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

bool onAlternateSignalStack() {
  stack_t current;
  // A null first argument only queries the stack, leaving it unchanged.
  if (::sigaltstack(nullptr, &current) != 0) return false;
  return (current.ss_flags & SS_ONSTACK) != 0;
}

long currentThreadId() { return ::syscall(SYS_gettid); }

}  // namespace tessera::process
