#include "crash/capture/CRSUserLogging.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "crash/capture/CRSFileReader.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/capture/CRSSDKLog.h"
#include "crash/capture/CRSUtilities.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Value.h"
#include "platform/process/DynamicLoader.h"
#include "platform/process/SafeMemory.h"
#include "platform/process/SignalSafeIO.h"

namespace tessera {
namespace {

constexpr size_t kMaxStackAddresses = 128;

bool isBadPointer(const void* pointer) {
  return reinterpret_cast<uintptr_t>(pointer) < process::kLowestReadableAddress;
}

// Runs block on the logging queue and waits; inline when already there.
void onLoggingQueueSync(const std::function<void()>& block) {
  std::shared_ptr<dispatch::Queue> queue = CRSLoggingQueue();
  if (!queue || queue->isCurrent()) {
    block();
  } else {
    queue->sync(block);
  }
}

void writeKeyValueLine(CRSFile* file, const char* key, const char* value) {
  CRSFileWriteSectionStart(file, CRSRecordSection::kKv);
  CRSFileWriteHashStart(file);
  CRSFileWriteHashEntryHexEncodedString(file, CRSRecordKey::kKey, key);
  CRSFileWriteHashEntryHexEncodedString(file, CRSRecordKey::kValue, value);
  CRSFileWriteHashEnd(file);
  CRSFileWriteSectionEnd(file);
}

// The "kv" object of a line, as (key, value or null).
struct RawEntry {
  std::optional<std::string> key;
  std::optional<std::string> value;
  bool valueIsNull = false;
};

std::vector<RawEntry> readEntries(const char* path) {
  std::vector<RawEntry> entries;
  if (!path || !CRSContextIsInitialized()) return entries;
  // Asked without following a link: a link in the file's place, dangling or
  // not, is cleared by the read like anything else that is not the file.
  if (!foundation::FileManager::defaultManager()->attributesOfItem(path)) return entries;
  auto sections = CRSFileReadSections(path, true, [](nlohmann::json line) -> std::optional<nlohmann::json> {
    if (!line.is_object() || !line.contains(CRSRecordSection::kKv) || !line[CRSRecordSection::kKv].is_object()) {
      return std::nullopt;
    }
    return line[CRSRecordSection::kKv];
  });
  if (!sections) return entries;
  for (const nlohmann::json& kv : *sections) {
    RawEntry entry;
    auto key = kv.find(CRSRecordKey::kKey);
    if (key != kv.end() && key->is_string()) entry.key = key->get<std::string>();
    auto value = kv.find(CRSRecordKey::kValue);
    if (value != kv.end() && value->is_string()) entry.value = value->get<std::string>();
    if (value != kv.end() && value->is_null()) entry.valueIsNull = true;
    entries.push_back(std::move(entry));
  }
  return entries;
}

void setEntry(CRSKeyValues& values, const std::string& key, const std::string& value) {
  for (auto& entry : values) {
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  }
  values.emplace_back(key, value);
}

void removeEntry(CRSKeyValues& values, const std::string& key) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (it->first == key) {
      values.erase(it);
      return;
    }
  }
}

std::string temporaryPathFor(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + ".tmp";
}

int64_t nowMilliseconds() {
  const double seconds = base::Clock::current()->wallTime();
  return static_cast<int64_t>(seconds * 1000.0);
}

// Reads one code point's UTF-8 length at i (1 for an invalid byte) and the
// UTF-16 units it takes.
size_t codePointAt(const std::string& text, size_t i, size_t* units) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = 1;
  if ((lead & 0xe0) == 0xc0) {
    length = 2;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
  }
  if (length > text.size() - i) length = 1;
  for (size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
      length = 1;
      break;
    }
  }
  *units = length == 4 ? 2 : 1;
  return length;
}

