#include "imaging/pipeline/PXImageLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace tessera {
namespace {

std::mutex& sinkMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

PXImageLogSink& sink() {
  static auto* shared = new PXImageLogSink;
  return *shared;
}

}  // namespace

void pxImageLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list copy;
  va_copy(copy, arguments);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (length > 0) {
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    message.assign(text.data(), static_cast<size_t>(length));
  }
  va_end(arguments);

  PXImageLogSink current;
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    current = sink();
  }
  if (current) {
    current(message);
    return;
  }
  std::fprintf(stderr, "%s\n", message.c_str());
}

void setPXImageLogSink(PXImageLogSink newSink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  sink() = std::move(newSink);
}

}  // namespace tessera
