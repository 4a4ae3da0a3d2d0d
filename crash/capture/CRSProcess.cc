/*
 * Captures the whole process at crash time: it lists the threads, stops the others, and writes
 * registers, stacks, queue labels, names, memory and disk figures before letting them run again.
 * CRSHandler drives the steps in that order on one CRSProcess record. Stored registers sit in a
 * slot table in the writable context, where slot i belongs to entry i of the thread list. The
 * per-thread sections follow that same list order, so the position in an array is what ties a
 * stack, a label and a name to one thread.
 */
#include "crash/capture/CRSProcess.h"

#include <cstring>

#include "crash/capture/CRSRecordNames.h"
#include "crash/capture/CRSSDKLog.h"
#include "crash/capture/CRSUnwind.h"
#include "platform/dispatch/ThreadInfo.h"
#include "platform/process/ProcessFacts.h"
#include "platform/process/SignalSafeIO.h"
#include "platform/process/ThreadParking.h"
#include "platform/process/ThreadTracer.h"

namespace tessera {
namespace {

// A pc that recurs this many times in a row is taken for a recursion.
constexpr uint32_t kRecursionRepeats = 10;

// Null until the writable context exists, so callers check it before indexing.
process::ParkedThread* slots() { return _crsWritableContext ? _crsWritableContext->threads : nullptr; }

// The thread list can be longer than the slot table; threads past the table are still listed and
// recorded, but have no slot to hold registers.
uint32_t slotCount(const CRSProcess* process) {
  return process->threadCount < kCRSMaxThreads ? process->threadCount : static_cast<uint32_t>(kCRSMaxThreads);
}

// The calling function's own frame: pc is where it returns to, and the frame
// record it saved gives the rest (crash/ keeps frame pointers).
__attribute__((noinline)) void fakeCurrentThread(CRSThreadContext* context) {
  // Must stay out of line: inlined, frame address 0 would be the caller's frame, and the values
  // below would describe the caller's caller.
  auto* frame = static_cast<uintptr_t*>(__builtin_frame_address(0));
  *context = CRSThreadContext{};
  context->rip = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  context->rbp = frame[0];
  // Steps over the saved frame pointer and the return address, 8 bytes each, to the stack pointer
  // the caller has after the return: a frame at 0x7000 gives 0x7010.
  context->rsp = reinterpret_cast<uintptr_t>(frame) + 16;
}

// The registers key is written in each case; for none its hash stays empty.
void writeRegisters(CRSFile* file, const CRSThreadContext& registers, CRSThreadRegisters which) {
  CRSFileWriteHashKey(file, CRSRecordKey::kRegisters);
  CRSFileWriteHashStart(file);
  if (which == CRSThreadRegisters::all) {
    for (size_t i = 0; i < kCRSThreadRegisterCount; ++i) {
      CRSFileWriteHashEntryUint64(file, CRSThreadContextRegisterName(i), CRSThreadContextRegisterValue(&registers, i));
    }
  } else if (which == CRSThreadRegisters::stackAndPC) {
    CRSFileWriteHashEntryUint64(file, CRSRecordKey::kRip, registers.rip);
    CRSFileWriteHashEntryUint64(file, CRSRecordKey::kRsp, registers.rsp);
  }
  CRSFileWriteHashEnd(file);
}

// Writes one thread as one hash in the open array. Both failure returns come before the hash is
// opened, so the caller can still close the array into valid JSON; a new failure path has to keep
// to that.
bool recordThread(CRSProcess* process, CRSFile* file, uint32_t index) {
  CRSThreadContext registers;
  if (!CRSProcessGetThreadState(process, index, &registers)) {
    CRSSDKLogError("unable to get thread state");
    return false;
  }
  // Asked separately because CRSProcessGetThreadState also answers true, with zeroed registers,
  // for a thread whose slot holds nothing.
  const CRSThreadRegisters which = CRSProcessThreadRegisters(process, index);
  if (which == CRSThreadRegisters::none) {
    // Nothing read: no registers and no stack, rather than zeros that look
    // like them.
    CRSFileWriteHashStart(file);
    writeRegisters(file, registers, which);
    CRSFileWriteHashKey(file, CRSRecordKey::kStacktrace);
    CRSFileWriteArrayStart(file);
    CRSFileWriteArrayEnd(file);
    if (process->threads[index] == process->crashedThread) {
      CRSFileWriteHashEntryBoolean(file, CRSRecordKey::kCrashed, true);
    }
    CRSFileWriteHashEntryBoolean(file, CRSRecordKey::kUncaptured, true);
    CRSFileWriteHashEnd(file);
    return true;
  }
  CRSUnwindContext unwind;
  if (!CRSUnwindInit(&unwind, &registers, process->unwindDeadline)) {
    CRSSDKLogWarn("unable to init unwind context\n");
    return false;
  }
  unwind.sharedRules = process->sharedRules;
  CRSFileWriteHashStart(file);
  writeRegisters(file, registers, which);
  CRSFileWriteHashKey(file, CRSRecordKey::kStacktrace);
  CRSFileWriteArrayStart(file);
  // The log level is shared by the whole process, so the value found here is put back before the
  // next thread is recorded.
  const int savedLevel = _crsWritableContext->internalLogLevel;
  uintptr_t repeatedPC = 0;
  uint32_t repeatCount = 0;
  while (CRSUnwindNextFrame(&unwind)) {
    const uintptr_t pc = CRSUnwindGetPC(&unwind);
    const uint32_t repeats = CRSUnwindGetRepeatCount(&unwind);
    // Further frames of the folded recursion add no array entry; they only raise the count
    // reported after the array.
    if (repeatedPC != 0 && repeatedPC == pc) {
      repeatCount = repeats;
      continue;
    }
    // Frames with a count below 10 are already in the array. If a run's count climbs to 25, the
    // frames from 10 to 25 are left out, and the repeated pc is written once with the count 25.
    if (repeats >= kRecursionRepeats && repeatedPC == 0) {
      CRSSDKLogWarn("Possible infinite recursion - suppressing logging\n");
      _crsWritableContext->internalLogLevel = CRSSDKLogLevelWarning;
      repeatedPC = pc;
      repeatCount = repeats;
      continue;
    }
    // A different pc means the walk has left the recursion, so normal logging returns for the rest
    // of the stack.
    if (repeatedPC != 0) _crsWritableContext->internalLogLevel = savedLevel;
    CRSFileWriteArrayEntryUint64(file, pc);
  }
  CRSFileWriteArrayEnd(file);
  if (process->threads[index] == process->crashedThread) {
    CRSFileWriteHashEntryBoolean(file, CRSRecordKey::kCrashed, true);
  }
  if (repeatedPC != 0) {
    CRSFileWriteHashEntryUint64(file, CRSRecordKey::kRepeatedPc, repeatedPC);
    CRSFileWriteHashEntryUint64(file, CRSRecordKey::kRepeatCount, repeatCount);
  }
  if (which == CRSThreadRegisters::stackAndPC) {
    CRSFileWriteHashEntryBoolean(file, CRSRecordKey::kPartialRegisters, true);
  }
  // Needed when the walk ends while still inside the recursion, where the loop had no later frame
  // at which to restore the level.
  _crsWritableContext->internalLogLevel = savedLevel;
  CRSFileWriteHashEnd(file);
  return true;
}

}  // namespace

// Fills the record for a capture run by the calling thread. machineContext is kept as a pointer,
// so it must outlive the record's use. The unwind deadline is set once here and handed to each
// thread's walk, so the walks share one limit.
bool CRSProcessInit(CRSProcess* process, long crashedThread, const CRSThreadContext* machineContext,
                    int64_t unwindLimitNanoseconds) {
  if (process == nullptr) return false;
  process->currentThread = process::currentThreadId();
  process->crashedThread = crashedThread;
  process->crashedContext = machineContext;
  process->suspended = false;
  process->unwindDeadline = CRSUnwindDeadline(unwindLimitNanoseconds);
  const int total = process::listThreads(process->threads, static_cast<int>(kCRSMaxListedThreads));
  if (total < 0) {
    CRSSDKLogWarn("Error: unable to get task threads\n");
    process->threadCount = 0;
    return false;
  }
  // The total can exceed the room in the list; the count is then cut to the room, so later loops
  // stay inside the array.
  if (static_cast<size_t>(total) > kCRSMaxListedThreads) {
    CRSSDKLogWarn("Listing %zu of %d threads\n", kCRSMaxListedThreads, total);
  }
  process->threadCount = static_cast<size_t>(total) < kCRSMaxListedThreads ? static_cast<uint32_t>(total)
                                                                           : static_cast<uint32_t>(kCRSMaxListedThreads);
  return true;
}

// True only when each other thread gave a full register set and the slot table held the whole
// list. After false some threads may still be stopped, so the resume call is needed either way.
bool CRSProcessSuspendAllOtherThreads(CRSProcess* process) {
  process::ParkedThread* parked = slots();
  if (process == nullptr || parked == nullptr) return false;
  const uint32_t count = slotCount(process);
  uint32_t others = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The caller's own slot stays in place with id 0, which keeps slot and list indexes equal
    // while leaving it out of the count. Registers and name are cleared so that nothing from an
    // earlier capture shows through.
    parked[i].threadId = process->threads[i] == process->currentThread ? 0 : process->threads[i];
    std::memset(parked[i].registers, 0, sizeof(parked[i].registers));
    parked[i].name[0] = '\0';
    if (parked[i].threadId != 0) ++others;
  }
  const int64_t deadline = process::monotonicNanoseconds() + kCRSThreadParkingLimitNanoseconds;
  const int answered = process::parkThreads(parked, static_cast<int>(count), deadline);
  // Set even when some threads did not answer, because those that did must still be released.
  process->suspended = true;
  int read = 0;
  // Threads that did not park in time get a second attempt from outside, under a time limit of its
  // own that starts now.
  if (static_cast<uint32_t>(answered) != others) {
    CRSSDKLogWarn("%d of %u threads parked\n", answered, others);
    read = process::captureUnansweredThreads(parked, static_cast<int>(count),
                                             process::monotonicNanoseconds() + kCRSThreadTracingLimitNanoseconds);
    CRSSDKLogWarn("%d more threads read from outside\n", read);
  }
  uint32_t complete = 0;
  // Slots with only stack pointer and pc do not count: with 5 other threads, 4 full sets and 1
  // partial give 4, and the result is false.
  for (uint32_t i = 0; i < count; ++i) {
    complete += parked[i].threadId != 0 && parked[i].state.load() == process::kSlotStored &&
                        parked[i].source != process::RegisterSource::stackAndPC
                    ? 1
                    : 0;
  }
  return complete == others && count == process->threadCount;
}

