// CRSFile: the writer of ".crsrecord" files, one JSON object per line, each
// with one key (the section name).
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
// The reader is CRSFileReader.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessera {

inline constexpr size_t kCRSFileBufferSize = 1000;

struct CRSFile {
  int fd = -1;
  int collectionDepth = 0;
  bool needComma = false;
  bool bufferWrites = false;
  char* writeBuffer = nullptr;
  size_t writeBufferLength = 0;
  size_t writeBufferCapacity = 0;
  // The buffer is the caller's (CRSFileBeginBatch), not the heap's.
  bool borrowedBuffer = false;
  // The file's size when opened (append mode) plus every byte written since.
  uint64_t bytesWritten = 0;
  // Written into space reserved beforehand: cut to what was written at
  // closing.
  bool trimAtClose = false;
  // A write that did not go out whole: the file may end in part of a line.
  bool writeFailed = false;
  // Writes collect here instead of going to a descriptor
  // (CRSFileInitInMemory).
  std::string* memory = nullptr;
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

// Crash-time batching: from here the handle's writes collect in the
// caller's memory (no heap) and go out in one write each time it fills and at
// CRSFileEndBatch, which the caller must reach before that memory goes. A
// handle that already buffers is left as it is. Async-signal-safe.
void CRSFileBeginBatch(CRSFile* file, char* buffer, size_t capacity);
// Writes out what the batch holds and goes back to writing at once.
void CRSFileEndBatch(CRSFile* file);

// Opens path for writing (mode 0644): appending when append, else truncating.
// With bufferWrites, writes collect in a 1,000-byte heap buffer written out
// when full and at closing. False (logged to sdk.log) when file or path is
// missing, the file cannot be opened or the buffer cannot be had.
bool CRSFileInitWithPathMode(CRSFile* file, const char* path, bool append, bool bufferWrites);
// Collects what the handle writes in *text (appended), for a caller that
// stores the record whole afterwards: an atomic write leaves a kill no cut
// file. Normal running only: the text grows on the heap.
void CRSFileInitInMemory(CRSFile* file, std::string* text);
// The same in append mode.
bool CRSFileInit(CRSFile* file, const char* path, bool bufferWrites);
// Appends to an existing file whose size the caller knows (so none is
// asked of the file system). False, without logging, when the file is gone
// or cannot be opened; the caller then opens it with CRSFileInit.
bool CRSFileInitAppendingKnownSize(CRSFile* file, const char* path, uint64_t size, bool bufferWrites);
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

}  // namespace tessera
