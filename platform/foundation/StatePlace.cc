#include "platform/foundation/StatePlace.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/foundation/FileManager.h"

namespace tessera::foundation {
namespace {

// How many times a place that keeps changing under the clearing is looked at
// again before what stands there is left.
constexpr int kMostLooks = 8;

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

std::string describe(const struct stat& info, bool emptyFolder) {
  if (S_ISREG(info.st_mode)) {
    const auto size = static_cast<unsigned long long>(info.st_size);
    return "a file of " + std::to_string(size) + (size == 1 ? " byte" : " bytes");
  }
  if (S_ISDIR(info.st_mode)) return emptyFolder ? "an empty folder" : "a folder";
  if (S_ISLNK(info.st_mode)) return "a symbolic link";
  if (S_ISFIFO(info.st_mode)) return "a FIFO";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  return "a device";
}

// Renames path to the first free moved-aside name. nullopt with *error set
// when the rename fails for another reason than the name being taken
// (ENOENT: the item went meanwhile).
std::optional<std::string> moveAside(FileManager& files, const std::string& path, Error* error) {
  for (int n = 1;; ++n) {
    const std::string aside = movedAsidePath(path, n);
    Error failure;
    if (files.moveItem(path, aside, &failure)) return aside;
    const auto& underlying = failure.underlyingError();
    const bool taken = failure.code() == kFileExistsError || (underlying && underlying->code() == EEXIST);
    if (!taken) {
      *error = failure;
      return std::nullopt;
    }
  }
}

int posixCode(const Error& error) {
  const auto& underlying = error.underlyingError();
  return underlying ? static_cast<int>(underlying->code()) : 0;
}

}  // namespace

std::string movedAsidePath(const std::string& path, int n) { return path + ".moved-aside-" + std::to_string(n); }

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
    // A companion's pair name is only ever another try: taken, it gives way
    // to the place's own moved-aside names.
    std::optional<std::string> aside;
    if (paired != nullptr && S_ISREG(info.st_mode) && files.moveItem(path, *paired)) {
      aside = *paired;
    } else {
      aside = moveAside(files, path, &error);
    }
    if (!aside) {
      if (posixCode(error) == ENOENT) continue;  // gone meanwhile: look again
      clearing.found = describe(info, false);
      if (S_ISDIR(info.st_mode)) {
        const auto contents = files.contentsOfDirectory(path);
        if (contents && contents->empty()) clearing.found = describe(info, true);
      }
      clearing.result = PlaceOutcome::kLeft;
      clearing.error = error;
      clearing.failure = error.localizedDescription();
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
    bool emptyFolder = false;
    if (S_ISDIR(taken.st_mode)) {
      const auto contents = files.contentsOfDirectory(*aside);
      emptyFolder = contents && contents->empty();
    }
    clearing.found = describe(taken, emptyFolder);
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