// Clearing the flag makes a second call return false without releasing again.
bool CRSProcessResumeAllOtherThreads(CRSProcess* process) {
  if (process == nullptr || !process->suspended) return false;
  process::releaseTracedThreads();
  process::releaseParkedThreads();
  process->suspended = false;
  return true;
}

// Picks the source of a thread's registers: the crash context first, then the caller's own frame,
// then the slot. True does not mean that registers were read, as a thread without a stored slot
// gives zeros; CRSProcessThreadRegisters tells the cases apart.
bool CRSProcessGetThreadState(const CRSProcess* process, uint32_t index, CRSThreadContext* context) {
  if (reinterpret_cast<uintptr_t>(context) < kCRSLowestAddress) {
    CRSSDKLogError("invalid context supplied");
    return false;
  }
  if (process == nullptr || index >= process->threadCount) return false;
  const long thread = process->threads[index];
  // Comes before the current-thread test: when the handler runs on the crashed thread, its own
  // frame would show the handler instead of the fault.
  if (thread == process->crashedThread && process->crashedContext != nullptr) {
    *context = *process->crashedContext;
    return true;
  }
  if (thread == process->currentThread) {
    CRSSDKLogWarn("Faking current thread\n");
    fakeCurrentThread(context);
    return true;
  }
  *context = CRSThreadContext{};
  process::ParkedThread* parked = slots();
  // The id is compared because the slot table outlives one capture and may hold another thread at
  // this index. The acquire load keeps the copy below from being read ahead of the state check.
  if (parked != nullptr && index < kCRSMaxThreads && parked[index].threadId == thread &&
      parked[index].state.load(std::memory_order_acquire) == process::kSlotStored) {
    static_assert(sizeof(parked[index].registers) == sizeof(CRSThreadContext));
    std::memcpy(context, parked[index].registers, sizeof(CRSThreadContext));
  }
  return true;
}

