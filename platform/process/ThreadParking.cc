#include "platform/process/ThreadParking.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/prctl.h>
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
std::atomic<bool> captureBusy{false};
// Parked threads wait until this moves on; a release moves it.
std::atomic<uint32_t> releaseGeneration{0};
// Threads inside the parking handler right now.
std::atomic<int> insideHandler{0};
// The kernel's signal set: one bit for each of its 64 signals.
constexpr size_t kKernelSignalSetBytes = 8;
// Answers of the capture in progress; each one wakes the capture.
std::atomic<uint32_t> answers{0};

// Answers stopping for this long mean the silent threads are worth a look in
// /proc: most threads that can answer have by then, so few files are read.
constexpr int64_t kQuietBeforeStatusNanoseconds = 100'000;
// The longest sleep between looks while threads are still answering.
constexpr long kAnswerWaitNanoseconds = 50'000;
constexpr int64_t kReleaseLimitNanoseconds = 1'000'000'000;

void sleepNanoseconds(long nanoseconds) {
  struct timespec delay {
    0, nanoseconds
  };
  ::nanosleep(&delay, nullptr);
}

void parkingHandler(int, siginfo_t*, void* machineContext) {
  const int savedErrno = errno;
  insideHandler.fetch_add(1);
  const uint32_t generation = releaseGeneration.load(std::memory_order_acquire);
  ParkedThread* slots = activeSlots.load(std::memory_order_acquire);
  const int count = activeCount.load(std::memory_order_acquire);
  const long self = ::syscall(SYS_gettid);
  for (int i = 0; slots != nullptr && i < count; ++i) {
    if (slots[i].threadId != self) continue;
    int asked = kSlotAsked;
    // Storing while copying: the capture waits for it to end instead of
    // giving up.
    if (!slots[i].state.compare_exchange_strong(asked, kSlotStoring)) break;  // the capture gave up on us
    const auto* context = static_cast<const ucontext_t*>(machineContext);
    static_assert(sizeof(context->uc_mcontext.gregs) == sizeof(slots[i].registers));
    std::memcpy(slots[i].registers, context->uc_mcontext.gregs, sizeof(slots[i].registers));
    readCurrentThreadName(slots[i].name, sizeof(slots[i].name));
    slots[i].source = RegisterSource::parked;
    slots[i].state.store(kSlotStored, std::memory_order_release);
    answers.fetch_add(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&answers), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    while (releaseGeneration.load(std::memory_order_acquire) == generation) {
      waitWhileEqual(&releaseGeneration, generation, 100'000'000);
    }
    break;
  }
  // Until the kernel restores this thread's mask on the way out, the parking
  // signal stays blocked here; the next capture, finding it blocked and
  // pending, would give up on a thread that is about to answer. Unblocked
  // now, a signal sent once this thread is counted out enters the handler
  // again at once.
  sigset_t parking;
  sigemptyset(&parking);
  sigaddset(&parking, parkingSignal());
  ::syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &parking, nullptr, kKernelSignalSetBytes);
  // The last one out wakes a release waiting for the handler to empty.
  if (insideHandler.fetch_sub(1) == 1) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&insideHandler), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr,
              0);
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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text after "\n<key>" up to its line's end; null when absent.
const char* fieldOf(const char* text, const char* key) {
  const size_t keyLength = std::strlen(key);
  for (const char* at = text; *at != '\0'; ++at) {
    if ((at == text || at[-1] == '\n') && std::strncmp(at, key, keyLength) == 0) return at + keyLength;
  }
  return nullptr;
}

// A hexadecimal signal mask of a /proc status (signal n at bit n - 1); 0
// when absent.
uint64_t maskOf(const char* status, const char* key) {
  const char* text = fieldOf(status, key);
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  uint64_t mask = 0;
  for (int digit; (digit = hexDigit(*text)) >= 0; ++text) mask = (mask << 4) | static_cast<uint64_t>(digit);
  return mask;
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

long readTaskFile(long threadId, const char* leaf, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return -1;
  out[0] = '\0';
  char path[64];
  size_t used = 0;
  if (!appendText(path, sizeof(path), &used, "/proc/self/task/") ||
      !appendNumber(path, sizeof(path), &used, threadId) || !appendText(path, sizeof(path), &used, "/") ||
      !appendText(path, sizeof(path), &used, leaf)) {
    return -1;
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t length = 0;
  for (ssize_t read; length + 1 < capacity && (read = ::read(fd, out + length, capacity - 1 - length)) > 0;) {
    length += static_cast<size_t>(read);
  }
  ::close(fd);
  out[length] = '\0';
  return static_cast<long>(length);
}

bool readThreadName(long threadId, char* out, size_t capacity) {
  const long length = readTaskFile(threadId, "comm", out, capacity);
  if (length <= 0) {
    if (out != nullptr && capacity > 0) out[0] = '\0';
    return false;
  }
  if (out[length - 1] == '\n') out[length - 1] = '\0';
  return true;
}

bool readCurrentThreadName(char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  char name[17] = {};
  const bool read = ::prctl(PR_GET_NAME, name, 0, 0, 0) == 0;
  size_t length = 0;
  for (; read && name[length] != '\0' && length + 1 < capacity; ++length) out[length] = name[length];
  out[length] = '\0';
  return read;
}

bool threadCannotTakeSignal(long threadId, int signal) {
  char status[2048];
  if (readTaskFile(threadId, "status", status, sizeof(status)) <= 0) return true;  // gone
  const char* state = fieldOf(status, "State:");
  while (state != nullptr && (*state == ' ' || *state == '\t')) ++state;
  if (state != nullptr && (*state == 'Z' || *state == 'X')) return true;
  // Blocked and still pending: a thread running the handler blocks the
  // signal too, but it is no longer pending there.
  return signal >= 1 && signal <= 64 && (maskOf(status, "SigBlk:") >> (signal - 1) & 1) != 0 &&
         (maskOf(status, "SigPnd:") >> (signal - 1) & 1) != 0;
}

namespace {

// Until every thread of the last capture has left the handler (at most
// kReleaseLimitNanoseconds), so none of them takes the next capture's slots
// for its own.
void waitForHandlerToEmpty() {
  const int64_t limit = monotonicNanoseconds() + kReleaseLimitNanoseconds;
  for (int inside; (inside = insideHandler.load(std::memory_order_acquire)) > 0;) {
    const int64_t left = limit - monotonicNanoseconds();
    if (left <= 0) break;
    struct timespec wait {
      static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)
    };
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&insideHandler), FUTEX_WAIT_PRIVATE, inside, &wait, nullptr, 0);
  }
}

}  // namespace