void writeDescriptionPairs(CRSFile* file, const char* key, const foundation::Value& dictionary) {
  if (!dictionary.isDictionary() || dictionary.asDictionary().empty()) return;
  CRSFileWriteHashKey(file, key);
  CRSFileWriteArrayStart(file);
  for (const auto& [name, value] : dictionary.asDictionary()) {
    const std::string description = value.isString() ? value.asString() : value.description();
    CRSFileWriteArrayStart(file);
    CRSFileWriteArrayEntryHexEncodedString(file, name.c_str());
    CRSFileWriteArrayEntryHexEncodedString(file, description.c_str());
    CRSFileWriteArrayEnd(file);
  }
  CRSFileWriteArrayEnd(file);
  file->needComma = true;
}

}  // namespace

namespace {

// A write cut short (a full disk) leaves a line without its end. Appending
// to it would glue the next line onto the torn one, and the reader, which
// drops a line that does not parse, would lose both: the torn line is closed
// off first, so it costs only itself.
void closeOffTornLine(CRSFile* file, const char* path) {
  if (file->bytesWritten == 0) return;  // the size at opening: empty file
  std::ifstream in(path, std::ios::binary);
  char last = '\n';
  if (!in.seekg(-1, std::ios::end) || !in.get(last) || last == '\n') return;
  if (CRSFileWriteWithRetries(file->fd, "\n", 1)) file->bytesWritten += 1;
}

// What the logging queue knows of the files it writes, so that a line costs
// the open, the write and the close and little more.
//
// Ends: the size a file had when this process last wrote it whole. Such a
// file is opened for appending without creating it and without asking its
// size: it ends with a whole line, and the line goes after it. The files are
// this process's own (only the logging queue writes them), so what can
// happen to one between two lines is its removal, which that open finds out
// (a file removed is gone, not created). A file not known that way (never
// written here, a write that failed, removed) is opened as before, its size
// asked, and read back for a torn end when it has one it should not.
//
// Key-values: the current set of each key-value storage as its files hold it
// (hex texts, in the order the reader builds), kept up to date by every
// whole write. Compaction writes it out instead of reading both files back,
// as long as both files still have the sizes this process left them with;
// otherwise (never compacted here, a write that failed, files changed under
// the logger) it reads them.
//
// All of it belongs to the logging queue, except the internal key-values the
// report manager writes on its own thread at start-up: a lock covers both.
class LoggingFiles {
 public:
  static LoggingFiles& shared() {
    static LoggingFiles* files = new LoggingFiles();  // lives to the end of the process
    return *files;
  }

  void forgetAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    wholeSizes_.clear();
    keyValues_.clear();
  }

