// HostFacts: what a crash report says about the machine: its architecture,
// product name and kernel, read once at set-up.
//
// Thread-safety: every function may be called from any thread; none
// allocates (uname and a small file read into the caller's buffer).
#pragma once

#include <cstddef>

namespace tessera::process {

// uname's machine ("x86_64"); false (out = "") on failure.
bool hostMachine(char* out, size_t capacity);

// /sys/class/dmi/id/product_name without its newline; false (out = "") when
// the machine reports none (a virtual machine without DMI).
bool hostProductName(char* out, size_t capacity);

// uname's release and version, joined by a space; false (out = "") on
// failure.
bool hostKernelVersion(char* out, size_t capacity);

}  // namespace tessera::process
