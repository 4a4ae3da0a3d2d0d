// CRSException: exceptions in one "exception" section format. Fatal ones
// (anything thrown that nothing catches) arrive through our terminate
// handler and go to the report's exception.crsrecord with the whole-process
// capture; the process then aborts, and the abort is recorded by the signal
// handler as well. Exceptions the application reports go to the rotating
// custom-exception files.
//
// Types: 1 "objective-c", 2 "c++" (both fatal), 3 "unknown", 4 "custom"
// (any other type is "unknown"; every non-fatal one is written as custom).
//
// Thread-safety: every function may be called from any thread. Fatal
// recording runs synchronously on the exception queue, so two threads that
// terminate together are written one after the other; custom ones wait for
// the logging queue. The terminate handler allocates (the hop onto the queue,
// the demangler): it runs on the terminating thread's own stack.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "crash/capture/CRSContext.h"
#include "crash/capture/CRSFile.h"
#include "crash/capture/RUDStackFrame.h"

namespace tessera {

enum CRSExceptionType : int {
  CRSExceptionTypeObjectiveC = 1,
  CRSExceptionTypeCpp = 2,
  CRSExceptionTypeUnknown = 3,
  CRSExceptionTypeCustom = 4,
};

using CRSStackFrames = std::vector<std::shared_ptr<RUDStackFrame>>;

// "objective-c", "c++", "unknown", "custom"; "unknown" for other values.
const char* CRSExceptionNameForType(int type);

// Removes an old exception.crsrecord, installs CRSTerminateHandler (keeping
// the handler it replaces in the read-only part) and zeroes the custom count.
void CRSExceptionInitialize(CRSExceptionReadOnlyContext* readOnly, uint32_t* customExceptionCount);

// The terminate handler: records the active exception, runs the kept
// handler, aborts.
void CRSTerminateHandler();
// Rethrows the active exception and records it by what it is caught as.
void CRSCatchAndRecordActiveException();

// An exception the application reports: type 4, without notification.
void CRSExceptionRecordModel(const RUDExceptionModel& model);
// The common entry; nothing before the context is initialized.
void CRSExceptionRecord(int type, const char* name, const char* reason, const CRSStackFrames& frames,
                        bool notifyDelegate);
// Writes one "exception" section.
void CRSExceptionWrite(CRSFile* file, int type, const char* name, const char* reason, const CRSStackFrames& frames);

// Logs (through the core logger) a terminate handler that is not ours,
// with its symbol and image. Nothing when a debugger is attached.
void CRSExceptionCheckHandlers();

}  // namespace tessera
