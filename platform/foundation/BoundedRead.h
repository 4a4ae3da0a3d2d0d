// Reading a whole file that came from outside the process's control (left
// by an earlier run, damaged, or planted) without letting its size decide
// how much memory is spent on it.
//
// Thread-safety: may be called from any thread, as the file manager's calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Value.h"

namespace tessera::foundation {

// The whole content of the file at path when it holds at most maximumLength
// bytes. A longer file fails with kFileReadError (underlying EFBIG) before it
// is read; other failures are those of files.attributesOfItem() and
// files.readFile(), through which it goes (so a test's wrapper sees it).
std::optional<Value::Data> readFileWithMaximumLength(FileManager& files, const std::string& path,
                                                     uint64_t maximumLength, Error* error = nullptr);

}  // namespace tessera::foundation
