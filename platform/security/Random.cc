#include "platform/security/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace tessera::security {

bool randomBytes(void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    // Large requests may come back short, and a signal may interrupt a wait
    // for the pool at early boot: loop until every byte is filled.
    ssize_t got = getrandom(out, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace tessera::security
