// OwnFiles: the one step that removes what a store made, and only that.
//
// A store's folder may hold more than the store put there: a person's notes,
// a backup someone copied in, another version's files, a file that took the
// place of one of the store's own between a look and a removal. Judging
// "what is ours" by a glance at a name's shape (any dotfile, anything
// ending in ".gz", anything old) deletes such data. So each store declares,
// once and beside its folder layout, the exact shapes of the names it makes
// (OwnNames): fixed parts, and a drawn part's alphabet and length (a
// mkstemp suffix is six letters or digits, a UUID 36 characters), nothing
// looser; and every removal takes that declaration:
//
//   - a regular file whose name the declaration names is unlinked (never
//     followed, never a folder's contents);
//   - a temporary of an atomic write (".<name>.tmp-XXXXXX") goes only when
//     it may be what the write left: one name only (no hard link), no
//     larger than the store ever writes under <name>, and starting as that
//     file's format starts (OwnContent); anything else is kept and named;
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
//                                                         .shaped("upload-", foundation::uuidPart(), ".json")
//                                                         .withTemporaries());
//     return *own;
//   }
//   // Wherever the store removes one of them:
//   foundation::Removal removal = foundation::removeOwnFile(*files, path, uploadFiles());
//   if (removal.result == foundation::RemovalResult::kNotOwn) log("%s kept: %s", path, removal.found);
//
// Thread-safety: an OwnNames is immutable once declared and may be shared;
// the steps are stateless and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/StatePlace.h"

namespace tessera::foundation {

// The characters of the part of a name the program draws or counts.
enum class NameAlphabet {
  kAlphanumeric,  // A-Z, a-z, 0-9: what mkstemp puts in for its XXXXXX
  kDigits,        // 0-9: a count, a time
  kLowerHex,      // 0-9, a-f: a digest, a UUID without its dashes
  kUuid,          // a UUID's text: 8-4-4-4-12 hex digits (either case) joined by dashes
};

// A drawn part of a name: its alphabet and its length (shortest..longest).
struct NamePart {
  NameAlphabet alphabet = NameAlphabet::kAlphanumeric;
  size_t shortest = 0;
  size_t longest = 0;

  bool matches(std::string_view text) const;
};
// mkstemp's six letters or digits.
constexpr NamePart mkstempPart() { return {NameAlphabet::kAlphanumeric, 6, 6}; }
// A UUID's 36 characters.
constexpr NamePart uuidPart() { return {NameAlphabet::kUuid, 36, 36}; }
// A count or a time: one to `longest` digits.
constexpr NamePart digitsPart(size_t longest = 20) { return {NameAlphabet::kDigits, 1, longest}; }
constexpr NamePart lowerHexPart(size_t length) { return {NameAlphabet::kLowerHex, length, length}; }

// What a file of the store's holds, as far as a glance can tell: its
// format's first bytes at `offset` (a file cut short holds a part of them,
// or nothing), and the most the store ever writes there. An atomic write's
// temporary left by a kill is taken for the store's only when it fits what
// its target holds.
struct OwnContent {
  std::string signature;
  size_t offset = 0;
  uint64_t largest = UINT64_MAX;
  // The first bytes of a second format the file may be in (a property list
  // written back in the format it was read in); none when empty.
  std::string otherSignature;

  // Whether a file that starts with `head` (all of a short file, else at
  // least its first offset + signature.size() bytes) and is `size` bytes
  // long may be one.
  bool mayBe(std::string_view head, uint64_t size) const;
};

// The names a store makes in one folder of its own. Regular files only: a
// folder or a link under one of these names is never the store's file.
class OwnNames {
 public:
  // `owner` names the folder in lines: "the event store's batch folder".
  explicit OwnNames(std::string owner);

  // Exactly this name.
  OwnNames& named(std::string name, OwnContent content = {});
  // prefix, then a drawn part of this alphabet and length, then suffix:
  // ".incoming-" + uuidPart() + ".jpg".
  OwnNames& shaped(std::string prefix, NamePart drawn, std::string suffix, OwnContent content = {});
  // Any name the store's own parser of its names accepts (an event file's
  // name: ID, target, expiry, mapping). The parser must be as exact as a
  // shape: it accepts only the names the store writes.
  OwnNames& parsedBy(std::function<bool(std::string_view)> accepts, OwnContent content = {});
  // Also the temporary files writeFileAtomically leaves of an own name when
  // the process is killed mid-write (".<name>.tmp-" + mkstempPart()).
  OwnNames& withTemporaries();

  // Whether a file of this name is one the store makes.
  bool names(std::string_view name) const;
  // Whether the name is one of the atomic write's temporaries of an own name.
  bool isTemporary(std::string_view name) const;
  // What a file of this name holds, as declared (for a temporary, what its
  // target holds); nothing said for a name the store does not make.
  OwnContent contentOf(std::string_view name) const;
  const std::string& owner() const { return owner_; }

 private:
  struct Shape {
    std::string prefix;
    NamePart drawn;
    std::string suffix;
    OwnContent content;
  };
  const OwnContent* declaredContent(std::string_view name) const;

  std::string owner_;
  std::vector<std::pair<std::string, OwnContent>> exact_;
  std::vector<Shape> shapes_;
  std::vector<std::pair<std::function<bool(std::string_view)>, OwnContent>> parsers_;
  bool temporaries_ = false;
};

// Why the file at path, of these attributes, cannot be a temporary that an
// atomic write of the store left ("" when it may be one): a second name
// (a hard link someone made), more bytes than the store writes there, a
// start that is not its format's. Reads at most the file's first bytes.
std::string notLeftByTheStore(const std::string& path, const FileAttributes& attributes, const OwnNames& own);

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
  // kRemoved by removeOwnFile: the size the file had, for its line.
  uint64_t size = 0;

  // Whether nothing of the store's own is left at path.
  bool isGone() const { return result == RemovalResult::kRemoved || result == RemovalResult::kNothingThere; }
  // The kept entries in one phrase: "notes.txt (a file of 3 bytes), x.gz
  // (a file of 9 bytes)".
  std::string keptList() const;
};

// Unlinks the regular file at path when `own` names its last component (a
// temporary only when notLeftByTheStore() finds nothing against it);
// anything else there is kept (kNotOwn, `found` saying what and why).
// Nothing there is kNothingThere.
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

// Removes from the folder at path the temporaries that atomic writes of
// `own`'s names left when their process was killed mid-write (only those of
// `target` when it is given): each regular file of the exact shape that
// notLeftByTheStore() finds nothing against is unlinked, each with a line
// naming its path and size; one of the shape that cannot be a write's
// leftover is kept, with a line saying why. Nothing else in the folder is
// looked at. Call it only where none of those writes can be under way: under
// the lock every writer holds, or on the one queue that writes them in the
// process that holds the home (system::homeIsHeld), before it writes.
void removeKilledWritesTemporaries(FileManager& files, const std::string& path, const OwnNames& own,
                                   std::string_view target = {});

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
