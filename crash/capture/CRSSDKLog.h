// CRSSDKLog: the crash reporter's internal log, "sdk.log" in the current
// report directory, and the small helpers the crash-time code shares (hex,
// safe reads of our own memory, string copies into the crash-time memory,
// identifier redaction).
//
// The log is written with a minimal formatter straight to a descriptor, so
// it works inside a signal handler: each message is assembled in a stack
// buffer and written with one write call (longer messages than the buffer in
// a few), so concurrent lines do not interleave. The file is opened when
// set-up stores its path (CRSSDKLogOpen), never lazily under a lock a
// handler could find held.
//
// Thread-safety: CRSSDKFileLog, the hex helpers, CRSReadMemory,
// CRSReadString, CRSWallTimeSeconds and CRSRedactUUID are async-signal-safe and may be called
// from any thread. CRSSDKLogOpen and CRSDupString run during set-up.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera {

enum CRSSDKLogLevel : int {
  CRSSDKLogLevelDebug = 1,
  CRSSDKLogLevelInfo = 2,
  CRSSDKLogLevelWarning = 3,
  CRSSDKLogLevelError = 4,
};

// Copies path into the read-only region as the log path and opens it for
// appending (create, mode 0644) into the writable context. False when the
// context is missing or the file cannot be opened (messages are then
// dropped).
bool CRSSDKLogOpen(const char* path);

// A capture's messages in few writes: from CRSSDKLogBeginBatch on, the
// calling thread's messages collect in buffer (the capture's own memory) and
// reach the log each time it fills and at CRSSDKLogEndBatch, which that
// thread must reach before the memory goes. Messages of other threads are
// written at once as always. Async-signal-safe.
void CRSSDKLogBeginBatch(char* buffer, size_t capacity);
void CRSSDKLogEndBatch();

// Writes one message when its level is at least the writable context's
// minimum level and the log is open. The formatter knows "%d" and "%i"
// (signed), "%u", "%x" (unsigned, hex lower-case), "%p" ("0x" and hex), "%s"
// ("(null)" for a missing string), "%c" and "%%", each with the length
// modifiers "l", "ll" and "z" (64-bit arguments); any other conversion is
// written as it stands and takes no argument.
void CRSSDKFileLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define CRSSDKLOG_AT(level, prefix, format, ...) \
  ::tessera::CRSSDKFileLog(level, prefix "[%s:%d] " format, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define CRSSDKLogDebug(format, ...) CRSSDKLOG_AT(1, "DEBUG ", format __VA_OPT__(, ) __VA_ARGS__)
#define CRSSDKLogInfo(format, ...) CRSSDKLOG_AT(2, "INFO  ", format __VA_OPT__(, ) __VA_ARGS__)
#define CRSSDKLogWarn(format, ...) CRSSDKLOG_AT(3, "WARN  ", format __VA_OPT__(, ) __VA_ARGS__)
#define CRSSDKLogError(format, ...) CRSSDKLOG_AT(4, "ERROR ", format __VA_OPT__(, ) __VA_ARGS__)

// Two lower-case hex digits of byte into output[0..1].
void CRSHexFromByte(uint8_t byte, char output[2]);
// Clears output, then writes two lower-case digits per byte and a
// terminator. REQUIRES: output holds 2 * length + 1 characters.
void CRSSafeHexToString(const uint8_t* bytes, size_t length, char* output);
// 0-15 for "0"-"9", "a"-"f", "A"-"F"; 255 for anything else.
uint8_t CRSHexDigitValue(char character);

// The first page is never mapped: a pointer, register or handler below it is
// no address (a null or a small number where an address should be).
inline constexpr uintptr_t kCRSLowestAddress = 4096;

// Copies length bytes of our own memory; false below kCRSLowestAddress or for
// an unreadable byte, never a fault.
bool CRSReadMemory(uintptr_t source, void* destination, size_t length);
// Checks a terminated string is readable within maxLength bytes; *output is
// then the source itself. See process::readString.
bool CRSReadString(uintptr_t source, const char** output, size_t maxLength);

// The kernel's wall clock in whole seconds since 1970, 0 when it cannot be
// read: the time a crash-time record gives.
uint64_t CRSWallTimeSeconds();

// A copy of string in the crash-time read-only region (the C heap once the
// region is full or protected); none for none.
const char* CRSDupString(const char* string);

// Replaces the characters other than "-" of the first parenthesised
// 36-character identifier with "*", in place. Returns the position of its
// closing parenthesis, or null when there is none.
char* CRSRedactUUID(char* string);

}  // namespace tessera
