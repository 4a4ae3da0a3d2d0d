/*
 * Runs getenv, setenv and the broken-down time conversions under one process-wide mutex, and hands
 * back copies, so no caller keeps a pointer into storage a later change may replace.
 */
#include "platform/base/Environment.h"

#include <cstdlib>
#include <mutex>

namespace tessera::base {
namespace {

std::mutex& environmentMutex() {
  // Never destroyed, so static destructors can still lock it at exit.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

std::optional<std::string> environmentVariable(const char* name) {
  std::lock_guard<std::mutex> lock(environmentMutex());
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> nonEmptyEnvironmentVariable(const char* name) {
  // Called without the lock: environmentVariable takes it, and std::mutex is not recursive.
  std::optional<std::string> value = environmentVariable(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

void setEnvironmentVariable(const char* name, const std::string& value) {
  std::lock_guard<std::mutex> lock(environmentMutex());
  ::setenv(name, value.c_str(), 1);
}

std::optional<struct tm> localTime(time_t seconds) {
  std::lock_guard<std::mutex> lock(environmentMutex());
  // localtime_r alone reads TZ only once per process; tzset makes a change
  // of TZ count from the next call on.
  ::tzset();
  struct tm parts {};
  if (!::localtime_r(&seconds, &parts)) return std::nullopt;
  return parts;
}

std::optional<struct tm> universalTime(time_t seconds) {
  std::lock_guard<std::mutex> lock(environmentMutex());
  // No tzset here, as UTC fields don't depend on TZ: 0 gives tm_year 70, tm_mon 0, tm_mday 1.
  struct tm parts {};
  if (!::gmtime_r(&seconds, &parts)) return std::nullopt;
  return parts;
}

}  // namespace tessera::base
