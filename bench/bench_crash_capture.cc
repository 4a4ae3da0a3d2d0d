// The crash reporter's capture of a whole process against a minimal handler
// that writes the same threads' registers and stacks. One operation is a
// signal to this process and the handler's return with its record closed on
// disk. Ours lists the threads, parks the ones that take the signal, finds
// from /proc the ones that block it (17 of a camera's threads do, the GL
// driver's) and reads those through its tracing helper, walks every stack
// with the unwind tables, and writes names, labels, figures and the crash
// marker. The minimal handler knows in advance which threads block signals:
// it parks the others with a signal that carries each one's slot, sleeps
// until they have all stored their registers, writes their registers and
// their frame-pointer chains through a buffer, and for the blocked ones the
// stack and instruction pointers /proc shows. Both run on the same threads, alternately, the first
// side changing each round; medians are compared.
//
// Prints `ratio crash_capture_vs_minimal = X` (for the camera's thread
// count; the 1,100-thread figure follows as its own ratio line), then the
// raw figures.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "crash/capture/CRSBinaryImage.h"
#include "crash/capture/CRSContext.h"
#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSFileReader.h"
#include "crash/capture/CRSProcess.h"
#include "crash/capture/CRSSDKLog.h"
#include "platform/process/SafeMemory.h"
#include "platform/process/SignalSafeIO.h"
#include "platform/process/ThreadParking.h"
#include "platform/process/ThreadTracer.h"
#include "support/Median.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 9;
// Threads that block every signal, as a camera's GL driver starts them.
constexpr int kBlockedThreads = 17;
constexpr int kMaxThreads = 1200;

std::string folder;
// The handlers' files, made before any signal.
char signalPath[512], minimalPath[512];
std::atomic<int> started{0};

// --- The minimal handler. ---------------------------------------------------
// What a competent handler of its own would do: each thread it parks is told
// its slot with the signal (found in O(1)), the handler sleeps on a futex
// until the last one has stored its registers, and the record goes out
// through a buffer, one write() each time it fills.

struct Slot {
  std::atomic<int> state{0};  // 1 asked, 2 stored
  uint64_t registers[NGREG];
};
Slot minimalSlots[kMaxThreads];
std::atomic<uint32_t> minimalRelease{0};
// Threads asked that have not stored their registers yet.
std::atomic<int> minimalPending{0};
long blockedIds[kBlockedThreads];
int minimalSignal() { return SIGRTMIN + 5; }

