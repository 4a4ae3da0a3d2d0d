/*
 * Catches fatal signals for the process and wraps the calls that set, read and put back signal
 * actions, alternate stacks and the signal mask. The kernel enters at crashEntry, which decodes
 * the signal, offers a kernel-made fault to deliverFault, and otherwise passes it to the one
 * process-wide handler held in an atomic pointer. That handler should be set before
 * installCrashHandler, since a signal arriving while it is null is simply returned from. Saved
 * actions travel as raw sigaction bytes inside SignalAction, so callers need no system signal
 * types.
 */
#include "platform/process/CrashSignals.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/process/FaultPort.h"
#include "platform/process/SignalSafeIO.h"

namespace tessera::process {
namespace {

static_assert(sizeof(struct sigaction) <= sizeof(SignalAction::bytes), "a whole sigaction fits the record");
static_assert(sizeof(mcontext_t{}.gregs) == 23 * sizeof(uint64_t), "the kernel's 23 general registers");

std::atomic<CrashSignalHandler> crashHandler{nullptr};

const struct sigaction* asAction(const SignalAction& action) {
  return reinterpret_cast<const struct sigaction*>(action.bytes);
}

// Runs in signal context on whichever thread took the signal. A pointer below 4096, the first
// page, counts as absent, so it is never read and the handler gets null in its place.
void crashEntry(int signal, siginfo_t* info, void* machineContext) {
  SignalInfo decoded;
  const bool hasInfo = reinterpret_cast<uintptr_t>(info) >= 4096;
  if (hasInfo) {
    decoded.number = info->si_signo;
    decoded.code = info->si_code;
    // Only a fault the kernel made has an address; for a sent signal the
    // same bytes hold the sender's process and user ids.
    decoded.address = decoded.code > 0 ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
  }
  const uint64_t* registers = nullptr;
  if (reinterpret_cast<uintptr_t>(machineContext) >= 4096) {
    registers = reinterpret_cast<const uint64_t*>(static_cast<ucontext_t*>(machineContext)->uc_mcontext.gregs);
  }
  // Only kernel faults (code above 0) with registers are offered, and not those of the server
  // thread itself. A SIGTRAP raised again below carries a negative code, so on re-entry it skips
  // this branch and reaches the crash handler.
  if (hasInfo && registers != nullptr && decoded.code > 0 && currentThreadId() != serverThreadId()) {
    // The interrupted code may be about to read errno, so a resumed thread must find it unchanged.
    const int savedErrno = errno;
    if (deliverFault(signal, decoded, registers)) {
      // An int3 leaves the pc past it, so returning would not trap again.
      if (signal == SIGTRAP) raiseOnCurrentThread(SIGTRAP);
      errno = savedErrno;
      return;
    }
    errno = savedErrno;
  }
  CrashSignalHandler handler = crashHandler.load(std::memory_order_acquire);
  if (handler != nullptr) handler(signal, hasInfo ? &decoded : nullptr, registers);
}

}  // namespace

void setCrashHandlerFunction(CrashSignalHandler handler) { crashHandler.store(handler, std::memory_order_release); }

bool installCrashHandler(int signal, SignalAction* previous) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = crashEntry;
  // SA_ONSTACK lets a stack overflow be handled, provided the thread has an alternate stack.
  // Without SA_NODEFER the signal stays blocked while its handler runs.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  struct sigaction earlier;
  std::memset(&earlier, 0, sizeof(earlier));
  if (::sigaction(signal, &action, &earlier) != 0) return false;
  if (previous != nullptr) {
    *previous = SignalAction{};
    std::memcpy(previous->bytes, &earlier, sizeof(earlier));
  }
  return true;
}

bool setDefaultAction(int signal) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  return ::sigaction(signal, &action, nullptr) == 0;
}

bool installAction(int signal, const SignalAction& action) { return ::sigaction(signal, asAction(action), nullptr) == 0; }

bool readAction(int signal, SignalAction* action) {
  if (action == nullptr) return false;
  struct sigaction current;
  std::memset(&current, 0, sizeof(current));
  if (::sigaction(signal, nullptr, &current) != 0) return false;
  *action = SignalAction{};
  std::memcpy(action->bytes, &current, sizeof(current));
  return true;
}

// The two handler fields may share storage; SA_SIGINFO tells which one is valid.
uintptr_t actionHandlerAddress(const SignalAction& action) {
  const struct sigaction* record = asAction(action);
  if ((record->sa_flags & SA_SIGINFO) != 0) return reinterpret_cast<uintptr_t>(record->sa_sigaction);
  return reinterpret_cast<uintptr_t>(record->sa_handler);
}

// Gives signals 1 to 32, signal n at bit n-1: a mask holding only SIGSEGV (11) reads 0x400.
uint32_t actionMaskWord(const SignalAction& action) {
  uint32_t word = 0;
  std::memcpy(&word, &asAction(action)->sa_mask, sizeof(word));
  return word;
}

int32_t actionFlags(const SignalAction& action) { return static_cast<int32_t>(asAction(action)->sa_flags); }

bool actionIsCrashHandler(const SignalAction& action) { return actionHandlerAddress(action) == crashHandlerEntryAddress(); }

bool setAlternateStack(void* base, size_t size, AlternateStack* previous) {
  stack_t ours{};
  ours.ss_sp = base;
  ours.ss_size = size;
  ours.ss_flags = 0;
  stack_t earlier{};
  if (::sigaltstack(&ours, &earlier) != 0) return false;
  if (previous != nullptr) {
    previous->base = earlier.ss_sp;
    previous->size = earlier.ss_size;
    previous->flags = earlier.ss_flags;
    previous->thread = currentThreadId();
  }
  return true;
}

bool restoreAlternateStack(const AlternateStack& stack) {
  if (stack.base == nullptr) return true;
  // An alternate stack belongs to one thread, and the kernel refuses to change it while in use.
  // Both cases count as success with nothing changed.
  if (stack.thread != currentThreadId() || onAlternateSignalStack()) return true;
  stack_t earlier{};
  earlier.ss_sp = stack.base;
  earlier.ss_size = stack.size;
  // SS_ONSTACK is only reported by the kernel, so just the disable flag is passed back.
  earlier.ss_flags = stack.flags & SS_DISABLE;
  return ::sigaltstack(&earlier, nullptr) == 0;
}

bool unblockAllSignals() {
  sigset_t all;
  sigfillset(&all);
  return ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr) == 0;
}

// Returning from a real fault reruns the instruction and traps again, but a sent signal would be
// lost. SIGSEGV with code 1 gives false, with code 0 (from kill) true.
bool signalNeedsRaisingAgain(int signal, const SignalInfo* info) {
  if (signal == SIGTRAP || signal == SIGSYS || signal == SIGABRT) return true;
  return info == nullptr || info->code <= 0;
}

void raiseOnCurrentThread(int signal) { ::syscall(SYS_tgkill, ::getpid(), currentThreadId(), signal); }

int currentErrno() { return errno; }
void setErrno(int value) { errno = value; }

// Skips exit handlers and stdio flushing, which could deadlock in a crashed process.
void exitImmediately(int status) { ::_exit(status); }

uintptr_t crashHandlerEntryAddress() { return reinterpret_cast<uintptr_t>(&crashEntry); }

}  // namespace tessera::process
