// Log: the one way every part of the system writes a log line. The media and
// UI stand-ins, the image pipeline, the dispatch library, the service
// clients' shared logger, the network client and the event transport all
// hand their finished lines here, so a line has a single path out of the
// process and one place where it can be redirected.
//
// Each write is one line at a level (the system log's scale, 0 emergency to
// 7 debug). Unless a sink is installed, a line goes to the destinations its
// writer names: standard error (the line plus a newline in a single write(),
// so lines of several threads never share a line) and/or the system log.
// While no system log daemon listens, lines for the system log go to standard
// error too, so they still reach the user's terminal. An
// installed sink receives every line instead, whatever its destinations;
// lines at Critical or more severe reach standard error as well, because the
// process is about to end and a sink would swallow the reason.
//
// Thread-safety: every function may be called from any thread at any time,
// including dispatch's worker threads and static destructors at exit (the
// log's own state is never destroyed). A sink is called on the writing
// thread, once per line, and may itself write log lines.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessera::base {

enum class LogLevel : int {
  Emergency = 0,
  Alert = 1,
  Critical = 2,
  Error = 3,
  Warning = 4,
  Notice = 5,
  Info = 6,
  Debug = 7,
};

// Where the default destination sends a line; a set of these is or-ed.
enum LogDestination : unsigned {
  kLogToStandardError = 1u << 0,
  kLogToSystemLog = 1u << 1,
};

// Receives one line: its level and its text without the trailing newline.
using LogSink = std::function<void(LogLevel level, const std::string& line)>;

class Log {
 public:
  Log() = delete;

  // Writes text as one line. One trailing newline in text is the line's end,
  // not part of it; without one, a newline is added.
  static void write(LogLevel level, std::string_view text, unsigned destinations = kLogToStandardError);
  // Formats like printf and writes the result as one line to standard error.
  // A format the C library cannot expand is written as it stands.
  static void writef(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The same for a caller that holds an argument list; args is left as the
  // caller passed it (the callee works on a copy).
  static void writev(LogLevel level, const char* format, va_list args, unsigned destinations = kLogToStandardError);

  // Sends every later line to sink instead of the default destinations; an
  // empty sink restores them. Returns the sink it replaced (empty when none),
  // so a scoped capture can put it back. A line being written on another
  // thread while the sink changes may still reach the sink it replaced.
  static LogSink setSink(LogSink sink);

  // The system log destination: opens it under identity (copied), echoing
  // every line it accepts to standard error when echoToStandardError is set.
  // Lines reach the system log even before this is called, under the
  // program's name.
  static void openSystemLog(const std::string& identity, bool echoToStandardError);
  // The system log accepts lines at levels 0..upTo and drops the others
  // (levels given to the default destination, not to a sink).
  static void setSystemLogLevel(LogLevel upTo);
  // Where the system log daemon listens (default "/dev/log"). While nothing
  // listens there, each line the system log would accept is written to
  // standard error as well (once: not when its writer named standard error
  // too, nor when openSystemLog echoes). Whether something listens is looked
  // at with the first line for the system log, and again after each call of
  // this or openSystemLog.
  static void setSystemLogSocketPath(std::string path);

  // The level for a writer's own number on the same scale: values below 0
  // give Emergency, above 7 Debug.
  static LogLevel levelNearest(int64_t value);
  // printf expansion into a string, of any length; on an encoding error the
  // format itself.
  static std::string format(const char* format, va_list args);
};

}  // namespace tessera::base
