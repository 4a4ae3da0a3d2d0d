// The file functions under the flat-file storage: where the event store lives
// (Caches/revavi-sdks-events), writing an object as a secure keyed archive,
// reading one back, and writing bytes atomically. Failures are reported
// through the error argument and a debug line; nothing throws.
//
// Thread-safety: every function may be called from any thread; the storage
// calls them on its own queue.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Url.h"

namespace tessera {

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
// no bytes are given. Null, with *error set, when the file cannot be read or
// the archive does not hold an object of the class.
std::shared_ptr<foundation::Archivable> RDTCORUnarchiveObject(const std::string& className, const std::string& path,
                                                              const std::optional<std::vector<uint8_t>>& bytes,
                                                              foundation::Error* error);

// Writes bytes atomically at path, creating its parent folder first. False
// for an empty path or a failed step.
bool RDTCORSaveDataAtPath(const std::vector<uint8_t>& bytes, const std::string& path, foundation::Error* error);

}  // namespace tessera
