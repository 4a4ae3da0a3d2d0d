// CRSSignal: the crash reporter's fatal-signal handling. The handler writes
// the signal and the whole-process capture into the report's
// signal.crsrecord, then gives the signals back to whatever handled them
// before, so the process still ends (or the earlier handler runs) as it
// would have without us. Until then the handlers stay ours: a fault on
// another thread while a record is written waits for that record
// (CRSContextTakeRecordingTurn), then ends the process with status 1 when
// that record claimed the crash; a fault inside the handler's own record
// ends the process at once by the signal.
//
// Signals, in the order of every loop: SIGABRT, SIGBUS, SIGFPE, SIGILL,
// SIGSEGV, SIGSYS, SIGTRAP (Linux's numbers). A signal that returning from
// the handler would not deliver again (one sent by kill, raise or abort, a
// trap, a bad system call) is raised again under the restored actions.
//
// Thread-safety: CRSSignalHandler, CRSSignalSafeRemoveHandlers and
// CRSSignalSafeInstallPreexistingHandlers are async-signal-safe (no heap; the
// one wait is the bounded one for another thread's record).
// CRSSignalInitialize runs at set-up; CRSSignalCheckHandlers on any
// thread during normal running.
#pragma once

#include <cstdint>

#include "crash/capture/CRSContext.h"

namespace tessera {

// The seven signals in table order.
extern const int kCRSFatalSignals[kCRSSignalCount];

// "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGSEGV", "SIGSYS" by
// number, "UNKNOWN" for any other; the code name is "ABORT" for SIGABRT and
// none otherwise.
const char* CRSSignalNameLookup(int number);
const char* CRSSignalCodeNameLookup(int number);

// Makes the context's signal stack the calling thread's alternate stack,
// saving the earlier one in the part (failure logged, nothing saved).
void CRSSignalInstallAlternateStack(CRSSignalReadOnlyContext* part, void* stack);
// Removes an old signal.crsrecord and installs the handler for each signal,
// saving the earlier action (an "ignore" too) when it has a handler.
void CRSSignalInstallHandlers(CRSSignalReadOnlyContext* part);
// Both, on the calling thread.
void CRSSignalInitialize(CRSSignalReadOnlyContext* part);

// The handler. Information or registers below address 4096 count as absent.
void CRSSignalHandler(int signal, const process::SignalInfo* info, const uint64_t* registers);

// Sets the default action for the signals (SIGABRT only when asked).
void CRSSignalSafeRemoveHandlers(bool includingAbort);
// Removes the handlers, puts the saved stack back (on its own thread, and
// only while that thread is not running on its alternate stack) and then
// every saved action, whatever became of the stack. True when every step
// that ran succeeded.
bool CRSSignalSafeInstallPreexistingHandlers(const CRSSignalReadOnlyContext* part);

// Writes to standard error, per signal whose handler is not ours, which
// handler it has. Nothing when a debugger is attached.
void CRSSignalCheckHandlers();

}  // namespace tessera
