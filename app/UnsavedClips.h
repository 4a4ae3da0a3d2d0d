// UnsavedClips: a finished movie is kept under a name of its own until the
// photo library holds it. The recording's movie, "Documents/Movie.m4v", is
// replaced by the next recording; the clip must outlive that when its save
// did not land (a quit that ran out of time, a kill, a full disk). So, as it
// is finished, the movie gets a second, hidden name in the same folder
// (".Unsaved-<id>.m4v": a hard link, the same file at no cost, else a copy),
// the library copies from that name, and the name goes once the library has
// the clip. What is still kept at a launch is saved then, before anything is
// recorded, and a clip the library already holds (the save landed, the name
// had not gone yet) is not saved twice.
//
// Thread-safety: keepUntilSaved and forgetSaved may be called from any
// thread; saveClipsLeftUnsaved from the main thread, its completion runs on
// the main queue.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Date.h"

namespace tessera {

// Whether name is one a clip is kept under.
bool isUnsavedClipName(std::string_view name);

// Gives the finished movie at path its kept name; the kept path, or none
// (logged) when neither a link nor a copy could be made.
std::optional<std::string> keepUntilSaved(const std::string& path);

// The movie at path, whose clip has no kept name (neither a link nor a copy
// could be made) and is not in the library, takes one by a rename, which
// needs no room on the disk: the next recording may then take its place.
// The kept path, or none (logged) when the rename failed.
std::optional<std::string> setAsideUntilSaved(const std::string& path);

// The library holds the kept clip: its kept name goes.
void forgetSaved(const std::string& keptPath);

// Saves into the library each clip kept in `folder` since before
// `leftBefore` (a line for each), one the library already holds only
// forgotten; `done` (may be empty) runs once all are through. The saves are
// queued on the library's queue now, ahead of any later save.
void saveClipsLeftUnsaved(const std::string& folder, foundation::Date leftBefore, std::function<void()> done);

}  // namespace tessera
