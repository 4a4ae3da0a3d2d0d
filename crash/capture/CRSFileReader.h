// CRSFileReader: the reader of ".crsrecord" files (CRSFile.h writes them),
// and the decoder of their hex-encoded strings. User logging reads its own
// files back to compact them; the next launch reads every file of a report.
//
// Normal running only: both allocate, and nothing here may run in a signal
// handler. A torn or malformed line is skipped; the lines around it are
// kept.
//
// Thread-safety: any thread; a file being written may be read (its last,
// unfinished line is skipped).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessera {

// The most any file of a report directory is read back with: far above what
// a run writes (its logs are capped by the settings, its sections by the
// number of threads and images), so only a damaged or planted file is
// refused, before it costs memory.
inline constexpr uint64_t kCRSFileMaximumReadLength = uint64_t{32} << 20;

// Reads every line of the file as JSON, in file order; lines that do not
// parse (torn, malformed, not UTF-8) are skipped without a message. Each
// parsed line goes through transform when given (nullopt drops it). None for
// a missing path, or for anything but a regular file of at most
// maximumLength bytes, which is not read: a link is not followed, a FIFO not
// waited on. With deleteOnFailure, what could not be read is then cleared
// out of the writer's way through the one clearing step, with a line: a
// file or a folder with anything in it is moved aside and kept, never
// deleted unread; a link or a FIFO is removed.
using CRSFileTransform = std::function<std::optional<nlohmann::json>(nlohmann::json)>;
std::optional<std::vector<nlohmann::json>> CRSFileReadSections(const char* path, bool deleteOnFailure,
                                                               const CRSFileTransform& transform,
                                                               uint64_t maximumLength = kCRSFileMaximumReadLength);

// Decodes pairs of hex digits (either case) from the start; decoding ends at
// the first pair holding another character, and an odd last character is
// ignored. None when the bytes are not valid UTF-8.
std::optional<std::string> CRSFileHexDecodeString(std::string_view text);
// The text the hex-encoded writers put between the quotes for bytes.
std::string CRSFileHexEncodeString(std::string_view bytes);

}  // namespace tessera
