// DatabasePlace: what stands where a database belongs, judged before SQLite
// opens it, and put right when it cannot be a database.
//
// SQLite opens whatever is at a path: it would follow a link (writing a
// store through it to wherever it points), fail on a folder or a FIFO for
// good, and wait for ever on a FIFO where its journal belongs. An owner calls
// repairDatabasePlace() before each open; what it returns is what stood in
// the way and what became of it, one entry per item, for the owner to log
// (each under its own codes). The place is cleared by
// foundation::clearStatePlace() (StatePlace.h): nothing that may hold
// someone's data is deleted. A regular file where the folder belongs, and a
// folder holding anything, are moved aside ("<path>.moved-aside-<n>") and
// kept; what holds no data (a link itself, never its target; a FIFO, a
// device or a socket; an empty folder) is removed.
//
// The places, in the order they are judged:
//   the folder  a folder, or a link to one; anything else is cleared and the
//               folder made;
//   the file    nothing, or a regular file (what it holds is SQLite's to
//               judge); anything else is cleared;
//   companions  path + "-journal", "-wal" and "-shm": nothing or a regular
//               file, as the file; but when the file was cleared (moved
//               aside or removed), whatever stands there goes with it, a
//               regular file moved aside too: SQLite would take it for the
//               new database's own (a hot journal rolled back into it, a
//               write-ahead log replayed over it, or either deleted as
//               stale).
// Only the folder that holds the file is judged; the folders above it are
// the process's own and are resolved as usual.
//
//   for (const sqlite::PlaceRepair& repair : sqlite::repairDatabasePlace(path))
//     log("Found %s at %s: %s", repair.foundWhere().c_str(), repair.path.c_str(), repair.outcome.c_str());
//   auto database = sqlite::Database::open(path, options, onError);
//
// A file SQLite itself calls damaged or not a database is the owner's to
// judge once the open has failed; setDamagedDatabaseAside() then keeps it,
// with its companions, out of the new database's way. deleteDatabase() is
// the one deletion of a database the owner means to discard, and takes only
// the database's own files.
//
// Thread safety: may be called from any thread; the calls of one process
// (both functions) run one at a time, so two databases that share a folder
// never clear it both.
#pragma once

#include <string>
#include <vector>

#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/StatePlace.h"

namespace tessera::sqlite {

// One item that stood in a database's place and what became of it.
struct PlaceRepair {
  // The item's path.
  std::string path;
  // What was found, in PlaceClearing's words: "a symbolic link", "a FIFO",
  // "a folder", "an empty folder", "a device", "a socket", "a file of N
  // bytes".
  std::string found;
  // The place it stood in: "the database file", "the database's folder",
  // "the database's journal", "the database's write-ahead log", "the
  // database's shared-memory index".
  std::string role;
  // What became of it and what follows: "removed and the database made
  // anew", "moved aside to <path> and the database made anew", "removed; the
  // database opens without it", or, when it could not be cleared, "left in
  // place, it could not be moved aside (<reason>); the database cannot be
  // opened".
  std::string outcome;
  // Whether it was removed or moved aside.
  bool cleared = false;

  // "a FIFO where the database file belongs".
  std::string foundWhere() const { return found + " where " + role + " belongs"; }
  // The whole line: "Found a FIFO where the database file belongs at <path>:
  // removed and the database made anew".
  std::string sentence() const { return "Found " + foundWhere() + " at " + path + ": " + outcome; }
};

// Makes the place of the database file at path fit for SQLite to open
// without following a link and without waiting (see above). Returns one
// entry per item that stood in the way; empty when all was well.
std::vector<PlaceRepair> repairDatabasePlace(const std::string& path);

// A database file that SQLite found damaged or not a database, and what
// became of it and of its companions.
struct DamagedDatabase {
  // A companion (journal, write-ahead log, shared-memory index) found beside
  // the file.
  struct Companion {
    std::string path;
    // "its journal", "its write-ahead log", "its shared-memory index".
    std::string name;
    foundation::PlaceClearing clearing;
  };
  // The file's clearing: kMovedAside with the copy's path in `aside`; kLeft
  // when it could not be moved; kNothingThere when it went meanwhile.
  foundation::PlaceClearing file;
  // The companions something was done at: all that stood beside the file
  // when it was moved aside or removed, else only those that were no file.
  std::vector<Companion> companions;

  // Whether the file's place (and its companions') is free for a new
  // database.
  bool isClear() const;
  // For a line: "moved aside to <aside>, its journal to <aside>-journal", or
  // "left in place, it could not be moved aside (<reason>)".
  std::string outcome() const;
};

// Moves the damaged database file at path aside, as it is, to the first free
// "<path>.moved-aside-<n>", never deleting it: its owner may still recover
// it with SQLite's own tools. A journal, write-ahead log or shared-memory
// index beside it goes with it, to the copy's name with its suffix
// ("<path>.moved-aside-<n>-journal"), so that SQLite finds the pair together
// at the copy as it did at the place (a hot journal is rolled back into the
// copy, not into a new database). A companion whose paired name is taken is
// moved aside under its own name instead; one that holds no data (a FIFO, a
// link) is removed. When what stood at path held no data and was removed,
// its companions are moved aside each under its own name. The owner says the
// line.
// REQUIRES: no connection of this process has the file open.
DamagedDatabase setDamagedDatabaseAside(const std::string& path);

// The deletion of a database and what stood in its way.
struct DatabaseDeletion {
  // What stood at the file's or a companion's place that was not the
  // database's, and what became of it (as repairDatabasePlace says it).
  std::vector<PlaceRepair> repairs;
  // Whether the file and its companions are gone.
  bool deleted = false;
  // When not deleted: the removal or the clearing that failed.
  foundation::Error error;
};

// The names a database at path is made of: its file and its journal,
// write-ahead log and shared-memory index ("<name>-journal", "-wal",
// "-shm"). deleteDatabase() removes nothing else.
foundation::OwnNames databaseFiles(const std::string& path);
// Deletes the database at path, its data with it (a wipe its owner asked
// for): the file, then its journal, write-ahead log and shared-memory index,
// each regular file removed as one entry (never followed, never what a
// folder holds). What stands at one of those places and is no regular file
// is not the database's and is cleared as repairDatabasePlace() clears it:
// what may hold data kept under "<place>.moved-aside-<n>", never deleted. A
// missing file or companion counts as deleted. The first failure stops the
// deletion: a companion is never removed while its file stays.
// REQUIRES: no connection of this process has the file open.
DatabaseDeletion deleteDatabase(const std::string& path);

}  // namespace tessera::sqlite
