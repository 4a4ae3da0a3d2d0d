/*
 * Copies facts about the machine into buffers the caller owns, cutting text that does not fit
 * instead of failing.
 */
#include "platform/process/HostFacts.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <initializer_list>

namespace tessera::process {
namespace {

bool copyOut(char* out, size_t capacity, const char* first, const char* second = nullptr) {
  if (out == nullptr || capacity == 0) return false;
  size_t used = 0;
  for (const char* part : {first, second}) {
    if (part == nullptr) continue;
    // One byte is always kept for the terminator. With a capacity of 8, "6.1" and "#1 SMP" give
    // the seven characters "6.1 #1 ".
    if (used != 0 && used + 1 < capacity) out[used++] = ' ';
    for (; *part != '\0' && used + 1 < capacity; ++part) out[used++] = *part;
  }
  out[used] = '\0';
  return true;
}

}  // namespace

bool hostMachine(char* out, size_t capacity) {
  struct utsname names {};
  if (::uname(&names) != 0) {
    // Leaves an empty string in the buffer, so a caller that ignores the result still reads valid
    // text.
    copyOut(out, capacity, "");
    return false;
  }
  return copyOut(out, capacity, names.machine);
}

bool hostKernelVersion(char* out, size_t capacity) {
  struct utsname names {};
  if (::uname(&names) != 0) {
    copyOut(out, capacity, "");
    return false;
  }
  return copyOut(out, capacity, names.release, names.version);
}

bool hostProductName(char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = '\0';
  const int fd = ::open("/sys/class/dmi/id/product_name", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t read = ::read(fd, out, capacity - 1);
  ::close(fd);
  // A failed read counts as no bytes, which gives an empty name and false.
  size_t length = read > 0 ? static_cast<size_t>(read) : 0;
  while (length > 0 && (out[length - 1] == '\n' || out[length - 1] == ' ')) --length;
  out[length] = '\0';
  return length > 0;
}

}  // namespace tessera::process
