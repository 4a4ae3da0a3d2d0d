// The service-client core's logging layer: a thin front of the shared logger
// (support/utilities/RULLogger.h) that every library of the core logs through.
// The first message or level change runs a one-time set-up: the core version
// becomes the prefix of every line, and the launch arguments "-RUDDebugEnabled",
// "-RUDDebugDisabled" and "-RUDLoggerForceSTDERR" with the stored switch
// "/revavi/vevivide/debug_mode" decide debug mode and standard-error output.
// Debug mode, once asked for, persists across launches until a launch with
// "-RUDDebugDisabled".
//
// Thread safety: every function may be called from any thread; concurrent
// first callers wait for the one set-up.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

namespace tessera {

namespace foundation {
class UserDefaults;
}

inline constexpr const char* kRUDCoreVersionString = "7.3.0";

// Service tags.
inline constexpr const char* kRUDLoggerCore = "[Vevivide/Core]";
inline constexpr const char* kRUDLoggerAnalytics = "[Vevivide/Analytics]";
inline constexpr const char* kRUDLoggerRemoteConfig = "[Vevivide/RemoteConfig]";

// The stored debug switch.
inline constexpr const char* kRUDPersistedDebugModeKey = "/revavi/vevivide/debug_mode";

// Logs `format` (printf-style, expanded with *args; taken literally when args
// is null) at `level` under the service tag and message code.
void RUDLoggerWrite(int64_t level, const std::string& service, const std::string& messageCode, const char* format,
                    va_list* args);

void RUDLoggerWriteError(const std::string& service, const std::string& messageCode, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void RUDLoggerWriteWarning(const std::string& service, const std::string& messageCode, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void RUDLoggerWriteNotice(const std::string& service, const std::string& messageCode, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void RUDLoggerWriteInfo(const std::string& service, const std::string& messageCode, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void RUDLoggerWriteDebug(const std::string& service, const std::string& messageCode, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Runs the set-up if needed, then sets the shared logger's level.
void RUDLoggerSetLevel(int64_t level);

// The debug-mode decision of the set-up, applied to the given arguments and
// defaults: "-RUDDebugDisabled" removes the stored switch (off); else a stored
// YES or "-RUDDebugEnabled" stores YES (on); else off, nothing written.
// Returns whether debug mode is on.
bool RUDLoggerApplyDebugSwitches(const std::vector<std::string>& arguments, foundation::UserDefaults& defaults);

class RUDLoggerWrapper {
 public:
  RUDLoggerWrapper() = delete;
  static void logWithLevel(int64_t level, const std::string& withService, const std::string& withCode,
                           const std::string& withMessage, va_list* withArgs);
};

}  // namespace tessera
