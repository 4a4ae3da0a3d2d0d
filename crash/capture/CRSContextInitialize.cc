/*
 * Builds the process-wide crash context once per launch and writes the run's metadata file.
 * CRSContextInitialize allocates the context, opens the SDK log and puts the alternate signal
 * stack on the calling thread, then hands the other steps to a global queue as one group. The
 * steps that fill the read-only context write different fields of it, and they take no lock. The
 * group's notification, not the waiting caller, marks the context initialized and protects it, so
 * a step that writes there has to belong to the group. The metadata writer also serves later
 * updates, working from the input it is given.
 */
#include "crash/capture/CRSContextInitialize.h"

#include <algorithm>
#include <memory>

#include "crash/capture/CRSBinaryImage.h"
#include "crash/capture/CRSContext.h"
#include "crash/capture/CRSException.h"
#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSHost.h"
#include "crash/capture/CRSMachException.h"
#include "crash/capture/CRSProcess.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/capture/CRSSDKLog.h"
#include "crash/capture/CRSSignal.h"
#include "crash/capture/CRSUserLogging.h"
#include "crash/capture/CRSUtilities.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Value.h"
#include "platform/process/SafeMemory.h"
#include "platform/process/SignalSafeIO.h"
#include "platform/process/ThreadParking.h"
#include "platform/system/Bundle.h"
#include "platform/system/Sandbox.h"

