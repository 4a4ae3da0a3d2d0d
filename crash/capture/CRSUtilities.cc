/*
 * Carries the crash reporter's own log messages, decides which file names belong to it, removes
 * its files and resolves code addresses to names. The four printf-style functions each pass a
 * fixed level to one forwarding routine, which hands the message to the installed sink or, with
 * none set, to the internal log. Name checks build on each other: a record name is part of the
 * report file test, which is part of the wider own file test. Removal passes that wider set to the
 * file layer, then logs from its outcome.
 */
#include "crash/capture/CRSUtilities.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string_view>
#include <cstdio>
#include <optional>

#include "crash/capture/CRSSDKLog.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/process/DynamicLoader.h"

namespace tessera {
namespace {

// Null means the internal log is used. The release store pairs with the acquire load in forward,
// so whatever a thread prepared before installing a sink is visible to the thread that calls it. A
// call that has already loaded the old sink can still run it after the exchange.
std::atomic<CRSApplicationLogSink> applicationLogSink{nullptr};

// The internal log's level for a core level.
int sdkLogLevel(int64_t level) {
  // Levels need not match exactly: 6 from CRSInfoLog falls in the 5 to 6 band and gives info,
  // while 3 and anything lower gives error.
  if (level >= 7) return CRSSDKLogLevelDebug;
  if (level >= 5) return CRSSDKLogLevelInfo;
  if (level == 4) return CRSSDKLogLevelWarning;
  return CRSSDKLogLevelError;
}

void forward(int64_t level, const char* format, va_list args) {
  va_list copy;
  // The sink takes a pointer to a va_list. Where va_list is an array type, the parameter has
  // decayed and its address would have the wrong type, so a local copy is passed. It ends on
  // return, so a sink must not keep the pointer.
  va_copy(copy, args);
  if (CRSApplicationLogSink sink = applicationLogSink.load(std::memory_order_acquire)) {
    sink(level, format, &copy);
  } else {
    char text[1024];
    // Longer text is cut to 1023 characters plus the terminator.
    std::vsnprintf(text, sizeof(text), format, copy);
    // The finished text goes in as an argument, so a percent sign inside it is not read as a
    // format again.
    CRSSDKFileLog(sdkLogLevel(level), "%s\n", text);
  }
  va_end(copy);
}

}  // namespace

void CRSSetApplicationLogSink(CRSApplicationLogSink sink) {
  applicationLogSink.store(sink, std::memory_order_release);
}

void CRSDebugLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  forward(7, format, args);
  va_end(args);
}

void CRSInfoLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  forward(6, format, args);
  va_end(args);
}

void CRSWarningLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  forward(4, format, args);
  va_end(args);
}

void CRSErrorLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  forward(3, format, args);
  va_end(args);
}

const char* CRSSDKVersion() { return kCRSSDKVersionString; }

const std::string& CRSSDKGeneratorName() {
  static const std::string name = std::string("Rarivuviduv iOS SDK/") + CRSSDKVersion();
  return name;
}

namespace {

// The records a run writes in its report's folder.
constexpr std::string_view kRecordNames[] = {
    "metadata",         "binary_images",      "exception",          "signal",
    "mach_exception",   "custom_exception_a", "custom_exception_b", "errors_a",
    "errors_b",         "log_a",              "log_b",              "user_incremental_kv",
    "user_compacted_kv", "internal_incremental_kv", "internal_compacted_kv"};

bool isRecordName(std::string_view name) {
  constexpr std::string_view kExtension = ".crsrecord";
  if (!name.ends_with(kExtension)) return false;
  name.remove_suffix(kExtension.size());
  return std::find(std::begin(kRecordNames), std::end(kRecordNames), name) != std::end(kRecordNames);
}

// Leaves the name untouched when the suffix is absent, so callers may ignore the result for an
// optional suffix.
bool withoutSuffix(std::string_view* name, std::string_view suffix) {
  if (!name->ends_with(suffix)) return false;
  name->remove_suffix(suffix.size());
  return true;
}

bool isReportFileName(std::string_view name) {
  // The user log's compaction writes ".<record>.tmp" beside the record.
  if (name.starts_with(".") && withoutSuffix(&name, ".tmp")) {
    name.remove_prefix(1);
    return isRecordName(name);
  }
  // Compression is the outermost suffix and comes off first: "log_a.crsrecord.symbolicated.gz"
  // becomes "log_a.crsrecord.symbolicated", then "log_a.crsrecord", which is a record name.
  withoutSuffix(&name, ".gz");
  if (name == "sdk.log") return true;
  // At most one of the two is removed, so a name carrying both is not accepted.
  if (!withoutSuffix(&name, ".reserved")) withoutSuffix(&name, ".symbolicated");
  return isRecordName(name);
}

// A package the upload prepares: "<boundary UUID>.multipartmime".
constexpr std::string_view kPackageSuffix = ".multipartmime";

bool isOwnFileName(std::string_view name) {
  return isReportFileName(name) || name == "settings.json" || name == "cache-key.json" ||
         name == "launchmarker" || name == "previously-crashed" ||
         (name.ends_with(kPackageSuffix) &&
          foundation::uuidPart().matches(name.substr(0, name.size() - kPackageSuffix.size())));
}

}  // namespace

const foundation::OwnNames& CRSReportFileNames() {
  // Built once on first use and not deleted, so the returned reference stays valid even while
  // static objects are destroyed at exit.
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the crash reporter's report").parsedBy(isReportFileName).withTemporaries());
  return *own;
}

const foundation::OwnNames& CRSOwnFileNames() {
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the crash reporter").parsedBy(isOwnFileName).withTemporaries());
  return *own;
}

foundation::PlaceClearing CRSRemoveOwnFile(const std::string& path) {
  return foundation::removeOwnFileOrClear(*foundation::FileManager::defaultManager(), path, CRSOwnFileNames());
}

bool CRSUnlinkIfExists(const char* path) {
  if (!path) return false;
  const foundation::PlaceClearing cleared = CRSRemoveOwnFile(path);
  // A refusal is told from a failed removal by its reason text, so this must compare against the
  // same name set that CRSRemoveOwnFile passes.
  const bool notOwn =
      cleared.result == foundation::PlaceOutcome::kLeft && cleared.failure == foundation::notOwnReason(CRSOwnFileNames());
  if (notOwn) {
    CRSErrorLog("Kept %s at %s: %s", cleared.found.c_str(), path, cleared.failure.c_str());
  } else if (cleared.result == foundation::PlaceOutcome::kLeft && cleared.found.empty()) {
    CRSErrorLog("Failed to remove file %s: %s", path, cleared.failure.c_str());
  } else if (cleared.changedThePlace() && !cleared.found.empty()) {
    CRSErrorLog("Found %s where the file %s belongs: it is %s", cleared.found.c_str(), path,
                cleared.outcome().c_str());
  }
  // Compaction depends on this result: on false it drops its kept key-value set, since old
  // incremental lines may remain.
  return cleared.isClear();
}

bool CRSLookupFunctionAndImageName(uintptr_t address,
                                   const std::function<void(const std::string&, const std::string&)>& block) {
  std::string symbol, image;
  if (!process::lookupAddress(address, &symbol, &image)) return false;
  // The block runs before the return, and the strings it receives last just for that call.
  if (block) block(symbol.empty() ? "unknown" : symbol, image.empty() ? "unknown" : image);
  return true;
}

}  // namespace tessera