// Follows the same choice of source as CRSProcessGetThreadState, and the two must change together:
// if they disagreed, zeros could be written as real registers, or real ones dropped.
CRSThreadRegisters CRSProcessThreadRegisters(const CRSProcess* process, uint32_t index) {
  if (process == nullptr || index >= process->threadCount) return CRSThreadRegisters::none;
  const long thread = process->threads[index];
  if (thread == process->currentThread || (thread == process->crashedThread && process->crashedContext != nullptr)) {
    return CRSThreadRegisters::all;
  }
  const process::ParkedThread* parked = slots();
  if (parked == nullptr || index >= kCRSMaxThreads || parked[index].threadId != thread ||
      parked[index].state.load(std::memory_order_acquire) != process::kSlotStored) {
    return CRSThreadRegisters::none;
  }
  return parked[index].source == process::RegisterSource::stackAndPC ? CRSThreadRegisters::stackAndPC
                                                                      : CRSThreadRegisters::all;
}

// Writes one entry per listed thread until one fails. After a failure this array is shorter than
// the label and name arrays, but its entries still match them by position.
void CRSProcessRecordAllThreads(CRSProcess* process, CRSFile* file) {
  CRSFileWriteSectionStart(file, CRSRecordSection::kThreads);
  CRSFileWriteArrayStart(file);
  bool complete = true;
  for (uint32_t i = 0; i < process->threadCount; ++i) {
    CRSSDKLogInfo("recording thread %d data\n", static_cast<int>(i));
    if (!recordThread(process, file, i)) {
      complete = false;
      break;
    }
  }
  if (complete) {
    CRSSDKLogInfo("completed recording all thread data\n");
  } else {
    CRSSDKLogError("Failed to record thread state. Closing threads JSON to prevent malformed crash report.");
  }
  // Reached on success and failure alike, so the section is a complete line in both cases.
  CRSFileWriteArrayEnd(file);
  CRSFileWriteSectionEnd(file);
}

