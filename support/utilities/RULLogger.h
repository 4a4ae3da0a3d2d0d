// The one logger of every service client in the process. A message carries a
// level (3 error, 4 warning, 5 notice, 6 info, 7 debug), a service tag such as
// "[Vevivide/Core]" and a message code such as "I-COR000001"; when it passes
// the current level it becomes one line "<version> - <service>[<code>] <text>"
// in the system log (syslog, picked up by the journal), and on standard error
// too once that destination was added.
//
// Rules: the level is 5 after set-up and always within 3..7. A message passes
// when its level is at or below the current level, when debug mode is on, or
// when the caller forces it. In an App Store build requests to set level 5, 6
// or 7 are ignored and debug mode cannot be entered; elsewhere debug mode sets
// level 7 and lets every message pass. A refused message is dropped before it
// is formatted.
//
// Thread safety: every function may be called from any thread. Lines are
// built on the caller's thread and written one at a time, in the order they
// were queued, on the serial queue "RULLoggingClientQueue"; callers never wait
// for the system log. A level change is seen by later writes at once; the
// system log's own filter follows on the logging queue.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace tessera {

// The one-time set-up: opens the system log under the facility
// "zoz.revavi.utilities.logger", sets level 5 and creates the logging queue.
// Safe to call any number of times; the other functions call it themselves.
void RULLoggerSetUp();

// Adds standard error as a further destination of every line that passes.
// REQUIRES: RULLoggerSetUp has run.
void RULLoggerAddStandardError();

// Outside App Store builds: turns debug mode on for the rest of the process and
// sets level 7. In an App Store build it does nothing.
void RULLoggerForceDebugMode();

// Sets the current level. A level outside 3..7 is refused with the error line
// "Invalid logger level, <level>" (code "I-COR000023", service "[RULLogger]")
// and changes nothing; in an App Store build 5, 6 and 7 are ignored silently.
void RULLoggerSetLevel(int64_t level);

// True when debug mode is on or the current level is at or above `level`.
bool RULLoggerAcceptsLevel(int64_t level);

// Replaces the text that begins every line (initially "").
void RULLoggerSetVersion(const std::string& version);

// Logs one message. The text is `format` expanded printf-style with *args;
// when `args` is null the format is the text itself, taken literally ("%"
// signs included). The service tag and message code are printed unchanged,
// whatever their shape.
void RULLoggerWrite(int64_t level, const std::string& service, bool forceLog, const std::string& messageCode,
                    const char* format, va_list* args);
// The same for a message already formatted: `message` is the text, literally.
void RULLoggerWrite(int64_t level, const std::string& service, bool forceLog, const std::string& messageCode,
                    const std::string& message);

// RULLoggerWrite at levels 3, 4, 5, 6 and 7, with printf-style arguments.
void RULLoggerWriteError(const std::string& service, bool forceLog, const std::string& messageCode,
                         const char* format, ...) __attribute__((format(printf, 4, 5)));
void RULLoggerWriteWarning(const std::string& service, bool forceLog, const std::string& messageCode,
                           const char* format, ...) __attribute__((format(printf, 4, 5)));
void RULLoggerWriteNotice(const std::string& service, bool forceLog, const std::string& messageCode,
                          const char* format, ...) __attribute__((format(printf, 4, 5)));
void RULLoggerWriteInfo(const std::string& service, bool forceLog, const std::string& messageCode,
                        const char* format, ...) __attribute__((format(printf, 4, 5)));
void RULLoggerWriteDebug(const std::string& service, bool forceLog, const std::string& messageCode,
                         const char* format, ...) __attribute__((format(printf, 4, 5)));

// The entry for callers that hold an argument list (or none): RULLoggerWrite
// with forceLog false.
class RULLoggerWrapper {
 public:
  RULLoggerWrapper() = delete;
  static void logWithLevel(int64_t level, const std::string& withService, const std::string& withCode,
                           const std::string& withMessage, va_list* withArgs);
};

}  // namespace tessera
