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
// what the store itself could have written, and a damaged one is put out of
// the way (foundation::clearStatePlace): what may hold data is moved aside
// to "<path>.moved-aside-<n>" and kept, what holds none (a link itself, a
// FIFO, an empty folder) is removed; nothing is removed recursively.
//
// The content of the regular file at path, which the store never writes
// larger than maxBytes; the read never follows a link, never waits on a
// FIFO, and reads at most maxBytes + 1 bytes. A larger file, or anything
// else in its place (a link, a FIFO, a folder, a device), is damaged: it is
// put out of the way without being read, and a line names what was found.
// Nothing, with *error set, when there is no file, it cannot be read, or it
// was put out of the way.
std::optional<std::vector<uint8_t>> RDTCORReadStoreFile(const std::string& path, uint64_t maxBytes,
                                                        foundation::Error* error);
// Puts what stands at path out of the way (moved aside when it may hold
// data, else removed) and says so in the damaged-file line (damage: what is
// wrong; then: what follows once the place is clear). A place that cannot be
// cleared is said once per path and process. True when the place is clear.
bool RDTCORClearStoreItem(const std::string& path, const std::string& damage, const std::string& then);
// Makes sure a folder, not a link to one, stands at path (and its parents
// exist): anything else there is put out of the way as RDTCORClearStoreItem
// does (a link is removed, never followed, and what it points at is left
// untouched), and the folder made. False, with *error set, when it cannot be
// made.
bool RDTCOREnsureStoreFolder(const std::string& path, foundation::Error* error = nullptr);
// Says, in one line at the level the console shows by default, that the
// store's file named file is damaged (damage: what is wrong with it) and
// what was done instead (action).
void RDTCORReportDamagedStoreFile(const std::string& file, const std::string& damage, const std::string& action);

}  // namespace tessera
