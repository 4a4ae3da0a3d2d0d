/*
 * Passes a printf-style message and its variable arguments on to the base log at Error level.
 */
#include "platform/ui/internal/UILog.h"

#include <cstdarg>

#include "platform/base/Log.h"

namespace tessera::ui::internal {

void uiLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  base::Log::writev(base::LogLevel::Error, format, args);
  va_end(args);
}

}  // namespace tessera::ui::internal
