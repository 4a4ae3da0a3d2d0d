#include "platform/process/ThreadTracer.h"

#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/process/SignalSafeIO.h"

#if !defined(__x86_64__)
#error "the tracer reads x86-64 registers"
#endif

namespace tessera::process {
namespace {

// The helper shares our memory but not our thread: it must not touch errno,
// the heap, locks or sanitizer state, so it makes raw system calls only.
#define TRACER_HELPER __attribute__((no_sanitize("address", "undefined", "thread"), noinline))

__attribute__((always_inline)) inline long rawCall(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                                                   long e = 0) {
  long result;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return result;
}

struct Job {
  ParkedThread* slots = nullptr;
  int count = 0;
  int64_t deadline = 0;
  std::atomic<uint32_t> go{0};
  std::atomic<uint32_t> captured{0};
  std::atomic<uint32_t> release{0};
  // Cleared by the kernel, with a wake, when the helper has ended.
  std::atomic<uint32_t> alive{0};
  long helper = 0;
  long owner = 0;
};

Job job;
std::atomic<bool> tracingRefused{false};
std::atomic<bool> helperFaults{false};
constexpr size_t kHelperStackSize = 64 * 1024;
alignas(64) char helperStack[kHelperStackSize];
// How long the helper holds the threads at most when nobody releases them.
constexpr int64_t kHoldLimitNanoseconds = 30'000'000'000;
constexpr int64_t kReapLimitNanoseconds = 1'000'000'000;

TRACER_HELPER int64_t helperNow() {
  struct timespec now {};
  rawCall(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&now));
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

TRACER_HELPER void helperWait(std::atomic<uint32_t>* word, long nanoseconds) {
  struct timespec limit {
    0, nanoseconds
  };
  rawCall(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAIT, 0, reinterpret_cast<long>(&limit));
}

constexpr unsigned long kChildStopped = 1UL << (SIGCHLD - 1);

// The kernel's sigaction layout: handler, flags, restorer, mask.
struct KernelAction {
  long handler;
  unsigned long flags;
  long restorer;
  unsigned long mask;
};

// The helper has a signal table of its own (no CLONE_SIGHAND): SIGCHLD is
// made to be sent (the process may ignore it, which would send none) and held
// blocked, so helperAwaitStop takes it without a handler.
TRACER_HELPER void helperHoldChildStops() {
  KernelAction action{reinterpret_cast<long>(SIG_DFL), 0, 0, 0};
  rawCall(SYS_rt_sigaction, SIGCHLD, reinterpret_cast<long>(&action), 0, sizeof(unsigned long));
  unsigned long blocked = kChildStopped;
  rawCall(SYS_rt_sigprocmask, SIG_BLOCK, reinterpret_cast<long>(&blocked), 0, sizeof(unsigned long));
}

alignas(64) char helperSignalStack[16 * 1024];

// Ends the helper's own thread group at once, by system call: no exit
// handlers, no sanitizer runtime.
[[noreturn]] TRACER_HELPER void helperEnd(long status) {
  for (;;) rawCall(SYS_exit_group, status);
}

TRACER_HELPER void helperFault(int) { helperEnd(1); }

// The helper starts with a copy of the process's signal table, whose crash
// handlers are not meant for it: a fault or any signal that would dump core
// ends it quietly, on a stack of its own in case its stack is what failed;
// every other signal takes its default action.
TRACER_HELPER void helperTakeOverSignals() {
  stack_t altStack{helperSignalStack, 0, sizeof(helperSignalStack)};
  rawCall(SYS_sigaltstack, reinterpret_cast<long>(&altStack), 0);
  constexpr unsigned long kRestorer = 0x04000000;  // the kernel needs one; never reached
  unsigned long ending = 0;
  for (int signal = 1; signal < 65; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    const bool ends = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
                      signal == SIGABRT || signal == SIGTRAP || signal == SIGSYS || signal == SIGQUIT ||
                      signal == SIGXCPU || signal == SIGXFSZ;
    KernelAction action{reinterpret_cast<long>(SIG_DFL), 0, 0, 0};
    if (ends) {
      action = {reinterpret_cast<long>(&helperFault), SA_ONSTACK | SA_RESETHAND | kRestorer,
                reinterpret_cast<long>(&helperFault), 0};
      ending |= 1UL << (signal - 1);
    }
    rawCall(SYS_rt_sigaction, signal, reinterpret_cast<long>(&action), 0, sizeof(unsigned long));
  }
  // The crashed thread's mask came along; a fault it blocks would bypass the
  // handler.
  rawCall(SYS_rt_sigprocmask, SIG_UNBLOCK, reinterpret_cast<long>(&ending), 0, sizeof(unsigned long));
}

// Until a traced thread stops (or has stopped since the last call) or
// nanoseconds pass.
TRACER_HELPER void helperAwaitStop(int64_t nanoseconds) {
  unsigned long wanted = kChildStopped;
  struct timespec limit {
    static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)
  };
  rawCall(SYS_rt_sigtimedwait, reinterpret_cast<long>(&wanted), 0, reinterpret_cast<long>(&limit),
          sizeof(unsigned long));
}

TRACER_HELPER void wake(std::atomic<uint32_t>* word) {
  rawCall(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAKE, INT32_MAX);
}

TRACER_HELPER void storeRegisters(ParkedThread* slot, const user_regs_struct& regs) {
  int unanswered = kSlotUnanswered;
  if (!slot->state.compare_exchange_strong(unanswered, kSlotStoring)) return;  // the capture closed it
  uint64_t* out = slot->registers;
  for (size_t i = 0; i < kParkedRegisterCount; ++i) out[i] = 0;
  out[REG_R8] = regs.r8, out[REG_R9] = regs.r9, out[REG_R10] = regs.r10, out[REG_R11] = regs.r11;
  out[REG_R12] = regs.r12, out[REG_R13] = regs.r13, out[REG_R14] = regs.r14, out[REG_R15] = regs.r15;
  out[REG_RDI] = regs.rdi, out[REG_RSI] = regs.rsi, out[REG_RBP] = regs.rbp, out[REG_RBX] = regs.rbx;
  out[REG_RDX] = regs.rdx, out[REG_RAX] = regs.rax, out[REG_RCX] = regs.rcx, out[REG_RSP] = regs.rsp;
  out[REG_RIP] = regs.rip, out[REG_EFL] = regs.eflags;
  slot->source = RegisterSource::traced;
  slot->state.store(kSlotStored, std::memory_order_release);
}

TRACER_HELPER void helperMain() {
  rawCall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  // The death signal is tied to the parent's life from here on: a parent
  // that ended before this has made us an orphan that nobody will release.
  if (rawCall(SYS_getppid) != job.owner) helperEnd(0);
  helperTakeOverSignals();
  rawCall(SYS_close_range, 0, ~0U, 0);
  if (helperFaults.load()) {
    int* volatile nowhere = nullptr;
    *nowhere = 1;
  }
  helperHoldChildStops();
  ParkedThread* slots = job.slots;
  const int count = job.count;
  while (job.go.load(std::memory_order_acquire) == 0 && helperNow() < job.deadline) helperWait(&job.go, 1000000);
  if (job.go.load(std::memory_order_acquire) != 0) {
    for (int i = 0; i < count; ++i) {
      if (slots[i].threadId <= 0 || slots[i].state.load(std::memory_order_acquire) != kSlotUnanswered) continue;
      if (rawCall(SYS_ptrace, PTRACE_SEIZE, slots[i].threadId, 0, 0) != 0) continue;
      slots[i].traced = 1;
      rawCall(SYS_ptrace, PTRACE_INTERRUPT, slots[i].threadId, 0, 0);
    }
    // Each stop of a seized thread raises SIGCHLD here: held blocked, it
    // wakes the wait below at once and none is lost between the scan and
    // the wait.
    for (int waiting = 1; waiting > 0;) {
      waiting = 0;
      for (int i = 0; i < count; ++i) {
        if (slots[i].traced != 1) continue;
        int status = 0;
        const long answer = rawCall(SYS_wait4, slots[i].threadId, reinterpret_cast<long>(&status), __WALL | WNOHANG);
        if (answer == 0) {
          ++waiting;
          continue;
        }
        if (answer != slots[i].threadId || !WIFSTOPPED(status)) {
          slots[i].traced = 0;  // gone
          continue;
        }
        slots[i].traced = 2;
        // A signal that was being delivered when the thread stopped goes
        // back to it when we let go; our own interruption does not.
        slots[i].pendingSignal = (status >> 16) == 0 ? WSTOPSIG(status) : 0;
        user_regs_struct regs;
        if (rawCall(SYS_ptrace, PTRACE_GETREGS, slots[i].threadId, 0, reinterpret_cast<long>(&regs)) == 0) {
          storeRegisters(&slots[i], regs);
        }
      }
      const int64_t left = job.deadline - helperNow();
      if (waiting == 0 || left <= 0) break;
      helperAwaitStop(left);
    }
  }
  job.captured.store(1, std::memory_order_release);
  wake(&job.captured);
  const int64_t holdLimit = helperNow() + kHoldLimitNanoseconds;
  while (job.release.load(std::memory_order_acquire) == 0 && helperNow() < holdLimit) {
    helperWait(&job.release, 100000000);
  }
  // Exiting detaches whatever is left (seized threads that never stopped).
  for (int i = 0; i < count; ++i) {
    if (slots[i].traced == 2) rawCall(SYS_ptrace, PTRACE_DETACH, slots[i].threadId, 0, slots[i].pendingSignal);
    slots[i].traced = 0;
  }
  helperEnd(0);
}

// The helper starts here, on its own stack, straight out of the clone system
// call: the C library's clone (which a sanitizer may wrap with runtime code
// that assumes a thread of its own) is never involved. Returns the helper's
// id, or a negative errno.
TRACER_HELPER long rawClone(unsigned long flags, char* stackTop, int* clearedOnExit) {
  register long childTid asm("r10") = reinterpret_cast<long>(clearedOnExit);
  register long tls asm("r8") = 0;
  long result;
  asm volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xor %%ebp, %%ebp\n\t"
      "and $-16, %%rsp\n\t"
      "call *%[entry]\n\t"
      "mov $%c[exitCall], %%eax\n\t"
      "mov $1, %%edi\n\t"
      "syscall\n\t"
      "hlt\n"
      "1:"
      : "=a"(result)
      : "a"(SYS_clone), "D"(flags), "S"(stackTop), "d"(0L), "r"(childTid), "r"(tls),
        [entry] "b"(&helperMain), [exitCall] "i"(SYS_exit_group)
      : "rcx", "r11", "memory");
  return result;
}

