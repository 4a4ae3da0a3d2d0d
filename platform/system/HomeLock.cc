#include "platform/system/HomeLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/Log.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/StatePlace.h"

namespace tessera::system {
namespace {

// "<pid, 10 wide> <state, 8 wide>\n": every record has the same length, so
// a rewrite in place never leaves a longer one's tail behind, and a reader
// takes only a whole record.
constexpr size_t kRecordLength = 20;

// How long a holder that has not said who it is yet (it took the lock a
// moment ago) is given to say it before it is taken for a running camera.
constexpr std::chrono::seconds kUnsaidHolderGrace{2};
constexpr std::chrono::milliseconds kPollInterval{20};

std::mutex gMutex;
int gHomeDescriptor = -1;    // the locked home folder's descriptor, -1 when none
int gRecordDescriptor = -1;  // the lock file's, -1 when the record cannot be kept
std::string gHeldHome;
std::atomic<HomeLockCall> gLockCall{nullptr};

int lockCall(int descriptor, int operation) {
  const HomeLockCall call = gLockCall.load();
  return call ? call(descriptor, operation) : ::flock(descriptor, operation);
}

std::string record(pid_t pid, bool quitting) {
  char text[kRecordLength + 1];
  std::snprintf(text, sizeof text, "%10d %-8s\n", static_cast<int>(pid), quitting ? "quitting" : "running");
  return text;
}

struct Holder {
  pid_t pid = 0;
  bool quitting = false;
};

// The record in the file behind descriptor; nullopt when it holds anything
// else (nothing, a part of one, someone else's bytes).
std::optional<Holder> readHolder(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size != static_cast<off_t>(kRecordLength)) {
    return std::nullopt;
  }
  char text[kRecordLength + 1];
  const ssize_t length = ::pread(descriptor, text, kRecordLength, 0);
  if (length != static_cast<ssize_t>(kRecordLength) || text[kRecordLength - 1] != '\n') return std::nullopt;
  text[length] = '\0';
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (pid <= 0 || end != text + 10) return std::nullopt;
  const std::string state(text + 11, kRecordLength - 12);
  if (state != "running " && state != "quitting") return std::nullopt;
  return Holder{static_cast<pid_t>(pid), state == "quitting"};
}

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The record of the camera that holds the home, as a launch that does not
// hold it reads it: never made, followed or written.
std::optional<Holder> readHolderAt(const std::string& path) {
  // O_NONBLOCK: a FIFO at the place must not hold the launch.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) return std::nullopt;
  std::optional<Holder> holder = readHolder(descriptor);
  ::close(descriptor);
  return holder;
}

// The lock file is this camera's to write when it is empty or holds a
// record (of an earlier camera's, or of this one's), and has no other name:
// a file linked elsewhere too is someone's, whatever it holds.
bool isOurs(int descriptor) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
         (status.st_size == 0 || readHolder(descriptor).has_value());
}

void sayRecordLost(const std::string& path, const std::string& why) {
  base::Log::writef(base::LogLevel::Error,
                    "The home's lock file %s %s; the home is held all the same, but a camera started on it "
                    "meanwhile cannot name this one.",
                    path.c_str(), why.c_str());
}

// Opens (making it when missing) the lock file for the record, once the
// home is held: a regular file that is empty or holds a record, never
// followed through a link. What else stands there is cleared once, with a
// line. -1 (said in one line) when no record can be kept.
int openRecordFile(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    // O_NONBLOCK: a FIFO at the place must not hold the launch.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    const int reason = errno;
    foundation::PlaceBelongs belongs = foundation::PlaceBelongs::kFile;
    if (descriptor >= 0) {
      struct stat status {};
      const bool file = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
      if (file && isOurs(descriptor)) return descriptor;
      ::close(descriptor);
      // A file that holds something else, or is linked elsewhere too, is
      // someone's: it goes aside whole.
      if (file) belongs = foundation::PlaceBelongs::kNothing;
    } else if (reason != ELOOP && reason != EISDIR && reason != ENXIO) {
      sayRecordLost(path, std::string("cannot be written (") + std::strerror(reason) + ")");
      return -1;
    }
    if (attempt > 0) {
      sayRecordLost(path, "is still not a file of its own after it was cleared");
      return -1;
    }
    const foundation::PlaceClearing cleared = foundation::clearStatePlace(path, belongs);
    const std::string found = belongs == foundation::PlaceBelongs::kNothing
                                  ? cleared.found + " that holds no camera's record"
                                  : cleared.found;
    if (!cleared.isClear()) {
      sayRecordLost(path, "is " + found + ": " + cleared.outcome());
      return -1;
    }
    if (cleared.changedThePlace()) {
      base::Log::writef(base::LogLevel::Error, "The home's lock file %s is %s: %s; it is made anew.", path.c_str(),
                        found.c_str(), cleared.outcome().c_str());
    }
  }
}

