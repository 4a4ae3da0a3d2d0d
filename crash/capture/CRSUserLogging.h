// CRSUserLogging: what the application tells the crash reporter while it
// runs (custom keys, log lines, recorded errors, custom exceptions) and the
// crash reporter's own internal keys, written into the current report
// directory as they happen so that they survive a crash with no work at
// crash time.
//
// Key-values go to an incremental file that is compacted into the compacted
// file every 64 writes; the compacted file is written beside it under a name
// starting with "." and renamed over, so a crash or a failed write during
// compaction loses no key. Logs, errors and custom exceptions go to pairs of
// A/B files: when the active one is full the other is emptied and becomes
// active, so a report holds at most one full earlier file of each kind.
//
// Thread-safety: every function may be called from any thread. All file work
// runs on the logging queue (CRSLoggingQueue()): recording calls wait for
// their write, and the compaction or A/B swap a write makes due runs in the
// same turn of the queue, right behind it.
// CRSUserLoggingWriteInternalKeyValue alone writes on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crash/capture/CRSContext.h"

namespace tessera {
namespace foundation {
class Error;
class Value;
}  // namespace foundation

inline constexpr uint32_t kCRSMaxIncrementalCount = 64;

// Key-values in the order their keys first appeared.
using CRSKeyValues = std::vector<std::pair<std::string, std::string>>;

// Active paths at the A files, counters 0, maximum incremental counts 64.
void CRSUserLoggingInit(CRSUserLoggingReadOnlyContext* readOnly, CRSUserLoggingWritableContext* writable);

// Records a key (required) and value (null removes the key) into the user or
// internal storage; nothing before the context is initialized.
void CRSUserLoggingRecordUserKeyValue(const char* key, const char* value);
void CRSUserLoggingRecordInternalKeyValue(const char* key, const char* value);
void CRSUserLoggingRecordKeyValue(const char* key, const char* value, CRSKeyValueStorage* storage,
                                  uint32_t* counter);
// Writes an internal key-value at once on the calling thread, without the
// initialisation test (start-up only).
void CRSUserLoggingWriteInternalKeyValue(const char* key, const char* value);
// Appends one "kv" line and counts it; the counter reaching the storage's
// maximum incremental count compacts the storage and resets the counter.
void CRSUserLoggingWriteKeyValue(const char* key, const char* value, CRSKeyValueStorage* storage,
                                 uint32_t* counter);

// The current key-values: the compacted file's, then the incremental file's
// changes on top (a null value removes). Keys and values stay hex unless
// decode, in which case entries that do not decode are dropped. None for a
// missing storage; empty when neither file exists.
std::optional<CRSKeyValues> CRSUserLoggingGetCompactedKVEntries(const CRSKeyValueStorage* storage, bool decode);
// Rewrites the compacted file with the current key-values (at most the
// storage's maximum count, in key order of first appearance) and removes the
// incremental file.
void CRSUserLoggingCompactKVEntries(const CRSKeyValueStorage* storage);

// Appends a "log" line with the message (printf-style) and the time in
// milliseconds. A message longer than the log storage's maximum size (in
// UTF-16 units) is cut to it on a code-point boundary, with a warning.
void CRSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CRSLogToStorage(const std::string& message);

// Appends an "error" line: domain, code, time, the calling thread's return
// addresses, and the user info and additional information as [key,
// description] pairs. Nothing before initialisation or with errors disabled.
void CRSUserLoggingRecordError(const foundation::Error* error, const foundation::Value* additionalInfo);

// Writes one section into the active file of an A/B storage (on the logging
// queue, waiting for it), then checks whether the files must swap.
void CRSUserLoggingWriteAndCheckABFiles(CRSABStorage* storage, const char** activePath,
                                        const std::function<void(CRSFile*)>& writer);
// Swaps to the other file (emptied first) once the active one is full: by
// size (fileSize above the maximum) or by count (the counter reached the
// maximum entries, then reset).
void CRSUserLoggingCheckAndSwapABFiles(CRSABStorage* storage, const char** activePath, uint64_t fileSize);

// The number of UTF-16 units of UTF-8 text (an invalid byte counts as one),
// and the longest prefix of it holding at most maxUnits units that ends on a
// code point, in bytes.
size_t CRSUTF16Length(const std::string& text);
size_t CRSUTF16PrefixBytes(const std::string& text, size_t maxUnits);

}  // namespace tessera