void pauseFor(long nanoseconds) {
  struct timespec delay {
    0, nanoseconds
  };
  ::nanosleep(&delay, nullptr);
}

bool parseHex(const char* text, uint64_t* value) {
  if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  uint64_t result = 0;
  int digits = 0;
  for (const char* c = text + 2;; ++c, ++digits) {
    int digit;
    if (*c >= '0' && *c <= '9') {
      digit = *c - '0';
    } else if (*c >= 'a' && *c <= 'f') {
      digit = *c - 'a' + 10;
    } else {
      break;
    }
    result = (result << 4) | static_cast<uint64_t>(digit);
  }
  *value = result;
  return digits > 0;
}

// Waits for a released helper to end (at most kReapLimitNanoseconds, then it
// is killed) and collects it, so its stack can serve the next one.
void reapHelper() {
  if (job.helper <= 0) return;
  const int64_t limit = monotonicNanoseconds() + kReapLimitNanoseconds;
  for (int64_t now = monotonicNanoseconds(); job.alive.load(std::memory_order_acquire) != 0 && now < limit;
       now = monotonicNanoseconds()) {
    struct timespec left {
      static_cast<time_t>((limit - now) / 1000000000), static_cast<long>((limit - now) % 1000000000)
    };
    rawCall(SYS_futex, reinterpret_cast<long>(&job.alive), FUTEX_WAIT, 1, reinterpret_cast<long>(&left));
  }
  // Once its memory is let go only the end of its exit is left: this wait is
  // short.
  if (job.alive.load(std::memory_order_acquire) != 0) ::kill(static_cast<pid_t>(job.helper), SIGKILL);
  int status = 0;
  ::waitpid(static_cast<pid_t>(job.helper), &status, __WALL);
  job.helper = 0;
}

}  // namespace

