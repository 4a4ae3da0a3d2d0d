// CrashSignals: the fatal-signal machinery the crash reporter's handlers
// stand on: installing one crash handler for a signal, saving and putting
// back whole earlier actions and alternate stacks, the decoded signal
// information a handler records, and raising a signal again.
//
// The kernel calls one entry of ours for every crash signal. A fault the
// kernel made (not one sent by kill, raise or abort) of a type that has a
// fault port registered (FaultPort.h) goes to that port's server first; when
// the server recorded it, the entry returns and the fault recurs under the
// actions the server put back. Everything else goes to the crash handler
// function set here.
//
// Actions are kept whole (handler, full mask, flags, restorer) in an opaque
// record, so putting one back is exact. An alternate stack is put back only
// on the thread it was saved on and only while that thread is not running on
// it: the kernel refuses the change on the stack in use, and a stack belongs
// to one thread.
//
// Thread-safety: everything but setCrashHandlerFunction is async-signal-safe
// and may run inside a handler; installation runs at set-up.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera::process {

// Linux's numbers for the crash signals.
inline constexpr int kSignalIllegalInstruction = 4;  // SIGILL
inline constexpr int kSignalTrap = 5;                // SIGTRAP
inline constexpr int kSignalAbort = 6;               // SIGABRT
inline constexpr int kSignalBus = 7;                 // SIGBUS
inline constexpr int kSignalFloatingPoint = 8;       // SIGFPE
inline constexpr int kSignalSegmentation = 11;       // SIGSEGV
inline constexpr int kSignalBadSystemCall = 31;      // SIGSYS

// The parts of the kernel's signal information a report carries.
struct SignalInfo {
  int number = 0;
  // Positive for faults the kernel made; 0 or negative for kill, raise,
  // tgkill and sigqueue.
  int code = 0;
  // The fault address; 0 for a sent signal.
  uintptr_t address = 0;
};

// The crash handler: signal, its information and the interrupted thread's
// registers (the kernel's 23 general registers, in its order). Either pointer
// may be absent.
using CrashSignalHandler = void (*)(int signal, const SignalInfo* info, const uint64_t* registers);

// One whole sigaction record.
struct SignalAction {
  alignas(16) unsigned char bytes[160] = {};
};

// The function our entry calls on the signal path. Set it before installing.
void setCrashHandlerFunction(CrashSignalHandler handler);

// Installs our entry for signal (SA_SIGINFO | SA_ONSTACK, empty mask) and
// stores the earlier action in previous (when given). False (errno kept) on
// failure.
bool installCrashHandler(int signal, SignalAction* previous);
// The default action, empty mask, no flags. False on failure.
bool setDefaultAction(int signal);
// Puts a saved action back whole. False on failure.
bool installAction(int signal, const SignalAction& action);
// The current action. False on failure.
bool readAction(int signal, SignalAction* action);

// The action's handler as an address: 0 for the default action, 1 for
// "ignore", else the function.
uintptr_t actionHandlerAddress(const SignalAction& action);
uint32_t actionMaskWord(const SignalAction& action);
int32_t actionFlags(const SignalAction& action);
// Whether the action runs our entry.
bool actionIsCrashHandler(const SignalAction& action);

// An alternate stack and the thread it belongs to.
struct AlternateStack {
  // None when nothing is saved.
  void* base = nullptr;
  uint64_t size = 0;
  int32_t flags = 0;
  long thread = 0;
};

// Makes [base, base + size) the calling thread's alternate stack and stores
// the earlier one (with this thread's id) in previous. False on failure.
bool setAlternateStack(void* base, size_t size, AlternateStack* previous);
// Puts a saved stack back on its own thread. Elsewhere, or while the thread
// runs on its alternate stack, nothing changes and the answer is true (the
// step is skipped, not failed). False when the kernel refuses.
bool restoreAlternateStack(const AlternateStack& stack);

// Unblocks every signal of the calling thread. False on failure.
bool unblockAllSignals();
// Whether returning from the handler of this signal leaves it undelivered:
// sent ones (code <= 0), traps (the pc is already past the instruction) and
// bad system calls do not happen again by themselves.
bool signalNeedsRaisingAgain(int signal, const SignalInfo* info);
// Sends signal to the calling thread.
void raiseOnCurrentThread(int signal);

// errno of the calling thread, read and set.
int currentErrno();
void setErrno(int value);
// Ends the process at once with status, running nothing.
[[noreturn]] void exitImmediately(int status);

// The running entry of ours, for symbol lookups and checks.
uintptr_t crashHandlerEntryAddress();

}  // namespace tessera::process
