// NANOEncodedMessage: a message kept as the bytes it was stored as, whose
// top-level fields can be read and replaced without decoding the rest. The
// uploader sends queued bundles this way: their events and user properties
// go from the stored bytes into the batch as they are, and only the few
// fields stamped at upload are written.
//
//   NANOEncodedMessage bundle(APMPBMeasurementBundle::messageSchema(), std::move(bytes));
//   if (!bundle.isValid()) ...;                        // not a readable encoding
//   Value appID = NANOGetString(&bundle, 14);
//   NANOSetInt64(&bundle, 3, uploadMillis);
//   bundle.appendEncoding(&batchBytes);               // stored fields + stamps
//
// The encoding written is the one the codec would write for the decoded
// message with the same changes (for bytes the codec wrote): fields in tag
// order, a replaced or cleared field left out where it stood, a set field
// written in its place the way the codec writes it. Fields the catalogue does not know are left
// out, as decoding leaves them. Slots are the catalogue's (not tags), as for
// the slot accessors; only singular bool, integer, enum and string slots can
// be written. A slot of another type is refused (logged), like the
// accessors refuse a mismatch.
//
// Thread-safety: one thread at a time, like a message object.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "measurement/messages/NANOMessageInfo.h"
#include "platform/foundation/Value.h"

namespace tessera::measurement {

class NANOEncodedMessage {
 public:
  NANOEncodedMessage(const NANOMessageSchema& schema, std::vector<uint8_t> bytes);

  // False when the bytes are not a sequence of well-formed top-level fields.
  bool isValid() const { return valid_; }
  const NANOMessageSchema& schema() const { return schema_; }

  // A value set or stored for the singular slot (the last one stored, as
  // decoding keeps it).
  bool hasField(int32_t slot) const;
  // The slot's text, or nullopt when absent (not checked for UTF-8).
  std::optional<std::string_view> stringField(int32_t slot) const;
  // Replaces the slot's value by an already encoded value: a varint's bytes
  // or a string's bytes, as the slot's wire type needs.
  void setVarint(int32_t slot, uint64_t value);
  void setString(int32_t slot, std::string_view text);
  void clearField(int32_t slot);

  // The size and the bytes of the message as it now stands.
  size_t encodedSize() const;
  void appendEncoding(std::vector<uint8_t>* out) const;
  // The message as one item of a message field (tag) of an enclosing
  // message: key, length, bytes.
  void appendAsField(uint32_t tag, std::vector<uint8_t>* out) const;

 private:
  struct Field {
    int32_t slot;
    uint32_t tag;
    size_t begin;  // the key's first byte
    size_t end;
  };
  struct Change {
    int32_t slot;
    uint32_t tag;
    std::vector<uint8_t> field;  // the whole field, key included; empty: cleared
  };
  const Change* changeFor(int32_t slot) const;
  void replace(int32_t slot, std::vector<uint8_t> field);
  template <class Visit>
  void forEachPiece(const Visit& visit) const;

  const NANOMessageSchema& schema_;
  std::vector<uint8_t> bytes_;
  std::vector<Field> fields_;
  std::vector<Change> changes_;  // ordered by tag
  bool valid_ = false;
};

// The slot accessors' names, for code written against either kind of
// message (the types are checked as the accessors check them).
bool NANOHasField(const NANOEncodedMessage* message, int32_t slot);
void NANOClearField(NANOEncodedMessage* message, int32_t slot);
void NANOSetInt32(NANOEncodedMessage* message, int32_t slot, int32_t value);
void NANOSetInt64(NANOEncodedMessage* message, int32_t slot, int64_t value);
// The text, or null when absent or not valid UTF-8.
foundation::Value NANOGetString(const NANOEncodedMessage* message, int32_t slot);
// A null value clears the slot; any kind but a string is refused.
void NANOSetString(NANOEncodedMessage* message, int32_t slot, const foundation::Value& value);

}  // namespace tessera::measurement