bool readBlockedThreadPointers(long threadId, uint64_t* stackPointer, uint64_t* instructionPointer) {
  char text[256];
  if (readTaskFile(threadId, "syscall", text, sizeof(text)) <= 0) return false;
  if (std::strncmp(text, "running", 7) == 0) return false;
  // "<number> <six arguments> <sp> <pc>", or "-1 <sp> <pc>" when blocked
  // outside a system call: the last two words.
  const char* words[9];
  int count = 0;
  for (char* c = text; *c != '\0';) {
    while (*c == ' ' || *c == '\n') *c++ = '\0';
    if (*c == '\0') break;
    if (count < 9) words[count] = c;
    ++count;
    while (*c != '\0' && *c != ' ' && *c != '\n') ++c;
  }
  if (count < 3 || count > 9) return false;
  uint64_t sp = 0, pc = 0;
  if (!parseHex(words[count - 2], &sp) || !parseHex(words[count - 1], &pc) || sp == 0 || pc == 0) return false;
  *stackPointer = sp;
  *instructionPointer = pc;
  return true;
}

int captureUnansweredThreads(ParkedThread* slots, int count, int64_t deadlineNanoseconds) {
  if (slots == nullptr || count <= 0) return 0;
  int wanted = 0;
  for (int i = 0; i < count; ++i) {
    wanted += slots[i].threadId > 0 && slots[i].state.load(std::memory_order_acquire) == kSlotUnanswered ? 1 : 0;
  }
  if (wanted == 0) return 0;
  reapHelper();  // the last capture's, released
  if (!tracingRefused.load()) {
    job.slots = slots;
    job.count = count;
    job.deadline = deadlineNanoseconds;
    job.go.store(0);
    job.captured.store(0);
    job.release.store(0);
    job.alive.store(1);
    job.owner = ::getpid();
    // No exit signal: nothing of ours sees the helper end but our own wait.
    // No CLONE_FILES: the helper drops its copy of the descriptors, so even
    // a helper that never ends keeps no pipe of ours open.
    const long helper = rawClone(CLONE_VM | CLONE_FS | CLONE_UNTRACED | CLONE_CHILD_CLEARTID,
                                 helperStack + kHelperStackSize, reinterpret_cast<int*>(&job.alive));
    if (helper <= 0) job.alive.store(0);
    if (helper > 0) {
      job.helper = helper;
      ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(helper), 0, 0, 0);  // EINVAL where no module asks
      job.go.store(1, std::memory_order_release);
      wake(&job.go);
      // A helper that ended early (it faulted) sets no flag: its end is enough.
      while (job.captured.load(std::memory_order_acquire) == 0 && job.alive.load(std::memory_order_acquire) != 0 &&
             monotonicNanoseconds() < deadlineNanoseconds) {
        helperWait(&job.captured, 1000000);
      }
    }
  }
  // What the helper did not read (refused, gone, late): the kernel's view of
  // a blocked thread. The capture closes each slot here, so a late helper
  // stores nothing.
  int read = 0;
  for (int i = 0; i < count; ++i) {
    int unanswered = kSlotUnanswered;
    if (slots[i].threadId <= 0 || !slots[i].state.compare_exchange_strong(unanswered, kSlotStoring)) {
      while (slots[i].state.load(std::memory_order_acquire) == kSlotStoring &&
             job.alive.load(std::memory_order_acquire) != 0) {
        pauseFor(10000);
      }
      // Still being stored by a helper that has ended: it faulted halfway.
      int storing = kSlotStoring;
      if (slots[i].state.compare_exchange_strong(storing, kSlotUnanswered)) slots[i].source = RegisterSource::none;
      read += slots[i].source == RegisterSource::traced ? 1 : 0;
      continue;
    }
    uint64_t sp = 0, pc = 0;
    if (readBlockedThreadPointers(slots[i].threadId, &sp, &pc)) {
      std::memset(slots[i].registers, 0, sizeof(slots[i].registers));
      slots[i].registers[REG_RSP] = sp;
      slots[i].registers[REG_RIP] = pc;
      slots[i].source = RegisterSource::stackAndPC;
      slots[i].state.store(kSlotStored, std::memory_order_release);
      ++read;
    } else {
      slots[i].source = RegisterSource::none;
      slots[i].state.store(kSlotUnanswered, std::memory_order_release);
    }
  }
  return read;
}

void releaseTracedThreads() {
  if (job.helper <= 0) return;
  job.release.store(1, std::memory_order_release);
  wake(&job.release);
}

void refuseTracingForTesting(bool refuse) { tracingRefused.store(refuse); }

void faultTracingHelperForTesting(bool fault) { helperFaults.store(fault); }

}  // namespace tessera::process
