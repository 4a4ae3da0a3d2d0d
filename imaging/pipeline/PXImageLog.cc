/*
 * Formats pipeline failures and passes them to the process's log at error level, and swaps the
 * log's sink, which gets the text without the level.
 */
#include "imaging/pipeline/PXImageLog.h"

#include <cstdarg>

#include "platform/base/Log.h"

namespace tessera {

void pxImageLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  base::Log::writev(base::LogLevel::Error, format, arguments);
  va_end(arguments);
}

void setPXImageLogSink(PXImageLogSink sink) {
  if (!sink) {
    base::Log::setSink({});
    return;
  }
  base::Log::setSink([sink = std::move(sink)](base::LogLevel, const std::string& line) { sink(line); });
}

}  // namespace tessera
