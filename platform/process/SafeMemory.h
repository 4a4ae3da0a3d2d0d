// SafeMemory: reading this process's own memory without risking a fault, and
// the page size the crash-time memory is laid out in.
//
// A crash handler walks stacks and tables whose pointers may be garbage. Every
// read goes through the kernel's checked copy (process_vm_readv on our own
// pid), which answers EFAULT for an unmapped or unreadable page instead of
// raising SIGSEGV inside the handler.
//
// Thread-safety: every function is async-signal-safe, allocates nothing and
// may be called from any thread, inside a signal handler included.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera::process {

// Addresses below this are never read: the first page is never mapped, and
// small integers passed as pointers land there.
inline constexpr uintptr_t kLowestReadableAddress = 4096;

// Copies length bytes from source into destination. False (destination left
// partly written) when source is below kLowestReadableAddress or any byte of
// the range is not readable; never faults on the source side.
// REQUIRES: destination is writable memory of at least length bytes.
bool readMemory(uintptr_t source, void* destination, size_t length);

// Checks that a NUL-terminated string starts at source and is readable, one
// byte at a time, within maxLength bytes. On success *out is source itself:
// the string is used in place, not copied. A maxLength of 0 (or a range that
// wraps around) hands back source unchecked. False when out is null, source
// is below kLowestReadableAddress, a byte cannot be read, or no terminator
// lies within maxLength bytes (so a caller never reads past maxLength).
bool readString(uintptr_t source, const char** out, size_t maxLength);

// The page size from sysconf, clamped to 4,096 ... 16,384 bytes (16,384 when
// it cannot be read).
size_t pageSize();
// The clamp itself, for an answer of the system (negative = failed read).
size_t clampPageSize(long answer);

}  // namespace tessera::process
