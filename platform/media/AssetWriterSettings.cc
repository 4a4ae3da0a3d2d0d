/*
 * Builds channel-layout records by copying a tag over the start of zeroed bytes.
 */
#include "platform/media/AssetWriterSettings.h"

#include <cstring>

namespace tessera::media {

std::vector<uint8_t> channelLayoutRecord(uint32_t tag) {
  std::vector<uint8_t> record(kChannelLayoutRecordSize, 0);
  std::memcpy(record.data(), &tag, sizeof tag);
  return record;
}

}  // namespace tessera::media
