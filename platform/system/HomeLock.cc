#include "platform/system/HomeLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
int gDescriptor = -1;  // the held lock file's descriptor, -1 when none
std::string gHeldPath;

std::string record(pid_t pid, bool quitting) {
  char text[kRecordLength + 1];
  std::snprintf(text, sizeof text, "%10d %-8s\n", static_cast<int>(pid), quitting ? "quitting" : "running");
  return text;
}

struct Holder {
  pid_t pid = 0;
  bool quitting = false;
};

std::optional<Holder> readHolder(int descriptor) {
  char text[64];
  const ssize_t length = ::pread(descriptor, text, sizeof text - 1, 0);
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

// Opens (making it when missing) the lock file: a regular file, never
// followed through a link. What else stands there is cleared once.
int openLockFile(const std::string& path, std::string* why) {
  for (int attempt = 0;; ++attempt) {
    // O_NONBLOCK: a FIFO at the place must not hold the launch.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    const int reason = errno;
    if (descriptor >= 0) {
      struct stat status {};
      if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) return descriptor;
      ::close(descriptor);
    } else if (reason != ELOOP && reason != EISDIR && reason != ENXIO) {
      *why = std::strerror(reason);
      return -1;
    }
    if (attempt > 0) {
      *why = "what stands there is not a file";
      return -1;
    }
    const foundation::PlaceClearing cleared = foundation::clearStatePlace(path, foundation::PlaceBelongs::kFile);
    if (cleared.changedThePlace()) {
      base::Log::writef(base::LogLevel::Error, "The home's lock file %s is %s: %s; it is made anew.", path.c_str(),
                        cleared.found.c_str(), cleared.outcome().c_str());
    }
    if (!cleared.isClear()) {
      *why = cleared.failure;
      return -1;
    }
  }
}

// Whether the lock this process holds is on the file at path now: a home
// removed and made anew (a test's fresh home) is not held.
bool holdsLockFileAt(const std::string& path) {
  if (gDescriptor < 0 || gHeldPath != path) return false;
  struct stat held {}, there {};
  return ::fstat(gDescriptor, &held) == 0 && ::lstat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
         held.st_ino == there.st_ino;
}

void sayHeldByAnother(pid_t pid, const std::string& home, const char* how) {
  base::Log::writef(base::LogLevel::Error,
                    "Another camera (process %d) %s the home %s; this one ends without touching it. Quit that "
                    "camera first, or set TESSERA_HOME to another folder.",
                    static_cast<int>(pid), how, home.c_str());
}

}  // namespace

std::string homeLockPath() {
  return foundation::appendingPathComponent(foundation::homeDirectoryPath(), "camera.lock");
}

HomeHoldResult holdHome(double quitWaitSeconds) {
  const std::string home = foundation::homeDirectoryPath();
  const std::string path = homeLockPath();
  std::lock_guard<std::mutex> lock(gMutex);
  if (holdsLockFileAt(path)) return {HomeHold::kHeld};
  if (gDescriptor >= 0) {
    ::close(gDescriptor);
    gDescriptor = -1;
    gHeldPath.clear();
  }
  std::string why;
  const int descriptor = openLockFile(path, &why);
  if (descriptor < 0) {
    base::Log::writef(base::LogLevel::Error,
                      "The home's lock file %s cannot be made (%s): a second camera started on this home is not "
                      "kept out.",
                      path.c_str(), why.c_str());
    return {HomeHold::kNotHeld};
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> quitDeadline;
  pid_t awaited = 0;
  for (;;) {
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const int reason = errno;
      ::close(descriptor);
      base::Log::writef(base::LogLevel::Error,
                        "The home's lock file %s cannot be locked (%s): a second camera started on this home is "
                        "not kept out.",
                        path.c_str(), std::strerror(reason));
      return {HomeHold::kNotHeld};
    }
    const Clock::time_point now = Clock::now();
    const std::optional<Holder> holder = readHolder(descriptor);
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
        sayHeldByAnother(holder->pid, home, how);
        return {HomeHold::kHeldByAnother, holder->pid};
      }
    } else if (holder && processExists(holder->pid)) {
      ::close(descriptor);
      sayHeldByAnother(holder->pid, home, "is running on");
      return {HomeHold::kHeldByAnother, holder->pid};
    } else if (now - started >= kUnsaidHolderGrace) {
      // A holder that never says who it is (the record of one that ended
      // before it: the lock's holder did not write its own).
      ::close(descriptor);
      base::Log::writef(base::LogLevel::Error,
                        "Another process holds the home %s (its lock file %s); this camera ends without touching "
                        "it. Quit the other camera first, or set TESSERA_HOME to another folder.",
                        home.c_str(), path.c_str());
      return {HomeHold::kHeldByAnother, 0};
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  const std::string running = record(::getpid(), false);
  if (::pwrite(descriptor, running.data(), running.size(), 0) != static_cast<ssize_t>(running.size()) ||
      ::ftruncate(descriptor, static_cast<off_t>(running.size())) != 0) {
    // The lock holds all the same; a second launch only cannot name us.
    base::Log::writef(base::LogLevel::Error, "The home's lock file %s cannot be written (%s).", path.c_str(),
                      std::strerror(errno));
  }
  gDescriptor = descriptor;
  gHeldPath = path;
  return {HomeHold::kHeld};
}

bool homeIsHeld() {
  const std::string path = homeLockPath();
  std::lock_guard<std::mutex> lock(gMutex);
  return holdsLockFileAt(path);
}

void markHomeQuitting() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gDescriptor < 0) return;
  const std::string quitting = record(::getpid(), true);
  (void)!::pwrite(gDescriptor, quitting.data(), quitting.size(), 0);
}

}  // namespace tessera::system
