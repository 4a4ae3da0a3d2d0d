// CRSHost: the facts about the machine a report carries in its "host"
// section, and the operating system's version as other parts ask for it.
//
// "model" is the architecture (uname's machine), "machine" the DMI product
// name ("(failed)" when the machine reports none, as a virtual machine
// without DMI does), "os_build_version" the kernel's release and version,
// "os_display_version" the distribution's release as major.minor.patch.
//
// Thread-safety: callable from any thread during set-up; not for crash time
// (the locale and the release are read through platform/system).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash/capture/CRSFile.h"

namespace tessera {

struct CRSOSVersion {
  long major = 0, minor = 0, patch = 0;
};

// The distribution's release split at "." (missing parts 0).
CRSOSVersion CRSHostGetOSVersion();
// "%ld.%ld.%ld" of CRSHostGetOSVersion into out.
const char* CRSHostOSDisplayVersion(char* out, size_t capacity);
// The kernel's release and version; "" when unreadable.
const char* CRSHostOSBuildVersion(char* out, size_t capacity);
// The architecture; "" when unreadable.
const char* CRSHostModelInfo(char* out, size_t capacity);

// Writes the "host" section. Always true.
bool CRSHostRecord(CRSFile* file);

}  // namespace tessera