namespace tessera {
namespace {

constexpr double kSetupWaitSeconds = 5.0;

std::string joined(const std::string& directory, const char* name) { return directory + "/" + name; }

// The joined path is a temporary that dies with the statement, so the context has to keep the
// duplicate and not the c_str() pointer.
const char* dupPath(const std::string& directory, const char* name) {
  return CRSDupString(joined(directory, name).c_str());
}

// The braces below fill the storage structs by position. For an A/B storage the order is both
// paths, maxSize, maxEntries, restrictBySize and entryCount, so reordering the fields in
// CRSContext.h could swap limits here without a compile error.
void fillLogging(const CRSContextInitData& input) {
  CRSUserLoggingReadOnlyContext& logging = _crsContext->logging;
  CRSWritableContext* writable = _crsWritableContext;
  const std::string& root = input.rootPath;
  logging.userKVStorage = {dupPath(root, "user_incremental_kv.crsrecord"), dupPath(root, "user_compacted_kv.crsrecord"),
                           kCRSMaxIncrementalCount, input.maxKeyValues};
  logging.internalKVStorage = {dupPath(root, "internal_incremental_kv.crsrecord"),
                               dupPath(root, "internal_compacted_kv.crsrecord"), kCRSMaxIncrementalCount, 32};
  // The log is limited by size, so its entry limit is 0 and it has no counter. The error and
  // custom-exception storages are the reverse: size 0, an entry limit and a counter.
  logging.logStorage = {dupPath(root, "log_a.crsrecord"), dupPath(root, "log_b.crsrecord"), input.maxLogSize, 0, true,
                        nullptr};
  // The counter goes on changing after set-up, so it lives in the writable context and only its
  // address is stored here. With errors disabled the limit becomes 0, but the paths are filled all
  // the same.
  logging.errorStorage = {dupPath(root, "errors_a.crsrecord"),
                          dupPath(root, "errors_b.crsrecord"),
                          0,
                          input.errorsEnabled ? input.maxErrorLogSize : 0,
                          false,
                          &writable->logging.errorsCount};
  logging.customExceptionStorage = {dupPath(root, "custom_exception_a.crsrecord"),
                                    dupPath(root, "custom_exception_b.crsrecord"),
                                    0,
                                    input.maxCustomExceptions,
                                    false,
                                    &writable->exceptionCustomExceptionCount};
  CRSUserLoggingInit(&logging, &writable->logging);
}

// The crash files get their space now, while there is room: a disk that
// fills later still takes the crash's record. A launch that cannot have it
// says so once and goes on without.
void reserveCrashFiles(const std::string& root) {
  for (const char* path : {_crsContext->signal.path, _crsContext->machException.path, _crsContext->exception.path}) {
    if (CRSFileReserve(path, kCRSReservedCrashFileBytes)) continue;
    // Taken before the two log calls, since either could change the last error.
    const char* reason = process::errorText(process::lastError());
    CRSSDKLogWarn("Unable to reserve space for crash files: %s\n", reason);
    CRSErrorLog("Unable to reserve %llu bytes for each crash file in %s (%s): a crash on a full disk may leave no "
                "record",
                static_cast<unsigned long long>(kCRSReservedCrashFileBytes), root.c_str(), reason);
    // The first failure ends the loop, so the files after it are not tried.
    return;
  }
}

// A crash can arrive as soon as a handler is in place, so each path is stored in the context
// before the call that gets its struct.
void installHandlers(const CRSContextInitData& input) {
  const std::string& root = input.rootPath;
  process::installParkingHandler();
  _crsContext->signal.path = dupPath(root, "signal.crsrecord");
  CRSSignalInstallHandlers(&_crsContext->signal);
  _crsContext->machException.path = dupPath(root, "mach_exception.crsrecord");
  CRSMachExceptionInit(&_crsContext->machException, input.machExceptionMask);
  _crsContext->exception.path = dupPath(root, "exception.crsrecord");
  // Switching custom exceptions off sets their limit to 0; the initialisation below still runs,
  // with the same path.
  _crsContext->exception.maxCustomExceptions = input.customExceptionsEnabled ? input.maxCustomExceptions : 0;
  CRSExceptionInitialize(&_crsContext->exception, &_crsWritableContext->exceptionCustomExceptionCount);
  // Has to follow the three path assignments above, because it reads the paths back from the
  // context.
  reserveCrashFiles(root);
}

void writeIdentity(CRSFile* file, const CRSContextInitData& input) {
  const double now = base::Clock::current()->wallTime();
  CRSFileWriteSectionStart(file, CRSRecordSection::kIdentity);
  CRSFileWriteHashStart(file);
  CRSFileWriteHashEntryString(file, CRSRecordKey::kGenerator, CRSSDKGeneratorName().c_str());
  CRSFileWriteHashEntryString(file, CRSRecordKey::kDisplayVersion, CRSSDKVersion());
  CRSFileWriteHashEntryString(file, CRSRecordKey::kBuildVersion, CRSSDKVersion());
  // Converting a negative double to an unsigned integer is undefined, so a clock set before the
  // epoch is written as 0. Fractions are cut off: 1700.9 becomes 1700.
  CRSFileWriteHashEntryUint64(file, CRSRecordKey::kStartedAt, now > 0 ? static_cast<uint64_t>(now) : 0);
  CRSFileWriteHashEntryString(file, CRSRecordKey::kSessionId, input.sessionId.c_str());
  CRSFileWriteHashEntryString(file, CRSRecordKey::kInstallId, input.installId.c_str());
  CRSFileWriteHashEntryString(file, CRSRecordKey::kBetaToken, input.betaToken.c_str());
  CRSFileWriteHashEntryBoolean(file, CRSRecordKey::kAbsoluteLogTimestamps, true);
  CRSFileWriteHashEnd(file);
  CRSFileWriteSectionEnd(file);
}

void writeApplication(CRSFile* file) {
  auto bundle = system::Bundle::main();
  // Without a main bundle the three values are empty strings, and the section is still written
  // with the same keys.
  std::string identifier = bundle ? bundle->bundleIdentifier() : std::string();
  // A slash becomes an underscore, so "com/a" is recorded as "com_a".
  std::replace(identifier.begin(), identifier.end(), '/', '_');
  const std::string build = bundle ? bundle->version() : std::string();
  const std::string display = bundle ? bundle->shortVersionString() : std::string();
  CRSFileWriteSectionStart(file, CRSRecordSection::kApplication);
  CRSFileWriteHashStart(file);
  CRSFileWriteHashEntryString(file, CRSRecordKey::kBundleId, identifier.c_str());
  CRSFileWriteHashEntryString(file, CRSRecordKey::kCustomBundleId, nullptr);
  CRSFileWriteHashEntryString(file, CRSRecordKey::kBuildVersion, build.c_str());
  CRSFileWriteHashEntryString(file, CRSRecordKey::kDisplayVersion, display.c_str());
  // No app of ours runs as an extension.
  CRSFileWriteHashEntryString(file, CRSRecordKey::kExtensionId, nullptr);
  CRSFileWriteHashEnd(file);
  CRSFileWriteSectionEnd(file);
}

}  // namespace

bool CRSContextRecordMetadata(const char* path, const CRSContextInitData& input) {
  if (path == nullptr) return false;
  // A missing file is the normal case on a first write, so it is not logged. After any other
  // unlink error the open below is still tried.
  if (!process::unlinkFile(path) && process::lastError() != process::kNoSuchFile) {
    CRSSDKLogWarn("Unable to unlink existing metadata file %s\n", process::errorText(process::lastError()));
  }
  CRSFile file;
  if (!CRSFileInit(&file, path, false)) {
    CRSSDKLogWarn("Unable to open metadata file %s\n", process::errorText(process::lastError()));
    return false;
  }
  writeIdentity(&file, input);
  // From here on a section that fails is logged and the next one is still written, so true means
  // that the file was opened, not that it is complete.
  if (!CRSHostRecord(&file)) CRSSDKLogWarn("Unable to write out host metadata\n");
  writeApplication(&file);
  if (!CRSBinaryImageRecordMainExecutable(&file)) CRSSDKLogWarn("Unable to write out executable metadata\n");
  CRSFileClose(&file);
  return true;
}

void CRSContextUpdateMetadata(const CRSContextInitData& input) {
  // The empty check comes first because joining an empty root would give "/metadata.crsrecord", a
  // path at the top of the file system.
  if (input.rootPath.empty() || !CRSContextRecordMetadata(joined(input.rootPath, "metadata.crsrecord").c_str(), input)) {
    CRSErrorLog("Unable to update context metadata");
  }
}

bool CRSContextInitialize(const CRSContextInitData& given) {
  // The steps keep their own copy: they may outlive a timed-out wait.
  auto input = std::make_shared<const CRSContextInitData>(given);
  CRSContextAllocate();
  // CRSContextAllocate returns nothing, so a null pointer is how a failed allocation shows. It has
  // to be checked before the first use of _crsContext below.
  if (input->rootPath.empty() || _crsContext == nullptr) return false;

  const std::string logPath = joined(input->rootPath, "sdk.log");
  // An earlier log that cannot be removed is reported, but set-up goes on.
  if (!process::unlinkFile(logPath.c_str()) && process::lastError() != process::kNoSuchFile) {
    CRSErrorLog("Unable to write initialize SDK write paths %s", process::errorText(process::lastError()));
  }
  CRSSDKLogOpen(logPath.c_str());
  _crsContext->debuggerAttached = CRSProcessDebuggerAttached();
  _crsContext->delegate = input->delegate;
  // Decided once and captured by the handler step, so the alternate stack and the handlers are
  // either both installed or both skipped.
  const bool installing = !_crsContext->debuggerAttached;
  // Done before the group starts, so the stack is in place before the handler step can run.
  if (installing) CRSSignalInstallAlternateStack(&_crsContext->signal, _crsContext->signalStack);

  auto group = dispatch::Group::create();
  auto queue = dispatch::Queue::global();
  // The steps may run at the same time and in any order, so a step must not count on a field that
  // another one fills.
  group->async(queue, [input] {
    _crsContext->host.documentDirectory = CRSDupString(system::documentsDirectory().c_str());
    _crsContext->host.pageSize = process::pageSize();
  });
  group->async(queue, [input] { fillLogging(*input); });
  group->async(queue, [input] {
    _crsContext->binaryimage.path = dupPath(input->rootPath, "binary_images.crsrecord");
    CRSBinaryImageInit(&_crsContext->binaryimage, &_crsWritableContext->binaryImage);
  });
  group->async(queue, [input] {
    // An empty root leaves the full path null instead of making it "/previously-crashed".
    if (input->previouslyCrashedFileRootPath.empty()) return;
    _crsContext->previouslyCrashedFileFullPath = dupPath(input->previouslyCrashedFileRootPath, "previously-crashed");
  });
  group->async(queue, [input, installing] {
    if (installing) {
      installHandlers(*input);
    } else {
      CRSSDKLogWarn("Debugger present - not installing handlers\n");
    }
  });
  group->async(queue, [input] {
    if (!CRSContextRecordMetadata(joined(input->rootPath, "metadata.crsrecord").c_str(), *input)) {
      CRSSDKLogWarn("Unable to record context metadata\n");
    }
  });
  // Registered after the last async call, so that it waits for all six steps. Protecting the
  // region any earlier would make a step that still writes to the read-only context fault.
  group->notify(queue, [] { CRSContextCompleteInitialization(); });
  // A timeout changes nothing but the log. Completion runs as its own queued block, so
  // CRSContextIsInitialized can still be false when this function returns, even after a wait that
  // succeeded.
  if (!group->wait(kSetupWaitSeconds)) CRSSDKLogWarn("Error: Delayed initialization\n");
  return true;
}

}  // namespace tessera
