/*
 * Helpers around logging, digests, file removal, timing and symbol lookup that pass the real work
 * to the core logger and the platform layer. The four log functions differ only in the level they
 * hand to forward, and the two digest functions share hex. The one piece of state is the generator
 * name, built on first use.
 */
#include "crash/CRSUtilities.h"

#include <chrono>
#include <cstdarg>

#include "core/RUDLogger.h"
#include "crash/CRSSDKLog.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Uuid.h"
#include "platform/process/DynamicLoader.h"
#include "platform/security/Digest.h"

namespace tessera {
namespace {

// The logger takes a pointer to a va_list. Where va_list is an array type, as on x86-64, the
// parameter args has decayed to a pointer and &args has another type, so the address of a local
// copy is passed.
void forward(int64_t level, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  RUDLoggerWrite(level, kCRSLoggerService, kCRSLoggerMessageCode, format, &copy);
  va_end(copy);
}

template <size_t N>
std::string hex(const std::array<uint8_t, N>& digest) {
  // Two digits per byte plus the terminator that the conversion to std::string needs: a 20-byte
  // SHA-1 digest takes 41 characters.
  char text[2 * N + 1];
  CRSSafeHexToString(digest.data(), N, text);
  return text;
}

}  // namespace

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

const char* CRSSDKVersion() { return kRUDCoreVersionString; }

const std::string& CRSSDKGeneratorName() {
  static const std::string name = std::string("Rarivuviduv iOS SDK/") + CRSSDKVersion();
  return name;
}

std::string CRSHashBytes(const void* bytes, size_t length) { return hex(security::sha1(bytes, length)); }

std::string CRS256HashBytes(const void* bytes, size_t length) { return hex(security::sha256(bytes, length)); }

std::string CRSUUIDToNSString(const uint8_t bytes[16]) {
  char text[33];
  CRSSafeHexToString(bytes, 16, text);
  return text;
}

std::string CRSGenerateUUID() { return foundation::Uuid().uuidString(); }

bool CRSUnlinkIfExists(const char* path) {
  if (!path) return false;
  auto files = foundation::FileManager::defaultManager();
  if (!files->fileExists(path)) return true;
  return files->removeItem(path);
}

double CRSProfileStart() {
  return std::chrono::duration<double>(base::Clock::current()->monotonicNow().time_since_epoch()).count();
}

// mark must come from CRSProfileStart, in seconds: a mark of 12.5 read again at 12.75 gives 250.0.
double CRSProfileEnd(double mark) { return (CRSProfileStart() - mark) * 1000.0; }

void CRSDispatchAfter(double seconds, const std::shared_ptr<dispatch::Queue>& queue, std::function<void()> block) {
  // Without a queue the block is dropped and never runs.
  if (queue) queue->after(seconds, std::move(block));
}

bool CRSLookupFunctionAndImageName(uintptr_t address,
                                   const std::function<void(const std::string&, const std::string&)>& block) {
  std::string symbol, image;
  if (!process::lookupAddress(address, &symbol, &image)) return false;
  // Each name falls back on its own, so a known image with no symbol still reports its path.
  if (block) block(symbol.empty() ? "unknown" : symbol, image.empty() ? "unknown" : image);
  return true;
}

}  // namespace tessera