  // Opens path for appending a line, a torn end closed off first. asLeft
  // (when not null): the file is as this process left it (the size it last
  // wrote, or absent or empty when it has not written it).
  bool openForAppending(CRSFile* file, const char* path, bool* asLeft = nullptr) {
    std::optional<uint64_t> left;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto found = wholeSizes_.find(std::string_view(path)); found != wholeSizes_.end()) left = found->second;
    }
    if (left && CRSFileInitAppendingKnownSize(file, path, *left, true)) {
      if (asLeft) *asLeft = true;
      return true;
    }
    if (!CRSFileInit(file, path, true)) return false;
    const uint64_t size = file->bytesWritten;
    if (asLeft) *asLeft = left ? *left == size : size == 0;
    if (size > 0 && left != size) closeOffTornLine(file, path);
    return true;
  }

  // Closes a file opened by openForAppending; true when every byte went out
  // and the file is closed. size: the file's size after the write.
  bool close(CRSFile* file, const char* path, uint64_t* size) {
    bool whole = false;
    uint64_t written = 0;
    const bool closed = CRSFileCloseWithOffset(file, &written, &whole);
    if (size) *size = written;
    remember(path, closed && whole ? std::optional<uint64_t>(written) : std::nullopt);
    return closed && whole;
  }

  void remember(const char* path, std::optional<uint64_t> wholeSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = wholeSizes_.find(std::string_view(path));
    if (!wholeSize) {
      if (found != wholeSizes_.end()) wholeSizes_.erase(found);
    } else if (found != wholeSizes_.end()) {
      found->second = *wholeSize;
    } else {
      wholeSizes_.emplace(path, *wholeSize);
    }
  }

  // A key-value line written whole to the storage's incremental file as this
  // process left it (value null: the key removed); otherwise the set is no
  // longer known.
  void wroteKeyValue(const CRSKeyValueStorage* storage, const char* key, const char* value, bool whole) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = keyValues_.find(storage->incrementalPath);
    if (found == keyValues_.end()) return;
    if (!whole) {
      keyValues_.erase(found);
      return;
    }
    const std::string hexKey = CRSFileHexEncodeString(key);
    if (value) {
      setEntry(found->second, hexKey, CRSFileHexEncodeString(value));
    } else {
      removeEntry(found->second, hexKey);
    }
  }

  // The storage's current set: the one kept, while both files are as this
  // process left them, else read from the files.
  std::optional<CRSKeyValues> keyValues(const CRSKeyValueStorage* storage) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = keyValues_.find(storage->incrementalPath);
      if (found != keyValues_.end() && matchesDisk(storage->incrementalPath) &&
          matchesDisk(storage->compactedPath)) {
        return found->second;
      }
      if (found != keyValues_.end()) keyValues_.erase(found);
    }
    return CRSUserLoggingGetCompactedKVEntries(storage, false);
  }

  // After a compaction: the set the files now hold, or nullopt when it is
  // not known.
  void setKeyValues(const CRSKeyValueStorage* storage, std::optional<CRSKeyValues> values) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (values) {
      keyValues_[storage->incrementalPath] = std::move(*values);
    } else {
      keyValues_.erase(storage->incrementalPath);
    }
  }

 private:
  // The file has the size this process left it with (absent: a file this
  // process removed and has not written since).
  bool matchesDisk(const std::string& path) {
    std::optional<foundation::FileAttributes> attributes =
        foundation::FileManager::defaultManager()->attributesOfItem(path);
    auto found = wholeSizes_.find(path);
    if (!attributes) return found == wholeSizes_.end();
    return found != wholeSizes_.end() && found->second == attributes->size;
  }

  // Looked up by the paths the storages hold, without a string made for
  // each line.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  };

  std::mutex mutex_;
  std::unordered_map<std::string, uint64_t, PathHash, std::equal_to<>> wholeSizes_;
  std::unordered_map<std::string, CRSKeyValues> keyValues_;
};

}  // namespace

void CRSUserLoggingInit(CRSUserLoggingReadOnlyContext* readOnly, CRSUserLoggingWritableContext* writable) {
  if (!readOnly || !writable) return;
  // A new context: its files are new to this process.
  LoggingFiles::shared().forgetAll();
  writable->activeUserLogPath = readOnly->logStorage.aPath;
  writable->activeErrorLogPath = readOnly->errorStorage.aPath;
  writable->activeCustomExceptionPath = readOnly->customExceptionStorage.aPath;
  writable->userKVCount = 0;
  writable->internalKVCount = 0;
  writable->errorsCount = 0;
  readOnly->userKVStorage.maxIncrementalCount = kCRSMaxIncrementalCount;
  readOnly->internalKVStorage.maxIncrementalCount = kCRSMaxIncrementalCount;
}

void CRSUserLoggingRecordUserKeyValue(const char* key, const char* value) {
  if (!_crsContext || !_crsWritableContext) return;
  CRSUserLoggingRecordKeyValue(key, value, &_crsContext->logging.userKVStorage,
                               &_crsWritableContext->logging.userKVCount);
}

void CRSUserLoggingRecordInternalKeyValue(const char* key, const char* value) {
  if (!_crsContext || !_crsWritableContext) return;
  CRSUserLoggingRecordKeyValue(key, value, &_crsContext->logging.internalKVStorage,
                               &_crsWritableContext->logging.internalKVCount);
}

void CRSUserLoggingRecordKeyValue(const char* key, const char* value, CRSKeyValueStorage* storage,
                                  uint32_t* counter) {
  if (isBadPointer(key)) {
    CRSSDKLogWarn("User provided bad key\n");
    return;
  }
  if (value && isBadPointer(value)) {
    CRSSDKLogWarn("Bad value pointer being clamped to nil\n");
    value = nullptr;
  }
  if (!CRSContextIsInitialized()) return;
  onLoggingQueueSync([&] { CRSUserLoggingWriteKeyValue(key, value, storage, counter); });
}

