#include "support/utilities/RULLogger.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/base/Log.h"
#include "platform/base/ThreadAnnotations.h"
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
base::Mutex gVersionMutex;
std::string* const gVersion PT_GUARDED_BY(gVersionMutex) = new std::string;  // never freed: loggers run until exit
std::shared_ptr<dispatch::Queue>* gQueue = nullptr;      // set once by the set-up

std::string currentVersion() {
  base::MutexLock lock(gVersionMutex);
  return *gVersion;
}

// The system log's filter admits levels 0..level.
void setSystemLogFilter(int64_t level) { base::Log::setSystemLogLevel(base::Log::levelNearest(level)); }

// Hands a line that passed to the destinations, on the logging queue: the
// system log, and standard error once it was added. A level outside 0..7 is
// written at the nearest valid one.
void emit(int64_t level, std::string line) {
  base::LogLevel priority = base::Log::levelNearest(level);
  (*gQueue)->async([priority, line = std::move(line)] {
    unsigned destinations = base::kLogToSystemLog;
    if (gStandardError.load(std::memory_order_relaxed)) destinations |= base::kLogToStandardError;
    base::Log::write(priority, line, destinations);
  });
}

}  // namespace

void RULLoggerSetUp() {
  dispatch::once(gSetUpOnce, [] {
    // The version's leading number ("12" or "12.4" gives 12).
    long major = std::strtol(RULAppEnvironmentUtil::systemVersion().c_str(), nullptr, 10);
    base::Log::openSystemLog(kFacility, major < 10);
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
  base::MutexLock lock(gVersionMutex);
  *gVersion = version;
}

void RULLoggerWrite(int64_t level, const std::string& service, bool forceLog, const std::string& messageCode,
                    const char* format, va_list* args) {
  RULLoggerSetUp();
  if (!forceLog && !RULLoggerAcceptsLevel(level)) return;
  std::string text;
  if (format) text = args ? base::Log::format(format, *args) : std::string(format);
  std::string line = currentVersion() + " - " + service + "[" + messageCode + "] " + text;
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
