/*
 * Formats log messages without heap or stdio and sends them to a descriptor opened beforehand,
 * next to small hex, memory-read, time, string-copy and redaction helpers. A message passes from
 * CRSSDKFileLog through a LineBuffer on the stack to emit, which either writes it at once or
 * appends it to the calling thread's batch. The descriptor, minimum level and log path live in the
 * two global contexts, so these must exist and CRSSDKLogOpen must have run before a message can
 * get out. Batch state is thread-local and therefore needs no lock.
 */
#include "crash/capture/CRSSDKLog.h"

#include <cstdarg>
#include <cstring>

#include "crash/capture/CRSContext.h"
#include "crash/capture/CRSFile.h"
#include "platform/process/SafeMemory.h"
#include "platform/process/SignalSafeIO.h"

namespace tessera {
namespace {

// The batch of the capture running on this thread, if any. Initial-exec
// thread-local storage is read without any call, so a handler may use it.
struct Batch {
  // Null means that no batch is running, and emit then writes straight to the descriptor.
  char* bytes = nullptr;
  size_t capacity = 0;
  size_t length = 0;
};
__attribute__((tls_model("initial-exec"))) thread_local Batch batch;

void writeBatch(int fd) {
  if (batch.length > 0) CRSFileWriteWithRetries(fd, batch.bytes, batch.length);
  // Reset whatever the write achieved, so the same bytes are not sent twice and the buffer is free
  // again.
  batch.length = 0;
}

// One whole message, to the batch when this thread has one.
void emit(int fd, const char* text, size_t length) {
  if (batch.bytes == nullptr) {
    CRSFileWriteWithRetries(fd, text, length);
    return;
  }
  // Pending bytes go out first, which keeps messages in order. With capacity 1000 and 900 bytes
  // pending, a 200-byte message causes a write of the 900 and then starts the buffer afresh.
  if (batch.length + length > batch.capacity) writeBatch(fd);
  // A piece larger than the whole buffer can never be batched; the batch is already empty here, so
  // writing directly keeps the order.
  if (length > batch.capacity) {
    CRSFileWriteWithRetries(fd, text, length);
    return;
  }
  std::memcpy(batch.bytes + batch.length, text, length);
  batch.length += length;
}

// A message is assembled here and written with one call; a longer one goes
// out in pieces of this size.
class LineBuffer {
 public:
  explicit LineBuffer(int fd) : fd_(fd) {}
  void put(char c) {
    // Flushing before the store keeps the index in range: a 1500-character message leaves as
    // pieces of 1024 and 476.
    if (length_ == sizeof buffer_) flush();
    buffer_[length_++] = c;
  }
  void put(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) put(text[i]);
  }
  void flush() {
    if (length_ > 0) emit(fd_, buffer_, length_);
    length_ = 0;
  }

 private:
  int fd_;
  size_t length_ = 0;
  char buffer_[1024];
};

void putUnsigned(LineBuffer& out, uint64_t value, bool hex) {
  // Fits the longest 64-bit value: 20 decimal digits, or 16 in hex. The returned length delimits
  // the text.
  char digits[20];
  out.put(digits, CRSFileFormatUInt64(value, hex, digits));
}

void putSigned(LineBuffer& out, int64_t value) {
  if (value < 0) {
    out.put('-');
    // Negating in unsigned arithmetic is defined even for the smallest int64_t, which has no
    // positive counterpart and prints as -9223372036854775808.
    putUnsigned(out, static_cast<uint64_t>(0) - static_cast<uint64_t>(value), false);
  } else {
    putUnsigned(out, static_cast<uint64_t>(value), false);
  }
}

}  // namespace

bool CRSSDKLogOpen(const char* path) {
  if (!_crsContext || !_crsWritableContext || !path) return false;
  const char* copy = CRSDupString(path);
  _crsContext->logPath = copy;
  int fd = process::openForWriting(copy, true);
  // Stored even when opening failed: the negative value is what makes CRSSDKFileLog drop messages.
  _crsWritableContext->internalLogFd = fd;
  return fd >= 0;
}

void CRSSDKLogBeginBatch(char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return;
  // Replaces a batch already running on this thread without writing it, so begin and end pairs
  // must not nest.
  batch = Batch{buffer, capacity, 0};
}

void CRSSDKLogEndBatch() {
  const int fd = _crsWritableContext ? _crsWritableContext->internalLogFd : -1;
  if (fd >= 0) writeBatch(fd);
  // Forgets the caller's buffer even when there was no descriptor to write to; later messages from
  // this thread are written directly.
  batch = Batch{};
}