int parkThreads(ParkedThread* slots, int count, int64_t deadlineNanoseconds) {
  if (slots == nullptr || count <= 0 || captureBusy.exchange(true)) return 0;
  waitForHandlerToEmpty();
  const long self = ::syscall(SYS_gettid);
  const pid_t pid = ::getpid();
  activeCount.store(count, std::memory_order_release);
  activeSlots.store(slots, std::memory_order_release);
  for (int i = 0; i < count; ++i) {
    slots[i].state.store(kSlotEmpty);
    slots[i].source = RegisterSource::none;
    slots[i].traced = 0;
    slots[i].pendingSignal = 0;
  }
  answers.store(0, std::memory_order_release);
  int asked = 0;
  for (int i = 0; i < count; ++i) {
    if (slots[i].threadId == self || slots[i].threadId <= 0) continue;
    slots[i].state.store(kSlotAsked, std::memory_order_release);
    if (::syscall(SYS_tgkill, pid, slots[i].threadId, parkingSignal()) == 0) {
      ++asked;
    } else {
      slots[i].state.store(kSlotUnanswered);  // already gone
    }
  }
  // Waiting is counted, not scanned: asked less answers less the threads
  // given up on.
  int givenUp = 0;
  uint32_t seen = answers.load(std::memory_order_acquire);
  int64_t lastAnswerAt = monotonicNanoseconds();
  bool statusRead = false;
  for (;;) {
    const int64_t now = monotonicNanoseconds();
    if (asked - static_cast<int>(seen) - givenUp <= 0 || now >= deadlineNanoseconds) break;
    if (!statusRead && now - lastAnswerAt >= kQuietBeforeStatusNanoseconds) {
      // Stop waiting for the ones that cannot answer; a thread that
      // answers in between keeps its answer.
      statusRead = true;
      for (int i = 0; i < count; ++i) {
        if (slots[i].state.load(std::memory_order_acquire) != kSlotAsked) continue;
        if (!threadCannotTakeSignal(slots[i].threadId, parkingSignal())) continue;
        int stillAsked = kSlotAsked;
        if (slots[i].state.compare_exchange_strong(stillAsked, kSlotUnanswered)) ++givenUp;
      }
      seen = answers.load(std::memory_order_acquire);
      continue;
    }
    // Until the next answer (it wakes this wait) or a short while.
    waitWhileEqual(&answers, seen, statusRead ? kAnswerWaitNanoseconds * 10 : kAnswerWaitNanoseconds);
    const uint32_t current = answers.load(std::memory_order_acquire);
    if (current != seen) {
      seen = current;
      lastAnswerAt = monotonicNanoseconds();
    }
  }
  // Close the capture to late answers: a slot still asked becomes
  // unanswered, and its thread, finding it so, goes on.
  int parked = 0;
  for (int i = 0; i < count; ++i) {
    int stillAsked = kSlotAsked;
    slots[i].state.compare_exchange_strong(stillAsked, kSlotUnanswered);
    while (slots[i].state.load(std::memory_order_acquire) == kSlotStoring) sleepNanoseconds(10000);
    if (slots[i].state.load() == kSlotUnanswered) std::memset(slots[i].registers, 0, sizeof(slots[i].registers));
    parked += slots[i].state.load() == kSlotStored ? 1 : 0;
  }
  return parked;
}

void releaseParkedThreads() {
  activeSlots.store(nullptr, std::memory_order_release);
  activeCount.store(0, std::memory_order_release);
  releaseGeneration.fetch_add(1, std::memory_order_acq_rel);
  wakeWaiters(&releaseGeneration);
  captureBusy.store(false);
}

}  // namespace tessera::process