void futexWait(std::atomic<int>& word, int value) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futexWake(std::atomic<int>& word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

void minimalParked(int, siginfo_t* info, void* context) {
  const uint32_t generation = minimalRelease.load();
  const int index = info->si_value.sival_int;
  if (info->si_code != SI_QUEUE || index < 0 || index >= kMaxThreads) return;
  Slot& slot = minimalSlots[index];
  std::memcpy(slot.registers, static_cast<ucontext_t*>(context)->uc_mcontext.gregs, sizeof(slot.registers));
  slot.state.store(2);
  if (minimalPending.fetch_sub(1) == 1) futexWake(minimalPending);
  while (minimalRelease.load() == generation) {
    ::syscall(SYS_futex, &minimalRelease, FUTEX_WAIT_PRIVATE, generation, nullptr, nullptr, 0);
  }
}

// The record's buffer: one write() whenever it fills, and one at the end.
struct Output {
  int fd = -1;
  size_t used = 0;
  char bytes[64 * 1024];

  void flush() {
    const char* text = bytes;
    size_t length = used;
    while (length > 0) {
      const ssize_t wrote = ::write(fd, text, length);
      if (wrote <= 0) break;
      text += wrote;
      length -= static_cast<size_t>(wrote);
    }
    used = 0;
  }
  void put(char c) {
    if (used == sizeof(bytes)) flush();
    bytes[used++] = c;
  }
  void number(uint64_t value, char end) {
    char digits[24];
    int n = sizeof(digits);
    digits[--n] = end;
    do {
      digits[--n] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    if (used + sizeof(digits) > sizeof(bytes)) flush();
    std::memcpy(bytes + used, digits + n, sizeof(digits) - static_cast<size_t>(n));
    used += sizeof(digits) - static_cast<size_t>(n);
  }
};
Output minimalOutput;

// Registers, then return addresses along the frame-pointer chain.
void writeThread(Output& out, const uint64_t* registers, int count) {
  for (int i = 0; i < count; ++i) out.number(registers[i], ' ');
  out.put('|');
  uint64_t frame = registers[REG_RBP];
  out.number(registers[REG_RIP], ' ');
  for (int depth = 0; depth < 512 && frame != 0; ++depth) {
    uint64_t record[2];
    if (!process::readMemory(frame, record, sizeof(record)) || record[1] == 0) break;
    out.number(record[1], ' ');
    frame = record[0];
  }
  out.put('\n');
}

void minimalHandler(int, siginfo_t*, void* context) {
  const long self = ::syscall(SYS_gettid);
  const pid_t pid = ::getpid();
  long ids[kMaxThreads];
  const int count = process::listThreads(ids, kMaxThreads);
  // One more than the threads asked until all are asked, so that none of
  // them wakes this thread early.
  minimalPending.store(1);
  for (int i = 0; i < count; ++i) {
    bool blocked = ids[i] == self;
    for (long id : blockedIds) blocked = blocked || id == ids[i];
    minimalSlots[i].state.store(blocked ? 0 : 1);
    if (blocked) continue;
    minimalPending.fetch_add(1);
    siginfo_t info{};
    info.si_signo = minimalSignal();
    info.si_code = SI_QUEUE;
    info.si_pid = pid;
    info.si_uid = ::getuid();
    info.si_value.sival_int = i;
    if (::syscall(SYS_rt_tgsigqueueinfo, pid, ids[i], minimalSignal(), &info) != 0) {
      minimalSlots[i].state.store(0);  // gone since it was listed
      minimalPending.fetch_sub(1);
    }
  }
  minimalPending.fetch_sub(1);
  for (int left; (left = minimalPending.load()) != 0;) futexWait(minimalPending, left);
  minimalOutput.fd = ::open(minimalPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  minimalOutput.used = 0;
  for (int i = 0; i < count; ++i) {
    if (ids[i] == self) {
      writeThread(minimalOutput,
                  reinterpret_cast<const uint64_t*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs), NGREG);
    } else if (minimalSlots[i].state.load() == 2) {
      writeThread(minimalOutput, minimalSlots[i].registers, NGREG);
    } else {
      uint64_t pointers[NGREG] = {};
      process::readBlockedThreadPointers(ids[i], &pointers[REG_RSP], &pointers[REG_RIP]);
      writeThread(minimalOutput, pointers, NGREG);
    }
  }
  minimalOutput.flush();
  ::close(minimalOutput.fd);
  minimalRelease.fetch_add(1);
  ::syscall(SYS_futex, &minimalRelease, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// --- Ours. ------------------------------------------------------------------

void ourHandler(int, siginfo_t*, void* context) {
  CRSThreadContext registers;
  std::memcpy(&registers, static_cast<ucontext_t*>(context)->uc_mcontext.gregs, sizeof(registers));
  CRSFile file;
  if (CRSFileInitWithPathMode(&file, signalPath, false, false)) {
    CRSHandler(&file, process::currentThreadId(), &registers);
    CRSFileClose(&file);
  }
}

void install(int signal, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

void setUpContext() {
  CRSContextAllocate();
  CRSSDKLogOpen((folder + "/sdk.log").c_str());
  _crsContext->binaryimage.path = CRSDupString((folder + "/binary_images.crsrecord").c_str());
  _crsContext->host.documentDirectory = CRSDupString(folder.c_str());
  _crsContext->previouslyCrashedFileFullPath = CRSDupString((folder + "/previously-crashed").c_str());
  CRSBinaryImageInit(&_crsContext->binaryimage, &_crsWritableContext->binaryImage);
  CRSContextCompleteInitialization();
  process::installParkingHandler();
  install(minimalSignal(), minimalParked);
  install(SIGUSR1, ourHandler);
  install(SIGUSR2, minimalHandler);
  stack_t stack{};
  stack.ss_sp = _crsContext->signalStack;
  stack.ss_size = kCRSStackSize;
  ::sigaltstack(&stack, nullptr);
}

void* idle(void* blocking) {
  if (blocking != nullptr) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    blockedIds[reinterpret_cast<intptr_t>(blocking) - 1] = ::syscall(SYS_gettid);
  }
  ++started;
  for (;;) ::pause();
  return nullptr;
}

void startThreads(int total) {
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 64 * 1024);
  // This thread and the ones already running count.
  const int first = started.load() + 1;
  for (int i = first; i < total; ++i) {
    const intptr_t blocking = i <= kBlockedThreads ? i : 0;
    pthread_t thread;
    if (pthread_create(&thread, &small, idle, reinterpret_cast<void*>(blocking)) != 0) std::abort();
  }
  while (started.load() + 1 < total) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

double timed(int signal) {
  const auto start = Clock::now();
  ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), signal);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The last records hold every thread, with registers.
bool recordsHold(int threads) {
  auto sections = CRSFileReadSections((folder + "/signal.crsrecord").c_str(), false, nullptr);
  size_t ours = 0, complete = 0;
  if (sections) {
    for (const auto& section : *sections) {
      if (!section.contains("threads")) continue;
      ours = section["threads"].size();
      for (const auto& thread : section["threads"]) complete += thread["registers"].size() == 18 ? 1 : 0;
    }
  }
  size_t minimal = 0;
  std::FILE* in = std::fopen((folder + "/minimal.txt").c_str(), "r");
  for (int c; in != nullptr && (c = std::fgetc(in)) != EOF;) minimal += c == '\n' ? 1 : 0;
  if (in != nullptr) std::fclose(in);
  if (ours != static_cast<size_t>(threads) || complete != ours || minimal != ours) {
    std::fprintf(stderr, "%d threads: ours wrote %zu (%zu with all registers), the minimal handler %zu\n", threads,
                 ours, complete, minimal);
    return false;
  }
  return true;
}

bool compare(int threads, const char* name, bool first) {
  startThreads(threads);
  timed(SIGUSR1);  // warm both
  timed(SIGUSR2);
  std::vector<double> ours, minimal;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      ours.push_back(timed(SIGUSR1));
      minimal.push_back(timed(SIGUSR2));
    } else {
      minimal.push_back(timed(SIGUSR2));
      ours.push_back(timed(SIGUSR1));
    }
  }
  if (!recordsHold(threads)) return false;
  const double oursMedian = bench::median(ours), minimalMedian = bench::median(minimal);
  if (first) {
    std::printf("ratio crash_capture_vs_minimal = %.3f\n", oursMedian / minimalMedian);
  } else {
    std::printf("ratio %s = %.3f\n", name, oursMedian / minimalMedian);
  }
  std::printf("%d threads (%d blocking every signal): capture %.0f us, minimal handler %.0f us\n", threads,
              kBlockedThreads, oursMedian, minimalMedian);
  return true;
}

}  // namespace
}  // namespace tessera

int main() {
  using namespace tessera;
  char home[] = "/tmp/tessera-bench-capture-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  folder = home;
  std::snprintf(signalPath, sizeof(signalPath), "%s/signal.crsrecord", home);
  std::snprintf(minimalPath, sizeof(minimalPath), "%s/minimal.txt", home);
  setUpContext();
  const bool ok = compare(40, "crash_capture_vs_minimal", true) &&
                  compare(1100, "crash_capture_vs_minimal_1100_threads", false);
  std::printf("rounds: %d each side, first side alternating, medians shown\n", kRounds);
  fs::remove_all(home);
  return ok ? 0 : 1;
}
