/*
 * Reads one memory figure from /proc/self/status and resets the kernel's peak: a line "VmRSS:
 * 20480 kB" gives 20480 / 1024 = 20.0.
 */
#include "bench/support/ResidentMemory.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace tessera::bench {

double statusMegabytes(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size()) / 1024.0;
  }
  return 0;
}

bool resetResidentPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The stream buffers the write, so a refusal by the kernel shows in its state only after the
  // flush.
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace tessera::bench
