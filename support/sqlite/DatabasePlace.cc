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
};
constexpr Companion kCompanions[] = {
    {"-journal", "the database's journal"},
    {"-wal", "the database's write-ahead log"},
    {"-shm", "the database's shared-memory index"},
};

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
