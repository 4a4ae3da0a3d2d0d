/*
 * Loads a record file whole, up to a size limit, and gives back one parsed JSON value per good
 * line; it also turns bytes into hex pairs and back. The file is split at newlines and each line
 * is parsed alone, then offered to the caller's transform. Hex decoding ends in a strict UTF-8
 * check, so its callers get text or nothing. No state is kept between calls.
 */
#include "crash/capture/CRSFileReader.h"

#include <cstring>

#include "crash/capture/CRSSDKLog.h"
#include "crash/capture/CRSUtilities.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/StatePlace.h"
#include "platform/process/SafeMemory.h"

namespace tessera {
namespace {

// The lead byte gives the number of continuation bytes, and the code point is rebuilt so that its
// range can be checked too. Empty text is valid.
bool isValidUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t length = text.size();
  size_t i = 0;
  while (i < length) {
    const unsigned char lead = bytes[i];
    size_t extra;
    uint32_t codePoint;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      extra = 1;
      codePoint = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      extra = 2;
      codePoint = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      extra = 3;
      codePoint = lead & 0x07;
    } else {
      return false;
    }
    // The sequence needs extra + 1 bytes: e2 82 at the end of the text has length - i = 2 and
    // extra = 2, so it is refused before anything past the end is read.
    if (length - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xc0) != 0x80) return false;
      codePoint = (codePoint << 6) | (bytes[i + k] & 0x3f);
    }
    // Indexed by extra, the least code point that needs that many continuation bytes. c0 80
    // rebuilds to 0, below 0x80, and is refused as overlong; ed a0 80 gives 0xd800, a surrogate.
    static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[extra] || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

// An empty vector means the file was read but held no usable line; nullopt means it was not read.
std::optional<std::vector<nlohmann::json>> CRSFileReadSections(const char* path, bool deleteOnFailure,
                                                               const CRSFileTransform& transform,
                                                               uint64_t maximumLength) {
  if (reinterpret_cast<uintptr_t>(path) < process::kLowestReadableAddress) {
    CRSSDKLogError("Error: input path is invalid\n");
    return std::nullopt;
  }
  auto files = foundation::FileManager::defaultManager();
  foundation::BoundedRead bytes = files->readBoundedFile(path, maximumLength);
  if (!bytes.isRead()) {
    CRSSDKLogWarn("Unable to read file %s (%s)\n", path, bytes.whatWasFound().c_str());
    if (deleteOnFailure && bytes.status != foundation::BoundedReadStatus::kMissing) {
      // Out of the writer's way, never deleted unread: what may hold data
      // (a file, a folder with anything in it) is moved aside and kept.
      const foundation::PlaceClearing cleared = foundation::clearStatePlace(*files, path);
      if (cleared.changedThePlace()) {
        CRSErrorLog("The file %s cannot be read (%s): it is %s", path, bytes.whatWasFound().c_str(),
                    cleared.outcome().c_str());
      }
    }
    return std::nullopt;
  }
  // Lines are taken one by one: a torn or non-UTF-8 line costs only itself.
  std::vector<nlohmann::json> sections;
  const char* text = reinterpret_cast<const char*>(bytes.content.data());
  const size_t size = bytes.content.size();
  size_t start = 0;
  while (start < size) {
    const void* newline = std::memchr(text + start, '\n', size - start);
    const size_t end = newline ? static_cast<size_t>(static_cast<const char*>(newline) - text) : size;
    if (end > start) {
      // The last argument turns exceptions off: a bad line comes back as a discarded value.
      nlohmann::json line = nlohmann::json::parse(text + start, text + end, nullptr, false);
      if (!line.is_discarded()) {
        if (transform) {
          std::optional<nlohmann::json> changed = transform(std::move(line));
          if (changed) sections.push_back(std::move(*changed));
        } else {
          sections.push_back(std::move(line));
        }
      }
    }
    // Without a final newline end equals size, so this steps past size and ends the loop.
    start = end + 1;
  }
  return sections;
}

// The loop variable is unsigned so that bytes from 0x80 up give indexes 0 to 15: 0xc3 becomes
// "c3".
std::string CRSFileHexEncodeString(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

std::optional<std::string> CRSFileHexDecodeString(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const uint8_t high = CRSHexDigitValue(text[i]);
    const uint8_t low = CRSHexDigitValue(text[i + 1]);
    // Bytes decoded before the bad pair are kept: "4a4g" gives "J".
    if (high > 15 || low > 15) break;
    bytes.push_back(static_cast<char>((high << 4) | low));
  }
  if (!isValidUtf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace tessera
