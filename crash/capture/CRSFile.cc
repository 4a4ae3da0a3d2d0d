/*
 * Writes JSON text through a handle whose bytes go to a string in memory, into a buffer or
 * straight to a descriptor. The entry functions build keys, values and brackets and pass them to
 * one routine that picks the destination, while needComma and collectionDepth in the handle place
 * the separators. Callers must open and close collections in matching order and write a key before
 * a collection nested in a hash. Buffered bytes go out when the buffer fills, the batch ends or
 * the handle is closed, and a failed write is remembered in writeFailed until the close reports
 * it.
 */
#include "crash/capture/CRSFile.h"

#include <cstdlib>
#include <cstring>

#include "crash/capture/CRSSDKLog.h"
#include "platform/process/SafeMemory.h"
#include "platform/process/SignalSafeIO.h"

namespace tessera {
namespace {

// Bounds the number of partial writes for one request, so a descriptor that takes a byte at a time
// cannot hold the caller indefinitely.
constexpr int kMaxWriteAttempts = 50;
constexpr char kHexDigits[] = "0123456789abcdef";

long writeToDescriptor(const void* bytes, size_t length, void* context) {
  return process::writeOnce(*static_cast<int*>(context), bytes, length);
}

// Looks at the address only and never reads through it, so null and very low pointers are rejected
// without a fault.
bool isValidHandle(const CRSFile* file) {
  return reinterpret_cast<uintptr_t>(file) >= process::kLowestReadableAddress;
}

// Every write of a handle ends here.
void writeBytes(CRSFile* file, const char* bytes, size_t length) {
  if (!isValidHandle(file) || length == 0) return;
  // Memory comes first: a batch begun on such a handle has no effect on where its bytes go.
  if (file->memory) {
    file->memory->append(bytes, length);
    file->bytesWritten += length;
    return;
  }
  if (file->bufferWrites && file->writeBuffer) {
    // One byte of the buffer stays free for the terminator, hence >= and the -1. With capacity 8,
    // 5 bytes held and 4 arriving, 2 are copied, 7 are written out and the last 2 start the next
    // fill. A capacity of 1 would give no room and never end the loop.
    while (length + file->writeBufferLength >= file->writeBufferCapacity) {
      const size_t room = file->writeBufferCapacity - 1 - file->writeBufferLength;
      std::memcpy(file->writeBuffer + file->writeBufferLength, bytes, room);
      file->writeBufferLength += room;
      if (CRSFileWriteWithRetries(file->fd, file->writeBuffer, file->writeBufferLength)) {
        file->bytesWritten += file->writeBufferLength;
      } else {
        // The buffer is emptied even after a failure, so those bytes are lost, but later writes
        // still go on. bytesWritten leaves out the whole failed chunk, even if part of it reached
        // the file.
        file->writeFailed = true;
      }
      file->writeBufferLength = 0;
      bytes += room;
      length -= room;
    }
    std::memcpy(file->writeBuffer + file->writeBufferLength, bytes, length);
    file->writeBufferLength += length;
    file->writeBuffer[file->writeBufferLength] = '\0';
    return;
  }
  if (CRSFileWriteWithRetries(file->fd, bytes, length)) {
    file->bytesWritten += length;
  } else {
    file->writeFailed = true;
  }
}

// Collects small pieces on the stack so a short string with its quotes and
// suffix goes out in one write.
class Piece {
 public:
  explicit Piece(CRSFile* file) : file_(file) {}
  // The destructor sends what is left, so a helper's text is out before its caller writes the next
  // part, such as a value after its key.
  ~Piece() { flush(); }
  void put(char c) {
    if (length_ == sizeof buffer_) flush();
    buffer_[length_++] = c;
  }
  void put(const char* text) {
    while (*text) put(*text++);
  }
  void flush() {
    writeBytes(file_, buffer_, length_);
    length_ = 0;
  }

