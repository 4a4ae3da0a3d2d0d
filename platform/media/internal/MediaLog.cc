/*
 * Packs the variable arguments into a va_list and forwards them to the base log.
 */
#include "platform/media/internal/MediaLog.h"

#include <cstdarg>

#include "platform/base/Log.h"

namespace tessera::media {

void mediaLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  base::Log::writev(base::LogLevel::Error, format, args);
  va_end(args);
}

}  // namespace tessera::media
