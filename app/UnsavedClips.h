// UnsavedClips: no recording is lost between the first second it is written
// and the photo library's copy, whatever cuts it short (a kill, a crash, a
// quit that ran out of time, a full disk, a denied library).
//
// Where a clip is on its way: the movie writer's hidden temporary
// ("Documents/.Movie.m4v.Ab12Cd"), written in fragments of at most a second
// while recording; finished and synced there at the stop, it first gets a
// second, hidden name of its own in the same folder (".Unsaved-<UUID>.m4v":
// a hard link, the same file at no cost, else a copy), and only then takes
// "Documents/Movie.m4v", which the next recording replaces. The library
// copies from the second name, and the name goes once the library has the
// clip. So "Movie.m4v" is never the only copy of a clip the library lacks,
// unless the second name could not be made (no hard links, no room): the
// process then knows which movie the library holds (noteMovieInLibrary),
// and a recording that finds any other "Movie.m4v" sets it aside under a
// second name before its own movie takes the place.
//
// A launch puts right what an earlier run left (saveClipsLeftUnsaved) as
// it starts; a recording of this run has names of its own, and replaces
// "Movie.m4v" only as setAsideUnlessSaved allows. A writer's temporary left
// by a kill is made into a whole movie from its complete fragments, under a second name
// derived from the temporary (so a launch killed in turn finds its work
// again, never making a second clip of one recording), saved, and the
// temporary removed only once the library holds the clip; each clip kept
// under a second name is saved; and a "Movie.m4v" the library does not hold
// (by its bytes) is saved, through a second name it takes first, so that a
// recording finished meanwhile cannot change what is saved. A clip the library holds already is only forgotten, and says
// nothing: a "Saved ..." line means this launch saved it. What holds no
// movie is moved aside and said, never removed (an empty temporary, which
// holds nothing, is removed).
//
// Thread-safety: every function may be called from any thread;
// saveClipsLeftUnsaved's completion runs on the main queue, and its work on
// a queue of its own, which waits for the library's answers on the main
// queue (the main queue must be served meanwhile).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"

namespace tessera {

// Whether name is one a clip is kept under: exactly ".Unsaved-" + a UUID in
// its upper-case 36-character form + ".m4v".
bool isUnsavedClipName(std::string_view name);

// Whether name is one of the movie writer's temporaries of "Movie.m4v":
// exactly ".Movie.m4v." + six letters or digits.
bool isRecordingTemporaryName(std::string_view name);

// A new second name beside the movie at moviePath.
std::string newKeptPathFor(const std::string& moviePath);

// Gives the complete, synced movie at temporaryPath the second name
// keptPath (a link, else a copy); whether it has it. Logged when not: the
// movie then goes to its final name as its only copy.
bool keepUnderSecondName(const std::string& temporaryPath, const std::string& keptPath);

// Before a new movie takes moviePath: the movie there, unless the library
// is known to hold it (noteMovieInLibrary) or it has a second name beside
// it (a hard link under a kept clip's name), takes a second name by a
// rename, which needs no room on the disk, and a line says where it is
// kept. Whether the place may be taken (false: the rename failed, logged).
bool setAsideUnlessSaved(const std::string& moviePath);

// The library holds the kept clip: its second name goes.
void forgetSaved(const std::string& keptPath);

// The library holds the movie now at path (this process saw it take the
// movie, or find its bytes there): a recording may replace it. Remembered
// for that file (device, inode, size, modification time) only.
void noteMovieInLibrary(const std::string& path);
// The same for the file as it was when `movie` was taken of it.
void noteMovieInLibrary(const foundation::FileAttributes& movie);
// Whether noteMovieInLibrary was told of the file now at path.
bool movieKnownInLibrary(const std::string& path);

// Saves into the library what recordings of earlier runs left in `folder`
// (see the header comment; files changed since `leftBefore` are this run's
// and left), a line for each; `done` (may be empty) runs on the main queue
// once all are through.
void saveClipsLeftUnsaved(const std::string& folder, foundation::Date leftBefore, std::function<void()> done);

}  // namespace tessera
