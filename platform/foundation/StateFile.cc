#include "platform/foundation/StateFile.h"

#include <sys/stat.h>

#include <set>

#include "platform/base/Log.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/FileManager.h"

namespace tessera::foundation {
namespace {

// What a place holds that may be someone's data (a folder, a regular file)
// is moved aside; the rest (links, FIFOs, devices, sockets) is removed.
bool holdsData(BoundedReadStatus status) {
  return status == BoundedReadStatus::kDirectory || status == BoundedReadStatus::kTooLarge ||
         status == BoundedReadStatus::kRead;
}

// Whether the item at path is still of the kind that was found there: a good
// file written meanwhile by another writer is never removed as the damage.
bool stillFound(const std::string& path, BoundedReadStatus status) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  switch (status) {
    case BoundedReadStatus::kSymbolicLink: return S_ISLNK(info.st_mode);
    case BoundedReadStatus::kFifo: return S_ISFIFO(info.st_mode);
    case BoundedReadStatus::kSocket: return S_ISSOCK(info.st_mode);
    case BoundedReadStatus::kDevice: return S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode);
    default: return false;
  }
}

// The first of "<path>.damaged", "<path>.damaged-2", ... that names nothing.
std::string freeAsidePath(const std::string& path) {
  std::string aside = path + ".damaged";
  struct stat info {};
  for (int n = 2; ::lstat(aside.c_str(), &info) == 0; ++n) aside = path + ".damaged-" + std::to_string(n);
  return aside;
}

// A place that cannot be cleared is said once per path: every later read
// would find it again.
bool firstFailureAt(const std::string& path) {
  // Used until the process ends, from any thread.
  static auto* mutex = new base::Mutex;
  static auto* said = new std::set<std::string>;
  base::MutexLock lock(*mutex);
  return said->insert(path).second;
}

bool clearPlace(const std::string& path, BoundedReadStatus status, const std::string& found, std::string_view what,
                std::string_view then) {
  auto files = FileManager::defaultManager();
  Error error;
  std::string done;
  bool cleared = false;
  if (holdsData(status)) {
    const std::string aside = freeAsidePath(path);
    cleared = files->moveItem(path, aside, &error);
    done = "it is moved to " + aside;
  } else if (stillFound(path, status)) {
    cleared = files->removeItem(path, &error);
    done = "it is removed";
  } else {
    return true;  // gone or replaced meanwhile: nothing of it is left to clear
  }
  if (cleared) {
    base::Log::writef(base::LogLevel::Warning, "%.*s %s %s: %s; %.*s", static_cast<int>(what.size()), what.data(),
                      path.c_str(), found.c_str(), done.c_str(), static_cast<int>(then.size()), then.data());
  } else if (firstFailureAt(path)) {
    base::Log::writef(base::LogLevel::Warning, "%.*s %s %s and cannot be put out of the way (%s)",
                      static_cast<int>(what.size()), what.data(), path.c_str(), found.c_str(),
                      error.localizedDescription().c_str());
  }
  return cleared;
}

}  // namespace

BoundedRead readStateFile(const std::string& path, uint64_t maximumLength, std::string_view what,
                          std::string_view then) {
  BoundedRead read = FileManager::defaultManager()->readBoundedFile(path, maximumLength);
  switch (read.status) {
    case BoundedReadStatus::kRead:
    case BoundedReadStatus::kMissing:
    case BoundedReadStatus::kReadError:
      break;
    default:
      setStateFileAside(path, read, what, then);
      break;
  }
  return read;
}

bool setStateFileAside(const std::string& path, const BoundedRead& found, std::string_view what,
                       std::string_view then, std::string_view problem) {
  switch (found.status) {
    case BoundedReadStatus::kMissing:
    case BoundedReadStatus::kReadError:
      return false;
    case BoundedReadStatus::kRead:
      return clearPlace(path, found.status, "(" + found.whatWasFound() + ") " + std::string(problem), what, then);
    default:
      return clearPlace(path, found.status, "is " + found.whatWasFound(), what, then);
  }
}

bool clearFolderPlace(const std::string& path, std::string_view what, std::string_view then) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return true;
  struct stat target {};
  if (S_ISLNK(info.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return true;
  BoundedRead found;
  if (S_ISREG(info.st_mode)) {
    found.status = BoundedReadStatus::kRead;
    found.size = static_cast<uint64_t>(info.st_size);
    return clearPlace(path, found.status, "is " + found.whatWasFound() + " where a folder belongs", what, then);
  }
  found.status = S_ISLNK(info.st_mode)    ? BoundedReadStatus::kSymbolicLink
                 : S_ISFIFO(info.st_mode) ? BoundedReadStatus::kFifo
                 : S_ISSOCK(info.st_mode) ? BoundedReadStatus::kSocket
                                          : BoundedReadStatus::kDevice;
  return clearPlace(path, found.status, "is " + found.whatWasFound() + " where a folder belongs", what, then);
}

}  // namespace tessera::foundation
