#include "transport/RDTCORConsoleLogger.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tessera {

std::atomic<int> RDTCORConsoleLoggerLoggingLevel{static_cast<int>(RDTCORLoggingLevel::Errors)};

void RDTCORLogConsole(int64_t code, RDTCORLoggingLevel level, const char* format, ...) {
  if (!RDTCORLogLevelPasses(level)) return;
  char codeText[32];
  std::snprintf(codeText, sizeof(codeText), "I-RDTCOR%06ld", static_cast<long>(code));

  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);

  // One write per line, so lines of several threads never interleave.
  std::string line = "[RevaviDataTransport][" + std::string(codeText) + "] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tessera
