// OwnFiles: the one step that removes what a store made, and only that.
//
// A store's folder may hold more than the store put there: a person's notes,
// a backup someone copied in, another version's files, a file that took the
// place of one of the store's own between a look and a removal. Judging
// "what is ours" by a glance at a name's shape (any dotfile, anything
// ending in ".gz", anything old) deletes such data. So each store declares,
// once and beside its folder layout, the exact names or name patterns it
// makes (OwnNames), and every removal takes that declaration:
//
//   - a regular file whose name the declaration names is unlinked (never
//     followed, never a folder's contents);
//   - anything else (a name the store does not make, a folder or a link
//     under one of its names, a file one character off) is kept where it
//     stands, and the outcome names it so that the store says it in its own
//     line, or moves it aside through clearStatePlace (StatePlace.h);
//   - a folder is removed from one listing of it: an entry is unlinked only
//     when it is still the very item the listing saw (same inode, not
//     changed since), so an entry replaced under the same name between the
//     listing and the removal is left, with the folder.
//
// Every step goes through the FileManager it is given (removeEntry,
// attributesOfItem, contentsOfDirectory), so a test's wrapper can fail a
// removal or kill the process between two of them; OwnFolderListedHook is
// called once a folder is listed, before anything in it is removed.
//
//   // Beside the layout, once:
//   const foundation::OwnNames& uploadFiles() {
//     static const auto* own = new foundation::OwnNames(foundation::OwnNames("the upload folder")
//                                                         .prefixed("upload-").withTemporaries());
//     return *own;
//   }
//   // Wherever the store removes one of them:
//   foundation::Removal removal = foundation::removeOwnFile(*files, path, uploadFiles());
//   if (removal.result == foundation::RemovalResult::kNotOwn) log("%s kept: %s", path, removal.found);
//
// Thread-safety: an OwnNames is immutable once declared and may be shared;
// the steps are stateless and may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/StatePlace.h"

namespace tessera::foundation {

class FileManager;

// The names a store makes in one folder of its own. Regular files only: a
// folder or a link under one of these names is never the store's file.
class OwnNames {
 public:
  // `owner` names the folder in lines: "the event store's batch folder".
  explicit OwnNames(std::string owner);

  // Exactly this name.
  OwnNames& named(std::string name);
  // A name of at least one character more that starts with prefix and ends
  // with suffix (either may be empty, not both).
  OwnNames& pattern(std::string prefix, std::string suffix);
  OwnNames& prefixed(std::string prefix) { return pattern(std::move(prefix), {}); }
  OwnNames& suffixed(std::string suffix) { return pattern({}, std::move(suffix)); }
  // Any name the store's own parser of its names accepts (an event file's
  // name: ID, target, expiry, mapping).
  OwnNames& parsedBy(std::function<bool(std::string_view)> accepts);
  // Also the temporary files writeFileAtomically leaves of an own name when
  // the process is killed mid-write (".<name>.tmp-XXXXXX").
  OwnNames& withTemporaries();

  // Whether a file of this name is one the store makes.
  bool names(std::string_view name) const;
  const std::string& owner() const { return owner_; }

 private:
  struct Pattern {
    std::string prefix;
    std::string suffix;
  };
  bool namesExactly(std::string_view name) const;

  std::string owner_;
  std::vector<std::string> exact_;
  std::vector<Pattern> patterns_;
  std::vector<std::function<bool(std::string_view)>> parsers_;
  bool temporaries_ = false;
};

enum class RemovalResult {
  kRemoved,       // what was the store's own is gone
  kNothingThere,  // nothing stood there (or it went meanwhile)
  kNotOwn,        // what stands there is not the store's own: kept, `found` says what
  kFailed,        // the removal failed: kept, `error` says why
};

// What a removal did. For a folder, the entries that were not the store's
// own are named in `kept` and the folder stays with them (kNotOwn).
struct Removal {
  std::string path;
  RemovalResult result = RemovalResult::kNothingThere;
  // kNotOwn: what stands at path, in describeItem()'s words ("a file of 12
  // bytes", "a folder", "a symbolic link"); for a folder kept for its
  // entries, "a folder holding what <owner> does not make".
  std::string found;
  // A folder's entries that were kept, each "<name> (<what it is>)".
  std::vector<std::string> kept;
  // kFailed: the failed step's error.
  Error error;

  // Whether nothing of the store's own is left at path.
  bool isGone() const { return result == RemovalResult::kRemoved || result == RemovalResult::kNothingThere; }
  // The kept entries in one phrase: "notes.txt (a file of 3 bytes), x.gz
  // (a file of 9 bytes)".
  std::string keptList() const;
};

// Unlinks the regular file at path when `own` names its last component;
// anything else there is kept (kNotOwn). Nothing there is kNothingThere.
Removal removeOwnFile(FileManager& files, const std::string& path, const OwnNames& own);

// Removes the folder at path, whose name `folder` declares, from one listing
// of it: each entry that is a regular file `entries` names, and is still the
// item the listing saw (same inode, not changed since), is unlinked; then the folder goes with rmdir when
// nothing is left in it. Anything else in it (a foreign name, a folder, a
// link, an entry replaced since the listing, what arrived meanwhile) stays,
// and the folder with it: kNotOwn with `kept` naming what was listed and
// kept. A folder whose own name `folder` does not declare, or what is no
// folder, is kept whole (kNotOwn). A missing path is kNothingThere.
Removal removeOwnFolder(FileManager& files, const std::string& path, const OwnNames& folder,
                        const OwnNames& entries);

// The place of one of the store's files, emptied of it: what stands there
// and is no regular file goes through the clearing step first
// (clearStatePlace: what may hold data moved aside and kept, what holds none
// removed), then the file goes as removeOwnFile() removes it. When the
// clearing changed the place, its outcome is returned, `found` naming what
// stood there; otherwise the removal's, in the same words and with `found`
// empty: kRemoved, kNothingThere, or kLeft with `error` and `failure` for a
// failed removal. A regular file under a name `own` does not give is kept:
// kLeft, `found` naming it and `failure` notOwnReason(own).
PlaceClearing removeOwnFileOrClear(FileManager& files, const std::string& path, const OwnNames& own);
// "its name is not one <owner> gives".
std::string notOwnReason(const OwnNames& own);

}  // namespace tessera::foundation
