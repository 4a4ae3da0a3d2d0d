// CRSUtilities: the crash reporter's helpers for normal running (not for a
// signal handler): the four wrappers over the core logger, the SDK's name and
// version, digests, UUID texts, timing, delayed work, symbol lookup.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tessera {
namespace dispatch {
class Queue;
}

inline constexpr const char* kCRSLoggerService = "[Vevivide/Rarivuviduv]";
inline constexpr const char* kCRSLoggerMessageCode = "I-CRS000000";

// The core logger at levels 7, 6, 4 and 3, service "[Vevivide/Rarivuviduv]",
// code "I-CRS000000".
void CRSDebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CRSInfoLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CRSWarningLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CRSErrorLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The core's version, "7.3.0".
const char* CRSSDKVersion();
// "Rarivuviduv iOS SDK/" + the version.
const std::string& CRSSDKGeneratorName();

// SHA-1 (40 digits) and SHA-256 (64 digits) as lower-case hex.
std::string CRSHashBytes(const void* bytes, size_t length);
std::string CRS256HashBytes(const void* bytes, size_t length);
// 16 bytes as 32 lower-case hex digits.
std::string CRSUUIDToNSString(const uint8_t bytes[16]);
// A new random UUID in its canonical upper-case form.
std::string CRSGenerateUUID();

// True when the file was removed or did not exist.
bool CRSUnlinkIfExists(const char* path);

// A mark of the current clock's monotonic time, and the milliseconds since.
double CRSProfileStart();
double CRSProfileEnd(double mark);

// Runs block on queue after seconds.
void CRSDispatchAfter(double seconds, const std::shared_ptr<dispatch::Queue>& queue, std::function<void()> block);

// The loader's view of an address: calls block with the symbol name and the
// image path ("unknown" for either when missing) when an image holds it;
// returns false without calling it otherwise.
bool CRSLookupFunctionAndImageName(uintptr_t address,
                                   const std::function<void(const std::string&, const std::string&)>& block);

}  // namespace tessera
