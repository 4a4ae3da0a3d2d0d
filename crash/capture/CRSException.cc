/*
 * Turns a C++ exception that ends the process, or one the application reports, into an "exception"
 * section. On terminate, the handler puts the earlier handler back, rethrows the active exception
 * to learn its type and text, and hands both to the common recorder, which writes the section and
 * then the process capture into one file. Reported exceptions share the section writer but go
 * through the custom-exception storage. The terminate handler takes the earlier handler from the
 * context, so initialization has to come first.
 */
#include "crash/capture/CRSException.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "crash/capture/CRSDemangle.h"
#include "crash/capture/CRSProcess.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/capture/CRSSDKLog.h"
#include "crash/capture/CRSUserLogging.h"
#include "crash/capture/CRSUtilities.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/process/SignalSafeIO.h"

namespace tessera {
namespace {

// Falls back to the mangled name when demangling fails or gives nothing, so the record still
// identifies the type.
std::string demangledTypeName(const std::type_info* type) {
  if (type == nullptr) return "";
  const char* raw = type->name();
  std::optional<std::string> demangled = CRSDemangleCppSymbol(raw);
  return demangled && !demangled->empty() ? *demangled : std::string(raw);
}

void recordCpp(const std::string& name, const std::string& reason) {
  CRSExceptionRecord(CRSExceptionTypeCpp, name.c_str(), reason.c_str(), {}, true);
}

}  // namespace

const char* CRSExceptionNameForType(int type) {
  switch (type) {
    case CRSExceptionTypeObjectiveC: return "objective-c";
    case CRSExceptionTypeCpp: return "c++";
    case CRSExceptionTypeCustom: return "custom";
    default: return "unknown";
  }
}

void CRSExceptionInitialize(CRSExceptionReadOnlyContext* readOnly, uint32_t* customExceptionCount) {
  // A file that does not exist is the normal case and is not logged. An old record has to go
  // because the fallback open in CRSFileInitReserved appends.
  if (readOnly->path != nullptr && !process::unlinkFile(readOnly->path) &&
      process::lastError() != process::kNoSuchFile) {
    CRSSDKLogWarn("Unable to reset the exception file %s\n", process::errorText(process::lastError()));
  }
  readOnly->originalTerminateHandler = std::set_terminate(CRSTerminateHandler);
  if (customExceptionCount != nullptr) *customExceptionCount = 0;
}

void CRSTerminateHandler() {
  CRSSDKLogWarn("C++ terminate handler invoked\n");
  CRSTerminateHandlerFunction original = _crsContext ? _crsContext->exception.originalTerminateHandler : nullptr;
  // Happens if initialization ran while our handler was already installed. Keeping the value would
  // make the check below find the same handler in place and abort before anything is recorded.
  if (original == CRSTerminateHandler) {
    CRSSDKLogWarn("Error: original handler was set recursively\n");
    original = nullptr;
  }
  if (original != nullptr) {
    CRSSDKLogWarn("restoring pre-existing handler\n");
    // A second terminate finds the earlier handler already back in place:
    // it was recorded once, so it ends here.
    if (std::set_terminate(original) == original) {
      CRSSDKLogWarn("handler has already been restored, aborting\n");
      std::abort();
    }
  }
  // Runs after the earlier handler is back, so a std::terminate called during the recording goes
  // to that handler instead of re-entering this one.
  CRSCatchAndRecordActiveException();
  if (original != nullptr) {
    CRSSDKLogWarn("invoking pre-existing handler\n");
    original();
  }
  // Reached without an earlier handler or when that one returns; a terminate handler must not
  // return to its caller.
  CRSSDKLogWarn("aborting\n");
  std::abort();
}

void CRSCatchAndRecordActiveException() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  // This check must precede the rethrow: a bare throw with no active exception calls
  // std::terminate.
  if (type == nullptr) {
    CRSSDKLogWarn("no active exception\n");
    return;
  }
  if (reinterpret_cast<uintptr_t>(type) < kCRSLowestAddress) {
    CRSSDKLogWarn("Error: invalid parameter\n");
    return;
  }
  const std::string typeName = demangledTypeName(type);
  CRSSDKLogWarn("Recording exception of type '%s'\n", typeName.c_str());
  // Rethrowing lets the catch clauses sort the exception by type. The type name was taken
  // beforehand, so a std::runtime_error caught as std::exception is still recorded under its own
  // name.
  try {
    throw;
  } catch (const char* text) {
    recordCpp("const char *", text ? text : "");
  } catch (const std::string& text) {
    recordCpp("std::string", text);
  } catch (const std::exception& exception) {
    recordCpp(typeName, exception.what());
  } catch (const std::exception* exception) {
    recordCpp(typeName, exception ? exception->what() : "");
  } catch (...) {
    // Any other type has no text to ask for: a thrown int is recorded as "int" with an empty
    // reason.
    recordCpp(typeName, "");
  }
}

void CRSExceptionRecordModel(const RUDExceptionModel& model) {
  CRSExceptionRecord(CRSExceptionTypeCustom, model.name().c_str(), model.reason().c_str(), model.stackTrace(), false);
}

