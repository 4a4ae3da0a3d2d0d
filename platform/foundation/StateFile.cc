#include "platform/foundation/StateFile.h"

#include "platform/base/Log.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/StatePlace.h"

namespace tessera::foundation {
namespace {

// Clears the place and says so. `found` describes what the owner found when
// it is not the bare kind of item (a file that does not decode); otherwise
// the line says what the clearing took.
bool clearPlace(const std::string& path, PlaceBelongs belongs, const std::string& found, std::string_view where,
                std::string_view what, std::string_view then) {
  const PlaceClearing clearing = clearStatePlace(path, belongs);
  if (!clearing.changedThePlace()) return clearing.isClear() || clearing.result == PlaceOutcome::kBelongs;
  const std::string said = found.empty() ? "is " + clearing.found + std::string(where) : found;
  if (clearing.isClear()) {
    const std::string done =
        clearing.result == PlaceOutcome::kRemoved ? "it is removed" : "it is moved to " + clearing.aside;
    base::Log::writef(base::LogLevel::Warning, "%.*s %s %s: %s; %.*s", static_cast<int>(what.size()), what.data(),
                      path.c_str(), said.c_str(), done.c_str(), static_cast<int>(then.size()), then.data());
    return true;
  }
  if (firstFailureAt(path)) {
    base::Log::writef(base::LogLevel::Warning, "%.*s %s %s and cannot be put out of the way (%s)",
                      static_cast<int>(what.size()), what.data(), path.c_str(), said.c_str(),
                      clearing.failure.c_str());
  }
  return false;
}

}  // namespace

BoundedRead readStateFile(const std::string& path, uint64_t maximumLength, std::string_view what,
                          std::string_view then) {
  return readDecodedStateFile(path, maximumLength, what, then, {}, [](const Value::Data&) { return true; }).read;
}

StateFileReading readDecodedStateFile(const std::string& path, uint64_t maximumLength, std::string_view what,
                                      std::string_view then, std::string_view problem,
                                      const std::function<bool(const Value::Data&)>& decode,
                                      StateFileDamage damage) {
  StateFileReading reading;
  reading.read = FileManager::defaultManager()->readBoundedFile(path, maximumLength);
  switch (reading.read.status) {
    case BoundedReadStatus::kMissing:
      reading.writable = true;
      return reading;
    case BoundedReadStatus::kReadError:
      return reading;
    case BoundedReadStatus::kRead:
      reading.decoded = decode(reading.read.content);
      if (reading.decoded) {
        reading.writable = true;
        return reading;
      }
      break;
    default:
      break;
  }
  const bool cleared = damage == StateFileDamage::kClear &&
                       setStateFileAside(path, reading.read, what, then, problem);
  const BoundedReadStatus status = reading.read.status;
  const bool holdsData = status == BoundedReadStatus::kRead || status == BoundedReadStatus::kTooLarge ||
                         status == BoundedReadStatus::kDirectory;
  reading.writable = cleared || !holdsData;
  return reading;
}

bool setStateFileAside(const std::string& path, const BoundedRead& found, std::string_view what,
                       std::string_view then, std::string_view problem) {
  switch (found.status) {
    case BoundedReadStatus::kMissing:
    case BoundedReadStatus::kReadError:
      return false;
    case BoundedReadStatus::kRead:
      // A file the reader cannot use: whatever stands there now goes aside,
      // a newer good file too (kept, never lost).
      return clearPlace(path, PlaceBelongs::kNothing, "(" + found.whatWasFound() + ") " + std::string(problem), {},
                        what, then);
    case BoundedReadStatus::kTooLarge:
      return clearPlace(path, PlaceBelongs::kNothing, "is " + found.whatWasFound(), {}, what, then);
    default:
      // Not a file: a good file written there meanwhile, even between the
      // clearing's look and its rename, is left where it stands.
      return clearPlace(path, PlaceBelongs::kFile, {}, {}, what, then);
  }
}

bool clearFolderPlace(const std::string& path, std::string_view what, std::string_view then) {
  return clearPlace(path, PlaceBelongs::kFolder, {}, " where a folder belongs", what, then);
}

bool clearFilePlace(const std::string& path, std::string_view what, std::string_view then) {
  return clearPlace(path, PlaceBelongs::kFile, {}, {}, what, then);
}

}  // namespace tessera::foundation
