// The process's environment, read and changed under one lock. The C
// library's getenv and setenv are not safe against each other on different
// threads (a change may move or replace what a reader is reading), so the
// platform's reads and every change of ours go through here.
//
// The libraries under us (the GL driver, GTK, libcurl) read the environment
// without this lock, some of them while they draw or fetch: a change is safe
// only before threads that call into them run. The program's own changes are
// made as it loads or before its window system starts.
//
// Thread-safety: every function may be called from any thread; a change
// only as said above.
#pragma once

#include <optional>
#include <string>

namespace tessera::base {

// The variable's value, or nullopt when it is not set.
std::optional<std::string> environmentVariable(const char* name);
// The variable's value when it is set and not empty; nullopt otherwise (an
// empty value asks for nothing).
std::optional<std::string> nonEmptyEnvironmentVariable(const char* name);
// Sets the variable, replacing any value it had.
void setEnvironmentVariable(const char* name, const std::string& value);

}  // namespace tessera::base
