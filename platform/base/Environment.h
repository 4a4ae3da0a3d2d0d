// The process's environment, read and changed under one lock. The C
// library's getenv and setenv are not safe against each other on different
// threads (a change may move or replace what a reader is reading), so the
// platform's reads and every change of ours go through here.
//
// The time zone is part of the environment too: the C library rebuilds its
// zone state from TZ in tzset(), freeing and copying what it held, and reads
// that state in localtime_r() and gmtime_r() (which set it up on first use).
// Its own lock orders those calls, but the sanitizer cannot see it, and
// tzset() reads TZ with getenv. So the broken-down times below are made
// under this same lock, and every reader of the zone in our code uses them.
//
// The libraries under us (the GL driver, GTK, libcurl) read the environment
// without this lock, some of them while they draw or fetch: a change is safe
// only before threads that call into them run. The program's own changes are
// made as it loads or before its window system starts.
//
// Thread-safety: every function may be called from any thread; a change
// only as said above.
#pragma once

#include <ctime>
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

// The fields of seconds in the local zone as TZ names it now (the system's
// zone when TZ is unset), read afresh at every call; nullopt when the C
// library cannot represent the time.
std::optional<struct tm> localTime(time_t seconds);
// The fields of seconds in UTC; nullopt when they cannot be represented.
std::optional<struct tm> universalTime(time_t seconds);

}  // namespace tessera::base
