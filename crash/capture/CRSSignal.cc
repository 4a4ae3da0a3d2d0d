#include "crash/capture/CRSSignal.h"

#include <string>

#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSProcess.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/capture/CRSSDKLog.h"
#include "crash/capture/CRSThreadContext.h"
#include "platform/process/DynamicLoader.h"
#include "platform/process/SignalSafeIO.h"
#include "platform/process/ThreadParking.h"

namespace tessera {

const int kCRSFatalSignals[kCRSSignalCount] = {
    process::kSignalAbort,       process::kSignalBus,          process::kSignalFloatingPoint,
    process::kSignalIllegalInstruction, process::kSignalSegmentation, process::kSignalBadSystemCall,
    process::kSignalTrap};

namespace {

void writeSignalSection(CRSFile* file, int signal, const process::SignalInfo* info, int savedErrno) {
  CRSFileWriteSectionStart(file, CRSRecordSection::kSignal);
  CRSFileWriteHashStart(file);
  if (info != nullptr) {
    CRSFileWriteHashEntryUint64(file, CRSRecordKey::kNumber, static_cast<uint64_t>(signal));
    // A negative code (a signal sent by a process) in two's complement.
    CRSFileWriteHashEntryUint64(file, CRSRecordKey::kCode, static_cast<uint64_t>(static_cast<int64_t>(info->code)));
    CRSFileWriteHashEntryUint64(file, CRSRecordKey::kAddress, info->address);
    CRSFileWriteHashEntryString(file, CRSRecordKey::kName, CRSSignalNameLookup(signal));
    CRSFileWriteHashEntryString(file, CRSRecordKey::kCodeName, CRSSignalCodeNameLookup(signal));
  }
  CRSFileWriteHashEntryUint64(file, CRSRecordKey::kErrno, static_cast<uint64_t>(savedErrno));
  CRSFileWriteHashEntryUint64(file, CRSRecordKey::kTime, CRSWallTimeSeconds());
  CRSFileWriteHashEnd(file);
  CRSFileWriteSectionEnd(file);
}

}  // namespace

const char* CRSSignalNameLookup(int number) {
  switch (number) {
    case process::kSignalIllegalInstruction: return "SIGILL";
    case process::kSignalTrap: return "SIGTRAP";
    case process::kSignalAbort: return "SIGABRT";
    case process::kSignalBus: return "SIGBUS";
    case process::kSignalFloatingPoint: return "SIGFPE";
    case process::kSignalSegmentation: return "SIGSEGV";
    case process::kSignalBadSystemCall: return "SIGSYS";
    default: return "UNKNOWN";
  }
}

const char* CRSSignalCodeNameLookup(int number) { return number == process::kSignalAbort ? "ABORT" : nullptr; }

void CRSSignalInstallAlternateStack(CRSSignalReadOnlyContext* part, void* stack) {
  process::AlternateStack previous;
  if (stack == nullptr || !process::setAlternateStack(stack, kCRSStackSize, &previous)) {
    CRSSDKLogWarn("Unable to setup stack %s\n", process::errorText(process::lastError()));
    return;
  }
  part->originalStack = previous;
}

void CRSSignalInstallHandlers(CRSSignalReadOnlyContext* part) {
  if (part->path != nullptr && !process::unlinkFile(part->path) && process::lastError() != process::kNoSuchFile) {
    CRSSDKLogWarn("Unable to reset the signal log file %s\n", process::errorText(process::lastError()));
  }
  process::setCrashHandlerFunction(CRSSignalHandler);
  for (size_t i = 0; i < kCRSSignalCount; ++i) {
    process::SignalAction previous;
    const bool installed = process::installCrashHandler(kCRSFatalSignals[i], &previous);
    if (!installed) {
      CRSSDKLogWarn("Unable to install handler for %d (%s)\n", kCRSFatalSignals[i],
                    process::errorText(process::lastError()));
    }
    part->originalActions[i] = process::SignalAction{};
    if (installed && process::actionHandlerAddress(previous) != 0) part->originalActions[i] = previous;
  }
}

void CRSSignalInitialize(CRSSignalReadOnlyContext* part) {
  CRSSignalInstallAlternateStack(part, _crsContext ? _crsContext->signalStack : nullptr);
  CRSSignalInstallHandlers(part);
}

void CRSSignalSafeRemoveHandlers(bool includingAbort) {
  for (int signal : kCRSFatalSignals) {
    if (signal == process::kSignalAbort && !includingAbort) continue;
    if (!process::setDefaultAction(signal)) {
      CRSSDKLogWarn("Unable to set default handler for %d (%s)\n", signal, process::errorText(process::lastError()));
    }
  }
}

bool CRSSignalSafeInstallPreexistingHandlers(const CRSSignalReadOnlyContext* part) {
  CRSSignalSafeRemoveHandlers(true);
  if (part == nullptr) return false;
  // A stack saved on another thread, or the one this thread runs on now, is
  // left as it is; a stack the kernel refuses fails the result but never
  // keeps the earlier actions from coming back.
  bool success = true;
  if (!process::restoreAlternateStack(part->originalStack)) {
    CRSSDKLogWarn("Unable to setup stack %s\n", process::errorText(process::lastError()));
    success = false;
  }
  for (size_t i = 0; i < kCRSSignalCount; ++i) {
    if (process::actionHandlerAddress(part->originalActions[i]) == 0) continue;
    if (!process::installAction(kCRSFatalSignals[i], part->originalActions[i])) {
      CRSSDKLogWarn("Unable to install handler for %d (%s)\n", kCRSFatalSignals[i],
                    process::errorText(process::lastError()));
      success = false;
    }
  }
  return success;
}

void CRSSignalHandler(int signal, const process::SignalInfo* info, const uint64_t* registers) {
  const int savedErrno = process::currentErrno();
  process::setErrno(0);
  CRSSDKLogWarn("Signal: %d\n", signal);
  // Our handlers stay in place until the record is written: a fault on
  // another thread meanwhile comes here and waits for the record, where the
  // default action would end the process with the record half-written.
  if (!process::unblockAllSignals()) {
    CRSSDKLogWarn("Unable to unmask signals - we risk infinite recursion here\n");
  }
  if (reinterpret_cast<uintptr_t>(info) < kCRSLowestAddress) info = nullptr;
  if (reinterpret_cast<uintptr_t>(registers) < kCRSLowestAddress) registers = nullptr;
  const bool raiseAgain = process::signalNeedsRaisingAgain(signal, info);
  if (_crsContext == nullptr) {
    CRSSignalSafeRemoveHandlers(true);
  } else if (CRSContextTakeRecordingTurn() == CRSRecordingTurn::nested) {
    // A fault inside this thread's own record: the default actions end the
    // process by it at once rather than entering the handler again.
    CRSSignalSafeRemoveHandlers(true);
  } else {
    // Waited for any record another thread was writing: one that was
    // written leaves the crash claimed.
    if (CRSContextMarkAndCheckIfCrashed()) {
      CRSSDKLogWarn("Error: aborting signal handler because crash has already occurred");
      process::exitImmediately(1);
    }
    CRSFile file;
    if (!CRSFileInitReserved(&file, _crsContext->signal.path)) {
      CRSSDKLogWarn("Unable to open signal file\n");
    } else {
      writeSignalSection(&file, signal, info, savedErrno);
      CRSThreadContext context;
      if (registers != nullptr) {
        static_assert(sizeof(CRSThreadContext) == 23 * sizeof(uint64_t));
        __builtin_memcpy(static_cast<void*>(&context), registers, sizeof(context));
      }
      CRSHandler(&file, process::currentThreadId(), registers != nullptr ? &context : nullptr);
      CRSFileClose(&file);
    }
    CRSSignalSafeInstallPreexistingHandlers(&_crsContext->signal);
    CRSContextEndRecordingTurn();
  }
  process::setErrno(savedErrno);
  // Returning delivers again only a fault that re-executes; a sent signal, a
  // trap or a bad system call is raised again so the earlier action sees it.
  if (raiseAgain) process::raiseOnCurrentThread(signal);
}

void CRSSignalCheckHandlers() {
  if (_crsContext != nullptr && _crsContext->debuggerAttached) return;
  for (int signal : kCRSFatalSignals) {
    process::SignalAction current;
    if (!process::readAction(signal, &current)) {
      static const char kUnreadable[] = "Unable to read signal handler\n";
      process::writeOnce(2, kUnreadable, sizeof(kUnreadable) - 1);
      continue;
    }
    if (process::actionIsCrashHandler(current)) continue;
    std::string symbol, image;
    const uintptr_t handler = process::actionHandlerAddress(current);
    const bool named =
        handler >= kCRSLowestAddress && process::lookupAddress(handler, &symbol, &image) && !symbol.empty();
    const std::string line = std::string("[Rarivuviduv] The signal ") + CRSSignalNameLookup(signal) +
                             " has a non-Rarivuviduv handler (" + (named ? symbol : std::string("(null)")) +
                             ").  This will interfere with reporting.\n";
    process::writeOnce(2, line.data(), line.size());
  }
}

}  // namespace tessera
