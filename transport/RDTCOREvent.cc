/*
 * Builds events, guards the values that go into their file names, edits their custom bytes and
 * turns them into archives and back. The ID, tier, expiry and mapping ID together form the file
 * name, so creation and each of those setters test the whole name before anything changes. Custom
 * bytes are kept as serialized JSON: each JSON accessor parses them afresh, and a setter writes
 * the whole object back. The archive factory must be registered before stored events can be
 * decoded, and it rebuilds an event from its payload bytes without a data object.
 */
#include "transport/RDTCOREvent.h"

#include <charconv>
#include <functional>
#include <mutex>
#include <string_view>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Uuid.h"
#include "transport/RDTCORClock.h"
#include "transport/RDTCORConsoleLogger.h"
#include "transport/RDTCORFlatFileStorage.h"

namespace tessera {
namespace {

// Keys of the archived fields, shared by encodeWithCoder and the factory below. Renaming one makes
// that field unreadable in events already on disk.
constexpr const char* kEventIDKey = "RDTCOREventEventIDKey";
constexpr const char* kMappingIDKey = "RDTCOREventMappingIDKey";
constexpr const char* kTargetKey = "RDTCOREventTargetKey";
constexpr const char* kQoSTierKey = "RDTCOREventQoSTierKey";
constexpr const char* kClockSnapshotKey = "RDTCOREventClockSnapshotKey";
constexpr const char* kCustomDataKey = "RDTCOREventCustomDataKey";
constexpr const char* kExpirationDateKey = "RDTCOREventExpirationDateKey";
constexpr const char* kSerializedDataObjectBytesKey = "RDTCOREventSerializedDataObjectBytesKey";

constexpr const char* kNeedsNetworkConnectionInfo = "needs_network_connection_info";
constexpr const char* kNetworkConnectionInfo = "network_connection_info";
constexpr const char* kEventCodeInfo = "event_code_info";

// The custom bytes as a JSON object: none when there are no custom bytes,
// and parsed=false when they are not a JSON object.
struct ParsedCustomBytes {
  // Stays true when there are no bytes, so a setter can tell "start a new object" from "hold
  // something else, leave it alone". Getters need only test object, which is empty in both cases.
  bool parsed = true;
  std::optional<foundation::Value> object;
};

ParsedCustomBytes parseCustomBytes(const std::optional<RDTCOREvent::Data>& bytes) {
  ParsedCustomBytes result;
  if (!bytes) return result;
  foundation::Error error;
  std::optional<foundation::Value> value = foundation::Json::parse(*bytes, &error);
  // Valid JSON is not enough: an array such as [1] is refused too, since the setters need named
  // entries.
  if (!value || !value->isDictionary()) {
    RDTCORLogDebug("Error when parsing custom bytes: %s", error.description().c_str());
    result.parsed = false;
    return result;
  }
  result.object = std::move(value);
  return result;
}

}  // namespace

// A UUID's text has 36 characters, four of them dashes. Dropping those leaves 32 and keeps the ID
// in one piece when the file name is split at its dashes.
std::string RDTCOREvent::nextEventID() {
  std::string text = foundation::Uuid().uuidString();
  std::string id;
  id.reserve(32);
  for (char c : text)
    if (c != '-') id += c;
  return id;
}

bool RDTCOREvent::isStorableEventID(const std::string& eventID) {
  if (eventID.empty() || eventID.size() > 255 || eventID[0] == '.') return false;
  for (char c : eventID) {
    // Bytes above 127 fail on either kind of char: where char is signed they are negative and
    // caught by the first test, where it is unsigned by the second.
    if (c <= ' ' || c > '~' || c == '-' || c == '/') return false;
  }
  return true;
}

bool RDTCOREvent::fileNameFits(const std::string& eventID, int64_t qosTier, foundation::Date expirationDate,
                               const std::string& mappingID, const std::string& refused) {
  // Measures the real name, after the mapping ID is percent-encoded, where one "_" takes three
  // bytes. With a 32-character ID, a one-digit tier and a ten-digit expiry, the parts before the
  // mapping ID take 46 bytes, leaving 192 of the 238 for its encoded form.
  const size_t length = RDTCORFlatFileStorage::eventFileName(eventID, qosTier, expirationDate, mappingID).size();
  if (length <= kRDTCOREventFileNameMaxBytes) return true;
  RDTCORLogDebug("%s refused, the event file name would be %zu bytes, more than %zu", refused.c_str(), length,
                 kRDTCOREventFileNameMaxBytes);
  return false;
}

bool RDTCOREvent::setEventID(std::string eventID) {
  if (!isStorableEventID(eventID)) {
    RDTCORLogDebug("Event ID refused, no event file name can carry it: %s", eventID.c_str());
    return false;
  }
  // Tested with the tier, expiry and mapping ID the event has now. Because each setter does the
  // same, no sequence of accepted calls can push the name past the bound.
  if (!fileNameFits(eventID, qosTier_, expirationDate_, mappingID_, "Event ID " + eventID)) return false;
  eventID_ = std::move(eventID);
  return true;
}

bool RDTCOREvent::setQosTier(int64_t qosTier) {
  if (!fileNameFits(eventID_, qosTier, expirationDate_, mappingID_, "Tier " + std::to_string(qosTier))) {
    return false;
  }
  qosTier_ = qosTier;
  return true;
}

bool RDTCOREvent::setExpirationDate(foundation::Date date) {
  if (!fileNameFits(eventID_, qosTier_, date, mappingID_,
                    "Expiration date " + std::to_string(date.timeIntervalSince1970()))) {
    return false;
  }
  expirationDate_ = date;
  return true;
}

// Checks nothing: create() does that for new events, while copy() and the archive factory rely on
// being able to build events that create() would refuse.
RDTCOREvent::RDTCOREvent(std::string eventID, std::string mappingID, RDTCORTarget target)
    : eventID_(std::move(eventID)),
      mappingID_(std::move(mappingID)),
      target_(target),
      expirationDate_(foundation::Date::fromTimeIntervalSinceNow(kRDTCOREventLifetimeSeconds)) {}

std::shared_ptr<RDTCOREvent> RDTCOREvent::create(const std::string& mappingID, RDTCORTarget target) {
  if (mappingID.empty() || target < 1) return nullptr;
  auto event = std::make_shared<RDTCOREvent>(nextEventID(), mappingID, target);
  if (!fileNameFits(event->eventID_, event->qosTier_, event->expirationDate_, mappingID, "Mapping ID " + mappingID)) {
    return nullptr;
  }
  RDTCORLogDebug("Event %p created. ID:%s mappingID: %s target:%ld", static_cast<void*>(event.get()),
                 event->eventID_.c_str(), mappingID.c_str(), static_cast<long>(target));
  return event;
}

std::shared_ptr<RDTCOREvent> RDTCOREvent::copy() const {
  // The fresh ID made here is replaced below; the fresh expiry stays.
  std::shared_ptr<RDTCOREvent> copy = create(mappingID_, target_);
  if (!copy) {
    // An event decoded from a damaged archive may lack its routing; keep it
    // as it is rather than lose it.
    copy = std::make_shared<RDTCOREvent>(eventID_, mappingID_, target_);
  }
  // Assigned directly, so an ID that setEventID would refuse still carries over. The name is not
  // tested again here; syncStoreEvent measures it before writing.
  copy->eventID_ = eventID_;
  if (dataObject_) {
    // Encodes the payload again, so the copy holds what the object yields now. An event decoded
    // from an archive has no object, and its bytes are copied instead.
    copy->setDataObject(dataObject_);
  } else {
    copy->serializedDataObjectBytes_ = serializedDataObjectBytes_;
  }
  copy->qosTier_ = qosTier_;
  copy->clockSnapshot_ = clockSnapshot_;
  copy->customBytes_ = customBytes_;
  RDTCORLogDebug("Copying event %s to event %s", description().c_str(), copy->description().c_str());
  return copy;
}

void RDTCOREvent::setDataObject(std::shared_ptr<const RDTCOREventDataObject> dataObject) {
  dataObject_ = std::move(dataObject);
  if (dataObject_) {
    // The bytes are taken once: later changes to the object do not show in this event, only in a
    // copy made of it.
    serializedDataObjectBytes_ = dataObject_->transportBytes();
  } else {
    serializedDataObjectBytes_.reset();
  }
}

void RDTCOREvent::setNeedsNetworkConnectionInfoPopulated(bool needed) {
  ParsedCustomBytes parsed = parseCustomBytes(customBytes_);
  if (!parsed.parsed) return;
  // Works on a separate value, so customBytes_ changes only once the outcome of serializing is
  // known.
  foundation::Value object = parsed.object ? *parsed.object : foundation::Value::dictionary();
  if (needed) {
    object.set(kNeedsNetworkConnectionInfo, true);
  } else {
    if (!parsed.object || !object.contains(kEventCodeInfo)) return;
    // Starts from an empty object so that only the event code survives: the flag and any network
    // information go together. An object holding the flag and code "7" ends up holding just code
    // "7".
    foundation::Value kept = foundation::Value::dictionary();
    kept.set(kEventCodeInfo, object[kEventCodeInfo]);
    object = kept;
  }
  foundation::Error error;
  std::optional<std::string> json = foundation::Json::serialize(object, &error);
  if (!json) {
    // A failure drops all the custom bytes, entries set earlier included, not just the new one.
    customBytes_.reset();
    RDTCORLogDebug("Error when writing custom bytes: %s", error.description().c_str());
    return;
  }
  customBytes_ = Data(json->begin(), json->end());
}

bool RDTCOREvent::needsNetworkConnectionInfoPopulated() const {
  ParsedCustomBytes parsed = parseCustomBytes(customBytes_);
  if (!parsed.object) return false;
  return (*parsed.object)[kNeedsNetworkConnectionInfo].asBool();
}

void RDTCOREvent::setNetworkConnectionInfoData(const std::optional<Data>& data) {
  if (!data) return;
  ParsedCustomBytes parsed = parseCustomBytes(customBytes_);
  if (!parsed.parsed) return;
  foundation::Value object = parsed.object ? *parsed.object : foundation::Value::dictionary();
  // JSON strings hold text, so the raw bytes are stored as Base64; networkConnectionInfoData
  // decodes them again.
  object.set(kNetworkConnectionInfo, foundation::base64Encode(*data));
  foundation::Error error;
  std::optional<std::string> json = foundation::Json::serialize(object, &error);
  if (!json) {
    customBytes_.reset();
    RDTCORLogDebug("Error when writing custom bytes: %s", error.description().c_str());
    return;
  }
  customBytes_ = Data(json->begin(), json->end());
}

std::optional<RDTCOREvent::Data> RDTCOREvent::networkConnectionInfoData() const {
  ParsedCustomBytes parsed = parseCustomBytes(customBytes_);
  if (!parsed.object) return std::nullopt;
  const foundation::Value& text = (*parsed.object)[kNetworkConnectionInfo];
  if (!text.isString()) return std::nullopt;
  return foundation::base64Decode(text.asString());
}

void RDTCOREvent::setEventCode(std::optional<int64_t> code) {
  ParsedCustomBytes parsed = parseCustomBytes(customBytes_);
  if (!parsed.parsed) return;
  foundation::Value object = parsed.object ? *parsed.object : foundation::Value::dictionary();
  if (code) {
    object.set(kEventCodeInfo, std::to_string(*code));
  } else {
    // Clearing a code on an event without custom bytes must not create an empty object for it.
    if (!customBytes_) return;
    object.remove(kEventCodeInfo);
  }
  foundation::Error error;
  std::optional<std::string> json = foundation::Json::serialize(object, &error);
  if (!json) {
    customBytes_.reset();
    RDTCORLogDebug("Error when writing custom bytes: %s", error.description().c_str());
    return;
  }
  customBytes_ = Data(json->begin(), json->end());
}

std::optional<int64_t> RDTCOREvent::eventCode() const {
  ParsedCustomBytes parsed = parseCustomBytes(customBytes_);
  if (!parsed.object) return std::nullopt;
  const foundation::Value& text = (*parsed.object)[kEventCodeInfo];
  if (!text.isString()) return std::nullopt;
  const std::string& s = text.asString();
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole string must be a number: "12" gives 12, while "12a" stops early and is refused, as
  // are "+5", an empty string and values beyond 64 bits.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// Expiry and custom bytes take no part, so events differing only in those count as equal in
// isEqual. std::hash promises the same result only within one run of the program, so the value
// must not be stored.
size_t RDTCOREvent::hash() const {
  std::hash<std::string_view> text;
  // An absent payload or clock contributes 0, which leaves an exclusive-or unchanged.
  size_t bytesHash = 0;
  if (serializedDataObjectBytes_) {
    bytesHash = text(std::string_view(reinterpret_cast<const char*>(serializedDataObjectBytes_->data()),
                                      serializedDataObjectBytes_->size()));
  }
  return text(eventID_) ^ text(mappingID_) ^ (clockSnapshot_ ? clockSnapshot_->hash() : 0) ^ bytesHash ^
         std::hash<int64_t>()(target_) ^ std::hash<int64_t>()(qosTier_);
}

std::string RDTCOREvent::description() const {
  return "<RDTCOREvent " + eventID_ + " mappingID:" + mappingID_ + " target:" + std::to_string(target_) +
         " qos:" + std::to_string(qosTier_) + ">";
}

void RDTCOREvent::encodeWithCoder(foundation::KeyedArchiver& coder) const {
  coder.encodeObject(foundation::Value(eventID_), kEventIDKey);
  coder.encodeObject(foundation::Value(mappingID_), kMappingIDKey);
  coder.encodeInt64(target_, kTargetKey);
  coder.encodeInt64(qosTier_, kQoSTierKey);
  // Absent optional fields are left out rather than written empty. An event archived without a
  // payload does not come back: the factory returns null for it.
  if (clockSnapshot_) coder.encodeObject(*clockSnapshot_, kClockSnapshotKey);
  if (customBytes_) coder.encodeObject(foundation::Value(*customBytes_), kCustomDataKey);
  coder.encodeObject(foundation::Value(expirationDate_), kExpirationDateKey);
  if (serializedDataObjectBytes_) {
    coder.encodeObject(foundation::Value(*serializedDataObjectBytes_), kSerializedDataObjectBytesKey);
  }
}

void RDTCOREvent::registerArchivableClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    // An event's archive can contain a clock, so that class must be known before an event is
    // decoded.
    RDTCORClock::registerArchivableClass();
    foundation::registerArchivableClass(kClassName, [](foundation::KeyedUnarchiver& coder)
                                                        -> std::shared_ptr<foundation::Archivable> {
      using Type = foundation::Value::Type;
      foundation::Value payload = coder.decodeValueOfType(Type::Data, kSerializedDataObjectBytesKey);
      if (!payload.isData()) return nullptr;  // an event without payload is nothing
      foundation::Value eventID = coder.decodeValueOfType(Type::String, kEventIDKey);
      foundation::Value mappingID = coder.decodeValueOfType(Type::String, kMappingIDKey);
      // Uses the constructor rather than create(), which would turn down an event with missing
      // routing. An archive without an ID gets a fresh one.
      auto event = std::make_shared<RDTCOREvent>(eventID.isString() ? eventID.asString() : nextEventID(),
                                                 mappingID.asString(), coder.decodeInt64(kTargetKey));
      // Fields are set directly, not through the setters: those could refuse a value whose file
      // name is over the bound, and a stored event must come back as it was written.
      event->qosTier_ = coder.decodeInt64(kQoSTierKey);
      event->clockSnapshot_ = coder.decodeObjectOfClass<RDTCORClock>(RDTCORClock::kClassName, kClockSnapshotKey);
      foundation::Value custom = coder.decodeValueOfType(Type::Data, kCustomDataKey);
      if (custom.isData()) event->customBytes_ = custom.asData();
      foundation::Value expiry = coder.decodeValueOfType(Type::Date, kExpirationDateKey);
      // Without an archived expiry the constructor's stays, so the event gets a full lifetime
      // counted from decoding.
      if (expiry.isDate()) event->expirationDate_ = expiry.asDate();
      event->serializedDataObjectBytes_ = payload.asData();
      return event;
    });
  });
}

}  // namespace tessera