void CRSExceptionWrite(CRSFile* file, int type, const char* name, const char* reason, const CRSStackFrames& frames) {
  const double now = base::Clock::current()->wallTime();
  CRSFileWriteSectionStart(file, CRSRecordSection::kException);
  CRSFileWriteHashStart(file);
  CRSFileWriteHashEntryString(file, CRSRecordKey::kType, CRSExceptionNameForType(type));
  // Name and reason can hold arbitrary bytes, so they go out as hex; the type comes from a fixed
  // set of words and stays readable.
  CRSFileWriteHashEntryHexEncodedString(file, CRSRecordKey::kName, name);
  CRSFileWriteHashEntryHexEncodedString(file, CRSRecordKey::kReason, reason);
  // The fraction is dropped, so 12.9 becomes 12. A negative double must not be cast to an unsigned
  // type, hence the 0.
  CRSFileWriteHashEntryUint64(file, CRSRecordKey::kTime, now > 0 ? static_cast<uint64_t>(now) : 0);
  // Without frames, as for every C++ exception recorded here, the key is left out rather than
  // written with an empty array.
  if (!frames.empty()) {
    CRSFileWriteHashKey(file, CRSRecordKey::kFrames);
    CRSFileWriteArrayStart(file);
    for (const auto& frame : frames) {
      // Null entries vanish without a placeholder, so positions in the written array can differ
      // from those in the vector.
      if (!frame) continue;
      CRSFileWriteHashStart(file);
      CRSFileWriteHashEntryUint64(file, CRSRecordKey::kPc, frame->address());
      if (!frame->symbol().empty()) {
        CRSFileWriteHashEntryHexEncodedString(file, CRSRecordKey::kSymbol, frame->symbol().c_str());
      }
      CRSFileWriteHashEntryUint64(file, CRSRecordKey::kOffset, frame->offset());
      if (!frame->library().empty()) {
        CRSFileWriteHashEntryHexEncodedString(file, CRSRecordKey::kLibrary, frame->library().c_str());
      }
      if (!frame->fileName().empty()) {
        CRSFileWriteHashEntryHexEncodedString(file, CRSRecordKey::kFile, frame->fileName().c_str());
      }
      CRSFileWriteHashEntryUint64(file, CRSRecordKey::kLine, frame->lineNumber());
      CRSFileWriteHashEnd(file);
    }
    CRSFileWriteArrayEnd(file);
  }
  CRSFileWriteHashEnd(file);
  CRSFileWriteSectionEnd(file);
}

void CRSExceptionRecord(int type, const char* name, const char* reason, const CRSStackFrames& frames,
                        bool notifyDelegate) {
  if (!CRSContextIsInitialized()) return;
  const bool fatal = type == CRSExceptionTypeObjectiveC || type == CRSExceptionTypeCpp;
  CRSSDKLogWarn("Recording an exception structure (%d, %d)\n", notifyDelegate ? 1 : 0, fatal ? 1 : 0);
  if (fatal) {
    auto queue = CRSExceptionQueue();
    // Captures by reference, which holds only because the recorder waits for the block before its
    // arguments go out of scope.
    auto record = [&] {
      // One record at a time: a fault meanwhile waits for this one, and this
      // one for a fault's.
      const bool turn = CRSContextTakeRecordingTurn() == CRSRecordingTurn::taken;
      CRSFile file;
      if (!CRSFileInitReserved(&file, _crsContext->exception.path)) {
        CRSSDKLogWarn("Unable to open exception file\n");
      } else {
        CRSExceptionWrite(&file, type, name, reason, frames);
        // Uses the still open file, so the process capture follows the exception section in the
        // same record.
        CRSHandler(&file, process::currentThreadId(), nullptr);
        CRSFileClose(&file);
      }
      // A turn that was not obtained does not stop the recording, but it must not be ended here
      // either.
      if (turn) CRSContextEndRecordingTurn();
      // No delegate is ever set here; the notification has no receiver.
    };
    // A terminate on the exception queue itself records in place: waiting
    // for the queue there would never end.
    if (queue && !queue->isCurrent()) {
      queue->sync(record);
    } else {
      record();
    }
  } else {
    CRSUserLoggingWriteAndCheckABFiles(&_crsContext->logging.customExceptionStorage,
                                       &_crsWritableContext->logging.activeCustomExceptionPath,
                                       [&](CRSFile* file) { CRSExceptionWrite(file, type, name, reason, frames); });
  }
  CRSSDKLogWarn("Finished recording an exception structure\n");
}

// Only reports: a foreign handler is left installed. Without a context the check still runs, since
// only a known debugger skips it.
void CRSExceptionCheckHandlers() {
  if (_crsContext != nullptr && _crsContext->debuggerAttached) return;
  const std::terminate_handler current = std::get_terminate();
  if (current == CRSTerminateHandler) return;
  const auto address = reinterpret_cast<uintptr_t>(current);
  if (!CRSLookupFunctionAndImageName(address, [](const std::string& symbol, const std::string& image) {
        CRSWarningLog("Warning: std::get_terminate is '%s' in '%s'", symbol.c_str(), image.c_str());
      })) {
    CRSWarningLog("Warning: std::get_terminate is '%s' in '%s'", "unknown", "unknown");
  }
}

}  // namespace tessera
