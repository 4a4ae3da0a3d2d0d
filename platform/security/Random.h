// Cryptographically secure random bytes from the kernel's generator, for
// identifiers and tokens that must not be guessable. Callable from any thread.
#pragma once

#include <cstddef>

namespace tessera::security {

// Fills `count` bytes at `buffer` with secure random bytes. Returns true on
// success; on failure (the kernel's generator unavailable) returns false and
// the buffer's contents are unspecified.
bool randomBytes(void* buffer, size_t count);

}  // namespace tessera::security
