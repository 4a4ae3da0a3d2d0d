// CRSProcess: the state of the whole process at crash time, written into the
// crash file after the crash path's own section: every thread's registers
// and walked stack, runtime hints, queue labels and thread names, memory and
// CPU figures, and free storage.
//
// Threads come from /proc/self/task. The others are parked by a real-time
// signal (process::parkThreads) with their registers in the writable
// context's slots; the wait ends as soon as every thread that can take the
// signal has answered (one 200 ms deadline covers the stragglers). Threads
// that could not park (they block the signal, as some drivers' threads do)
// are read by a tracing helper process, or, where tracing is refused, their
// stack and instruction pointers come from /proc (process::ThreadTracer).
// A thread whose registers could not all be read says so in its record:
// "partial_registers" with only the ones read, or "uncaptured" with none.
// Only the first kCRSMaxThreads threads have slots: the ones after them are
// listed, named, labelled and marked uncaptured. A list longer than
// kCRSMaxListedThreads is cut there. The capturing thread, when it is not
// the crashed one, is described from its own frame.
//
// Thread-safety: async-signal-safe, no heap, no lock; one capture at a time,
// on the crash path's thread. The record lives on that thread's stack.
#pragma once

#include <cstdint>

#include "crash/capture/CRSContext.h"
#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSThreadContext.h"
#include "crash/capture/CRSUnwind.h"

namespace tessera {

inline constexpr int64_t kCRSThreadParkingLimitNanoseconds = 200'000'000;
// The time the tracing helper has for the threads that did not park.
inline constexpr int64_t kCRSThreadTracingLimitNanoseconds = 1'000'000'000;
// The thread list lives on the crash path's stack (32 KiB of it).
inline constexpr size_t kCRSMaxListedThreads = 4096;

struct CRSProcess {
  long currentThread = 0;
  long crashedThread = 0;
  long threads[kCRSMaxListedThreads] = {};
  uint32_t threadCount = 0;
  // The crashed thread's registers, or none.
  const CRSThreadContext* crashedContext = nullptr;
  // The monotonic deadline of all walks of this capture.
  int64_t unwindDeadline = 0;
  bool suspended = false;
  // The walks share the parsed rules of their pcs (CRSUnwindClaimSharedRules).
  bool sharedRules = false;
};

// Lists the threads (failure: "Error: unable to get task threads" and none)
// and starts the capture's unwinding clock with unwindLimitNanoseconds.
bool CRSProcessInit(CRSProcess* process, long crashedThread, const CRSThreadContext* machineContext,
                    int64_t unwindLimitNanoseconds);
// Parks every listed thread but the current one and reads the registers of
// the ones that did not park another way; false when some thread's
// registers could not all be read.
bool CRSProcessSuspendAllOtherThreads(CRSProcess* process);
bool CRSProcessResumeAllOtherThreads(CRSProcess* process);
// The registers of the thread at index: the machine context for the crashed
// thread, the caller's frame for the current one, the parked or traced
// registers for the others (only pc and sp, or none: see below).
bool CRSProcessGetThreadState(const CRSProcess* process, uint32_t index, CRSThreadContext* context);

// How much of a thread's registers the capture has.
enum class CRSThreadRegisters { all, stackAndPC, none };
CRSThreadRegisters CRSProcessThreadRegisters(const CRSProcess* process, uint32_t index);

// The sections "threads", "runtime", "dispatch_queue_names", "thread_names",
// "process_stats" (none when the figures cannot be read) and "storage" (of
// the Documents directory; an empty hash when unreadable).
void CRSProcessRecordAllThreads(CRSProcess* process, CRSFile* file);
void CRSProcessRecordRuntimeInfo(CRSProcess* process, CRSFile* file);
void CRSProcessRecordDispatchQueueNames(CRSProcess* process, CRSFile* file);
void CRSProcessRecordThreadNames(CRSProcess* process, CRSFile* file);
void CRSProcessRecordStats(CRSProcess* process, CRSFile* file);
void CRSHostWriteDiskUsage(CRSFile* file);

// The capture a crash path calls after writing its own section: lists and
// parks the threads, writes the six sections above, creates the
// previously-crashed marker and lets the threads go on. Every step runs
// whatever the one before did.
void CRSHandler(CRSFile* file, long crashedThread, const CRSThreadContext* machineContext,
                int64_t unwindLimitNanoseconds = kCRSUnwindDefaultTimeLimitNanoseconds);
// Creates the empty file at the read-only context's previously-crashed path.
bool CRSCreateCrashedMarkerFile();

// A tracer is attached to this process.
bool CRSProcessDebuggerAttached();

}  // namespace tessera