 private:
  CRSFile* file_;
  size_t length_ = 0;
  char buffer_[64];
};

// A plain string as JSON text: quote, backslash and control characters are
// escaped, everything else goes as it is.
void putEscaped(Piece& piece, const char* text) {
  // Bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass through instead of comparing
  // as negative and being taken for control characters.
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
    switch (*c) {
      case '"': piece.put("\\\""); break;
      case '\\': piece.put("\\\\"); break;
      case '\n': piece.put("\\n"); break;
      case '\r': piece.put("\\r"); break;
      case '\t': piece.put("\\t"); break;
      case '\b': piece.put("\\b"); break;
      case '\f': piece.put("\\f"); break;
      default:
        if (*c < 0x20) {
          piece.put("\\u00");
          piece.put(kHexDigits[*c >> 4]);
          piece.put(kHexDigits[*c & 0x0f]);
        } else {
          piece.put(static_cast<char>(*c));
        }
    }
  }
}

void putComma(CRSFile* file, Piece& piece) {
  if (file->needComma) piece.put(',');
}

void writeQuotedKey(CRSFile* file, const char* key) {
  Piece piece(file);
  putComma(file, piece);
  piece.put('"');
  putEscaped(piece, key ? key : "");
  piece.put("\":");
  // The value belongs directly after the colon. The entry functions set the flag again once the
  // value is written; a collection opened here starts without a comma.
  file->needComma = false;
}

void writeUnsigned(CRSFile* file, uint64_t value) {
  char digits[20];
  writeBytes(file, digits, CRSFileFormatUInt64(value, false, digits));
}

void writeSigned(CRSFile* file, int64_t value) {
  if (value < 0) {
    writeBytes(file, "-", 1);
    // Negating as unsigned also works for the lowest int64_t, whose magnitude 9223372036854775808
    // does not fit the signed type.
    writeUnsigned(file, static_cast<uint64_t>(0) - static_cast<uint64_t>(value));
  } else {
    writeUnsigned(file, static_cast<uint64_t>(value));
  }
}

void writePlainString(CRSFile* file, const char* value) {
  if (!value) {
    writeBytes(file, "null", 4);
    return;
  }
  Piece piece(file);
  piece.put('"');
  putEscaped(piece, value);
  piece.put('"');
}

// Two lowercase digits for each byte, high half first: "Ab" becomes "4162". A null pointer gives a
// bare null, which keeps it apart from an empty value, written as "".
void writeHexBytes(CRSFile* file, const void* bytes, size_t length) {
  if (!bytes) {
    writeBytes(file, "null", 4);
    return;
  }
  Piece piece(file);
  piece.put('"');
  const auto* data = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < length; ++i) {
    piece.put(kHexDigits[data[i] >> 4]);
    piece.put(kHexDigits[data[i] & 0x0f]);
  }
  piece.put('"');
}

void openCollection(CRSFile* file, char bracket) {
  if (!isValidHandle(file)) return;
  char bytes[2] = {',', bracket};
  if (file->needComma) {
    writeBytes(file, bytes, 2);
  } else {
    writeBytes(file, bytes + 1, 1);
  }
  file->collectionDepth++;
  // The first entry inside a new collection takes no comma.
  file->needComma = false;
}

void closeCollection(CRSFile* file, char bracket) {
  if (!isValidHandle(file)) return;
  writeBytes(file, &bracket, 1);
  if (file->collectionDepth > 0) {
    file->collectionDepth--;
    // Inside an outer collection the closed one counts as an entry, so a comma must follow. At
    // depth 0 none does, which lets each section stand as its own JSON object.
    file->needComma = file->collectionDepth != 0;
  }
}

void beforeArrayEntry(CRSFile* file) {
  if (file->needComma) writeBytes(file, ",", 1);
}

}  // namespace

// Moves on by what each call accepted. Zero, a negative result or a count above the remainder ends
// it with false, as does running out of attempts; part of the bytes may have been written by then.
// An empty request is also false.
bool CRSFileLoopWithWriteBlock(const void* bytes, size_t length, CRSFileWriteFunction write, void* context) {
  if (length == 0 || !bytes || !write) return false;
  const char* next = static_cast<const char*>(bytes);
  size_t remaining = length;
  for (int attempt = 0; attempt < kMaxWriteAttempts; ++attempt) {
    long written = write(next, remaining, context);
    if (written <= 0 || static_cast<size_t>(written) > remaining) return false;
    if (static_cast<size_t>(written) == remaining) return true;
    next += written;
    remaining -= static_cast<size_t>(written);
  }
  return false;
}

bool CRSFileWriteWithRetries(int fd, const void* bytes, size_t length) {
  return CRSFileLoopWithWriteBlock(bytes, length, writeToDescriptor, &fd);
}

