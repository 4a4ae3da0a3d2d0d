// The file functions under the flat-file storage: where the event store lives
// (Caches/revavi-sdks-events), writing an object as a secure keyed archive,
// reading one back, and writing bytes atomically. Failures are reported
// through the error argument and a debug line; nothing throws.
//
// Thread-safety: every function may be called from any thread; the storage
// calls them on its own queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Url.h"

namespace tessera {

// The most the store's events and batches may hold, in bytes; no archive the
// store writes is larger.
inline constexpr uint64_t kRDTCORFlatFileStorageSizeLimit = 20000000;

// The root folder of the event store, created (with its parents) on every
// call: the caches folder followed by "/revavi-sdks-events".
std::string RDTCOREventStoreRootPath();
foundation::Url RDTCOREventStoreRootURL();

// The object's archive. With a non-empty path, the archive is also written
// there atomically (the parent folder is created first). Nothing, with
// *error set, when a step failed.
std::optional<std::vector<uint8_t>> RDTCORArchiveObject(const foundation::Archivable& object, const std::string& path,
                                                        foundation::Error* error);

// The object of the class decoded from bytes, or from the file at path when
// no bytes are given (a regular file of at most the store's size limit, read
// as RDTCORReadStoreFile reads, but neither removed nor said when it is
// something else). Null, with *error set, when the file cannot be read or
// the archive does not hold an object of the class.
std::shared_ptr<foundation::Archivable> RDTCORUnarchiveObject(const std::string& className, const std::string& path,
                                                              const std::optional<std::vector<uint8_t>>& bytes,
                                                              foundation::Error* error);

// Writes bytes atomically at path, creating its parent folder first. False
// for an empty path or a failed step.
bool RDTCORSaveDataAtPath(const std::vector<uint8_t>& bytes, const std::string& path, foundation::Error* error);

// The files of the store (its events, and the state files it and the
// uploader keep beside them: the batch counter, the record of deleted
// events, the uploader's values) are read defensively: none is trusted past
// what the store itself could have written, and a damaged one is replaced.
//
// The content of the regular file at path, which the store never writes
// larger than maxBytes; the read never follows a link, never waits on a
// FIFO, and reads at most maxBytes + 1 bytes. A larger file, or anything
// else in its place (a link, a FIFO, a folder, a device), is damaged: it is
// removed without being read, and a line names what was found. Nothing,
// with *error set, when there is no file, it cannot be read, or it was
// removed.
std::optional<std::vector<uint8_t>> RDTCORReadStoreFile(const std::string& path, uint64_t maxBytes,
                                                        foundation::Error* error);
// Removes what stands at path and says so in the damaged-file line (damage:
// what it was; done: what its removal means; kept: what its staying means,
// said once per path and process when it cannot be removed). True when it
// is gone.
bool RDTCORRemoveDamagedStoreItem(const std::string& path, const std::string& damage, const std::string& done,
                                  const std::string& kept);
// Makes sure a folder, not a link to one, stands at path (and its parents
// exist): a link there is set aside (RDTCORSetStoreLinkAside), anything else
// is removed, each with the damaged-file line, and the folder made. False,
// with *error set, when it cannot be made.
bool RDTCOREnsureStoreFolder(const std::string& path, foundation::Error* error = nullptr);
// A link where the store keeps a folder is neither followed (the store would
// write, select and delete files wherever it points) nor removed (it is the
// way to what it points at, which may be events): it is moved beside, to
// "<name>.link" or else "<name>.link-2" up to "<name>.link-99" (names the
// store never gives), with the damaged-file line. The new path; nothing when
// it could not be moved (said once per path and process) and stays, unused.
std::optional<std::string> RDTCORSetStoreLinkAside(const std::string& path, foundation::Error* error = nullptr);
// What stands at path, in words for a line: "a symbolic link", "a folder",
// "a file of N bytes", or what the bounded read names (a FIFO, a device).
std::string RDTCORDescribeStoreItem(const std::string& path, const foundation::FileAttributes& attributes);
// Removes what stands at path, under a name the store gives in its event
// and batch folders, and is not what the store keeps there (where: in
// words, such as "where an event file belongs"), with the damaged-file
// line. False when it is still there.
bool RDTCORRemoveStrayStoreItem(const std::string& path, const std::string& where);
// Says, in one line at the level the console shows by default, that the
// store's file named file is damaged (damage: what is wrong with it) and
// what was done instead (action).
void RDTCORReportDamagedStoreFile(const std::string& file, const std::string& damage, const std::string& action);

}  // namespace tessera
