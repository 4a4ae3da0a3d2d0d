#include "support/sqlite/DatabasePlace.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"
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

// What became of the item at path, for a line; nullopt when nothing was done
// (nothing stood there, or what stands there belongs). after names what
// follows once it is cleared.
std::optional<PlaceRepair> repairOf(const foundation::PlaceClearing& clearing, const char* role,
                                    const std::string& after) {
  if (!clearing.changedThePlace()) return std::nullopt;
  PlaceRepair repair;
  repair.path = clearing.path;
  repair.role = role;
  repair.found = clearing.found;
  repair.cleared = clearing.isClear();
  repair.outcome = repair.cleared ? clearing.outcome() + after : clearing.outcome() + "; the database cannot be opened";
  return repair;
}

void addRepair(const foundation::PlaceClearing& clearing, const char* role, const std::string& after,
               std::vector<PlaceRepair>& repairs) {
  if (std::optional<PlaceRepair> repair = repairOf(clearing, role, after)) repairs.push_back(std::move(*repair));
}

// The folder that holds the file: a folder, or a link to one, stays.
void repairFolder(FileManager& files, const std::string& folder, std::vector<PlaceRepair>& repairs) {
  const foundation::PlaceClearing clearing =
      foundation::clearStatePlace(files, folder, foundation::PlaceBelongs::kFolder);
  std::optional<PlaceRepair> repair = repairOf(clearing, "the database's folder", "");
  if (!repair) return;
  if (repair->cleared) {
    foundation::Error error;
    repair->outcome += files.createDirectory(folder, true, &error)
                           ? ", the folder made and the database made anew"
                           : "; the folder could not be made (" + error.description() + ")";
  }
  repairs.push_back(std::move(*repair));
}

// A companion and what the clearing of its place did.
struct ClearedCompanion {
  const Companion* companion;
  foundation::PlaceClearing clearing;
};

// Judges the companions of the database file at path once the file's own
// place was judged (`file`). A companion belongs to the file it stood
// beside: when that file was cleared (moved aside or removed), whatever
// stands at a companion's place goes too, a regular file included, or the
// new database would take it for its own (a hot journal rolled back into it,
// a write-ahead log replayed over it, or deleted by SQLite as stale). One
// moved aside goes beside the file's copy, under the copy's name and its
// suffix, where SQLite finds the pair together. Otherwise only what cannot
// be a companion (what is no regular file) is cleared. Returns the places
// something was done at.
std::vector<ClearedCompanion> clearCompanions(FileManager& files, const std::string& path,
                                              const foundation::PlaceClearing& file) {
  const bool moved = file.result == foundation::PlaceOutcome::kMovedAside;
  const bool fileCleared = moved || file.result == foundation::PlaceOutcome::kRemoved;
  std::vector<ClearedCompanion> cleared;
  for (const Companion& companion : kCompanions) {
    const std::string from = path + companion.suffix;
    foundation::PlaceClearing clearing =
        moved         ? foundation::clearStatePlaceBeside(files, from, file.aside + companion.suffix)
        : fileCleared ? foundation::clearStatePlace(files, from)
                      : foundation::clearStatePlace(files, from, foundation::PlaceBelongs::kFile);
    if (clearing.changedThePlace()) cleared.push_back({&companion, std::move(clearing)});
  }
  return cleared;
}

}  // namespace

std::vector<PlaceRepair> repairDatabasePlace(const std::string& path) {
  std::lock_guard lock(placeMutex());
  const std::shared_ptr<FileManager> files = FileManager::defaultManager();
  std::vector<PlaceRepair> repairs;
  const std::string folder = foundation::deletingLastPathComponent(path);
  if (!folder.empty()) repairFolder(*files, folder, repairs);
  const foundation::PlaceClearing file = foundation::clearStatePlace(*files, path, foundation::PlaceBelongs::kFile);
  addRepair(file, "the database file", " and the database made anew", repairs);
  const bool fileCleared = file.changedThePlace() && file.isClear();
  for (const ClearedCompanion& cleared : clearCompanions(*files, path, file)) {
    addRepair(cleared.clearing, cleared.companion->role,
              fileCleared ? "; it went with the database file" : "; the database opens without it", repairs);
  }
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
  for (ClearedCompanion& cleared : clearCompanions(*files, path, damaged.file)) {
    damaged.companions.push_back({cleared.clearing.path, cleared.companion->name, std::move(cleared.clearing)});
  }
  return damaged;
}

foundation::OwnNames databaseFiles(const std::string& path) {
  const std::string name = foundation::lastPathComponent(path);
  foundation::OwnNames own("the database " + name);
  own.named(name);
  for (const Companion& companion : kCompanions) own.named(name + companion.suffix);
  return own;
}

DatabaseDeletion deleteDatabase(const std::string& path) {
  std::lock_guard lock(placeMutex());
  const std::shared_ptr<FileManager> files = FileManager::defaultManager();
  DatabaseDeletion deletion;
  const foundation::OwnNames own = databaseFiles(path);
  auto remove = [&](const std::string& place, const char* role) {
    // The database's own: one entry, never what a folder holds. What is no
    // regular file is not the database's: it is cleared as a damaged place
    // is, what may hold data kept.
    const foundation::PlaceClearing clearing = foundation::removeOwnFileOrClear(*files, place, own);
    if (!clearing.found.empty()) addRepair(clearing, role, "", deletion.repairs);
    if (clearing.isClear()) return true;
    deletion.error = clearing.error;
    return false;
  };
  // A companion removed while its file stays would leave the file without
  // what it needs to be whole: they go only after it.
  if (!remove(path, "the database file")) return deletion;
  for (const Companion& companion : kCompanions) {
    if (!remove(path + companion.suffix, companion.role)) return deletion;
  }
  deletion.deleted = true;
  return deletion;
}

}  // namespace tessera::sqlite
