// The capture side's console lines: one line per message on stderr, printf
// style. Kept in one place so the lines can be routed elsewhere later.
// Safe from any thread (one write per line).
#pragma once

namespace tessera::media {

void mediaLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tessera::media
