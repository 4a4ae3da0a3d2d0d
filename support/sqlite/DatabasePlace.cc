#include "support/sqlite/DatabasePlace.h"

#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/StatePlace.h"

namespace tessera::sqlite {

namespace {

using foundation::FileManager;

struct Companion {
  const char* suffix;
  const char* role;
  const char* name;
};
constexpr Companion kCompanions[] = {
    {"-journal", "the database's journal", "its journal"},
    {"-wal", "the database's write-ahead log", "its write-ahead log"},
    {"-shm", "the database's shared-memory index", "its shared-memory index"},
};

// The calls of one process clear places one at a time.
std::mutex& placeMutex() {
  static std::mutex mutex;
  return mutex;
}

// Clears the item at path from a place it cannot stay in, and says what
// became of it; after names what follows once it is cleared. nullopt when
// what stands there now belongs (or nothing does): a good item put there
// meanwhile is left.
std::optional<PlaceRepair> clear(FileManager& files, const std::string& path, foundation::PlaceBelongs belongs,
                                 const char* role, const std::string& after) {
  const foundation::PlaceClearing clearing = foundation::clearStatePlace(files, path, belongs);
  if (!clearing.changedThePlace()) return std::nullopt;
  PlaceRepair repair;
  repair.path = path;
  repair.role = role;
  repair.found = clearing.found;
  repair.cleared = clearing.isClear();
  repair.outcome = repair.cleared ? clearing.outcome() + after : clearing.outcome() + "; the database cannot be opened";
  return repair;
}

// The folder that holds the file: a folder, or a link to one, stays.
void repairFolder(FileManager& files, const std::string& folder, std::vector<PlaceRepair>& repairs) {
  std::optional<PlaceRepair> repair = clear(files, folder, foundation::PlaceBelongs::kFolder, "the database's folder", "");
  if (!repair) return;
  if (repair->cleared) {
    foundation::Error error;
    repair->outcome += files.createDirectory(folder, true, &error)
                           ? ", the folder made and the database made anew"
                           : "; the folder could not be made (" + error.description() + ")";
  }
  repairs.push_back(std::move(*repair));
}

// A place where a regular file or nothing belongs.
void repairFilePlace(FileManager& files, const std::string& path, const char* role, const std::string& after,
                     std::vector<PlaceRepair>& repairs) {
  std::optional<PlaceRepair> repair = clear(files, path, foundation::PlaceBelongs::kFile, role, after);
  if (repair) repairs.push_back(std::move(*repair));
}

}  // namespace

std::vector<PlaceRepair> repairDatabasePlace(const std::string& path) {
  std::lock_guard lock(placeMutex());
  const std::shared_ptr<FileManager> files = FileManager::defaultManager();
  std::vector<PlaceRepair> repairs;
  const std::string folder = foundation::deletingLastPathComponent(path);
  if (!folder.empty()) repairFolder(*files, folder, repairs);
  repairFilePlace(*files, path, "the database file", " and the database made anew", repairs);
  for (const Companion& companion : kCompanions)
    repairFilePlace(*files, path + companion.suffix, companion.role, "; the database opens without it", repairs);
  return repairs;
}

bool DamagedDatabase::isClear() const {
  if (!file.isClear()) return false;
  for (const Companion& companion : companions) {
    if (!companion.clearing.isClear()) return false;
  }
  return true;
}

std::string DamagedDatabase::outcome() const {
  std::string text = file.outcome();
  for (const Companion& companion : companions) {
    const foundation::PlaceClearing& clearing = companion.clearing;
    text += ", ";
    text += companion.name;
    const bool moved = clearing.result == foundation::PlaceOutcome::kMovedAside;
    text += moved ? " to " : " ";
    text += moved ? clearing.aside : clearing.outcome();
  }
  return text;
}

DamagedDatabase setDamagedDatabaseAside(const std::string& path) {
  std::lock_guard lock(placeMutex());
  const std::shared_ptr<FileManager> files = FileManager::defaultManager();
  DamagedDatabase damaged;
  damaged.file = foundation::clearStatePlace(*files, path);
  // A companion left behind would be taken for the new database's own: a hot
  // journal rolled back into it, a write-ahead log replayed over it.
  if (damaged.file.result != foundation::PlaceOutcome::kMovedAside) return damaged;
  for (const Companion& companion : kCompanions) {
    const std::string from = path + companion.suffix;
    const std::optional<foundation::FileAttributes> info = files->attributesOfItem(from);  // not followed
    if (!info) continue;
    DamagedDatabase::Companion moved{from, companion.name, {}};
    moved.clearing.path = from;
    const std::string paired = damaged.file.aside + companion.suffix;
    // Beside the copy under SQLite's own name for it; the rename never
    // replaces, so a name already taken leaves the companion to be moved
    // aside under its own.
    if (info->isRegularFile && files->moveItem(from, paired)) {
      moved.clearing.result = foundation::PlaceOutcome::kMovedAside;
      moved.clearing.found = foundation::describeItemAt(paired);
      moved.clearing.aside = paired;
    } else {
      moved.clearing = foundation::clearStatePlace(*files, from);
      if (!moved.clearing.changedThePlace()) continue;
    }
    damaged.companions.push_back(std::move(moved));
  }
  return damaged;
}

}  // namespace tessera::sqlite
