#include "crash/capture/CRSUtilities.h"

#include <atomic>
#include <cstdio>
#include <optional>

#include "crash/capture/CRSSDKLog.h"
#include "platform/foundation/FileManager.h"
#include "platform/process/DynamicLoader.h"

namespace tessera {
namespace {

std::atomic<CRSApplicationLogSink> applicationLogSink{nullptr};

// The internal log's level for a core level.
int sdkLogLevel(int64_t level) {
  if (level >= 7) return CRSSDKLogLevelDebug;
  if (level >= 5) return CRSSDKLogLevelInfo;
  if (level == 4) return CRSSDKLogLevelWarning;
  return CRSSDKLogLevelError;
}

void forward(int64_t level, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  if (CRSApplicationLogSink sink = applicationLogSink.load(std::memory_order_acquire)) {
    sink(level, format, &copy);
  } else {
    char text[1024];
    std::vsnprintf(text, sizeof(text), format, copy);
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

foundation::PlaceClearing CRSRemoveOwnFile(const std::string& path) {
  auto files = foundation::FileManager::defaultManager();
  std::optional<foundation::FileAttributes> attributes = files->attributesOfItem(path);
  if (!attributes || !attributes->isRegularFile) return foundation::clearStatePlace(*files, path);
  foundation::PlaceClearing removed;
  removed.path = path;
  // Unlinked, never removed recursively: a folder that took the file's
  // place meanwhile fails the unlink and stays whole.
  if (files->removeEntry(path, &removed.error)) {
    removed.result = foundation::PlaceOutcome::kRemoved;
  } else if (removed.error.code() == foundation::kFileNoSuchFileError) {
    removed.error = foundation::Error();
  } else {
    removed.result = foundation::PlaceOutcome::kLeft;
    removed.failure = removed.error.description();
  }
  return removed;
}

bool CRSUnlinkIfExists(const char* path) {
  if (!path) return false;
  const foundation::PlaceClearing cleared = CRSRemoveOwnFile(path);
  if (cleared.result == foundation::PlaceOutcome::kLeft && cleared.found.empty()) {
    CRSErrorLog("Failed to remove file %s: %s", path, cleared.failure.c_str());
  } else if (cleared.changedThePlace() && !cleared.found.empty()) {
    CRSErrorLog("Found %s where the file %s belongs: it is %s", cleared.found.c_str(), path,
                cleared.outcome().c_str());
  }
  return cleared.isClear();
}

bool CRSLookupFunctionAndImageName(uintptr_t address,
                                   const std::function<void(const std::string&, const std::string&)>& block) {
  std::string symbol, image;
  if (!process::lookupAddress(address, &symbol, &image)) return false;
  if (block) block(symbol.empty() ? "unknown" : symbol, image.empty() ? "unknown" : image);
  return true;
}

}  // namespace tessera
