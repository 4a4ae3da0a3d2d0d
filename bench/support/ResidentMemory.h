// The process's resident memory as the kernel reports it, for the programs
// that bound what the camera holds.
//
// Thread-safety: any thread.
#pragma once

namespace tessera::bench {

// A figure of /proc/self/status in megabytes ("VmRSS", "VmHWM"); 0 when
// missing.
double statusMegabytes(const char* field);

// Starts a new peak ("VmHWM") from the resident memory now; false where the
// kernel does not allow it (the peak must then be sampled).
bool resetResidentPeak();

}  // namespace tessera::bench
