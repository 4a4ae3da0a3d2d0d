// Reading a state file the process keeps for itself (a heartbeat date, the
// vendor identifier, a keychain's service file, a preference suite) and
// putting out of the way what stands in its place that no read can use, so
// that the next write makes the file there and the next launch meets a clean
// place instead of the same damage.
//
// What is found is said once, in one line that names the path, what stood
// there and what became of it. The place is cleared by clearStatePlace()
// (StatePlace.h): nothing that may hold someone's data is deleted. A folder,
// or a file the reader cannot use (too large, or one that does not decode),
// is moved aside beside it, to "<path>.moved-aside-1" (or the number after
// the highest copy kept there), and kept; past the bound on copies it is
// left where it stands, said once per process, and the owner runs without
// it. What holds no data of its own (a symbolic link, a FIFO, a device, a
// socket, an empty folder) is removed; a link's target is never touched.
//
//   Value dates = Value::dictionary();
//   foundation::StateFileReading reading = foundation::readDecodedStateFile(
//       path, 64 * 1024, "The heartbeat file", "the heartbeats start anew", "does not decode",
//       [&](const Value::Data& content) { return decode(content, &dates); });
//   if (!reading.writable) return false;  // what stands there was not read: no write replaces it
//
// A reader that shares the file with other threads or processes calls these
// under the lock its writers hold, so a good file written meanwhile is never
// taken for the damage.
//
// Thread-safety: stateless but for the paths already said; may be called from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/foundation/BoundedRead.h"

namespace tessera::foundation {

// The default manager's readBoundedFile(path, maximumLength). Anything there
// but a regular file of at most maximumLength bytes, and but nothing at all,
// is put out of the way as setStateFileAside() does. `what` names the file
// in the line ("The heartbeat file"); `then` says what follows ("the
// heartbeats start anew"). A read that failed otherwise (kReadError:
// permissions, I/O) leaves the file where it is, without a line.
BoundedRead readStateFile(const std::string& path, uint64_t maximumLength, std::string_view what,
                          std::string_view then);

// What readDecodedStateFile() found.
struct StateFileReading {
  // The bounded read: what stood at the path, and a file's content.
  BoundedRead read;
  // Whether decode took the file's content.
  bool decoded = false;
  // Whether a write at the path loses nothing that was not read: nothing
  // stood there, the file decoded, what stood there was put out of the way,
  // or it holds no data of its own (a link, a FIFO, a device, a socket).
  // False for a file the disk did not hand over (kReadError), and for a
  // folder or a file that could not be put out of the way.
  bool writable = false;
};

// Whether readDecodedStateFile() puts what it cannot use out of the way:
// only a reader holding the lock the file's writers hold may (see above).
enum class StateFileDamage { kClear, kLeave };

// The one read of a state file its owner decodes: the bounded read of path;
// a regular file within the bound handed to decode (true: its content is
// the owner's, taken); anything else in its place (a link, a FIFO, a folder,
// a file too large), and a file decode refuses, put out of the way with a
// line as setStateFileAside() does (`problem` says what is wrong with a
// refused file, "does not decode"). A file the disk fails to hand over is
// left where it is, without a line.
StateFileReading readDecodedStateFile(const std::string& path, uint64_t maximumLength, std::string_view what,
                                      std::string_view then, std::string_view problem,
                                      const std::function<bool(const Value::Data&)>& decode,
                                      StateFileDamage damage = StateFileDamage::kClear);

// Puts what `found` (a read of path) says stands there out of the way and says
// so in one line: "<what> <path> is a FIFO: it is removed; <then>", "... is a
// folder: it is moved to <path>.moved-aside-1; <then>". With a read of a file
// (kRead), problem says what is wrong with its content ("does not decode"):
// "<what> <path> (a file of 12 bytes) <problem>: it is moved to ...". True
// when the place is now clear. A place that cannot be cleared is said once
// per path in the process.
bool setStateFileAside(const std::string& path, const BoundedRead& found, std::string_view what,
                       std::string_view then, std::string_view problem = {});

// What stands where the folder at path belongs, when it is not a folder (nor
// a link to one, which is used as the folder): put out of the way as above
// and said in one line. True when the path is a folder, is free, or was
// cleared.
bool clearFolderPlace(const std::string& path, std::string_view what, std::string_view then);

// The same for a file's place that is not read (a lock file): anything but a
// regular file there is put out of the way as above and said in one line.
// True when the path is a regular file, is free, or was cleared.
bool clearFilePlace(const std::string& path, std::string_view what, std::string_view then);

}  // namespace tessera::foundation
