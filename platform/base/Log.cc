#include "platform/base/Log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/base/Environment.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera::base {
namespace {

// Made on first use and never destroyed: static destructors and threads that
// outlive main() still log.
struct State {
  base::Mutex mutex;
  std::shared_ptr<const LogSink> sink GUARDED_BY(mutex);  // null: the default destinations
  std::string* systemLogIdentity GUARDED_BY(mutex) = nullptr;
  // What the system log does with a line: the levels it accepts (one bit per
  // level, as setlogmask), whether it echoes them itself, and whether a
  // daemon was found listening (-1: not looked at yet).
  int systemLogMask GUARDED_BY(mutex) = LOG_UPTO(LOG_DEBUG);
  bool systemLogEchoes GUARDED_BY(mutex) = false;
  std::string* systemLogPath GUARDED_BY(mutex) = new std::string("/dev/log");
  int systemLogListening GUARDED_BY(mutex) = -1;
};

State& state() {
  static auto* shared = new State;
  return *shared;
}

std::shared_ptr<const LogSink> currentSink() {
  State& s = state();
  base::MutexLock lock(s.mutex);
  return s.sink;
}

// The whole line in one write() where the descriptor takes it, so that lines
// of several threads do not mix; a pipe that takes part of it gets the rest.
void writeToStandardError(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, p, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // the log's own failures have nowhere to go
    p += written;
    left -= static_cast<size_t>(written);
  }
}

void writeToSystemLog(LogLevel level, std::string_view line) {
  // syslog() stamps the line through localtime_r, which sets up the C
  // library's zone state on its first use in the process, outside our
  // lock: it is set up through the lock first (see localTime), so that a
  // later tzset that frees and copies it is ordered after.
  static const bool zoneReady = [] { return localTime(::time(nullptr)).has_value(); }();
  (void)zoneReady;
  syslog(static_cast<int>(level), "%.*s", static_cast<int>(line.size()), line.data());
}

// Whether a daemon takes connections on the socket, the way the C library's
// syslog() connects: a datagram socket, else a stream one.
bool daemonListensAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    int error = errno;
    ::close(fd);
    if (connected) return true;
    if (error != EPROTOTYPE) return false;
  }
  return false;
}

// Whether a line at level, given to the system log alone, must go to
// standard error as well because no daemon would take it.
bool systemLogNeedsStandardError(LogLevel level) {
  State& s = state();
  base::MutexLock lock(s.mutex);
  if (s.systemLogEchoes || !(s.systemLogMask & LOG_MASK(static_cast<int>(level)))) return false;
  if (s.systemLogListening < 0) s.systemLogListening = daemonListensAt(*s.systemLogPath) ? 1 : 0;
  return s.systemLogListening == 0;
}

}  // namespace

void Log::write(LogLevel level, std::string_view text, unsigned destinations) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // The level goes into syslog's priority, whose upper bits name the
  // facility: anything outside 0..7 would file the line elsewhere.
  level = levelNearest(static_cast<int>(level));
  if (auto sink = currentSink()) {
    (*sink)(level, std::string(text));
    if (level <= LogLevel::Critical) writeToStandardError(text);
    return;
  }
  bool toStandardError = destinations & kLogToStandardError;
  if (destinations & kLogToSystemLog) {
    writeToSystemLog(level, text);
    if (!toStandardError) toStandardError = systemLogNeedsStandardError(level);
  }
  if (toStandardError) writeToStandardError(text);
}

void Log::writef(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writev(level, format, args);
  va_end(args);
}

void Log::writev(LogLevel level, const char* format, va_list args, unsigned destinations) {
  write(level, Log::format(format, args), destinations);
}

LogSink Log::setSink(LogSink sink) {
  auto replacement = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  State& s = state();
  std::shared_ptr<const LogSink> previous;
  {
    base::MutexLock lock(s.mutex);
    previous = std::exchange(s.sink, std::move(replacement));
  }
  return previous ? *previous : LogSink();
}

void Log::openSystemLog(const std::string& identity, bool echoToStandardError) {
  State& s = state();
  base::MutexLock lock(s.mutex);
  // openlog keeps the pointer: the text must outlive every later line. The
  // one it replaces stays too, as a line may be under way with it.
  s.systemLogIdentity = new std::string(identity);
  s.systemLogEchoes = echoToStandardError;
  s.systemLogListening = -1;
  openlog(s.systemLogIdentity->c_str(), echoToStandardError ? LOG_PERROR : 0, LOG_USER);
}

void Log::setSystemLogLevel(LogLevel upTo) {
  int mask = LOG_UPTO(static_cast<int>(levelNearest(static_cast<int>(upTo))));
  State& s = state();
  base::MutexLock lock(s.mutex);
  s.systemLogMask = mask;
  setlogmask(mask);
}

void Log::setSystemLogSocketPath(std::string path) {
  State& s = state();
  base::MutexLock lock(s.mutex);
  *s.systemLogPath = std::move(path);
  s.systemLogListening = -1;
}

LogLevel Log::levelNearest(int64_t value) {
  if (value < static_cast<int>(LogLevel::Emergency)) return LogLevel::Emergency;
  if (value > static_cast<int>(LogLevel::Debug)) return LogLevel::Debug;
  return static_cast<LogLevel>(value);
}

std::string Log::format(const char* format, va_list args) {
  if (!format) return {};
  va_list first;
  va_copy(first, args);
  char small[512];
  int needed = std::vsnprintf(small, sizeof small, format, first);
  va_end(first);
  if (needed < 0) return format;
  if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  va_list second;
  va_copy(second, args);
  std::vsnprintf(text.data(), text.size(), format, second);
  va_end(second);
  text.resize(static_cast<size_t>(needed));
  return text;
}

}  // namespace tessera::base