// Fills digits from the right end, then copies them to the front of out. The do loop gives "0" for
// zero. Out needs up to 20 bytes in decimal or 16 in hex and gets no terminator, so callers must
// use the returned count.
size_t CRSFileFormatUInt64(uint64_t number, bool hex, char* out) {
  char digits[20];
  size_t count = 0;
  const uint64_t base = hex ? 16 : 10;
  do {
    digits[sizeof digits - 1 - count++] = kHexDigits[number % base];
    number /= base;
  } while (number != 0);
  std::memcpy(out, digits + sizeof digits - count, count);
  return count;
}

bool CRSFileWriteUInt64NumberToFileDescriptor(int fd, uint64_t number, bool hex) {
  char digits[20];
  return CRSFileWriteWithRetries(fd, digits, CRSFileFormatUInt64(number, hex, digits));
}

bool CRSFileWriteInt64NumberToFileDescriptor(int fd, int64_t number) {
  char text[21];
  size_t length = 0;
  uint64_t magnitude = static_cast<uint64_t>(number);
  if (number < 0) {
    text[length++] = '-';
    magnitude = static_cast<uint64_t>(0) - magnitude;
  }
  length += CRSFileFormatUInt64(magnitude, false, text + length);
  return CRSFileWriteWithRetries(fd, text, length);
}

namespace {

// A handle on fd, its buffer made when asked for; false (fd closed) when the
// buffer cannot be had.
bool initWithDescriptor(CRSFile* file, int fd, bool bufferWrites) {
  *file = CRSFile{};
  file->fd = fd;
  file->bufferWrites = bufferWrites;
  if (bufferWrites) {
    file->writeBuffer = static_cast<char*>(std::malloc(kCRSFileBufferSize));
    if (!file->writeBuffer) {
      CRSSDKLogError("Unable to malloc in CRSFileInit\n");
      // The descriptor belongs to the handle from the call on, so it is closed here and callers
      // need not do it on failure.
      process::closeFile(fd);
      file->fd = -1;
      return false;
    }
    file->writeBuffer[0] = '\0';
    file->writeBufferCapacity = kCRSFileBufferSize;
  }
  return true;
}

}  // namespace

bool CRSFileInitWithPathMode(CRSFile* file, const char* path, bool append, bool bufferWrites) {
  if (!file) {
    CRSSDKLogWarn("Error: file is null\n");
    return false;
  }
  if (!path) {
    CRSSDKLogWarn("Error: file descriptor invalid\n");
    return false;
  }
  int fd = process::openForWriting(path, append);
  if (fd < 0) {
    CRSSDKLogWarn("Error: Unable to open file %s\n", process::errorText(process::lastError()));
    CRSSDKLogWarn("Error: file descriptor invalid\n");
    return false;
  }
  if (!initWithDescriptor(file, fd, bufferWrites)) return false;
  // Counts the existing content, so bytesWritten stands for the size of the file and not just for
  // what this handle adds.
  if (append) {
    int64_t size = process::endOffset(fd);
    if (size > 0) file->bytesWritten = static_cast<uint64_t>(size);
  }
  return true;
}

void CRSFileInitInMemory(CRSFile* file, std::string* text) {
  if (!file) return;
  *file = CRSFile{};
  // The string is borrowed: it must outlive the handle, and closing leaves it with the text.
  file->memory = text;
}

bool CRSFileInit(CRSFile* file, const char* path, bool bufferWrites) {
  return CRSFileInitWithPathMode(file, path, true, bufferWrites);
}

bool CRSFileInitAppendingKnownSize(CRSFile* file, const char* path, uint64_t size, bool bufferWrites) {
  if (!file || !path) return false;
  const int fd = process::openExistingForAppending(path);
  if (fd < 0 || !initWithDescriptor(file, fd, bufferWrites)) return false;
  // Trusts the caller's figure instead of asking for the end offset; a wrong one carries through
  // to the count given at close.
  file->bytesWritten = size;
  return true;
}