// Whether this process holds the home at home now: a home removed and made
// anew (a test's fresh home) is not held.
bool holdsHomeAt(const std::string& home) {
  if (gHomeDescriptor < 0 || gHeldHome != home) return false;
  struct stat held {}, there {};
  return ::fstat(gHomeDescriptor, &held) == 0 && ::stat(home.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
         held.st_ino == there.st_ino;
}

void letGo() {
  if (gRecordDescriptor >= 0) ::close(gRecordDescriptor);
  if (gHomeDescriptor >= 0) ::close(gHomeDescriptor);
  gRecordDescriptor = gHomeDescriptor = -1;
  gHeldHome.clear();
}

HomeHoldResult heldByAnother(pid_t pid, const std::string& home, const char* how) {
  char text[512];
  std::snprintf(text, sizeof text,
                "Another camera (process %d) %s the home %s; this one ends without touching it. Quit that camera "
                "first, or set TESSERA_HOME to another folder.",
                static_cast<int>(pid), how, home.c_str());
  base::Log::write(base::LogLevel::Error, text);
  return {HomeHold::kHeldByAnother, pid, text};
}

HomeHoldResult unguarded(const std::string& home, int reason) {
  const std::string text = "The home " + home + " cannot be locked (" + std::strerror(reason) +
                           "): a second camera started on this home is not kept out, and what an earlier run left "
                           "unfinished there is not cleared.";
  base::Log::write(base::LogLevel::Error, text);
  return {HomeHold::kNotHeld, 0, text};
}

}  // namespace

std::string homeLockPath() {
  return foundation::appendingPathComponent(foundation::homeDirectoryPath(), "camera.lock");
}

HomeLockCall setHomeLockCallForTesting(HomeLockCall call) { return gLockCall.exchange(call); }

HomeHoldResult holdHome(double quitWaitSeconds) {
  const std::string home = foundation::homeDirectoryPath();
  const std::string path = homeLockPath();
  std::lock_guard<std::mutex> lock(gMutex);
  if (holdsHomeAt(home)) return {HomeHold::kHeld};
  letGo();
  const int descriptor = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return unguarded(home, errno);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> quitDeadline;
  pid_t awaited = 0;
  for (;;) {
    if (lockCall(descriptor, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const int reason = errno;
      ::close(descriptor);
      return unguarded(home, reason);
    }
    const Clock::time_point now = Clock::now();
    const std::optional<Holder> holder = readHolderAt(path);
    if (holder && holder->quitting && processExists(holder->pid)) {
      if (!quitDeadline || holder->pid != awaited) {
        awaited = holder->pid;
        quitDeadline = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(quitWaitSeconds));
        base::Log::writef(base::LogLevel::Notice,
                          "Waiting for the camera that is quitting (process %d) to end: it holds the home %s.",
                          static_cast<int>(holder->pid), home.c_str());
      }
      if (now >= *quitDeadline) {
        ::close(descriptor);
        char how[96];
        std::snprintf(how, sizeof how, "is still quitting after a wait of %.0f s, and holds", quitWaitSeconds);
        return heldByAnother(holder->pid, home, how);
      }
    } else if (holder && processExists(holder->pid)) {
      ::close(descriptor);
      return heldByAnother(holder->pid, home, "is running on");
    } else if (now - started >= kUnsaidHolderGrace) {
      // A holder that never says who it is (its record could not be
      // written, or the one there is of a camera that ended before it).
      ::close(descriptor);
      const std::string text = "Another process holds the home " + home + " (its lock file " + path +
                               "); this camera ends without touching it. Quit the other camera first, or set "
                               "TESSERA_HOME to another folder.";
      base::Log::write(base::LogLevel::Error, text);
      return {HomeHold::kHeldByAnother, 0, text};
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  gHomeDescriptor = descriptor;
  gHeldHome = home;
  gRecordDescriptor = openRecordFile(path);
  if (gRecordDescriptor >= 0) {
    const std::string running = record(::getpid(), false);
    if (::pwrite(gRecordDescriptor, running.data(), running.size(), 0) != static_cast<ssize_t>(running.size()) ||
        ::ftruncate(gRecordDescriptor, static_cast<off_t>(running.size())) != 0) {
      sayRecordLost(path, std::string("cannot be written (") + std::strerror(errno) + ")");
    }
  }
  return {HomeHold::kHeld};
}

bool homeIsHeld() {
  const std::string home = foundation::homeDirectoryPath();
  std::lock_guard<std::mutex> lock(gMutex);
  return holdsHomeAt(home);
}

void markHomeQuitting() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gRecordDescriptor < 0) return;
  const std::string quitting = record(::getpid(), true);
  (void)!::pwrite(gRecordDescriptor, quitting.data(), quitting.size(), 0);
}

}  // namespace tessera::system
