#include "support/utilities/RULHeartbeatDateStorage.h"

#include "platform/base/Log.h"
#include "platform/foundation/FileLock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/StateFile.h"
#include "platform/system/Sandbox.h"
#include "support/utilities/RULSecureCoding.h"

namespace tessera {
namespace {

using foundation::Value;

// A few dates; a larger file is not one this store wrote, and none is
// written past it.
constexpr uint64_t kHeartbeatFileMaximumLength = 64 * 1024;
constexpr std::string_view kWhat = "The heartbeat file";
constexpr std::string_view kThen = "the heartbeat dates start anew";

// An exclusive lock on the folder that holds the file, for one coordinated
// access; null when it cannot be had. The file itself cannot carry the lock:
// each write renames a new file over it.
std::unique_ptr<foundation::FileLock> coordinatedAccess(const std::string& filePath) {
  return foundation::FileLock::lock(foundation::deletingLastPathComponent(filePath),
                                    foundation::FileLock::Mode::Exclusive);
}

// The store's file in its folder (a keyed archive within the bound), and the
// temporaries of its writes.
foundation::OwnNames heartbeatFile(const std::string& fileName) {
  return foundation::OwnNames("the heartbeat storage")
      .named(fileName, {.signature = std::string(foundation::KeyedArchiver::kSignature),
                        .largest = kHeartbeatFileMaximumLength})
      .withTemporaries();
}

}  // namespace

RULHeartbeatDateStorage::RULHeartbeatDateStorage(std::string fileName) : fileName_(std::move(fileName)) {}

std::string RULHeartbeatDateStorage::directoryPathURL() {
  return foundation::appendingPathComponent(system::applicationSupportDirectory(), "Revavi/RUDApp");
}

void RULHeartbeatDateStorage::checkAndCreateDirectory(const std::string& directory) {
  auto files = foundation::FileManager::defaultManager();
  if (!files->fileExists(directory)) files->createDirectory(directory, true);
}

const std::string& RULHeartbeatDateStorage::fileURL() {
  std::call_once(fileURLOnce_, [this] {
    std::string directory = directoryPathURL();
    checkAndCreateDirectory(directory);
    fileURL_ = foundation::appendingPathComponent(directory, fileName_);
  });
  return fileURL_;
}

std::optional<foundation::Date> RULHeartbeatDateStorage::heartbeatDateForTag(const std::string& tag) {
  Value dictionary = Value::dictionary();
  {
    if (auto access = coordinatedAccess(fileURL())) dictionary = heartbeatDictionaryWithFileURL(fileURL());
  }
  const Value& date = dictionary[tag];
  if (!date.isDate()) return std::nullopt;
  return date.asDate();
}

bool RULHeartbeatDateStorage::setHearbeatDate(foundation::Date date, const std::string& forTag) {
  auto access = coordinatedAccess(fileURL());
  if (!access) return false;
  // Every writer holds the lock while it writes: a temporary there now is
  // one a killed write left.
  foundation::removeKilledWritesTemporaries(*foundation::FileManager::defaultManager(),
                                            foundation::deletingLastPathComponent(fileURL()), heartbeatFile(fileName_),
                                            fileName_);
  bool replaceable = true;
  Value dictionary = heartbeatDictionaryWithFileURL(fileURL(), &replaceable);
  if (!replaceable) return false;
  dictionary.set(forTag, Value(date));
  return writeDictionary(dictionary, fileURL(), nullptr);
}

Value RULHeartbeatDateStorage::heartbeatDictionaryWithFileURL(const std::string& path, bool* replaceable) {
  if (replaceable) *replaceable = true;
  // What is not a file at all, or a file that does not decode, is put out
  // of the way with a line (kept when it may hold data), so the next write
  // puts a file there.
  Value dictionary = Value::dictionary();
  // Called under the lock the writers hold: kept aside before the next write
  // replaces it, and no write while it still stands there.
  const foundation::StateFileReading reading = foundation::readDecodedStateFile(
      path, kHeartbeatFileMaximumLength, kWhat, kThen, "does not decode", [&](const Value::Data& content) {
        if (content.empty()) return true;
        foundation::Error error;
        std::optional<Value> decoded =
            RULSecureCoding::unarchivedValueOfTypes({Value::Type::Dictionary, Value::Type::Date}, content, &error);
        if (!decoded || !decoded->isDictionary()) return false;
        dictionary = std::move(*decoded);
        return true;
      });
  if (replaceable) *replaceable = reading.writable;
  return dictionary;
}

bool RULHeartbeatDateStorage::writeDictionary(const Value& dictionary, const std::string& forWritingURL,
                                              foundation::Error* error) {
  foundation::Error failure;
  std::optional<Value::Data> data = RULSecureCoding::archivedDataWithRootObject(dictionary, &failure);
  if (!data || failure.isSet()) {
    foundation::setError(error, failure);
    return false;
  }
  // A file its reader refuses would be moved aside at the next read and
  // its dates lost with it: such a write is refused, and the file keeps
  // the dates it held.
  if (data->size() > kHeartbeatFileMaximumLength) {
    base::Log::writef(base::LogLevel::Warning,
                      "%.*s %s would hold %zu bytes, more than the %llu allowed: the dates are not stored",
                      static_cast<int>(kWhat.size()), kWhat.data(), forWritingURL.c_str(), data->size(),
                      static_cast<unsigned long long>(kHeartbeatFileMaximumLength));
    foundation::setError(error, foundation::Error::withDescription(foundation::kFoundationErrorDomain,
                                                                   foundation::kFileWriteError,
                                                                   "The heartbeat dates are too large to store"));
    return false;
  }
  return foundation::FileManager::defaultManager()->writeFileAtomically(forWritingURL, *data, error);
}

}  // namespace tessera