namespace {

bool reservedPathOf(const char* path, char* out, size_t capacity) {
  static const char kSuffix[] = ".reserved";
  size_t length = 0;
  while (path[length] != '\0') ++length;
  // sizeof counts the terminator, so the suffix needs 10 bytes and a 1024-byte buffer takes paths
  // of up to 1014 characters. A longer path fails rather than being cut.
  if (length + sizeof(kSuffix) > capacity) return false;
  for (size_t i = 0; i < length; ++i) out[i] = path[i];
  for (size_t i = 0; i < sizeof(kSuffix); ++i) out[length + i] = kSuffix[i];
  return true;
}

}  // namespace

bool CRSFileReserve(const char* path, uint64_t bytes) {
  char reserved[1024];
  if (path == nullptr || !reservedPathOf(path, reserved, sizeof(reserved))) return false;
  return process::reserveFile(reserved, bytes);
}

// Opens the reserved file before renaming it, and the descriptor goes on serving it under the new
// name. If there is no reservation, or a step fails, the path is opened for unbuffered appending
// instead, which also deals with null arguments.
bool CRSFileInitReserved(CRSFile* file, const char* path) {
  char reserved[1024];
  if (file != nullptr && path != nullptr && reservedPathOf(path, reserved, sizeof(reserved))) {
    const int fd = process::openExistingForWriting(reserved);
    if (fd >= 0) {
      // Under its own name at once, so a record cut short is still found.
      if (process::renameFile(reserved, path)) {
        *file = CRSFile{};
        file->fd = fd;
        // The reservation can be longer than the record, so the close has to cut off the unused
        // tail.
        file->trimAtClose = true;
        return true;
      }
      process::closeFile(fd);
    }
  }
  return CRSFileInitWithPathMode(file, path, true, false);
}

namespace {

void writeOutBuffer(CRSFile* file) {
  if (file->writeBufferLength > 0) {
    if (CRSFileWriteWithRetries(file->fd, file->writeBuffer, file->writeBufferLength)) {
      file->bytesWritten += file->writeBufferLength;
    } else {
      file->writeFailed = true;
    }
  }
  file->writeBufferLength = 0;
}

}  // namespace

void CRSFileBeginBatch(CRSFile* file, char* buffer, size_t capacity) {
  // A handle that already buffers keeps its own buffer. Two bytes are the least that leave room
  // for one character and the terminator.
  if (!isValidHandle(file) || file->bufferWrites || buffer == nullptr || capacity < 2) return;
  // The buffer stays the caller's and must remain valid until the batch ends or the handle is
  // closed.
  file->writeBuffer = buffer;
  file->writeBufferLength = 0;
  file->writeBufferCapacity = capacity;
  file->borrowedBuffer = true;
  file->bufferWrites = true;
}

void CRSFileEndBatch(CRSFile* file) {
  // Only a borrowed buffer is let go here; one allocated at init stays in use until the close.
  if (!isValidHandle(file) || !file->borrowedBuffer) return;
  writeOutBuffer(file);
  file->writeBuffer = nullptr;
  file->writeBufferCapacity = 0;
  file->borrowedBuffer = false;
  file->bufferWrites = false;
}

bool CRSFileCloseWithOffset(CRSFile* file, uint64_t* bytesWritten, bool* allWritten) {
  if (!isValidHandle(file)) return false;
  if (file->memory) {
    if (bytesWritten) *bytesWritten = file->bytesWritten;
    if (allWritten) *allWritten = true;
    *file = CRSFile{};
    return true;
  }
  // Ends an open batch first, so the free below is reached only by a buffer that was allocated at
  // init, never by the caller's.
  CRSFileEndBatch(file);
  if (file->bufferWrites && file->writeBuffer) {
    writeOutBuffer(file);
    std::free(file->writeBuffer);
    file->writeBuffer = nullptr;
  }
  // Read after the buffers are written out, so that the last bytes and a failure among them are
  // included.
  if (bytesWritten) *bytesWritten = file->bytesWritten;
  if (allWritten) *allWritten = !file->writeFailed;
  if (file->trimAtClose) {
    // The current offset is where the record ends. A failed trim is logged but does not change the
    // result of the close.
    const int64_t end = process::currentOffset(file->fd);
    if (end < 0 || !process::truncateFile(file->fd, static_cast<uint64_t>(end))) {
      CRSSDKLogWarn("Error: Unable to trim file %s\n", process::errorText(process::lastError()));
    }
  }
  if (!process::closeFile(file->fd)) {
    CRSSDKLogWarn("Error: Unable to close file %s\n", process::errorText(process::lastError()));
    return false;
  }
  *file = CRSFile{};
  file->fd = -1;
  return true;
}

