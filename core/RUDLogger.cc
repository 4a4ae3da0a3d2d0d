/*
 * Puts the core's logging functions on top of the shared RULLogger. Each write, and each change of
 * level, first passes through a one-time set-up that hands over the core version, reads the launch
 * arguments and applies the persisted debug switch. The functions for the single levels are
 * generated by a macro and join the wrapper class in RUDLoggerWrite.
 */
#include "core/RUDLogger.h"

#include <algorithm>
#include <mutex>

#include "platform/foundation/UserDefaults.h"
#include "platform/system/Process.h"
#include "support/utilities/RULLogger.h"

namespace tessera {
namespace {

// Compares whole arguments, so a switch with a value appended does not match.
bool hasArgument(const std::vector<std::string>& arguments, const char* argument) {
  return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

void setUp() {
  static std::once_flag once;
  // Threads that log at the same time wait here until the set-up is complete. Nothing in the block
  // may call RUDLoggerWrite or RUDLoggerSetLevel, as entering the same once_flag again would
  // deadlock.
  std::call_once(once, [] {
    RULLoggerSetVersion(kRUDCoreVersionString);
    const std::vector<std::string> arguments = system::arguments();
    const bool forceStandardError = hasArgument(arguments, "-RUDLoggerForceSTDERR");
    const bool debugMode = RUDLoggerApplyDebugSwitches(arguments, *foundation::UserDefaults::standard());
    RULLoggerSetUp();
    if (forceStandardError) RULLoggerAddStandardError();
    if (debugMode) RULLoggerForceDebugMode();
  });
}

}  // namespace

// The disabling switch beats both the stored flag and the enabling switch. After one launch with
// -RUDDebugEnabled, launches without arguments stay in debug mode until one with -RUDDebugDisabled
// removes the key.
bool RUDLoggerApplyDebugSwitches(const std::vector<std::string>& arguments, foundation::UserDefaults& defaults) {
  const bool stored = defaults.boolForKey(kRUDPersistedDebugModeKey);
  if (hasArgument(arguments, "-RUDDebugDisabled")) {
    defaults.removeObject(kRUDPersistedDebugModeKey);
    return false;
  }
  if (stored || hasArgument(arguments, "-RUDDebugEnabled")) {
    defaults.setBool(true, kRUDPersistedDebugModeKey);
    return true;
  }
  return false;
}

// The argument list is consumed by the call; the caller may only end it afterwards.
void RUDLoggerWrite(int64_t level, const std::string& service, const std::string& messageCode, const char* format,
                    va_list* args) {
  setUp();
  RULLoggerWrite(level, service, false, messageCode, format, args);
}

// va_start needs the last named parameter, and that must not be a reference, so format stays a
// plain pointer placed after the two strings.
#define TESSERA_RUD_LOGGER_LEVEL_FUNCTION(Name, level)                                               \
  void Name(const std::string& service, const std::string& messageCode, const char* format, ...) { \
    va_list args;                                                                                    \
    va_start(args, format);                                                                          \
    RUDLoggerWrite(level, service, messageCode, format, &args);                                      \
    va_end(args);                                                                                    \
  }

// The numbers follow the syslog severities, where a lower number is more severe.
TESSERA_RUD_LOGGER_LEVEL_FUNCTION(RUDLoggerWriteError, 3)
TESSERA_RUD_LOGGER_LEVEL_FUNCTION(RUDLoggerWriteWarning, 4)
TESSERA_RUD_LOGGER_LEVEL_FUNCTION(RUDLoggerWriteNotice, 5)
TESSERA_RUD_LOGGER_LEVEL_FUNCTION(RUDLoggerWriteInfo, 6)
TESSERA_RUD_LOGGER_LEVEL_FUNCTION(RUDLoggerWriteDebug, 7)

#undef TESSERA_RUD_LOGGER_LEVEL_FUNCTION

void RUDLoggerSetLevel(int64_t level) {
  // Set-up comes first so that it cannot run at a later write and override the level chosen here.
  setUp();
  RULLoggerSetLevel(level);
}

void RUDLoggerWrapper::logWithLevel(int64_t level, const std::string& withService, const std::string& withCode,
                                    const std::string& withMessage, va_list* withArgs) {
  // The message serves as the format string, so its conversions must match withArgs and a literal
  // percent sign must be doubled.
  RUDLoggerWrite(level, withService, withCode, withMessage.c_str(), withArgs);
}

}  // namespace tessera
