#include "platform/media/MediaLog.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tessera::media {

void mediaLog(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  std::string line(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
  line += '\n';
  // One write, so lines from different threads do not interleave.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace tessera::media
