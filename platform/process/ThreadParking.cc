#include "platform/process/ThreadParking.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>

#include "platform/process/SignalSafeIO.h"

namespace tessera::process {
namespace {

// The capture in progress; null when none accepts parked threads.
std::atomic<ParkedThread*> activeSlots{nullptr};
std::atomic<int> activeCount{0};
std::atomic<bool> released{true};
std::atomic<bool> captureBusy{false};

void pause(long nanoseconds) {
  struct timespec delay {
    0, nanoseconds
  };
  ::nanosleep(&delay, nullptr);
}

void parkingHandler(int, siginfo_t*, void* machineContext) {
  const int savedErrno = errno;
  ParkedThread* slots = activeSlots.load(std::memory_order_acquire);
  const int count = activeCount.load(std::memory_order_acquire);
  const long self = ::syscall(SYS_gettid);
  for (int i = 0; slots != nullptr && i < count; ++i) {
    if (slots[i].threadId != self) continue;
    int asked = 1;
    // 3 while copying: the capture waits for it to end instead of giving up.
    if (!slots[i].state.compare_exchange_strong(asked, 3)) break;  // the capture gave up on us
    const auto* context = static_cast<const ucontext_t*>(machineContext);
    static_assert(sizeof(context->uc_mcontext.gregs) == sizeof(slots[i].registers));
    std::memcpy(slots[i].registers, context->uc_mcontext.gregs, sizeof(slots[i].registers));
    slots[i].state.store(2, std::memory_order_release);
    while (!released.load(std::memory_order_acquire)) pause(1000000);
    break;
  }
  errno = savedErrno;
}

bool appendNumber(char* out, size_t capacity, size_t* used, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 24);
  while (n > 0) {
    if (*used + 1 >= capacity) return false;
    out[(*used)++] = digits[--n];
  }
  out[*used] = '\0';
  return true;
}

bool appendText(char* out, size_t capacity, size_t* used, const char* text) {
  for (; *text != '\0'; ++text) {
    if (*used + 1 >= capacity) return false;
    out[(*used)++] = *text;
  }
  out[*used] = '\0';
  return true;
}

struct LinuxDirent64 {
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[];
};

}  // namespace

int parkingSignal() { return SIGRTMIN + 4; }

bool installParkingHandler() {
  struct sigaction action {};
  action.sa_sigaction = parkingHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  return ::sigaction(parkingSignal(), &action, nullptr) == 0;
}

int listThreads(long* threadIds, int capacity) {
  const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  alignas(8) char buffer[4096];
  int total = 0;
  for (;;) {
    const long read = ::syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
    if (read <= 0) break;
    for (long offset = 0; offset < read;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + offset);
      offset += entry->length;
      if (entry->name[0] < '0' || entry->name[0] > '9') continue;
      long id = 0;
      for (const char* c = entry->name; *c >= '0' && *c <= '9'; ++c) id = id * 10 + (*c - '0');
      if (total < capacity && threadIds != nullptr) threadIds[total] = id;
      ++total;
    }
  }
  ::close(fd);
  return total;
}

bool readThreadName(long threadId, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = '\0';
  char path[64];
  size_t used = 0;
  if (!appendText(path, sizeof(path), &used, "/proc/self/task/") ||
      !appendNumber(path, sizeof(path), &used, threadId) || !appendText(path, sizeof(path), &used, "/comm")) {
    return false;
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t read = ::read(fd, out, capacity - 1);
  ::close(fd);
  if (read <= 0) {
    out[0] = '\0';
    return false;
  }
  size_t length = static_cast<size_t>(read);
  if (out[length - 1] == '\n') --length;
  out[length] = '\0';
  return true;
}

int parkThreads(ParkedThread* slots, int count, int64_t deadlineNanoseconds) {
  if (slots == nullptr || count <= 0 || captureBusy.exchange(true)) return 0;
  const long self = ::syscall(SYS_gettid);
  const pid_t pid = ::getpid();
  released.store(false, std::memory_order_release);
  activeCount.store(count, std::memory_order_release);
  activeSlots.store(slots, std::memory_order_release);
  int asked = 0;
  for (int i = 0; i < count; ++i) {
    slots[i].state.store(0);
    if (slots[i].threadId == self || slots[i].threadId <= 0) continue;
    slots[i].state.store(1, std::memory_order_release);
    if (::syscall(SYS_tgkill, pid, slots[i].threadId, parkingSignal()) == 0) {
      ++asked;
    } else {
      slots[i].state.store(0);
    }
  }
  int parked = 0;
  for (;;) {
    parked = 0;
    for (int i = 0; i < count; ++i) parked += slots[i].state.load(std::memory_order_acquire) == 2 ? 1 : 0;
    if (parked == asked || monotonicNanoseconds() >= deadlineNanoseconds) break;
    pause(200000);
  }
  // Close the capture to late answers: a slot still asked becomes empty, and
  // its thread, finding it so, goes on.
  for (int i = 0; i < count; ++i) {
    int stillAsked = 1;
    if (slots[i].state.compare_exchange_strong(stillAsked, 0)) {
      std::memset(slots[i].registers, 0, sizeof(slots[i].registers));
    }
    while (slots[i].state.load(std::memory_order_acquire) == 3) pause(10000);
  }
  parked = 0;
  for (int i = 0; i < count; ++i) parked += slots[i].state.load() == 2 ? 1 : 0;
  return parked;
}

void releaseParkedThreads() {
  released.store(true, std::memory_order_release);
  activeSlots.store(nullptr, std::memory_order_release);
  activeCount.store(0, std::memory_order_release);
  captureBusy.store(false);
}

}  // namespace tessera::process
