#include "platform/foundation/StatePlace.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/FileManager.h"

namespace tessera::foundation {
namespace {

// How many times a place that keeps changing under the clearing is looked at
// again before what stands there is left.
constexpr int kMostLooks = 8;

// The highest n a moved-aside name is given or read with: nine digits, far
// beyond the copies ever kept, and never an overflow.
constexpr int kMostMovedAsideNumber = 999999999;
constexpr std::string_view kMovedAsideMark = ".moved-aside-";

bool belongsThere(const std::string& path, const struct stat& info, PlaceBelongs belongs) {
  switch (belongs) {
    case PlaceBelongs::kNothing: return false;
    case PlaceBelongs::kFile: return S_ISREG(info.st_mode);
    case PlaceBelongs::kFolder: {
      if (S_ISDIR(info.st_mode)) return true;
      struct stat target {};
      return S_ISLNK(info.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
  }
  return false;
}

bool nameTaken(const Error& failure) {
  const auto& underlying = failure.underlyingError();
  return failure.code() == kFileExistsError || (underlying && underlying->code() == EEXIST);
}

// The highest n of the copies kept beside the place, and how many there are,
// from one listing of its folder.
struct KeptCopies {
  int count = 0;
  int highest = 0;
};

std::optional<KeptCopies> keptCopies(FileManager& files, const std::string& path, Error* error) {
  const std::string folder = deletingLastPathComponent(path);
  const std::string name = lastPathComponent(path);
  const auto listed = files.contentsOfDirectory(folder.empty() ? "." : folder, error);
  if (!listed) return std::nullopt;
  KeptCopies copies;
  for (const std::string& entry : *listed) {
    const std::optional<MovedAside> aside = parseMovedAsidePath(entry);
    if (!aside || aside->path != name) continue;
    ++copies.count;
    copies.highest = std::max(copies.highest, aside->n);
  }
  return copies;
}

// Renames path to the next free moved-aside name. nullopt with *error and
// *failure set when it cannot be moved: the rename fails for another reason
// than the name being taken (ENOENT: the item went meanwhile), the folder
// cannot be listed, or the copies beside it reached the bound.
std::optional<std::string> moveAside(FileManager& files, const std::string& path, Error* error,
                                     std::string* failure) {
  for (int look = 0; look < kMostLooks; ++look) {
    const std::optional<KeptCopies> copies = keptCopies(files, path, error);
    if (!copies) {
      *failure = error->localizedDescription();
      return std::nullopt;
    }
    if (copies->count >= kMostMovedAsideCopies) {
      *failure = std::to_string(copies->count) + " copies are already kept beside it";
      return std::nullopt;
    }
    if (copies->highest >= kMostMovedAsideNumber) {
      *failure = "no moved-aside name is left beside it";
      return std::nullopt;
    }
    const std::string aside = movedAsidePath(path, copies->highest + 1);
    Error failed;
    if (files.moveItem(path, aside, &failed)) return aside;
    // Taken meanwhile (another clearing of the same place): list again.
    if (!nameTaken(failed)) {
      *error = failed;
      *failure = failed.localizedDescription();
      return std::nullopt;
    }
  }
  *failure = "its moved-aside names kept being taken while it was cleared";
  return std::nullopt;
}

bool isEmptyFolder(FileManager& files, const std::string& path, const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return false;
  const auto contents = files.contentsOfDirectory(path);
  return contents && contents->empty();
}

uint64_t sizeOf(const struct stat& info) { return static_cast<uint64_t>(std::max<off_t>(info.st_size, 0)); }

int posixCode(const Error& error) {
  const auto& underlying = error.underlyingError();
  return underlying ? static_cast<int>(underlying->code()) : 0;
}

}  // namespace

std::string movedAsidePath(const std::string& path, int n) {
  return path + std::string(kMovedAsideMark) + std::to_string(n);
}

std::optional<MovedAside> parseMovedAsidePath(std::string_view path) {
  const size_t at = path.rfind(kMovedAsideMark);
  if (at == std::string_view::npos || at == 0 || path[at - 1] == '/') return std::nullopt;
  const std::string_view digits = path.substr(at + kMovedAsideMark.size());
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  MovedAside aside;
  aside.path = std::string(path.substr(0, at));
  for (const char digit : digits) aside.n = aside.n * 10 + (digit - '0');
  if (aside.n == 0) return std::nullopt;
  return aside;
}

std::string describeItem(mode_t mode, uint64_t size, bool emptyFolder) {
  if (S_ISREG(mode)) return "a file of " + std::to_string(size) + (size == 1 ? " byte" : " bytes");
  if (S_ISDIR(mode)) return emptyFolder ? "an empty folder" : "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

std::string describeItemAt(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "nothing";
  return describeItem(info.st_mode, sizeOf(info));
}

bool firstFailureAt(const std::string& path) {
  // Used until the process ends, from any thread.
  static auto* mutex = new base::Mutex;
  static auto* said = new std::set<std::string>;
  base::MutexLock lock(*mutex);
  return said->insert(path).second;
}

std::string PlaceClearing::outcome() const {
  switch (result) {
    case PlaceOutcome::kMovedAside: return "moved aside to " + aside;
    case PlaceOutcome::kRemoved: return "removed";
    case PlaceOutcome::kLeft: return "left in place, it could not be moved aside (" + failure + ")";
    default: return {};
  }
}

PlaceClearing clearStatePlace(const std::string& path, PlaceBelongs belongs) {
  return clearStatePlace(*FileManager::defaultManager(), path, belongs);
}

namespace {

PlaceClearing clearPlace(FileManager& files, const std::string& path, PlaceBelongs belongs,
                         const std::string* paired) {
  PlaceClearing clearing;
  clearing.path = path;
  for (int look = 0; look < kMostLooks; ++look) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      clearing.result = PlaceOutcome::kNothingThere;
      return clearing;
    }
    if (belongsThere(path, info, belongs)) {
      clearing.result = PlaceOutcome::kBelongs;
      return clearing;
    }
    Error error;
    std::string failure;
    // A companion's pair name is only ever another try: taken, it gives way
    // to the place's own moved-aside names.
    std::optional<std::string> aside;
    if (paired != nullptr && S_ISREG(info.st_mode) && files.moveItem(path, *paired)) {
      aside = *paired;
    } else {
      aside = moveAside(files, path, &error, &failure);
    }
    if (!aside) {
      if (posixCode(error) == ENOENT) continue;  // gone meanwhile: look again
      clearing.found = describeItem(info.st_mode, sizeOf(info), isEmptyFolder(files, path, info));
      clearing.result = PlaceOutcome::kLeft;
      clearing.error = error;
      clearing.failure = failure;
      return clearing;
    }
    // The item is out of the place; judge what was taken, at its new name.
    struct stat taken {};
    if (::lstat(aside->c_str(), &taken) != 0) {
      // Taken from its new name by someone else at once: the place is clear
      // and nothing of it is ours to keep or remove.
      clearing.result = PlaceOutcome::kNothingThere;
      return clearing;
    }
    // What belongs was put there between the look and the rename (a good
    // file written meanwhile): it goes back, unless the place was taken
    // again, and is left.
    if (belongsThere(*aside, taken, belongs) && files.moveItem(*aside, path)) {
      clearing.result = PlaceOutcome::kBelongs;
      return clearing;
    }
    const bool emptyFolder = isEmptyFolder(files, *aside, taken);
    clearing.found = describeItem(taken.st_mode, sizeOf(taken), emptyFolder);
    const bool mayHoldData = S_ISREG(taken.st_mode) || (S_ISDIR(taken.st_mode) && !emptyFolder);
    // unlink or rmdir only: a folder filled since it was listed fails and is
    // kept with what it holds.
    if (!mayHoldData && files.removeEntry(*aside)) {
      clearing.result = PlaceOutcome::kRemoved;
      return clearing;
    }
    clearing.result = PlaceOutcome::kMovedAside;
    clearing.aside = *aside;
    return clearing;
  }
  clearing.result = PlaceOutcome::kLeft;
  clearing.failure = "it kept changing while it was cleared";
  return clearing;
}

}  // namespace

PlaceClearing clearStatePlace(FileManager& files, const std::string& path, PlaceBelongs belongs) {
  return clearPlace(files, path, belongs, nullptr);
}

PlaceClearing clearStatePlaceBeside(FileManager& files, const std::string& path, const std::string& paired) {
  return clearPlace(files, path, PlaceBelongs::kNothing, &paired);
}

}  // namespace tessera::foundation
