// APMRawEventData: one stored event as the measurement database hands it to
// bundling: the event rebuilt from its raw_events row, the row's rowid and
// the fingerprint of the metadata the event was logged under.
//
// Immutable once made; a plain value, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "measurement/store/APMEvent.h"
#include "platform/foundation/Error.h"

namespace tessera {

class APMRawEventData {
 public:
  // The holder, or nullopt (logged 28000 / 28001) for a missing event or a
  // negative row ID. Row ID 0 stands for an event not yet stored.
  static std::optional<APMRawEventData> create(const APMEvent* rawEvent, int64_t rowID, int64_t metadataFingerprint);
  // The same, taking the event over.
  static std::optional<APMRawEventData> create(APMEvent&& rawEvent, int64_t rowID, int64_t metadataFingerprint);

  const APMEvent& rawEvent() const { return rawEvent_; }
  int64_t rowID() const { return rowID_; }
  int64_t metadataFingerprint() const { return metadataFingerprint_; }

 private:
  APMRawEventData(APMEvent rawEvent, int64_t rowID, int64_t metadataFingerprint)
      : rawEvent_(std::move(rawEvent)), rowID_(rowID), metadataFingerprint_(metadataFingerprint) {}

  APMEvent rawEvent_;
  int64_t rowID_;
  int64_t metadataFingerprint_;
};

// A stored top-level event parameter as its name and value: the string,
// integer or double it holds, else an array of the item dictionaries its
// children make (each item's named scalar children are its fields). nullopt
// for a missing parameter or one without a name (code 1).
std::optional<std::pair<std::string, APMValue>> APMEventParameterFromProto(const measurement::APMPBEventParam* param,
                                                                          foundation::Error* error);

}  // namespace tessera
