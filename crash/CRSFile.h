// CRSFile: the writer and reader of ".crsrecord" files, one JSON object per
// line, each with one key (the section name).
//
// The writer runs inside signal handlers: it takes no lock, uses no heap
// (unless buffering is asked for), and formats numbers and strings in small
// stack buffers. A handle is a plain record its caller owns, used by one
// writer at a time; several handles may write different files at once.
// Crash-time writers use unbuffered handles; buffered ones (user logging)
// belong to the logging queue.
//
// Plain strings are escaped the way JSON escapes them (quote, backslash and
// control characters), so a path or identifier holding one of them still
// gives a line the reader can parse. Hex-encoded strings carry what users and
// other libraries supply, as two lower-case digits per byte.
//
// The reader and the hex decoder are for normal running only (they allocate).
// A torn or malformed line is skipped; the lines around it are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessera {

inline constexpr size_t kCRSFileBufferSize = 1000;

struct CRSFile {
  int fd = -1;
  int collectionDepth = 0;
  bool needComma = false;
  bool bufferWrites = false;
  char* writeBuffer = nullptr;
  size_t writeBufferLength = 0;
  // The file's size when opened (append mode) plus every byte written since.
  uint64_t bytesWritten = 0;
  // Written into space reserved beforehand: cut to what was written at
  // closing.
  bool trimAtClose = false;
  // A write that did not go out whole: the file may end in part of a line.
  bool writeFailed = false;
};

// Crash files on a disk that fills up: set-up reserves the space of a crash
// file beside it (path + ".reserved", bytes allocated, nothing written), and
// the crash path writes into that space. False (errno kept) when the space
// cannot be had.
inline constexpr uint64_t kCRSReservedCrashFileBytes = 1024 * 1024;
bool CRSFileReserve(const char* path, uint64_t bytes);
// Opens the reserved space of path under path's own name, to write from its
// start; without a reservation, opens path for appending like
// CRSFileInitWithPathMode. Async-signal-safe.
bool CRSFileInitReserved(CRSFile* file, const char* path);

// Opens path for writing (mode 0644): appending when append, else truncating.
// With bufferWrites, writes collect in a 1,000-byte heap buffer written out
// when full and at closing. False (logged to sdk.log) when file or path is
// missing, the file cannot be opened or the buffer cannot be had.
bool CRSFileInitWithPathMode(CRSFile* file, const char* path, bool append, bool bufferWrites);
// The same in append mode.
bool CRSFileInit(CRSFile* file, const char* path, bool bufferWrites);
// Writes out the buffer, reports the byte count through bytesWritten and
// whether every write went out whole through allWritten (each when not
// null) and closes. False for an invalid handle or a failed close (the
// handle then keeps its descriptor and buffer).
bool CRSFileCloseWithOffset(CRSFile* file, uint64_t* bytesWritten, bool* allWritten = nullptr);
bool CRSFileClose(CRSFile* file);
bool CRSFileIsOpen(const CRSFile* file);

// Structure. A section is one line: {"name":<value>}\n.
void CRSFileWriteSectionStart(CRSFile* file, const char* name);
void CRSFileWriteSectionEnd(CRSFile* file);
void CRSFileWriteHashStart(CRSFile* file);
void CRSFileWriteHashEnd(CRSFile* file);
void CRSFileWriteArrayStart(CRSFile* file);
void CRSFileWriteArrayEnd(CRSFile* file);
void CRSFileWriteHashKey(CRSFile* file, const char* name);

// Hash entries: key, then value. A null string is written as null.
void CRSFileWriteHashEntryUint64(CRSFile* file, const char* key, uint64_t value);
void CRSFileWriteHashEntryInt64(CRSFile* file, const char* key, int64_t value);
void CRSFileWriteHashEntryString(CRSFile* file, const char* key, const char* value);
// Like the plain string entry, but writes nothing at all (not even the key)
// for a missing or empty value.
void CRSFileWriteHashEntryNSString(CRSFile* file, const char* key, const std::string* value);
void CRSFileWriteHashEntryHexEncodedString(CRSFile* file, const char* key, const char* value);
// The same for bytes that may hold NUL (a missing value is null).
void CRSFileWriteHashEntryHexEncodedBytes(CRSFile* file, const char* key, const void* bytes, size_t length);
void CRSFileWriteHashEntryBoolean(CRSFile* file, const char* key, bool value);

// Array entries.
void CRSFileWriteArrayEntryUint64(CRSFile* file, uint64_t value);
void CRSFileWriteArrayEntryString(CRSFile* file, const char* value);
void CRSFileWriteArrayEntryHexEncodedString(CRSFile* file, const char* value);

// Descriptor-level writers (no handle, no heap). The number writers use one
// write loop each.
bool CRSFileWriteUInt64NumberToFileDescriptor(int fd, uint64_t number, bool hex);
bool CRSFileWriteInt64NumberToFileDescriptor(int fd, int64_t number);
// Formats number into out (decimal or lower-case hex, no terminator) and
// returns the digit count. REQUIRES: out holds 20 characters.
size_t CRSFileFormatUInt64(uint64_t number, bool hex, char* out);

// The retried write loop: at most 50 calls of write, each with what remains;
// a short write continues with the rest, a call answering 0, a negative
// value or more than asked ends in failure. A zero-length write fails.
using CRSFileWriteFunction = long (*)(const void* bytes, size_t length, void* context);
bool CRSFileLoopWithWriteBlock(const void* bytes, size_t length, CRSFileWriteFunction write, void* context);
// The loop over a descriptor.
bool CRSFileWriteWithRetries(int fd, const void* bytes, size_t length);

// Reads every line of the file as JSON, in file order; lines that do not
// parse (torn, malformed, not UTF-8) are skipped without a message. Each
// parsed line goes through transform when given (nullopt drops it). None for
// a missing path or an unreadable file (removed first when
// deleteOnFailure).
using CRSFileTransform = std::function<std::optional<nlohmann::json>(nlohmann::json)>;
std::optional<std::vector<nlohmann::json>> CRSFileReadSections(const char* path, bool deleteOnFailure,
                                                               const CRSFileTransform& transform);

// Decodes pairs of hex digits (either case) from the start; decoding ends at
// the first pair holding another character, and an odd last character is
// ignored. None when the bytes are not valid UTF-8.
std::optional<std::string> CRSFileHexDecodeString(std::string_view text);
// The text the hex-encoded writers put between the quotes for bytes.
std::string CRSFileHexEncodeString(std::string_view bytes);

}  // namespace tessera
