#include "support/utilities/RULLogger.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/dispatch/Once.h"
#include "platform/dispatch/Queue.h"
#include "support/utilities/RULAppEnvironmentUtil.h"

namespace tessera {
namespace {

constexpr const char* kFacility = "zoz.revavi.utilities.logger";
constexpr int64_t kMinimumLevel = 3;
constexpr int64_t kMaximumLevel = 7;
constexpr int64_t kSetUpLevel = 5;

// Process-wide state, made by the set-up and kept to the end of the process.
// Level and flags are read without a lock: a change is simply seen by the
// next write.
dispatch::OnceFlag gSetUpOnce;
std::atomic<int64_t> gLevel{kSetUpLevel};
std::atomic<bool> gDebugMode{false};
std::atomic<bool> gStandardError{false};
std::mutex gVersionMutex;
std::string* gVersion = new std::string;                 // never freed: loggers run until exit
std::shared_ptr<dispatch::Queue>* gQueue = nullptr;      // set once by the set-up

std::string currentVersion() {
  std::lock_guard<std::mutex> lock(gVersionMutex);
  return *gVersion;
}

// The system log's filter admits levels 0..level.
void setSystemLogFilter(int64_t level) { setlogmask(LOG_UPTO(static_cast<int>(level))); }

std::string expand(const char* format, va_list* args) {
  if (!format) return {};
  if (!args) return format;
  va_list first;
  va_copy(first, *args);
  char small[512];
  int needed = std::vsnprintf(small, sizeof small, format, first);
  va_end(first);
  if (needed < 0) return format;  // an encoding error: keep what the caller wrote
  if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  va_list second;
  va_copy(second, *args);
  std::vsnprintf(text.data(), text.size(), format, second);
  va_end(second);
  text.resize(static_cast<size_t>(needed));
  return text;
}

void writeToStandardError(const std::string& line) {
  std::string out = line + "\n";
  const char* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the log's own failures are not observed
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Hands a line that passed to the destinations, on the logging queue.
void emit(int64_t level, std::string line) {
  // syslog packs the facility into the priority's upper bits: a level outside
  // 0..7 would be read as another facility (8 as a user-facility emergency),
  // so such levels are written at the nearest valid one.
  int priority = static_cast<int>(level < LOG_EMERG ? LOG_EMERG : level > LOG_DEBUG ? LOG_DEBUG : level);
  (*gQueue)->async([priority, line = std::move(line)] {
    syslog(priority, "%s", line.c_str());
    if (gStandardError.load(std::memory_order_relaxed)) writeToStandardError(line);
  });
}

}  // namespace

void RULLoggerSetUp() {
  dispatch::once(gSetUpOnce, [] {
    // The version's leading number ("12" or "12.4" gives 12).
    long major = std::strtol(RULAppEnvironmentUtil::systemVersion().c_str(), nullptr, 10);
    openlog(kFacility, major < 10 ? LOG_PERROR : 0, LOG_USER);
    gLevel.store(kSetUpLevel);
    setSystemLogFilter(kSetUpLevel);
    auto queue = dispatch::Queue::createSerial("RULLoggingClientQueue");
    queue->setTargetQueue(dispatch::Queue::global(dispatch::Priority::Background));
    gQueue = new std::shared_ptr<dispatch::Queue>(std::move(queue));
  });
}

void RULLoggerAddStandardError() { gStandardError.store(true); }

void RULLoggerForceDebugMode() {
  if (RULAppEnvironmentUtil::isFromAppStore()) return;
  gDebugMode.store(true);
  RULLoggerSetLevel(kMaximumLevel);
}

void RULLoggerSetLevel(int64_t level) {
  if (level < kMinimumLevel || level > kMaximumLevel) {
    RULLoggerWriteError("[RULLogger]", false, "I-COR000023", "Invalid logger level, %ld", static_cast<long>(level));
    return;
  }
  RULLoggerSetUp();
  // An App Store build may lower the level to warnings or errors, never raise
  // it to notices or beyond.
  if (level >= 5 && RULAppEnvironmentUtil::isFromAppStore()) return;
  gLevel.store(level);
  (*gQueue)->async([level] { setSystemLogFilter(level); });
}

bool RULLoggerAcceptsLevel(int64_t level) {
  RULLoggerSetUp();
  return gDebugMode.load() || gLevel.load() >= level;
}

void RULLoggerSetVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(gVersionMutex);
  *gVersion = version;
}

void RULLoggerWrite(int64_t level, const std::string& service, bool forceLog, const std::string& messageCode,
                    const char* format, va_list* args) {
  RULLoggerSetUp();
  if (!forceLog && !RULLoggerAcceptsLevel(level)) return;
  std::string line = currentVersion() + " - " + service + "[" + messageCode + "] " + expand(format, args);
  emit(level, std::move(line));
}

void RULLoggerWrite(int64_t level, const std::string& service, bool forceLog, const std::string& messageCode,
                    const std::string& message) {
  RULLoggerWrite(level, service, forceLog, messageCode, message.c_str(), nullptr);
}

#define TESSERA_LEVEL_FUNCTION(name, level)                                                              \
  void name(const std::string& service, bool forceLog, const std::string& messageCode, const char* format, \
            ...) {                                                                                        \
    va_list args;                                                                                         \
    va_start(args, format);                                                                               \
    RULLoggerWrite(level, service, forceLog, messageCode, format, &args);                                 \
    va_end(args);                                                                                         \
  }

TESSERA_LEVEL_FUNCTION(RULLoggerWriteError, 3)
TESSERA_LEVEL_FUNCTION(RULLoggerWriteWarning, 4)
TESSERA_LEVEL_FUNCTION(RULLoggerWriteNotice, 5)
TESSERA_LEVEL_FUNCTION(RULLoggerWriteInfo, 6)
TESSERA_LEVEL_FUNCTION(RULLoggerWriteDebug, 7)

#undef TESSERA_LEVEL_FUNCTION

void RULLoggerWrapper::logWithLevel(int64_t level, const std::string& withService, const std::string& withCode,
                                    const std::string& withMessage, va_list* withArgs) {
  RULLoggerWrite(level, withService, false, withCode, withMessage.c_str(), withArgs);
}

}  // namespace tessera
