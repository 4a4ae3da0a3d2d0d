// ProcessFacts: the memory, CPU and storage figures and the debugger test a
// crash capture records, read from /proc, getrusage and statfs.
//
// Thread-safety: every function is async-signal-safe (open, read, close and
// plain system calls into stack buffers), allocates nothing and may be
// called from any thread, inside a signal handler included.
#pragma once

#include <cstdint>

namespace tessera::process {

// Host memory in bytes from /proc/meminfo; wired is the unevictable memory.
struct HostMemory {
  uint64_t active = 0, inactive = 0, wired = 0, free = 0;
};
// False when /proc/meminfo cannot be read or lacks a figure.
bool readHostMemory(HostMemory* memory);

// This process's sizes in bytes (/proc/self/statm) and CPU times in
// microseconds (getrusage).
struct ProcessUsage {
  uint64_t virtualSize = 0, residentSize = 0;
  uint64_t userMicroseconds = 0, systemMicroseconds = 0;
};
bool readProcessUsage(ProcessUsage* usage);

// Available and total bytes of the file system holding path.
bool readStorage(const char* path, uint64_t* freeBytes, uint64_t* totalBytes);

// A tracer is attached: TracerPid of /proc/self/status is not 0. False when
// it cannot be read.
bool debuggerAttached();

// The figure after "key" (a line start, such as "MemFree:") in text, which
// ends at its NUL; false when absent. Exposed for tests of the parser.
bool findNumberAfterKey(const char* text, const char* key, uint64_t* value);

}  // namespace tessera::process
