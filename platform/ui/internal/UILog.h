// The UI layer's console lines: one line per message on stderr, printf
// style, in one place so they can be routed elsewhere later. Any thread.
#pragma once

namespace tessera::ui::internal {

void uiLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tessera::ui::internal
