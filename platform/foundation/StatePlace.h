// StatePlace: the one step that clears a place where the process keeps a
// state file or folder, when what stands there cannot be used.
//
// Every owner of state (a database, a preference suite, a keychain's service
// file, a heartbeat file, the event store's folders, the crash reporter's
// settings and marker) meets the same damage: a folder where its file
// belongs, a file where its folder belongs, a link, a FIFO, a file that does
// not decode. They all clear it here, so that one rule holds everywhere:
// nothing that may hold someone's data is deleted.
//
// The item at the place is first renamed, as it is, to the next free
// "<path>.moved-aside-<n>": one listing of the folder finds the highest n
// kept there, and the rename to n + 1 never replaces what already has that
// name (a clearing that lost the name to another looks once more). At most
// kMostMovedAsideCopies copies are kept beside one place: past that, what
// stands there is left where it is and said, never deleted, and the owner
// runs without it. Only once moved is the item judged, at its new name, where
// nothing else looks for it:
//   - what may hold data (a regular file, a folder with anything in it, a
//     folder that cannot be listed) stays there, kept until the user removes
//     it;
//   - what holds none (a symbolic link itself, never its target; a FIFO; a
//     device; a socket; an empty folder) is removed with unlink or rmdir,
//     never a recursive removal: a folder that was filled meanwhile fails
//     rmdir and is kept.
// So an item that changes between a look and the clearing is never lost: it
// is judged only once it is out of the place, and what is judged is what was
// taken. What was taken and turns out to belong there after all (a good file
// written between the look and the rename) is put back, never replacing
// anything, and left: kBelongs.
//
// The owner says the line (it names the place in its own words and codes);
// PlaceClearing gives the parts: what was found, what became of it.
//
//   foundation::PlaceClearing cleared = foundation::clearStatePlace(path, foundation::PlaceBelongs::kFile);
//   if (cleared.changedThePlace())
//     log("The heartbeat file %s is %s: %s; the heartbeats start anew", path.c_str(),
//         cleared.found.c_str(), cleared.outcome().c_str());
//
// Thread-safety: stateless; may be called from any thread. Two clearings of
// one place at once both end with the place clear, each item kept or removed
// once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"

namespace tessera::foundation {

class FileManager;

// What is left where it stands: the kind of item that belongs at the place.
enum class PlaceBelongs {
  kNothing,  // whatever stands there is cleared
  kFile,     // a regular file stays (the owner judges its content)
  kFolder,   // a folder, or a link to one, stays
};

// What became of the item at the place.
enum class PlaceOutcome {
  kNothingThere,  // nothing stood there (or it went meanwhile): the place is clear
  kBelongs,       // what stands there is of the kind that belongs; left
  kMovedAside,    // it may hold data: renamed to `aside` and kept
  kRemoved,       // it held none: removed
  kLeft,          // it could not be moved (or too many copies are kept
                  // beside it already): left in place, `failure` says why
};

// The most copies kept beside one place. A place spoiled at every launch
// would otherwise fill its folder; past the bound the owner runs without it.
inline constexpr int kMostMovedAsideCopies = 100;

struct PlaceClearing {
  std::string path;
  PlaceOutcome result = PlaceOutcome::kNothingThere;
  // What stood there, for a line: "a file of 12 bytes", "a folder", "an
  // empty folder", "a symbolic link", "a FIFO", "a device", "a socket".
  // Empty for kNothingThere and kBelongs.
  std::string found;
  // kMovedAside: the path it is kept at.
  std::string aside;
  // kLeft: why it could not be moved (the system's reason, or "100 copies
  // are already kept beside it").
  std::string failure;
  // kLeft: the error of the failed rename or listing (none for the bound).
  Error error;

  // Whether the place is now free for the owner to write.
  bool isClear() const {
    return result == PlaceOutcome::kNothingThere || result == PlaceOutcome::kMovedAside ||
           result == PlaceOutcome::kRemoved;
  }
  // Whether something was found and acted on (or failed to be): what the
  // owner says a line about.
  bool changedThePlace() const {
    return result == PlaceOutcome::kMovedAside || result == PlaceOutcome::kRemoved || result == PlaceOutcome::kLeft;
  }
  // "moved aside to <aside>", "removed", "left in place, it could not be
  // moved aside (<failure>)"; empty when nothing was done.
  std::string outcome() const;
};

// Clears the place at path unless what stands there belongs (see above).
// Only the last component of path is judged and never followed; the folders
// above it are the process's own. Goes through files, so a test can fail the
// rename or the removal (FileManager::moveItem, FileManager::removeEntry).
PlaceClearing clearStatePlace(const std::string& path, PlaceBelongs belongs = PlaceBelongs::kNothing);
PlaceClearing clearStatePlace(FileManager& files, const std::string& path,
                              PlaceBelongs belongs = PlaceBelongs::kNothing);
// Clears the place at path, a companion of a file just moved aside (a
// database's journal beside the database's copy): a regular file there is
// moved to `paired` (the copy's name with the companion's suffix) when that
// name is free, so that the two are found together, and otherwise, as
// anything else there, cleared as above (PlaceBelongs::kNothing).
PlaceClearing clearStatePlaceBeside(FileManager& files, const std::string& path, const std::string& paired);

// The name the n-th item moved aside from path is kept under:
// "<path>.moved-aside-<n>", n from 1.
std::string movedAsidePath(const std::string& path, int n);

// What a moved-aside name stands for: the place and n.
struct MovedAside {
  std::string path;
  int n = 0;
};
// "a/b.plist.moved-aside-3" -> {"a/b.plist", 3}; works on a bare name as on
// a path. nullopt when it is not a name movedAsidePath() gives (no place
// before the mark, no digits after it, or a number beyond any it gives).
std::optional<MovedAside> parseMovedAsidePath(std::string_view path);

// What stands at a place, in the words every line about a state place uses:
// "a file of 12 bytes" ("of 1 byte"), "a folder" ("an empty folder" when
// emptyFolder), "a symbolic link", "a FIFO", "a socket", "a device"; from
// the item's st_mode and, for a file, its size.
std::string describeItem(mode_t mode, uint64_t size, bool emptyFolder = false);
// describeItem() of what stands at path itself (never followed); "nothing"
// when nothing does.
std::string describeItemAt(const std::string& path);

// True the first time in the process that a place at path could not be
// cleared, false after: a place that cannot be cleared would be found and
// said again at every read, so its line is said once.
bool firstFailureAt(const std::string& path);

}  // namespace tessera::foundation