// Writes an empty selector and an empty list, so the section keeps its shape for a reader that
// looks up these keys.
void CRSProcessRecordRuntimeInfo(CRSProcess*, CRSFile* file) {
  // This platform has neither message selectors nor crash-info sections.
  CRSFileWriteSectionStart(file, CRSRecordSection::kRuntime);
  CRSFileWriteHashStart(file);
  CRSFileWriteHashEntryString(file, CRSRecordKey::kObjcSelector, "");
  CRSFileWriteHashKey(file, CRSRecordKey::kCrashInfoEntries);
  CRSFileWriteArrayStart(file);
  CRSFileWriteArrayEnd(file);
  CRSFileWriteHashEnd(file);
  CRSFileWriteSectionEnd(file);
}

// Each listed thread gets an entry, as leaving one out would shift the labels after it onto the
// wrong threads.
void CRSProcessRecordDispatchQueueNames(CRSProcess* process, CRSFile* file) {
  CRSFileWriteSectionStart(file, CRSRecordSection::kDispatchQueueNames);
  CRSFileWriteArrayStart(file);
  char label[dispatch::kQueueLabelCapacity];
  for (uint32_t i = 0; i < process->threadCount; ++i) {
    dispatch::queueLabelOfThreadForSignalHandler(process->threads[i], label);
    CRSFileWriteArrayEntryString(file, label);
  }
  CRSFileWriteArrayEnd(file);
  CRSFileWriteSectionEnd(file);
}

// A name comes from the slot, from the thread itself when it is the caller, or from a read by
// thread id.
void CRSProcessRecordThreadNames(CRSProcess* process, CRSFile* file) {
  CRSFileWriteSectionStart(file, CRSRecordSection::kThreadNames);
  CRSFileWriteArrayStart(file);
  const process::ParkedThread* parked = slots();
  for (uint32_t i = 0; i < process->threadCount; ++i) {
    const long thread = process->threads[i];
    char name[64];
    // Only a thread that parked itself stored its name; one read from outside has a filled slot
    // too, but goes on to the read by id.
    if (parked != nullptr && i < kCRSMaxThreads && parked[i].threadId == thread &&
        parked[i].source == process::RegisterSource::parked &&
        parked[i].state.load(std::memory_order_acquire) == process::kSlotStored) {
      // The name the thread read for itself while it parked.
      std::memcpy(name, parked[i].name, sizeof(parked[i].name));
      // The terminator goes just past the copied bytes, so the slot's name field must stay smaller
      // than the 64 bytes of this buffer.
      name[sizeof(parked[i].name)] = '\0';
    } else if (thread == process->currentThread) {
      process::readCurrentThreadName(name, sizeof(name));
    } else if (!process::readThreadName(thread, name, sizeof(name))) {
      // An unreadable name becomes an empty entry, which keeps the later names in step with their
      // threads.
      name[0] = '\0';
    }
    CRSFileWriteArrayEntryString(file, name);
  }
  CRSFileWriteArrayEnd(file);
  CRSFileWriteSectionEnd(file);
}

