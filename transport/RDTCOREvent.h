// RDTCOREvent: one payload on its way to a collection service: its identity
// (event ID), routing (mapping ID and target), quality-of-service tier, clock
// snapshot, expiry and the payload's bytes. RDTCOREventDataObject is what a
// producer's payload implements to hand over its encoded bytes.
//
// Events are plain objects without locks: a producer fills one on its own
// thread and hands it to the transport, which stores a copy. Archived with
// keyed archiving (the data object itself is never archived).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/KeyedArchiver.h"

namespace tessera {

class RDTCORClock;

// The upload destination of an event.
using RDTCORTarget = int64_t;
inline constexpr RDTCORTarget kRDTCORTargetTest = 999;  // stored, never uploaded
inline constexpr RDTCORTarget kRDTCORTargetCCT = 1000;
inline constexpr RDTCORTarget kRDTCORTargetFLL = 1001;
inline constexpr RDTCORTarget kRDTCORTargetCSH = 1002;
inline constexpr RDTCORTarget kRDTCORTargetINT = 1003;

// Quality-of-service tiers: which uploads select an event.
enum RDTCOREventQoS : int64_t {
  kRDTCOREventQosWifi = 0,       // Wi-Fi
  kRDTCOREventQoSTelemetry = 1,  // telemetry, Wi-Fi
  kRDTCOREventQoSDaily = 2,      // forced uploads only
  kRDTCOREventQosDefault = 3,    // Wi-Fi and mobile data
  kRDTCOREventQoSFast = 4,       // forces an upload of its target when stored
  kRDTCOREventQoSWifiOnly = 5,   // Wi-Fi
};

// The longest name, in bytes, of an event's file: a folder entry's name
// takes at most 255 bytes, and the name must leave room for the longest
// name the file is ever given: the temporary one it is first written under
// ("." + name + ".tmp-XXXXXX", 12 bytes more), and the one it is kept under
// when it is moved aside ("<name>.moved-aside-<n>", up to 17 bytes more for
// n up to 9999). Files stored under longer names by earlier versions keep
// them, and are read as before.
inline constexpr size_t kRDTCOREventFileNameMaxBytes = 255 - 17;

// Seconds an event is kept before it expires (7 days).
inline constexpr double kRDTCOREventLifetimeSeconds = 604800;

// A producer's payload.
class RDTCOREventDataObject {
 public:
  virtual ~RDTCOREventDataObject() = default;
  // The payload's encoded bytes.
  virtual std::vector<uint8_t> transportBytes() const = 0;
};

class RDTCOREvent final : public foundation::Archivable {
 public:
  using Data = std::vector<uint8_t>;
  static constexpr const char* kClassName = "RDTCOREvent";

  // A fresh event ID: 32 upper-case hexadecimal characters.
  static std::string nextEventID();

  // A new event with tier 3 and an expiry 7 days from now; null when the
  // mapping ID is empty, the target below 1, or the event's file name would
  // not fit kRDTCOREventFileNameMaxBytes with it.
  static std::shared_ptr<RDTCOREvent> create(const std::string& mappingID, RDTCORTarget target);

  // A new event with this one's ID, mapping ID, target, tier, clock and
  // custom bytes; the payload is read again from the data object and the
  // expiry is 7 days from now.
  std::shared_ptr<RDTCOREvent> copy() const;

  const std::string& eventID() const { return eventID_; }
  // The ID begins the name of the event's file in the store, which is split
  // at its dashes and, whole ("<ID>-<tier>-<expiry>-<mapping ID>"), must fit
  // kRDTCOREventFileNameMaxBytes: an ID the name cannot carry, with
  // the event's mapping ID, tier and expiry as they are, is refused (false,
  // and the event keeps the ID it had). See isStorableEventID.
  bool setEventID(std::string eventID);
  // Whether an ID can begin an event file's name and be read back from it:
  // 1 to 255 printable ASCII characters, no blank, no "-", no "/", and not
  // beginning with "." (a hidden name is a write under way, never an event).
  // Every ID the store made (32 hexadecimal characters) is one.
  static bool isStorableEventID(const std::string& eventID);
  const std::string& mappingID() const { return mappingID_; }
  RDTCORTarget target() const { return target_; }

  const std::shared_ptr<const RDTCOREventDataObject>& dataObject() const { return dataObject_; }
  // Keeps the object and reads its transportBytes now (none for null).
  void setDataObject(std::shared_ptr<const RDTCOREventDataObject> dataObject);
  const std::optional<Data>& serializedDataObjectBytes() const { return serializedDataObjectBytes_; }

  int64_t qosTier() const { return qosTier_; }
  // The tier and the expiry are in the event file's name too: a value that
  // would make the name longer than kRDTCOREventFileNameMaxBytes is refused
  // (false, with a debug line), and the event keeps the one it had.
  bool setQosTier(int64_t qosTier);
  const std::shared_ptr<const RDTCORClock>& clockSnapshot() const { return clockSnapshot_; }
  void setClockSnapshot(std::shared_ptr<const RDTCORClock> clock) { clockSnapshot_ = std::move(clock); }
  foundation::Date expirationDate() const { return expirationDate_; }
  bool setExpirationDate(foundation::Date date);
  const std::optional<Data>& customBytes() const { return customBytes_; }
  void setCustomBytes(std::optional<Data> bytes) { customBytes_ = std::move(bytes); }

  // Custom bytes: a UTF-8 JSON object. Setters leave the bytes unchanged when
  // they hold something that is not a JSON object.
  void setNeedsNetworkConnectionInfoPopulated(bool needed);
  bool needsNetworkConnectionInfoPopulated() const;
  // Base64 of the bytes under "network_connection_info"; none: no change.
  void setNetworkConnectionInfoData(const std::optional<Data>& data);
  std::optional<Data> networkConnectionInfoData() const;
  // The code as a decimal string under "event_code_info"; none removes it.
  void setEventCode(std::optional<int64_t> code);
  std::optional<int64_t> eventCode() const;

  // Exclusive-or of the hashes of ID, mapping ID, clock, payload, target
  // and tier; equal when the hashes are.
  size_t hash() const;
  bool isEqual(const RDTCOREvent& other) const { return hash() == other.hash(); }

  // A short text for log lines.
  std::string description() const;

  std::string archiveClassName() const override { return kClassName; }
  void encodeWithCoder(foundation::KeyedArchiver& coder) const override;
  // Makes RDTCOREvent and RDTCORClock known to the archiver (once).
  static void registerArchivableClasses();

  // Use create(); public for the archive's factory.
  RDTCOREvent(std::string eventID, std::string mappingID, RDTCORTarget target);

 private:
  // Whether the event file's name made of these parts fits
  // kRDTCOREventFileNameMaxBytes; a debug line says what is refused when not.
  static bool fileNameFits(const std::string& eventID, int64_t qosTier, foundation::Date expirationDate,
                           const std::string& mappingID, const std::string& refused);

  std::string eventID_;
  std::string mappingID_;
  RDTCORTarget target_;
  std::shared_ptr<const RDTCOREventDataObject> dataObject_;
  std::optional<Data> serializedDataObjectBytes_;
  int64_t qosTier_ = kRDTCOREventQosDefault;
  std::shared_ptr<const RDTCORClock> clockSnapshot_;
  foundation::Date expirationDate_;
  std::optional<Data> customBytes_;
};

}  // namespace tessera
