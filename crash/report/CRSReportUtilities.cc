/*
 * Gives the crash reporter's next-launch code its hex texts, its timing and its delayed work on
 * top of the platform layer. The application log is connected by a static initializer, so a
 * program that links this code need not make the call itself.
 */
#include "crash/report/CRSReportUtilities.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <string_view>

#include "core/RUDLogger.h"
#include "crash/capture/CRSSDKLog.h"
#include "crash/capture/CRSUtilities.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Uuid.h"
#include "platform/security/Digest.h"

namespace tessera {
namespace {

static_assert(std::string_view(kCRSSDKVersionString) == kRUDCoreVersionString,
              "the crash reporter reports the core's version");

void writeToCore(int64_t level, const char* format, va_list* args) {
  RUDLoggerWrite(level, kCRSLoggerService, kCRSLoggerMessageCode, format, args);
}

template <size_t N>
std::string hex(const std::array<uint8_t, N>& digest) {
  // Two digits a byte and one place for the terminator: a 20-byte SHA-1 needs 41 characters, a
  // 32-byte SHA-256 needs 65.
  char text[2 * N + 1];
  CRSSafeHexToString(digest.data(), N, text);
  return text;
}

}  // namespace

void CRSConnectApplicationLogToCore() { CRSSetApplicationLogSink(&writeToCore); }

namespace {
// Every program with the next-launch half has these helpers, and from its
// start the crash reporter's application log goes to the core logger.
[[maybe_unused]] const bool kApplicationLogConnected = (CRSConnectApplicationLogToCore(), true);
}  // namespace

std::string CRSHashBytes(const void* bytes, size_t length) { return hex(security::sha1(bytes, length)); }

std::string CRS256HashBytes(const void* bytes, size_t length) { return hex(security::sha256(bytes, length)); }

std::string CRSUUIDToNSString(const uint8_t bytes[16]) {
  char text[33];
  CRSSafeHexToString(bytes, 16, text);
  return text;
}

std::string CRSGenerateUUID() { return foundation::Uuid().uuidString(); }

double CRSProfileStart() {
  return std::chrono::duration<double>(base::Clock::current()->monotonicNow().time_since_epoch()).count();
}

// Marks are in seconds and the result in milliseconds: a mark of 10.0 read at 10.25 gives 250. The
// mark must come from CRSProfileStart, since another clock counts from another zero.
double CRSProfileEnd(double mark) { return (CRSProfileStart() - mark) * 1000.0; }

void CRSDispatchAfter(double seconds, const std::shared_ptr<dispatch::Queue>& queue, std::function<void()> block) {
  // Without a queue the block is dropped and never runs.
  if (queue) queue->after(seconds, std::move(block));
}

std::string CRSLowercased(std::string text) {
  // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values, for which
  // its behaviour is undefined.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace tessera