void CRSSDKFileLog(int level, const char* format, ...) {
  CRSReadOnlyContext* context = _crsContext;
  CRSWritableContext* writable = _crsWritableContext;
  if (!context || !writable || !format) return;
  if (reinterpret_cast<uintptr_t>(context->logPath) < process::kLowestReadableAddress) return;
  if (level < writable->internalLogLevel) return;
  const int fd = writable->internalLogFd;
  if (fd < 0) return;

  LineBuffer out(fd);
  va_list args;
  va_start(args, format);
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    const char* start = p;
    ++p;
    // Any length modifier selects a 64-bit argument, so "%ld", "%lld" and "%zd" are all read the
    // same way.
    int longs = 0;
    if (*p == 'z') {
      longs = 2;
      ++p;
    } else {
      while (*p == 'l' && longs < 2) {
        ++longs;
        ++p;
      }
    }
    switch (*p) {
      case 'd':
      case 'i':
        putSigned(out, longs ? va_arg(args, int64_t) : va_arg(args, int));
        break;
      case 'u':
        putUnsigned(out, longs ? va_arg(args, uint64_t) : va_arg(args, unsigned), false);
        break;
      case 'x':
        putUnsigned(out, longs ? va_arg(args, uint64_t) : va_arg(args, unsigned), true);
        break;
      case 'p':
        out.put("0x", 2);
        putUnsigned(out, reinterpret_cast<uintptr_t>(va_arg(args, void*)), true);
        break;
      case 's': {
        const char* text = va_arg(args, const char*);
        if (!text) text = "(null)";
        out.put(text, std::strlen(text));
        break;
      }
      case 'c':
        out.put(static_cast<char>(va_arg(args, int)));
        break;
      case '%':
        out.put('%');
        break;
      case '\0':
        out.put(start, static_cast<size_t>(p - start));
        // A lone "%" ended the format. Stepping back lets the loop's increment land on the
        // terminator again instead of passing it.
        --p;
        break;
      default:
        // Echoes everything from the "%" through the unknown character: "%5d" gives "%5" here, and
        // the "d" follows as ordinary text.
        out.put(start, static_cast<size_t>(p - start) + 1);
        break;
    }
  }
  va_end(args);
  out.flush();
}

void CRSHexFromByte(uint8_t byte, char output[2]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  output[0] = kDigits[byte >> 4];
  output[1] = kDigits[byte & 0x0f];
}

void CRSSafeHexToString(const uint8_t* bytes, size_t length, char* output) {
  if (!output) return;
  // Leaves an empty string when bytes is null.
  output[0] = '\0';
  if (!bytes) return;
  // Byte i fills positions 2i and 2i + 1, so 0x0a 0xff becomes "0aff" with the terminator at index
  // 4.
  for (size_t i = 0; i < length; ++i) CRSHexFromByte(bytes[i], output + 2 * i);
  output[2 * length] = '\0';
}

uint8_t CRSHexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 255;
}

bool CRSReadMemory(uintptr_t source, void* destination, size_t length) {
  return process::readMemory(source, destination, length);
}

bool CRSReadString(uintptr_t source, const char** output, size_t maxLength) {
  return process::readString(source, output, maxLength);
}

uint64_t CRSWallTimeSeconds() {
  int64_t seconds = 0, microseconds = 0;
  // Requiring a positive count also keeps a negative time from turning into a huge unsigned one.
  return process::wallTime(&seconds, &microseconds) && seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

const char* CRSDupString(const char* string) {
  if (!string) return nullptr;
  const size_t length = std::strlen(string) + 1;
  auto* copy = static_cast<char*>(CRSAllocatorSafeAllocate(_crsAllocator, length, CRSAllocationTypeReadable));
  if (!copy) return nullptr;
  std::memcpy(copy, string, length);
  return copy;
}

char* CRSRedactUUID(char* string) {
  if (!string) return nullptr;
  for (char* open = std::strchr(string, '('); open; open = std::strchr(open + 1, '(')) {
    char* close = std::strchr(open + 1, ')');
    // Without a closing parenthesis after this point, no later opening one can have a match
    // either.
    if (!close) return nullptr;
    // A distance of 37 means exactly 36 characters in between. Only the length is checked, not
    // whether they are hex digits; a group of another length is left alone and the search resumes
    // just after its opening parenthesis.
    if (close - open == 37) {
      for (char* c = open + 1; c < close; ++c) {
        if (*c != '-') *c = '*';
      }
      return close;
    }
  }
  return nullptr;
}

}  // namespace tessera
