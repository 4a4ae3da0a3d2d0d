#include "support/sqlite/DatabasePlace.h"

#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/BoundedRead.h"
#include "platform/foundation/FileManager.h"

namespace tessera::sqlite {

namespace {

using foundation::FileManager;

struct Companion {
  const char* suffix;
  const char* role;
};
constexpr Companion kCompanions[] = {
    {"-journal", "the database's journal"},
    {"-wal", "the database's write-ahead log"},
    {"-shm", "the database's shared-memory index"},
};

// Past this many moved-aside copies of one item, the item is left.
constexpr int kMostMovedAside = 1000;

// What stands at path, known to be neither missing nor a regular file: the
// bounded read tells a FIFO, a device and a socket apart without waiting on
// any of them.
std::string describe(FileManager& files, const std::string& path, const foundation::FileAttributes& attributes) {
  if (attributes.isSymbolicLink) return "a symbolic link";
  if (attributes.isDirectory) return "a folder";
  const foundation::BoundedRead probe = files.readBoundedFile(path, 0);
  switch (probe.status) {
    case foundation::BoundedReadStatus::kFifo:
    case foundation::BoundedReadStatus::kDevice:
    case foundation::BoundedReadStatus::kSocket:
      return probe.whatWasFound();
    default:
      return "something that is neither a file nor a folder";
  }
}

// Whether what stands at path may hold someone's data: a regular file, or a
// folder with anything in it (or whose contents cannot be listed).
bool mayHoldData(FileManager& files, const std::string& path, const foundation::FileAttributes& attributes) {
  if (attributes.isRegularFile) return true;
  if (!attributes.isDirectory || attributes.isSymbolicLink) return false;
  const std::optional<std::vector<std::string>> contents = files.contentsOfDirectory(path);
  return !contents || !contents->empty();
}

// Renames path to the first free "<path>.moved-aside-<n>": the new path, or
// nullopt with *reason set.
std::optional<std::string> moveAside(FileManager& files, const std::string& path, std::string* reason) {
  for (int n = 1; n <= kMostMovedAside; ++n) {
    const std::string aside = path + ".moved-aside-" + std::to_string(n);
    if (files.attributesOfItem(aside)) continue;
    foundation::Error error;
    if (files.moveItem(path, aside, &error)) return aside;
    // Taken between the look and the move: try the next name.
    if (files.attributesOfItem(aside)) continue;
    *reason = error.description();
    return std::nullopt;
  }
  *reason = std::to_string(kMostMovedAside) + " items moved aside before it";
  return std::nullopt;
}

// Clears the item at path from a place it cannot stay in, and says what
// became of it; after names what follows once it is cleared.
PlaceRepair clear(FileManager& files, const std::string& path, const foundation::FileAttributes& attributes,
                  const char* role, const std::string& after) {
  PlaceRepair repair;
  repair.path = path;
  repair.role = role;
  repair.found = attributes.isRegularFile ? "a file" : describe(files, path, attributes);
  if (mayHoldData(files, path, attributes)) {
    std::string reason;
    const std::optional<std::string> aside = moveAside(files, path, &reason);
    repair.cleared = aside.has_value();
    repair.outcome = aside ? "moved aside to " + *aside + after
                           : "left in place, it could not be moved aside (" + reason + ")";
  } else {
    foundation::Error error;
    // A link goes itself; what it points at is not touched.
    repair.cleared = files.removeItem(path, &error);
    repair.outcome = repair.cleared ? "removed" + after
                                    : "left in place, it could not be removed (" + error.description() + ")";
  }
  if (!repair.cleared) repair.outcome += "; the database cannot be opened";
  return repair;
}

// The folder that holds the file: a folder, or a link to one, stays.
void repairFolder(FileManager& files, const std::string& folder, std::vector<PlaceRepair>& repairs) {
  const std::optional<foundation::FileAttributes> attributes = files.attributesOfItem(folder);
  if (!attributes || attributes->isDirectory) return;
  bool isDirectory = false;
  if (attributes->isSymbolicLink && files.fileExists(folder, &isDirectory) && isDirectory) return;
  PlaceRepair repair = clear(files, folder, *attributes, "the database's folder", "");
  if (repair.cleared) {
    foundation::Error error;
    repair.outcome += files.createDirectory(folder, true, &error)
                          ? ", the folder made and the database made anew"
                          : "; the folder could not be made (" + error.description() + ")";
  }
  repairs.push_back(std::move(repair));
}

// A place where a regular file or nothing belongs.
void repairFilePlace(FileManager& files, const std::string& path, const char* role, const std::string& after,
                     std::vector<PlaceRepair>& repairs) {
  const std::optional<foundation::FileAttributes> attributes = files.attributesOfItem(path);
  if (!attributes || attributes->isRegularFile) return;
  repairs.push_back(clear(files, path, *attributes, role, after));
}

}  // namespace

std::vector<PlaceRepair> repairDatabasePlace(const std::string& path) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::shared_ptr<FileManager> files = FileManager::defaultManager();
  std::vector<PlaceRepair> repairs;
  const std::string folder = foundation::deletingLastPathComponent(path);
  if (!folder.empty()) repairFolder(*files, folder, repairs);
  repairFilePlace(*files, path, "the database file", " and the database made anew", repairs);
  for (const Companion& companion : kCompanions)
    repairFilePlace(*files, path + companion.suffix, companion.role, "; the database opens without it", repairs);
  return repairs;
}

}  // namespace tessera::sqlite