void CRSUserLoggingWriteInternalKeyValue(const char* key, const char* value) {
  if (!_crsContext || !_crsWritableContext) return;
  CRSUserLoggingWriteKeyValue(key, value, &_crsContext->logging.internalKVStorage,
                              &_crsWritableContext->logging.internalKVCount);
}

void CRSUserLoggingWriteKeyValue(const char* key, const char* value, CRSKeyValueStorage* storage,
                                 uint32_t* counter) {
  if (!storage || !counter) {
    CRSSDKLogError("Bad parameters\n");
    return;
  }
  LoggingFiles& files = LoggingFiles::shared();
  CRSFile file;
  bool asLeft = false;
  if (!files.openForAppending(&file, storage->incrementalPath, &asLeft)) {
    CRSSDKLogError("Unable to open k-v file\n");
    return;
  }
  writeKeyValueLine(&file, key, value);
  const bool whole = files.close(&file, storage->incrementalPath, nullptr);
  // The kept set follows the file only from a state it knew.
  files.wroteKeyValue(storage, key, value, whole && asLeft);
  *counter += 1;
  // Compaction follows in the same turn of the queue: the next write would
  // wait for it anyway, and a second hop onto the queue costs a thread
  // wake-up on every 64th key.
  if (*counter >= storage->maxIncrementalCount) {
    CRSUserLoggingCompactKVEntries(storage);
    *counter = 0;
  }
}

std::optional<CRSKeyValues> CRSUserLoggingGetCompactedKVEntries(const CRSKeyValueStorage* storage, bool decode) {
  if (!storage) {
    CRSSDKLogError("storage invalid\n");
    return std::nullopt;
  }
  CRSKeyValues values;
  for (const RawEntry& entry : readEntries(storage->compactedPath)) {
    if (!entry.key || !entry.value) {
      CRSSDKLogError("compacted key/value contains a nil and must be dropped\n");
      continue;
    }
    setEntry(values, *entry.key, *entry.value);
  }
  for (const RawEntry& entry : readEntries(storage->incrementalPath)) {
    if (!entry.key || (!entry.value && !entry.valueIsNull)) {
      CRSSDKLogError("incremental key/value contains a nil and must be dropped\n");
      continue;
    }
    if (entry.valueIsNull) {
      removeEntry(values, *entry.key);
    } else {
      setEntry(values, *entry.key, *entry.value);
    }
  }
  if (!decode) return values;
  CRSKeyValues decoded;
  for (const auto& [key, value] : values) {
    std::optional<std::string> plainKey = CRSFileHexDecodeString(key);
    std::optional<std::string> plainValue = CRSFileHexDecodeString(value);
    if (plainKey && plainValue) decoded.emplace_back(std::move(*plainKey), std::move(*plainValue));
  }
  return decoded;
}

