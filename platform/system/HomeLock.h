// HomeLock: one camera per home. A camera keeps its state in the home (its
// databases, settings, recordings, the photo library's staged files) and
// clears there what an earlier run left; a second camera on the same home
// would read, replace or remove what the first still has open. So the
// camera holds the home for its whole life, before it reads or clears any
// state: an exclusive lock (flock) on the home folder itself, which the
// kernel lets go of however the process ends (an exit, a crash, SIGKILL),
// so no lock outlives its camera. The folder is what every camera can lock
// whatever else stands in the home: a lock on a file there would let a
// second camera in as soon as that file could not be opened (made
// immutable or read-only, replaced by a folder).
//
// A file in the home ("camera.lock") says who holds it and whether that
// camera is quitting (one line, "<pid> running" or "<pid> quitting",
// rewritten in place by the holder alone):
//   - a launch that finds the home held by a camera that is quitting waits
//     for it to end (up to kHomeQuitWaitSeconds), after one line naming the
//     other process, then takes the home;
//   - one that finds it held by a camera that runs on (or one that is still
//     quitting when the wait is over, or a holder that does not say who it
//     is) says so in one line and gets kHeldByAnother: it must end at once,
//     with kHomeInUseExitStatus, having touched nothing.
// The file is the camera's only while it is empty or holds such a record:
// anything else standing there (a file of the owner's, a folder, a link, a
// FIFO) is cleared like every state place (foundation::clearStatePlace,
// with a line) before the record is written, so what may hold data is
// moved aside, never cut short. A record that cannot be written is only a
// lost record (said in one line): the home is held all the same, and a
// second launch is turned away without the holder's name. Only a file
// system that gives no lock at all lets a camera start unguarded, said in
// one line: kNotHeld.
//
//   const system::HomeHoldResult hold = system::holdHome();
//   if (hold.hold == system::HomeHold::kHeldByAnother) return system::kHomeInUseExitStatus;
//
// The lock belongs to the process (to its open file description, like
// FileLock's), taken once and never released before the process ends;
// holding another home (a test moving to a fresh home) lets go of the first.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace tessera::system {

// How long a launch waits for a camera that is quitting: the quit's own
// bound (ui::Application::kTerminationSeconds, 20 s) and a few seconds for
// the process's end after it (its exit handlers, its threads).
inline constexpr double kHomeQuitWaitSeconds = 25.0;

// The exit status of a launch that found its home held by another camera
// (EX_TEMPFAIL: a later try may succeed).
inline constexpr int kHomeInUseExitStatus = 75;

enum class HomeHold {
  kHeld,           // this process holds the home
  kHeldByAnother,  // another camera holds it and does not end: said in one line
  kNotHeld,        // the home's file system gives no lock: said in one line
};

struct HomeHoldResult {
  HomeHold hold = HomeHold::kNotHeld;
  // kHeldByAnother: the other camera's process id (0 when it never said).
  pid_t otherProcess = 0;
  // kHeldByAnother and kNotHeld: the line that was said, for a launch that
  // shows it where the user looks as well.
  std::string message;
};

// Takes the current home (see above); returns at once when this process
// holds it already. Blocks while a camera that is quitting holds it, at
// most quitWaitSeconds.
HomeHoldResult holdHome(double quitWaitSeconds = kHomeQuitWaitSeconds);

// Whether this process holds the current home.
bool homeIsHeld();

// The quit was taken in: the lock file says so from now on, and a launch
// meeting it waits for this process to end. Nothing when the home is not
// held.
void markHomeQuitting();

// <home>/camera.lock
std::string homeLockPath();

// The lock call holdHome makes on the home folder's descriptor (flock's
// signature and errno): a test's stands for a file system without locks.
// nullptr restores flock. Returns the previous call.
using HomeLockCall = int (*)(int descriptor, int operation);
HomeLockCall setHomeLockCallForTesting(HomeLockCall call);

}  // namespace tessera::system
