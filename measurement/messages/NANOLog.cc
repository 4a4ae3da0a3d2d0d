/*
 * Passes printf-style failure lines to the process log at error level; the two functions differ
 * only in the destination flag, system log or standard error.
 */
#include "measurement/messages/NANOLog.h"

#include <cstdarg>

#include "platform/base/Log.h"

namespace tessera::measurement {

void NANOLogAccessor(const char* format, ...) {
  va_list args;
  va_start(args, format);
  base::Log::writev(base::LogLevel::Error, format, args, base::kLogToSystemLog);
  va_end(args);
}

void NANOLogCodec(const char* format, ...) {
  va_list args;
  va_start(args, format);
  base::Log::writev(base::LogLevel::Error, format, args, base::kLogToStandardError);
  va_end(args);
}

}  // namespace tessera::measurement