void CRSUserLoggingCompactKVEntries(const CRSKeyValueStorage* storage) {
  if (!storage || !storage->compactedPath || !storage->incrementalPath) {
    CRSSDKLogError("Error: storage invalid\n");
    return;
  }
  LoggingFiles& files = LoggingFiles::shared();
  std::optional<CRSKeyValues> entries = files.keyValues(storage);
  if (!entries) return;
  if (entries->size() > storage->maxCountInStorage) {
    CRSSDKLogInfo("Truncating KV set, which is above max %d\n", storage->maxCountInStorage);
    entries->resize(storage->maxCountInStorage);
  }
  // The new set is written beside the old one and renamed over it: until the
  // rename the old compacted file and the incremental file still hold every
  // key, after it the new file does.
  const std::string temporary = temporaryPathFor(storage->compactedPath);
  CRSFile file;
  if (!CRSFileInitWithPathMode(&file, temporary.c_str(), false, true)) {
    CRSSDKLogWarn("Error: Unable to open compacted k-v file\n");
    return;
  }
  for (const auto& [key, value] : *entries) {
    CRSFileWriteSectionStart(&file, CRSRecordSection::kKv);
    CRSFileWriteHashStart(&file);
    CRSFileWriteHashEntryString(&file, CRSRecordKey::kKey, key.c_str());
    CRSFileWriteHashEntryString(&file, CRSRecordKey::kValue, value.c_str());
    CRSFileWriteHashEnd(&file);
    CRSFileWriteSectionEnd(&file);
  }
  bool whole = false;
  uint64_t size = 0;
  const bool closed = CRSFileCloseWithOffset(&file, &size, &whole);
  auto manager = foundation::FileManager::defaultManager();
  // A write cut short (a full disk) leaves fewer whole lines than entries:
  // keep the old files then.
  if (!closed || !whole) {
    CRSSDKLogWarn("Error: Unable to write compacted KV store %s\n", temporary.c_str());
    foundation::removeOwnFile(*manager, temporary, CRSReportFileNames());
    return;
  }
  // The old file is held open across the rename so that freeing its blocks,
  // which the rename would otherwise do right here (on a file system that
  // discards freed blocks, a wait for the device), happens when a utility
  // queue closes it, not on the caller's call.
  const int replaced = process::openExistingForWriting(storage->compactedPath);
  // rename(2) replaces the old file in one step; there is no moment without
  // a compacted file.
  const bool renamed = process::renameFile(temporary.c_str(), storage->compactedPath);
  if (replaced >= 0) dispatch::Queue::global(dispatch::Priority::Background)->async([replaced] {
    process::closeFile(replaced);
  });
  if (!renamed) {
    CRSSDKLogWarn("Error: Unable to replace compacted KV store %s\n", process::errorText(process::lastError()));
    foundation::removeOwnFile(*manager, temporary, CRSReportFileNames());
    return;
  }
  files.remember(storage->compactedPath, size);
  files.remember(storage->incrementalPath, std::nullopt);
  if (!CRSUnlinkIfExists(storage->incrementalPath)) {
    CRSSDKLogWarn("Error: Unable to remove incremental KV store after compaction %s\n", storage->incrementalPath);
    // The old lines would apply again over the new set.
    files.setKeyValues(storage, std::nullopt);
    return;
  }
  files.setKeyValues(storage, std::move(*entries));
}

void CRSUserLoggingWriteAndCheckABFiles(CRSABStorage* storage, const char** activePath,
                                        const std::function<void(CRSFile*)>& writer) {
  if (!storage || !activePath || !writer || !*activePath) return;
  const uint32_t limit = storage->restrictBySize ? storage->maxSize : storage->maxEntries;
  if (limit == 0) return;
  onLoggingQueueSync([&] {
    LoggingFiles& files = LoggingFiles::shared();
    CRSFile file;
    uint64_t size = 0;
    if (!files.openForAppending(&file, *activePath)) {
      CRSSDKLogWarn("Unable to open log file\n");
      return;
    }
    writer(&file);
    files.close(&file, *activePath, &size);
    if (!storage->restrictBySize && storage->entryCount) *storage->entryCount += 1;
    // The check runs in the same turn of the queue, right behind the write:
    // it sees exactly what a check queued behind it would, without a second
    // hop onto the queue for every line.
    CRSUserLoggingCheckAndSwapABFiles(storage, activePath, size);
  });
}

void CRSUserLoggingCheckAndSwapABFiles(CRSABStorage* storage, const char** activePath, uint64_t fileSize) {
  if (!storage || !activePath || !*activePath) return;
  if (storage->restrictBySize) {
    if (fileSize <= storage->maxSize) return;
  } else {
    if (!storage->entryCount) {
      CRSSDKLogError("Error: storage has invalid pointer, but is restricted by entry count\n");
      return;
    }
    if (*storage->entryCount < storage->maxEntries) return;
    *storage->entryCount = 0;
  }
  const char* other = *activePath == storage->aPath ? storage->bPath : storage->aPath;
  if (other && other[0] != '\0') {
    LoggingFiles::shared().remember(other, std::nullopt);
    CRSUnlinkIfExists(other);
  }
  *activePath = other;
}