// Both readings are taken before the section opens, so a failure leaves the section out instead of
// writing part of it.
void CRSProcessRecordStats(CRSProcess*, CRSFile* file) {
  process::HostMemory memory;
  if (!process::readHostMemory(&memory)) {
    CRSSDKLogWarn("Failed to get vm statistics\n");
    CRSSDKLogWarn("Unable to get process memory usage\n");
    return;
  }
  process::ProcessUsage usage;
  if (!process::readProcessUsage(&usage)) {
    CRSSDKLogWarn("Failed to get task info\n");
    CRSSDKLogWarn("Unable to get process stats\n");
    return;
  }
  CRSFileWriteSectionStart(file, CRSRecordSection::kProcessStats);
  CRSFileWriteHashStart(file);
  CRSFileWriteHashEntryUint64(file, CRSRecordKey::kActive, memory.active);
  CRSFileWriteHashEntryUint64(file, CRSRecordKey::kInactive, memory.inactive);
  CRSFileWriteHashEntryUint64(file, CRSRecordKey::kWired, memory.wired);
  // The same free figure goes out under two keys; a change to one has to be made to the other.
  CRSFileWriteHashEntryUint64(file, CRSRecordKey::kFreeMemCamelCase, memory.free);
  CRSFileWriteHashEntryUint64(file, CRSRecordKey::kFreeMem, memory.free);
  CRSFileWriteHashEntryUint64(file, CRSRecordKey::kVirtual, usage.virtualSize);
  CRSFileWriteHashEntryUint64(file, CRSRecordKey::kResident, usage.residentSize);
  CRSFileWriteHashEntryUint64(file, CRSRecordKey::kUserTime, usage.userMicroseconds);
  CRSFileWriteHashEntryUint64(file, CRSRecordKey::kSysTime, usage.systemMicroseconds);
  CRSFileWriteHashEnd(file);
  CRSFileWriteSectionEnd(file);
}

// Without a document directory, or when the storage cannot be read, the section is still written,
// with an empty hash.
void CRSHostWriteDiskUsage(CRSFile* file) {
  CRSFileWriteSectionStart(file, CRSRecordSection::kStorage);
  CRSFileWriteHashStart(file);
  uint64_t freeBytes = 0, totalBytes = 0;
  const char* path = _crsContext ? _crsContext->host.documentDirectory : nullptr;
  if (path != nullptr && process::readStorage(path, &freeBytes, &totalBytes)) {
    CRSFileWriteHashEntryUint64(file, CRSRecordKey::kFree, freeBytes);
    CRSFileWriteHashEntryUint64(file, CRSRecordKey::kTotal, totalBytes);
  }
  CRSFileWriteHashEnd(file);
  CRSFileWriteSectionEnd(file);
}

// The file's existence is the whole message: it is opened unbuffered and closed with nothing
// written. Opening is in append mode, so a marker already there is left as it is.
bool CRSCreateCrashedMarkerFile() {
  CRSFile marker;
  const char* path = _crsContext ? _crsContext->previouslyCrashedFileFullPath : nullptr;
  if (path == nullptr || !CRSFileInit(&marker, path, false)) {
    CRSSDKLogWarn("Unable to create the crashed marker file\n");
    return false;
  }
  CRSFileClose(&marker);
  CRSSDKLogWarn("Created the crashed marker file\n");
  return true;
}

// Runs the whole capture into an open file, which stays open for the caller to close. Results of
// the steps are not checked, because a partial record is still worth writing: a failed thread
// listing gives empty arrays, and threads that could not be stopped are marked as uncaptured.
void CRSHandler(CRSFile* file, long crashedThread, const CRSThreadContext* machineContext,
                int64_t unwindLimitNanoseconds) {
  // The record and the log lines of the capture go out in a few large
  // writes instead of one or two per value and line.
  char recordBatch[8192];
  // Both batches live on this stack frame, so each must be ended before the function returns.
  char logBatch[4096];
  CRSFileBeginBatch(file, recordBatch, sizeof(recordBatch));
  CRSSDKLogBeginBatch(logBatch, sizeof(logBatch));
  CRSProcess process;
  CRSProcessInit(&process, crashedThread, machineContext, unwindLimitNanoseconds);
  process.sharedRules = CRSUnwindClaimSharedRules();
  // From here until the resume, a stopped thread may hold any lock, including the allocator's.
  // Code in between must not allocate or wait for a lock, or the capture could hang.
  CRSProcessSuspendAllOtherThreads(&process);
  CRSProcessRecordAllThreads(&process, file);
  CRSProcessRecordRuntimeInfo(&process, file);
  CRSProcessRecordDispatchQueueNames(&process, file);
  CRSProcessRecordThreadNames(&process, file);
  CRSProcessRecordStats(&process, file);
  CRSHostWriteDiskUsage(file);
  // The record is handed to the system before the marker is made, so a process killed between the
  // two steps has at least its record.
  CRSFileEndBatch(file);
  CRSCreateCrashedMarkerFile();
  // Released only if this capture got the claim; otherwise the rules may be in use elsewhere.
  if (process.sharedRules) CRSUnwindReleaseSharedRules();
  CRSProcessResumeAllOtherThreads(&process);
  // Ended last so that log lines from the marker and resume steps are batched too.
  CRSSDKLogEndBatch();
}

bool CRSProcessDebuggerAttached() { return process::debuggerAttached(); }

}  // namespace tessera
