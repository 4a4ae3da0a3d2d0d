/*
 * Reads memory, usage, storage and debugger facts from the kernel, mostly by parsing small text
 * files under /proc. readSmallFile loads a file into a stack buffer, and parseNumber or
 * findNumberAfterKey picks the figures out of it. The readers that fill in results write them only
 * once every source has been read, so a failure leaves the caller's values as they were.
 */
#include "platform/process/ProcessFacts.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>

#include "platform/process/SafeMemory.h"

namespace tessera::process {
namespace {

// Reads a whole small file into buffer, terminated; false when it cannot.
bool readSmallFile(const char* path, char* buffer, size_t capacity) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t used = 0;
  // Reads repeatedly because one read may return only part of the file. Text beyond capacity - 1
  // bytes is dropped.
  while (used + 1 < capacity) {
    const ssize_t read = ::read(fd, buffer + used, capacity - 1 - used);
    if (read <= 0) break;
    used += static_cast<size_t>(read);
  }
  ::close(fd);
  buffer[used] = '\0';
  return used > 0;
}

// Returns the position after the last digit so that calls can be chained, or null with value
// untouched when no digit follows the blanks.
const char* parseNumber(const char* text, uint64_t* value) {
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return nullptr;
  uint64_t number = 0;
  for (; *text >= '0' && *text <= '9'; ++text) number = number * 10 + static_cast<uint64_t>(*text - '0');
  *value = number;
  return text;
}

}  // namespace

// The key must stand at the start of a line and include its colon, so "Active:" matches neither
// "Inactive:" nor "Active(anon):".
bool findNumberAfterKey(const char* text, const char* key, uint64_t* value) {
  const size_t keyLength = std::strlen(key);
  for (const char* line = text; line != nullptr && *line != '\0';) {
    // The first line with the key decides the result, even when no number follows it.
    if (std::strncmp(line, key, keyLength) == 0) return parseNumber(line + keyLength, value) != nullptr;
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return false;
}

bool readHostMemory(HostMemory* memory) {
  if (memory == nullptr) return false;
  char text[8192];
  if (!readSmallFile("/proc/meminfo", text, sizeof(text))) return false;
  uint64_t active = 0, inactive = 0, wired = 0, free = 0;
  if (!findNumberAfterKey(text, "Active:", &active) || !findNumberAfterKey(text, "Inactive:", &inactive) ||
      !findNumberAfterKey(text, "Unevictable:", &wired) || !findNumberAfterKey(text, "MemFree:", &free)) {
    return false;
  }
  // The kernel counts in KiB.
  *memory = {active * 1024, inactive * 1024, wired * 1024, free * 1024};
  return true;
}

bool readProcessUsage(ProcessUsage* usage) {
  if (usage == nullptr) return false;
  char text[256];
  if (!readSmallFile("/proc/self/statm", text, sizeof(text))) return false;
  uint64_t pages = 0, residentPages = 0;
  // The first two fields are the total and the resident size in pages. With pages of 4096 bytes,
  // "500 120" gives 2048000 and 491520 bytes.
  const char* rest = parseNumber(text, &pages);
  if (rest == nullptr || parseNumber(rest, &residentPages) == nullptr) return false;
  struct rusage self {};
  if (::getrusage(RUSAGE_SELF, &self) != 0) return false;
  const uint64_t page = pageSize();
  usage->virtualSize = pages * page;
  usage->residentSize = residentPages * page;
  // Seconds and the microsecond remainder are joined: 2 s and 500000 us give 2500000.
  usage->userMicroseconds =
      static_cast<uint64_t>(self.ru_utime.tv_sec) * 1000000 + static_cast<uint64_t>(self.ru_utime.tv_usec);
  usage->systemMicroseconds =
      static_cast<uint64_t>(self.ru_stime.tv_sec) * 1000000 + static_cast<uint64_t>(self.ru_stime.tv_usec);
  return true;
}

bool readStorage(const char* path, uint64_t* freeBytes, uint64_t* totalBytes) {
  if (path == nullptr || freeBytes == nullptr || totalBytes == nullptr) return false;
  struct statfs figures {};
  // The free figure below uses f_bavail, the blocks open to unprivileged users, so it can be
  // smaller than all the free space.
  if (::statfs(path, &figures) != 0) return false;
  *freeBytes = static_cast<uint64_t>(figures.f_bavail) * static_cast<uint64_t>(figures.f_bsize);
  *totalBytes = static_cast<uint64_t>(figures.f_blocks) * static_cast<uint64_t>(figures.f_bsize);
  return true;
}

bool debuggerAttached() {
  char text[4096];
  if (!readSmallFile("/proc/self/status", text, sizeof(text))) return false;
  uint64_t tracer = 0;
  // The kernel reports 0 when nothing traces the process. An unreadable status file also gives
  // false, so false does not prove that no debugger is there.
  return findNumberAfterKey(text, "TracerPid:", &tracer) && tracer != 0;
}

}  // namespace tessera::process
