/*
 * Narrows the CPU affinity to the two lowest-numbered cores it already allows: cores 2, 3 and 5
 * become 2 and 3.
 */
#include "bench/support/TwoCores.h"

#include <sched.h>

namespace tessera::bench {

int useTwoCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof two, &two) != 0) return CPU_COUNT(&allowed);
  // This is 1 when only one core was allowed.
  return taken;
}

}  // namespace tessera::bench