size_t CRSUTF16Length(const std::string& text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    size_t codeUnits;
    i += codePointAt(text, i, &codeUnits);
    units += codeUnits;
  }
  return units;
}

size_t CRSUTF16PrefixBytes(const std::string& text, size_t maxUnits) {
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t codeUnits;
    const size_t length = codePointAt(text, i, &codeUnits);
    // A pair that would straddle the limit is left out whole.
    if (units + codeUnits > maxUnits) break;
    units += codeUnits;
    i += length;
  }
  return i;
}

void CRSLog(const char* format, ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (length > 0) {
    message.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(length));
  }
  va_end(args);
  CRSLogToStorage(message);
}

void CRSLogToStorage(const std::string& original) {
  if (!CRSContextIsInitialized()) {
    CRSWarningLog(
        "WARNING: CRSLog has been used before (or concurrently with) Rarivuviduv initialization and cannot be "
        "recorded. The message was: \n%s",
        original.c_str());
    return;
  }
  CRSABStorage* storage = &_crsContext->logging.logStorage;
  std::string message = original;
  const size_t units = CRSUTF16Length(message);
  if (units > storage->maxSize) {
    CRSWarningLog(
        "WARNING: Attempted to write %zd bytes, but %d is the maximum size of the log. Truncating to %d bytes.\n",
        static_cast<ssize_t>(units), storage->maxSize, storage->maxSize);
    message.resize(CRSUTF16PrefixBytes(message, storage->maxSize));
  }
  const int64_t time = nowMilliseconds();
  CRSUserLoggingWriteAndCheckABFiles(storage, &_crsWritableContext->logging.activeUserLogPath, [&](CRSFile* file) {
    CRSFileWriteSectionStart(file, CRSRecordSection::kLog);
    CRSFileWriteHashStart(file);
    CRSFileWriteHashEntryHexEncodedBytes(file, CRSRecordKey::kMsg, message.data(), message.size());
    CRSFileWriteHashEntryUint64(file, CRSRecordKey::kTime, static_cast<uint64_t>(time));
    CRSFileWriteHashEnd(file);
    CRSFileWriteSectionEnd(file);
  });
}

void CRSUserLoggingRecordError(const foundation::Error* error, const foundation::Value* additionalInfo) {
  if (!error || !CRSContextIsInitialized()) return;
  uintptr_t addresses[kMaxStackAddresses];
  const size_t count = process::captureReturnAddresses(addresses, kMaxStackAddresses);
  const double now = base::Clock::current()->wallTime();
  CRSUserLoggingWriteAndCheckABFiles(
      &_crsContext->logging.errorStorage, &_crsWritableContext->logging.activeErrorLogPath, [&](CRSFile* file) {
        CRSFileWriteSectionStart(file, CRSRecordSection::kError);
        CRSFileWriteHashStart(file);
        CRSFileWriteHashEntryHexEncodedBytes(file, CRSRecordKey::kDomain, error->domain().data(),
                                             error->domain().size());
        CRSFileWriteHashEntryInt64(file, CRSRecordKey::kCode, error->code());
        CRSFileWriteHashEntryUint64(file, CRSRecordKey::kTime, now > 0 ? static_cast<uint64_t>(now) : 0);
        CRSFileWriteHashKey(file, CRSRecordKey::kStacktrace);
        CRSFileWriteArrayStart(file);
        for (size_t i = 0; i < count; ++i) CRSFileWriteArrayEntryUint64(file, addresses[i]);
        CRSFileWriteArrayEnd(file);
        file->needComma = true;
        writeDescriptionPairs(file, CRSRecordKey::kInfo, error->userInfo());
        if (additionalInfo) writeDescriptionPairs(file, CRSRecordKey::kExtraInfo, *additionalInfo);
        CRSFileWriteHashEnd(file);
        CRSFileWriteSectionEnd(file);
      });
}

}  // namespace tessera
