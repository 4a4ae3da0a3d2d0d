// The names in a crash record (.crsrecord files, written by CRSFile.h and
// read by CRSFileReader.h): the section each line holds, and the keys of the
// sections' objects. Every writer, reader and test of the records takes them
// from here: a reader skips a section or key it does not know without a
// word, so a name typed twice, once misspelt, would lose what it names.
//
// Constants only: usable in signal handlers.
#pragma once

namespace tessera {

// The one key of a record's line.
struct CRSRecordSection {
  static constexpr const char* kApplication = "application";
  static constexpr const char* kDispatchQueueNames = "dispatch_queue_names";
  static constexpr const char* kError = "error";
  static constexpr const char* kException = "exception";
  static constexpr const char* kExecutable = "executable";
  static constexpr const char* kHost = "host";
  static constexpr const char* kIdentity = "identity";
  static constexpr const char* kKv = "kv";
  static constexpr const char* kLoad = "load";
  static constexpr const char* kLog = "log";
  static constexpr const char* kMachException = "mach_exception";
  static constexpr const char* kProcessStats = "process_stats";
  static constexpr const char* kRuntime = "runtime";
  static constexpr const char* kSignal = "signal";
  static constexpr const char* kStorage = "storage";
  static constexpr const char* kThreadNames = "thread_names";
  static constexpr const char* kThreads = "threads";
  static constexpr const char* kUnload = "unload";
};

// The keys inside the sections (the registers of a thread are named by
// CRSThreadContextRegisterName() beside the two below).
struct CRSRecordKey {
  static constexpr const char* kAbsoluteLogTimestamps = "absolute_log_timestamps";
  static constexpr const char* kActive = "active";
  static constexpr const char* kAddress = "address";
  static constexpr const char* kArchitecture = "architecture";
  static constexpr const char* kBase = "base";
  static constexpr const char* kBetaToken = "beta_token";
  static constexpr const char* kBuildVersion = "build_version";
  static constexpr const char* kBuiltSdkVersion = "built_sdk_version";
  static constexpr const char* kBundleId = "bundle_id";
  static constexpr const char* kCode = "code";
  static constexpr const char* kCodeName = "code_name";
  static constexpr const char* kCodes = "codes";
  static constexpr const char* kCrashInfoEntries = "crash_info_entries";
  static constexpr const char* kCrashed = "crashed";
  static constexpr const char* kCustomBundleId = "custom_bundle_id";
  static constexpr const char* kDisplayVersion = "display_version";
  static constexpr const char* kDomain = "domain";
  static constexpr const char* kEncrypted = "encrypted";
  static constexpr const char* kErrno = "errno";
  static constexpr const char* kException = "exception";
  static constexpr const char* kExtensionId = "extension_id";
  static constexpr const char* kExtraInfo = "extra_info";
  static constexpr const char* kFile = "file";
  static constexpr const char* kFrames = "frames";
  static constexpr const char* kFree = "free";
  static constexpr const char* kFreeMemCamelCase = "freeMem";  // kFreeMem again, in the spelling some readers take
  static constexpr const char* kFreeMem = "free_mem";
  static constexpr const char* kGenerator = "generator";
  static constexpr const char* kInactive = "inactive";
  static constexpr const char* kInfo = "info";
  static constexpr const char* kInstallId = "install_id";
  static constexpr const char* kKey = "key";
  static constexpr const char* kLibrary = "library";
  static constexpr const char* kLine = "line";
  static constexpr const char* kLocale = "locale";
  static constexpr const char* kMachine = "machine";
  static constexpr const char* kMinimumSdkVersion = "minimum_sdk_version";
  static constexpr const char* kModel = "model";
  static constexpr const char* kMsg = "msg";
  static constexpr const char* kName = "name";
  static constexpr const char* kNumber = "number";
  static constexpr const char* kObjcSelector = "objc_selector";
  static constexpr const char* kOffset = "offset";
  static constexpr const char* kOriginalPorts = "original_ports";
  static constexpr const char* kOsBuildVersion = "os_build_version";
  static constexpr const char* kOsDisplayVersion = "os_display_version";
  static constexpr const char* kPartialRegisters = "partial_registers";
  static constexpr const char* kPath = "path";
  static constexpr const char* kPc = "pc";
  static constexpr const char* kPlatform = "platform";
  static constexpr const char* kRawSymbol = "raw_symbol";
  static constexpr const char* kReason = "reason";
  static constexpr const char* kRegisters = "registers";
  static constexpr const char* kRepeatCount = "repeat_count";
  static constexpr const char* kRepeatedPc = "repeated_pc";
  static constexpr const char* kResident = "resident";
  static constexpr const char* kRip = "rip";
  static constexpr const char* kRsp = "rsp";
  static constexpr const char* kSessionId = "session_id";
  static constexpr const char* kSize = "size";
  static constexpr const char* kStacktrace = "stacktrace";
  static constexpr const char* kStartedAt = "started_at";
  static constexpr const char* kSymbol = "symbol";
  static constexpr const char* kSysTime = "sys_time";
  static constexpr const char* kTime = "time";
  static constexpr const char* kTotal = "total";
  static constexpr const char* kType = "type";
  static constexpr const char* kUncaptured = "uncaptured";
  static constexpr const char* kUserTime = "user_time";
  static constexpr const char* kUuid = "uuid";
  static constexpr const char* kValue = "value";
  static constexpr const char* kVirtual = "virtual";
  static constexpr const char* kWired = "wired";
};

}  // namespace tessera
