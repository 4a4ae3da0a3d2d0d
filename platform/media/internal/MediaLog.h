// The capture side's console lines: printf style, one line per message at
// error level, through the process's log (platform/base/Log.h), where a test
// can capture them. Safe from any thread.
#pragma once

namespace tessera::media {

void mediaLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tessera::media
