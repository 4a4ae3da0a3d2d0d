/*
 * Drops lines below the threshold, then formats the rest and hands them to the platform log with a
 * padded code.
 */
#include "transport/RDTCORConsoleLogger.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/base/Log.h"

namespace tessera {

std::atomic<int> RDTCORConsoleLoggerLoggingLevel{static_cast<int>(RDTCORLoggingLevel::Errors)};

void RDTCORLogConsole(int64_t code, RDTCORLoggingLevel level, const char* format, ...) {
  // Checked before any formatting, so a dropped line costs only the atomic read.
  if (!RDTCORLogLevelPasses(level)) return;
  char codeText[32];
  // Pads to six digits: code 1005 gives I-RDTCOR001005.
  std::snprintf(codeText, sizeof(codeText), "I-RDTCOR%06ld", static_cast<long>(code));

  va_list args;
  va_start(args, format);
  std::string text = base::Log::format(format, args);
  va_end(args);

  // A level other than Errors or Warnings is written as Debug.
  base::LogLevel lineLevel = level == RDTCORLoggingLevel::Errors     ? base::LogLevel::Error
                             : level == RDTCORLoggingLevel::Warnings ? base::LogLevel::Warning
                                                                     : base::LogLevel::Debug;
  base::Log::write(lineLevel, "[RevaviDataTransport][" + std::string(codeText) + "] " + text);
}

}  // namespace tessera
