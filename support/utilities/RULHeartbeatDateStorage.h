// RULHeartbeatDateStorage: one date per tag in a small file under
// Application Support/Revavi/RUDApp, so the core can tell when it last sent a
// heartbeat or a daily telemetry event. The file is a secure keyed archive of
// a dictionary from tag to date; a missing, unreadable or corrupt file reads as
// empty and is replaced by the next successful write. It is read without
// following a link, waiting on a FIFO, or reading more than a bound: what
// stands in its place that is not a file within the bound is put out of the
// way with one line (platform/foundation/StateFile.h).
//
// Every read and every read-modify-write holds an exclusive lock on the
// file's folder, so stores on the same file, in this process or in others,
// never interleave: two writers of different tags both keep their dates.
//
// Thread safety: any thread may call; each call blocks until it holds the
// lock. Nothing is cached between calls except the file's path.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace tessera {

class RULHeartbeatDateStorage {
 public:
  // A store on the file `fileName` in directoryPathURL(). Touches no file.
  explicit RULHeartbeatDateStorage(std::string fileName);
  RULHeartbeatDateStorage(const RULHeartbeatDateStorage&) = delete;
  RULHeartbeatDateStorage& operator=(const RULHeartbeatDateStorage&) = delete;

  // The date stored for tag, or nothing.
  std::optional<foundation::Date> heartbeatDateForTag(const std::string& tag);

  // Stores date for tag, keeping every other tag's date. True when the
  // updated dictionary was written.
  bool setHearbeatDate(foundation::Date date, const std::string& forTag);

  // The file's path; the first call creates its folder.
  const std::string& fileURL();
  const std::string& fileName() const { return fileName_; }

  // <Application Support>/Revavi/RUDApp.
  static std::string directoryPathURL();
  // Creates the folder (with its parents) when missing; failures are ignored.
  static void checkAndCreateDirectory(const std::string& directory);

  // The dictionary in the file, or an empty dictionary when the file is
  // missing, unreadable or not an archive of a dictionary of dates (what is
  // not a file within the bound, or a file that does not decode, is put out
  // of the way with a line, kept when it may hold data). Call it holding the
  // folder's lock, as the store does.
  // *replaceable (when given) is false when what stands there may hold data
  // and could not be put out of the way, or could not be read: no write
  // replaces it.
  static foundation::Value heartbeatDictionaryWithFileURL(const std::string& path, bool* replaceable = nullptr);

  // Archives the dictionary and writes it to path atomically. False with
  // *error set (when given) on failure.
  static bool writeDictionary(const foundation::Value& dictionary, const std::string& forWritingURL,
                              foundation::Error* error);

 private:
  std::string fileName_;
  std::once_flag fileURLOnce_;
  std::string fileURL_;
};

}  // namespace tessera