bool CRSFileClose(CRSFile* file) { return CRSFileCloseWithOffset(file, nullptr); }

bool CRSFileIsOpen(const CRSFile* file) { return isValidHandle(file) && (file->fd >= 0 || file->memory); }

// Leaves the outer object open after its key. The caller writes the value, usually a collection it
// closes itself, and the section end then closes just the outer object.
void CRSFileWriteSectionStart(CRSFile* file, const char* name) {
  CRSFileWriteHashStart(file);
  CRSFileWriteHashKey(file, name);
}

void CRSFileWriteSectionEnd(CRSFile* file) {
  CRSFileWriteHashEnd(file);
  // The newline puts each section on a line of its own.
  if (isValidHandle(file)) writeBytes(file, "\n", 1);
}

void CRSFileWriteHashStart(CRSFile* file) { openCollection(file, '{'); }
void CRSFileWriteHashEnd(CRSFile* file) { closeCollection(file, '}'); }
void CRSFileWriteArrayStart(CRSFile* file) { openCollection(file, '['); }
void CRSFileWriteArrayEnd(CRSFile* file) { closeCollection(file, ']'); }

void CRSFileWriteHashKey(CRSFile* file, const char* name) {
  if (!isValidHandle(file)) return;
  writeQuotedKey(file, name);
}

void CRSFileWriteHashEntryUint64(CRSFile* file, const char* key, uint64_t value) {
  if (!isValidHandle(file)) return;
  writeQuotedKey(file, key);
  writeUnsigned(file, value);
  file->needComma = true;
}

void CRSFileWriteHashEntryInt64(CRSFile* file, const char* key, int64_t value) {
  if (!isValidHandle(file)) return;
  writeQuotedKey(file, key);
  writeSigned(file, value);
  file->needComma = true;
}

void CRSFileWriteHashEntryString(CRSFile* file, const char* key, const char* value) {
  if (!isValidHandle(file)) return;
  writeQuotedKey(file, key);
  writePlainString(file, value);
  file->needComma = true;
}

void CRSFileWriteHashEntryNSString(CRSFile* file, const char* key, const std::string* value) {
  // Drops the key as well, unlike the C string version, which writes null for a missing value and
  // "" for an empty one.
  if (!value || value->empty()) return;
  CRSFileWriteHashEntryString(file, key, value->c_str());
}

void CRSFileWriteHashEntryHexEncodedString(CRSFile* file, const char* key, const char* value) {
  // The length is found with strlen, so the text ends at its first zero byte; the bytes version
  // has no such limit.
  CRSFileWriteHashEntryHexEncodedBytes(file, key, value, value ? std::strlen(value) : 0);
}

void CRSFileWriteHashEntryHexEncodedBytes(CRSFile* file, const char* key, const void* bytes, size_t length) {
  if (!isValidHandle(file)) return;
  writeQuotedKey(file, key);
  writeHexBytes(file, bytes, length);
  file->needComma = true;
}

void CRSFileWriteHashEntryBoolean(CRSFile* file, const char* key, bool value) {
  if (!isValidHandle(file)) return;
  writeQuotedKey(file, key);
  writeBytes(file, value ? "true" : "false", value ? 4 : 5);
  file->needComma = true;
}

void CRSFileWriteArrayEntryUint64(CRSFile* file, uint64_t value) {
  if (!isValidHandle(file)) return;
  // Array entries have no key to carry the separator, so the comma is written here, before the
  // value.
  beforeArrayEntry(file);
  writeUnsigned(file, value);
  file->needComma = true;
}

void CRSFileWriteArrayEntryString(CRSFile* file, const char* value) {
  if (!isValidHandle(file)) return;
  beforeArrayEntry(file);
  writePlainString(file, value);
  file->needComma = true;
}

void CRSFileWriteArrayEntryHexEncodedString(CRSFile* file, const char* value) {
  if (!isValidHandle(file)) return;
  beforeArrayEntry(file);
  writeHexBytes(file, value, value ? std::strlen(value) : 0);
  file->needComma = true;
}

}  // namespace tessera
