// RDTCORConsoleLogger: the event transport's own console log. Every part of
// the transport writes its lines here, not through the shared logger: one
// line per message on standard error, "[RevaviDataTransport][I-RDTCOR%06ld] "
// followed by the text, written only when the message's level is at or above
// the process-wide threshold (4: errors only; nothing in the system lowers it).
//
// Thread-safety: may be called from any thread and queue. The threshold is a
// plain atomic read.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessera {

// Levels on the transport's own scale.
enum class RDTCORLoggingLevel : int {
  Debug = 1,
  Warnings = 3,
  Errors = 4,
};

// Message codes of the transport's lines.
enum RDTCORMessageCode : int64_t {
  kRDTCORMCDDebugLog = 0,
  kRDTCORMCWUploadFailed = 2,
  kRDTCORMCWReachabilityFailed = 4,
  kRDTCORMCETransformerDoesntImplementTransform = 1000,
  kRDTCORMCECoreDiagnosticsEncodingFailed = 1005,
  kRDTCORMCEGeneralError = 1006,
};

// The threshold: lines below it are dropped. 4 for the whole process.
extern std::atomic<int> RDTCORConsoleLoggerLoggingLevel;

// Writes one console line for the printf-style format and arguments when the
// level passes the threshold.
void RDTCORLogConsole(int64_t code, RDTCORLoggingLevel level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// True when a line of the level would be written.
inline bool RDTCORLogLevelPasses(RDTCORLoggingLevel level) {
  return static_cast<int>(level) >= RDTCORConsoleLoggerLoggingLevel.load(std::memory_order_relaxed);
}

}  // namespace tessera

// Debug lines (code 0, level 1). The arguments are only evaluated when the
// line would be written, so debug lines cost nothing on the store's hot path.
#define RDTCORLogDebug(...)                                                                  \
  do {                                                                                       \
    if (::tessera::RDTCORLogLevelPasses(::tessera::RDTCORLoggingLevel::Debug))               \
      ::tessera::RDTCORLogConsole(::tessera::kRDTCORMCDDebugLog, ::tessera::RDTCORLoggingLevel::Debug, __VA_ARGS__); \
  } while (0)

#define RDTCORLogWarning(code, ...)                                                          \
  ::tessera::RDTCORLogConsole((code), ::tessera::RDTCORLoggingLevel::Warnings, __VA_ARGS__)

#define RDTCORLogError(code, ...) ::tessera::RDTCORLogConsole((code), ::tessera::RDTCORLoggingLevel::Errors, __VA_ARGS__)
