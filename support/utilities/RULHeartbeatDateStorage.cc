#include "support/utilities/RULHeartbeatDateStorage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/FileManager.h"
#include "platform/system/Sandbox.h"
#include "support/utilities/RULSecureCoding.h"

namespace tessera {
namespace {

using foundation::Value;

// An exclusive lock on the folder that holds the file, for one coordinated
// access. The file itself cannot carry the lock: each write renames a new file
// over it.
class CoordinatedAccess {
 public:
  explicit CoordinatedAccess(const std::string& filePath)
      : fd_(::open(foundation::deletingLastPathComponent(filePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return;
    }
    granted_ = true;
  }
  ~CoordinatedAccess() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  CoordinatedAccess(const CoordinatedAccess&) = delete;
  CoordinatedAccess& operator=(const CoordinatedAccess&) = delete;
  bool granted() const { return granted_; }

 private:
  int fd_;
  bool granted_ = false;
};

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
    CoordinatedAccess access(fileURL());
    if (access.granted()) dictionary = heartbeatDictionaryWithFileURL(fileURL());
  }
  const Value& date = dictionary[tag];
  if (!date.isDate()) return std::nullopt;
  return date.asDate();
}

bool RULHeartbeatDateStorage::setHearbeatDate(foundation::Date date, const std::string& forTag) {
  CoordinatedAccess access(fileURL());
  if (!access.granted()) return false;
  Value dictionary = heartbeatDictionaryWithFileURL(fileURL());
  dictionary.set(forTag, Value(date));
  return writeDictionary(dictionary, fileURL(), nullptr);
}

Value RULHeartbeatDateStorage::heartbeatDictionaryWithFileURL(const std::string& path) {
  std::optional<Value::Data> data = foundation::FileManager::defaultManager()->readFile(path);
  if (!data || data->empty()) return Value::dictionary();
  foundation::Error error;
  std::optional<Value> decoded =
      RULSecureCoding::unarchivedValueOfTypes({Value::Type::Dictionary, Value::Type::Date}, *data, &error);
  if (!decoded || !decoded->isDictionary()) return Value::dictionary();
  return *decoded;
}

bool RULHeartbeatDateStorage::writeDictionary(const Value& dictionary, const std::string& forWritingURL,
                                              foundation::Error* error) {
  foundation::Error failure;
  std::optional<Value::Data> data = RULSecureCoding::archivedDataWithRootObject(dictionary, &failure);
  if (!data || failure.isSet()) {
    foundation::setError(error, failure);
    return false;
  }
  return foundation::FileManager::defaultManager()->writeFileAtomically(forWritingURL, *data, error);
}

}  // namespace tessera
