// CRSMachException: faults taken over through the process's fault ports
// (process::FaultPort) before any signal handler sees them. A server thread
// of ours, on the context's own stack, receives the faulting thread's
// request, gives the earlier ports back, writes the exception and the
// whole-process capture (with the request's registers as the faulting
// thread's) into the report's mach_exception.crsrecord, gives the earlier
// signal actions back and replies; the faulting thread then returns and its
// fault recurs under the earlier actions. The server holds the recording turn
// (CRSContextTakeRecordingTurn) from taking the request until the actions
// are back, so a fault on another thread meanwhile waits in our signal
// handler for the record.
//
// Types taken over: mask 0x104e (bad access, bad instruction, arithmetic,
// breakpoint, guard) less the set-up's extra mask, with behaviour 0x80000001
// and flavour 5.
//
// Thread-safety: CRSMachExceptionInit runs at set-up; the server runs on its
// own thread, takes no lock and allocates nothing; CRSMachExceptionUnregister
// may run on any thread.
#pragma once

#include <cstdint>

#include "crash/capture/CRSContext.h"

namespace tessera {

inline constexpr uint32_t kCRSMachExceptionMask = 0x104e;
inline constexpr int32_t kCRSMachExceptionBehavior = static_cast<int32_t>(0x80000001u);
inline constexpr int32_t kCRSMachExceptionFlavor = 5;

// The exception's name ("EXC_BAD_ACCESS", ...; none outside the table) and
// code name ("KERN_INVALID_ADDRESS" or "KERN_PROTECTION_FAILURE" for a bad
// access with first code 1 or 2; none otherwise).
const char* CRSMachExceptionNameLookup(int exception);
const char* CRSMachExceptionCodeNameLookup(int exception, int64_t firstCode);

// Removes an old mach_exception.crsrecord, takes the ports over and starts
// the server; failures are logged and leave the ports as they were.
void CRSMachExceptionInit(CRSMachExceptionReadOnlyContext* part, uint32_t extraMask);
// Gives each saved port back and clears the types that had none. False when
// clearing fails.
bool CRSMachExceptionUnregister(const process::ExceptionPorts* saved, uint32_t mask);
// The server thread's body: receive, record, reply, until a receive fails.
void CRSMachExceptionServer(void* part);
// Records one request into the part's file. False (logged) when the file
// cannot be opened. Ends the process with status 1 when another handler
// recorded first.
bool CRSMachExceptionRecord(const CRSMachExceptionReadOnlyContext* part, const process::ExceptionRequest* request);
// The check run with the other handler checks: nothing to check here.
void CRSMachExceptionCheckHandlers();

// A test's hold on the server: hook runs on the server thread once a request
// is taken and the ports are back, before its record is written (none
// normally; nullptr removes it).
void CRSMachExceptionSetBeforeRecordHookForTesting(void (*hook)());

}  // namespace tessera
