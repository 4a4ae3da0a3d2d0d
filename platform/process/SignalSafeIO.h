// SignalSafeIO: the few system calls the crash-time code makes (files,
// anonymous mappings, page protection, the kernel's clocks, error texts),
// behind plain functions so that crash/ includes no system header.
//
// Everything here is a thin wrapper over one async-signal-safe system call:
// no heap, no lock, no stdio. Errors come back as the errno value through
// lastError(), read straight after the failing call.
//
// Thread-safety: every function may be called from any thread, inside a
// signal handler included.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tessera::process {

// The errno of the calling thread.
int lastError();
// A fixed English text for an errno value (never allocated, never null).
const char* errorText(int error);

// Opens path for writing with mode 0644, creating it; appending or
// truncating. Returns the descriptor, or -1 (see lastError()).
int openForWriting(const char* path, bool append);
// One write call; the kernel's answer (bytes written, or -1).
long writeOnce(int fd, const void* bytes, size_t length);

// Test seam for writeOnce: counting from this call, the n-th write is cut
// short as a filling disk cuts it (half its bytes, at least one, reach the
// file and that count is answered) and the write after it fails with ENOSPC;
// when persistent, every later write fails too. n <= 0 turns it off. Plain
// atomic counters: no allocation, no lock, so a write in a signal handler
// can meet the fault too.
void failWriteForTesting(long n, bool persistent = false);
// writeOnce calls and injected faults (cut or failed writes) since the last
// failWriteForTesting().
long writeCallsForTesting();
long writeFaultsForTesting();
// Closes the descriptor; false on failure.
bool closeFile(int fd);
// The size of the file of an append-mode descriptor, whose offset this moves
// to the end (where its writes go anyway); -1 on failure.
int64_t endOffset(int fd);
// Removes the file; false on failure (lastError() tells ENOENT apart).
// These two stay outside the foundation's one removal step
// (foundation/OwnFiles.h), which allocates, locks and lists: a crash
// handler may do none of that. Only the crash reporter's capture calls them,
// on its own records, each call listed with its reason in
// tools/removal-exceptions.txt.
bool unlinkFile(const char* path);
// Renames from over to (atomic on one file system); false on failure.
bool renameFile(const char* from, const char* to);
inline constexpr int kNoSuchFile = 2;  // ENOENT

// Space set aside on disk for a file written later, when the disk may be
// full: creates path (mode 0644, emptied) and allocates length bytes to it.
// False (errno kept, nothing left behind) when the space cannot be had.
bool reserveFile(const char* path, uint64_t length);
// Opens an existing file for writing from its start, neither creating nor
// truncating it. The descriptor, or -1.
int openExistingForWriting(const char* path);
// Opens an existing file for appending, never creating it: -1 with ENOENT
// (kNoSuchFile) tells a file that is gone.
int openExistingForAppending(const char* path);
// The descriptor's current offset, or -1; cuts the file to length.
int64_t currentOffset(int fd);
bool truncateFile(int fd, uint64_t length);

// Anonymous private read-write mapping of length bytes; null on failure.
void* mapAnonymous(size_t length);
// Changes the protection of [address, address + length): no access at all,
// or read only. False on failure.
bool protectNoAccess(void* address, size_t length);
bool protectReadOnly(void* address, size_t length);

// Wall-clock time from the kernel: seconds and microseconds since 1970.
// False when the clock cannot be read.
bool wallTime(int64_t* seconds, int64_t* microseconds);

// The kernel's monotonic clock in nanoseconds (0 when it cannot be read):
// the bound on the walks of one capture, unmoved by wall-clock changes.
int64_t monotonicNanoseconds();

// Sleeps while *word holds value: at most nanoseconds (under a second), and
// less when wakeWaiters is called on the word or a signal arrives. Callers
// check their condition again and bound the whole wait themselves.
void waitWhileEqual(std::atomic<uint32_t>* word, uint32_t value, long nanoseconds);
// Wakes every thread sleeping in waitWhileEqual on the word.
void wakeWaiters(std::atomic<uint32_t>* word);

// True when the calling thread runs on its alternate signal stack.
bool onAlternateSignalStack();
// The calling thread's kernel thread id.
long currentThreadId();

}  // namespace tessera::process
