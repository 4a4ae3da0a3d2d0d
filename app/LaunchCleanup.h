// LaunchCleanup: what an earlier run of the camera left behind when it was
// killed, put right at launch. An atomic write cut short leaves its hidden
// temporary file (".name.tmp-Ab12Cd") beside the file it was for, removed
// only when that name is one written there and the file may be what the
// write left (a movie's finish leaves its scratch file so too); a
// save cut short leaves a staged file in the photo library, which is
// finished into the library when it is whole and decodes as what it claims
// to be (moved aside when it does not); a recording cut short leaves the
// movie writer's hidden file in Documents (".Movie.m4v.Ab12Cd"), made into a
// whole movie from its complete fragments and saved, and a finished movie
// whose save did not land is kept apart in Documents: both reach the library
// now (UnsavedClips.h).
//
// It runs only in a process that holds the home (system::holdHome): then no
// other camera writes there, and what an earlier run left is all that is
// found. Files last changed before `leftBefore` count as left behind (a
// process that does not hold the home clears nothing).
//
// Thread-safety: main thread only; the completion runs on the main queue.
#pragma once

#include <functional>

#include "platform/foundation/Date.h"

namespace tessera {

// Removes at once the leftovers of the folders no store puts right itself
// (Documents, Library, Library/Preferences): only
// temporaries in the exact shape of a name written there that may be what
// the write left, and the scratch files of a movie's finish; each removal, and each file of
// that shape kept, is said in a line of its own. Then has the photo library
// finish or remove its own and take the clips kept unsaved; `done` (may be
// empty) runs when all are through.
void cleanUpAfterEarlierRuns(foundation::Date leftBefore, std::function<void()> done);

}  // namespace tessera
