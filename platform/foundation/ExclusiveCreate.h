// ExclusiveCreate: makes a file only where nothing stands, and says whether
// this call made it. An owner that treats a file it made itself apart from
// one it found (a file it made holds nothing of anyone's) learns it from the
// making, never from a look before it: another process may make the file
// between such a look and the open.
//
// Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/foundation/Error.h"

namespace tessera::foundation {

// Makes an empty file at path (an exclusive create that never follows a
// link) with permissions (less the umask): true when this call made it.
// Whatever stood there already fails with kFileExistsError and is left as
// it is; other failures give the FileManager's errors.
bool createFileExclusively(const std::string& path, mode_t permissions, Error* error = nullptr);

}  // namespace tessera::foundation
