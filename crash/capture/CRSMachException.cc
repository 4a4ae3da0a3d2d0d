#include "crash/capture/CRSMachException.h"

#include <atomic>

#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSProcess.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/capture/CRSSDKLog.h"
#include "crash/capture/CRSSignal.h"
#include "crash/capture/CRSThreadContext.h"
#include "platform/process/SignalSafeIO.h"

namespace tessera {
namespace {

constexpr const char* kServerName = "zoz.revavi.vevivide.rarivuviduv.MachExceptionServer";

bool registerPorts(CRSMachExceptionReadOnlyContext* part, uint32_t extraMask) {
  if (!process::allocatePort(&part->port)) {
    CRSSDKLogWarn("Error: mach_port_allocate failed %d\n", process::lastError());
    return false;
  }
  part->mask = kCRSMachExceptionMask & ~extraMask;
  if (!process::swapExceptionPorts(part->mask, part->port, kCRSMachExceptionBehavior, kCRSMachExceptionFlavor,
                                   &part->originalPorts)) {
    CRSSDKLogWarn("Error: task_swap_exception_ports %d\n", process::lastError());
    return false;
  }
  for (uint32_t i = 0; i < part->originalPorts.count; ++i) {
    CRSSDKLogWarn("original 0x%x 0x%x 0x%x 0x%x\n", part->originalPorts.ports[i], part->originalPorts.masks[i],
                  static_cast<uint32_t>(part->originalPorts.behaviors[i]),
                  static_cast<uint32_t>(part->originalPorts.flavors[i]));
  }
  return true;
}

std::atomic<void (*)()> beforeRecordHook{nullptr};

// The answer to a request, under the recording turn: the earlier ports back,
// the record, then the earlier signal actions. The actions come back only
// once the record is written: until then a fault on another thread still
// reaches our signal handler, which waits for this record, instead of an
// earlier action that may end the process at once. Every failure is a
// failure reply; a record that could not be written leaves our signal
// handlers in place for the signal path.
bool answerRequest(const CRSMachExceptionReadOnlyContext* part, const process::ExceptionRequest* request) {
  CRSSDKLogWarn("Unregistering handler\n");
  if (!CRSMachExceptionUnregister(&part->originalPorts, part->mask)) {
    CRSSDKLogWarn("Failed to unregister\n");
    return false;
  }
  if (auto hook = beforeRecordHook.load(std::memory_order_acquire)) hook();
  CRSSDKLogWarn("Recording mach exception\n");
  if (!CRSMachExceptionRecord(part, request)) {
    CRSSDKLogWarn("Failed to record mach exception\n");
    return false;
  }
  CRSSDKLogWarn("Restoring original signal handlers\n");
  if (!CRSSignalSafeInstallPreexistingHandlers(&_crsContext->signal)) {
    CRSSDKLogWarn("Failed to restore signal handlers\n");
    return false;
  }
  return true;
}

bool dispatchRequest(const CRSMachExceptionReadOnlyContext* part, const process::ExceptionRequest* request) {
  CRSSDKLogWarn("Mach exception: 0x%x, count: %d, code: 0x%llx 0x%llx\n", static_cast<uint32_t>(request->exception),
                static_cast<int>(request->codeCount),
                static_cast<unsigned long long>(request->codeCount > 0 ? request->codes[0] : -1),
                static_cast<unsigned long long>(request->codeCount > 1 ? request->codes[1] : -1));
  if (request->task != process::currentTask()) {
    CRSSDKLogWarn("Mach exception task mis-match, returning failure\n");
    return false;
  }
  // Taken before the ports go back, so that a fault the signal handler gets
  // from now on waits for this record rather than claiming the crash first.
  const bool turn = CRSContextTakeRecordingTurn() == CRSRecordingTurn::taken;
  const bool recorded = answerRequest(part, request);
  if (turn) CRSContextEndRecordingTurn();
  return recorded;
}

}  // namespace

const char* CRSMachExceptionNameLookup(int exception) {
  switch (exception) {
    case process::kExceptionBadAccess: return "EXC_BAD_ACCESS";
    case process::kExceptionBadInstruction: return "EXC_BAD_INSTRUCTION";
    case process::kExceptionArithmetic: return "EXC_ARITHMETIC";
    case process::kExceptionBreakpoint: return "EXC_BREAKPOINT";
    case process::kExceptionGuard: return "EXC_GUARD";
    default: return nullptr;
  }
}

const char* CRSMachExceptionCodeNameLookup(int exception, int64_t firstCode) {
  if (exception != process::kExceptionBadAccess) return nullptr;
  if (firstCode == 1) return "KERN_INVALID_ADDRESS";
  if (firstCode == 2) return "KERN_PROTECTION_FAILURE";
  return nullptr;
}

void CRSMachExceptionInit(CRSMachExceptionReadOnlyContext* part, uint32_t extraMask) {
  if (part->path != nullptr && !process::unlinkFile(part->path) && process::lastError() != process::kNoSuchFile) {
    CRSSDKLogWarn("Unable to reset the mach exception file %s\n", process::errorText(process::lastError()));
  }
  if (!registerPorts(part, extraMask)) {
    CRSSDKLogWarn("Unable to register mach exception handler\n");
    return;
  }
  const char* failedStep = nullptr;
  int error = 0;
  void* stack = _crsContext ? _crsContext->machStack : nullptr;
  if (stack == nullptr ||
      !process::startServerThread(stack, kCRSStackSize, CRSMachExceptionServer, part, &failedStep, &error)) {
    CRSSDKLogWarn("%s %s\n", failedStep ? failedStep : "pthread_attr_setstack", process::errorText(error));
    CRSSDKLogWarn("Unable to start thread\n");
    CRSMachExceptionUnregister(&part->originalPorts, part->mask);
  }
}

bool CRSMachExceptionUnregister(const process::ExceptionPorts* saved, uint32_t mask) {
  for (uint32_t i = 0; saved != nullptr && i < saved->count; ++i) {
    if (!process::setExceptionPorts(saved->masks[i], saved->ports[i], saved->behaviors[i], saved->flavors[i])) {
      CRSSDKLogWarn("unable to restore original port: %d", static_cast<int>(saved->ports[i]));
    }
    mask &= ~saved->masks[i];
  }
  if (!process::setExceptionPorts(mask, 0, kCRSMachExceptionBehavior, kCRSMachExceptionFlavor)) {
    CRSSDKLogWarn("unable to unset unregistered mask: 0x%x", mask);
    return false;
  }
  return true;
}

bool CRSMachExceptionRecord(const CRSMachExceptionReadOnlyContext* part, const process::ExceptionRequest* request) {
  // The file is opened before the crash is claimed: a report that cannot be
  // written leaves the fault to the signal path, which ends the process by
  // the signal instead of with status 1. A second fault arriving while the
  // first one's record stands must not open it again: the fallback open
  // would empty the record the first fault wrote.
  if (CRSContextHasCrashed()) {
    CRSSDKLogWarn("Error: aborting mach exception handler because crash has already occurred\n");
    process::exitImmediately(1);
  }
  CRSFile file;
  if (!CRSFileInitReserved(&file, part->path)) {
    CRSSDKLogWarn("Unable to open mach exception file\n");
    return false;
  }
  if (CRSContextMarkAndCheckIfCrashed()) {
    CRSSDKLogWarn("Error: aborting mach exception handler because crash has already occurred\n");
    process::exitImmediately(1);
  }
  CRSFileWriteSectionStart(&file, CRSRecordSection::kMachException);
  CRSFileWriteHashStart(&file);
  CRSFileWriteHashEntryUint64(&file, CRSRecordKey::kException, static_cast<uint64_t>(request->exception));
  CRSFileWriteHashKey(&file, CRSRecordKey::kCodes);
  CRSFileWriteArrayStart(&file);
  for (uint32_t i = 0; i < request->codeCount && i < 2; ++i) {
    CRSFileWriteArrayEntryUint64(&file, static_cast<uint64_t>(request->codes[i]));
  }
  CRSFileWriteArrayEnd(&file);
  CRSFileWriteHashEntryString(&file, CRSRecordKey::kName, CRSMachExceptionNameLookup(request->exception));
  CRSFileWriteHashEntryString(
      &file, CRSRecordKey::kCodeName,
      CRSMachExceptionCodeNameLookup(request->exception, request->codeCount > 0 ? request->codes[0] : 0));
  CRSFileWriteHashEntryUint64(&file, CRSRecordKey::kOriginalPorts, part->originalPorts.count);
  CRSFileWriteHashEntryUint64(&file, CRSRecordKey::kTime, CRSWallTimeSeconds());
  CRSFileWriteHashEnd(&file);
  CRSFileWriteSectionEnd(&file);
  CRSThreadContext registers;
  static_assert(sizeof(registers) == sizeof(request->registers));
  __builtin_memcpy(static_cast<void*>(&registers), request->registers, sizeof(registers));
  CRSHandler(&file, request->thread, &registers);
  CRSFileClose(&file);
  return true;
}

void CRSMachExceptionServer(void* argument) {
  const auto* part = static_cast<const CRSMachExceptionReadOnlyContext*>(argument);
  process::setCurrentThreadName(kServerName);
  for (;;) {
    process::ExceptionRequest request;
    if (!process::receiveRequest(part->port, &request)) {
      CRSSDKLogWarn("Error receving mach_msg (%d)\n", process::lastError());
      CRSSDKLogWarn("Mach exception server thread exiting\n");
      return;
    }
    CRSSDKLogWarn("Accepted mach exception message\n");
    const bool recorded = dispatchRequest(part, &request);
    CRSSDKLogWarn("Sending exception reply\n");
    if (!process::replyRequest(request.id, recorded)) {
      CRSSDKLogWarn("mach_msg reply failed (%d)\n", process::lastError());
      CRSSDKLogWarn("Mach exception server thread exiting\n");
      return;
    }
    CRSSDKLogWarn("Exception reply delivered\n");
  }
}

void CRSMachExceptionCheckHandlers() {}

void CRSMachExceptionSetBeforeRecordHookForTesting(void (*hook)()) {
  beforeRecordHook.store(hook, std::memory_order_release);
}

}  // namespace tessera
