// CRSReportUtilities: the next launch's helpers (normal running only):
// digests and UUID texts, timing, delayed work, and the connection of the
// crash reporter's application log (crash/capture/CRSUtilities.h) to the
// core logger.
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

// Sends the crash reporter's application log to the core logger. A program
// that links this file does so before main(); one that uses the capture's
// files alone may call it. Idempotent.
void CRSConnectApplicationLogToCore();

// SHA-1 (40 digits) and SHA-256 (64 digits) as lower-case hex.
std::string CRSHashBytes(const void* bytes, size_t length);
std::string CRS256HashBytes(const void* bytes, size_t length);
// 16 bytes as 32 lower-case hex digits.
std::string CRSUUIDToNSString(const uint8_t bytes[16]);
// A new random UUID in its canonical upper-case form.
std::string CRSGenerateUUID();

// text with its ASCII letters in lower case.
std::string CRSLowercased(std::string text);

// A mark of the current clock's monotonic time, and the milliseconds since.
double CRSProfileStart();
double CRSProfileEnd(double mark);

// Runs block on queue after seconds.
void CRSDispatchAfter(double seconds, const std::shared_ptr<dispatch::Queue>& queue, std::function<void()> block);

}  // namespace tessera
