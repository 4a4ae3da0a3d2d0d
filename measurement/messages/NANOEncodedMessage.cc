/*
 * Reads and changes single fields of a protobuf-encoded message without decoding it into a
 * MessageInfo. The constructor walks the bytes once and records where each top-level field with a
 * known slot begins and ends. Setters and clears leave those bytes alone and go into a separate
 * list of changes, which overrides the stored fields both for reads and for output. Encoding
 * merges the two, copying untouched stretches as they stand. The free functions at the end check
 * the message and the slot before calling the members, which index the schema unchecked.
 */
#include "measurement/messages/NANOEncodedMessage.h"

#include <algorithm>
#include <cstring>

#include "measurement/messages/NANOCodec.h"
#include "measurement/messages/NANOLog.h"

namespace tessera::measurement {
namespace {

constexpr int kWireVarint = 0, kWireFixed64 = 1, kWireLength = 2, kWireFixed32 = 5;

// Takes seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. Fails when the
// bytes run out or a tenth byte still has its continuation bit; *value is then untouched, though
// *at has moved.
bool readVarint(const std::vector<uint8_t>& bytes, size_t* at, uint64_t* value) {
  uint64_t result = 0;
  for (int shift = 0; shift < 64 && *at < bytes.size(); shift += 7) {
    const uint8_t byte = bytes[(*at)++];
    result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false;
}

// The inverse of readVarint: 300 becomes AC 02, and zero still takes one byte.
void putVarint(std::vector<uint8_t>* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<uint8_t>(value));
}

}  // namespace

// Malformed input returns early without setting valid_, and fields_ then covers only what came
// before the break. Empty input is a valid message with no fields.
NANOEncodedMessage::NANOEncodedMessage(const NANOMessageSchema& schema, std::vector<uint8_t> bytes)
    : schema_(schema), bytes_(std::move(bytes)) {
  uint32_t maxTag = 0;
  for (int32_t slot = 0; slot < schema_.slotCount; ++slot) maxTag = std::max(maxTag, schema_.fields[slot].tag);
  // Indexed directly by tag, hence the extra entry for maxTag itself; -1 marks a tag without a
  // slot.
  std::vector<int32_t> slotOfTag(maxTag + 1, -1);
  for (int32_t slot = 0; slot < schema_.slotCount; ++slot) slotOfTag[schema_.fields[slot].tag] = slot;

  size_t at = 0;
  while (at < bytes_.size()) {
    const size_t begin = at;
    uint64_t key = 0;
    if (!readVarint(bytes_, &at, &key)) return;
    const uint64_t tag = key >> 3;
    switch (static_cast<int>(key & 7)) {
      case kWireVarint: {
        uint64_t ignored;
        if (!readVarint(bytes_, &at, &ignored)) return;
        break;
      }
      case kWireFixed64:
        if (bytes_.size() - at < 8) return;
        at += 8;
        break;
      case kWireLength: {
        uint64_t length = 0;
        // The length is compared with the bytes that remain, because at + length could wrap around
        // for a huge length.
        if (!readVarint(bytes_, &at, &length) || length > bytes_.size() - at) return;
        at += length;
        break;
      }
      case kWireFixed32:
        if (bytes_.size() - at < 4) return;
        at += 4;
        break;
      // Group markers (wire types 3 and 4) end up here too and make the whole message unreadable.
      default:
        return;
    }
    if (tag == 0) return;
    // A field the catalogue does not know is dropped, as decoding drops it.
    if (tag < slotOfTag.size() && slotOfTag[tag] >= 0) {
      // The span includes the key, so a field can be copied out whole. Each occurrence of a
      // repeated field gets its own entry.
      fields_.push_back({slotOfTag[tag], static_cast<uint32_t>(tag), begin, at});
    }
  }
  valid_ = true;
}

const NANOEncodedMessage::Change* NANOEncodedMessage::changeFor(int32_t slot) const {
  for (const Change& change : changes_) {
    if (change.slot == slot) return &change;
  }
  return nullptr;
}

bool NANOEncodedMessage::hasField(int32_t slot) const {
  // A change with no bytes records a clear, so it hides any stored field of the slot.
  if (const Change* change = changeFor(slot)) return !change->field.empty();
  return std::any_of(fields_.begin(), fields_.end(), [slot](const Field& field) { return field.slot == slot; });
}

// The view points into the stored bytes or into the pending change, so it must not be used after
// the slot is changed again or the message is gone.
std::optional<std::string_view> NANOEncodedMessage::stringField(int32_t slot) const {
  const std::vector<uint8_t>* bytes = nullptr;
  size_t begin = 0, end = 0;
  if (const Change* change = changeFor(slot)) {
    if (change->field.empty()) return std::nullopt;
    bytes = &change->field;
    end = change->field.size();
  } else {
    for (const Field& field : fields_) {
      // No break here: when a singular field occurs several times, the last one counts, as in
      // protobuf decoding.
      if (field.slot == slot) begin = field.begin, end = field.end, bytes = &bytes_;
    }
    if (!bytes) return std::nullopt;
  }
  uint64_t key = 0, length = 0;
  size_t at = begin;
  // The payload must end exactly where the field does. A slot last written by setVarint fails the
  // wire type test and reads as absent.
  if (!readVarint(*bytes, &at, &key) || (key & 7) != kWireLength || !readVarint(*bytes, &at, &length) ||
      at + length != end)
    return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes->data() + at), length);
}

// Keeps changes_ in ascending tag order with at most one entry per tag; forEachPiece relies on
// both.
void NANOEncodedMessage::replace(int32_t slot, std::vector<uint8_t> field) {
  const uint32_t tag = schema_.fields[slot].tag;
  auto place = std::find_if(changes_.begin(), changes_.end(), [tag](const Change& c) { return c.tag >= tag; });
  if (place != changes_.end() && place->tag == tag) {
    place->field = std::move(field);
  } else {
    changes_.insert(place, Change{slot, tag, std::move(field)});
  }
}

void NANOEncodedMessage::setVarint(int32_t slot, uint64_t value) {
  std::vector<uint8_t> field;
  putVarint(&field, (static_cast<uint64_t>(schema_.fields[slot].tag) << 3) | kWireVarint);
  putVarint(&field, value);
  replace(slot, std::move(field));
}

// Empty text still stores a key and a zero length, so the slot counts as present, unlike after
// clearField.
void NANOEncodedMessage::setString(int32_t slot, std::string_view text) {
  std::vector<uint8_t> field;
  putVarint(&field, (static_cast<uint64_t>(schema_.fields[slot].tag) << 3) | kWireLength);
  putVarint(&field, text.size());
  field.insert(field.end(), text.begin(), text.end());
  replace(slot, std::move(field));
}

void NANOEncodedMessage::clearField(int32_t slot) { replace(slot, {}); }

// Hands out the encoding as pieces: runs of stored fields (begin, end in the
// stored bytes) and the changed fields, in tag order as the codec writes
// them.
template <class Visit>
void NANOEncodedMessage::forEachPiece(const Visit& visit) const {
  // With stored tags 1, 2, 4 and changes to 2 and 3, the pieces are stored 1, changed 2, changed
  // 3, stored 4.
  auto change = changes_.begin();
  auto emitChangesBefore = [&](uint64_t tag) {
    for (; change != changes_.end() && change->tag < tag; ++change) {
      if (!change->field.empty()) visit(change->field.data(), change->field.size());
    }
  };
  size_t runBegin = 0, runEnd = 0;
  auto flushRun = [&] {
    if (runEnd > runBegin) visit(bytes_.data() + runBegin, runEnd - runBegin);
    runBegin = runEnd = 0;
  };
  for (const Field& field : fields_) {
    if (change != changes_.end() && change->tag < field.tag) {
      flushRun();
      emitChangesBefore(field.tag);
    }
    // Every stored occurrence of a changed slot is skipped; the change itself goes out before the
    // next higher tag or at the end.
    if (changeFor(field.slot)) {
      flushRun();
      continue;
    }
    // A gap means an unknown field was dropped in between, so the run cannot continue across it.
    if (runEnd != field.begin) {
      flushRun();
      runBegin = field.begin;
    }
    runEnd = field.end;
  }
  flushRun();
  emitChangesBefore(UINT64_MAX);
}

size_t NANOEncodedMessage::encodedSize() const {
  size_t size = 0;
  forEachPiece([&](const uint8_t*, size_t length) { size += length; });
  return size;
}

void NANOEncodedMessage::appendEncoding(std::vector<uint8_t>* out) const {
  forEachPiece([&](const uint8_t* bytes, size_t length) { out->insert(out->end(), bytes, bytes + length); });
}

void NANOEncodedMessage::appendAsField(uint32_t tag, std::vector<uint8_t>* out) const {
  putVarint(out, (static_cast<uint64_t>(tag) << 3) | kWireLength);
  // The length prefix has to precede the content, so the pieces are walked twice: once to add up
  // sizes, once to copy.
  putVarint(out, encodedSize());
  appendEncoding(out);
}

namespace {

// The slot's flags when it is a singular slot of one of the types; logs and
// answers 0 otherwise.
int32_t checkedSlot(const NANOEncodedMessage* message, int32_t slot, int32_t types, const char* operation) {
  if (message == nullptr || !message->isValid()) {
    NANOLogAccessor("Encoded message is not readable. %s can't be performed", operation);
    return 0;
  }
  if (slot < 0 || slot >= message->schema().slotCount) {
    NANOLogAccessor("Slot %d is out of range for %s. %s can't be performed", slot, message->schema().name, operation);
    return 0;
  }
  const int32_t flags = message->schema().fields[slot].flags;
  // Repeated slots are refused because a change replaces all occurrences of its field.
  if ((flags & kNANORepeated) != 0 || (flags & types) == 0) {
    NANOLogAccessor("Slot %d of %s has another type. %s can't be performed", slot, message->schema().name,
                    operation);
    return 0;
  }
  return flags;
}

}  // namespace

bool NANOHasField(const NANOEncodedMessage* message, int32_t slot) {
  return message != nullptr && message->isValid() && slot >= 0 && slot < message->schema().slotCount &&
         message->hasField(slot);
}

void NANOClearField(NANOEncodedMessage* message, int32_t slot) {
  // The mask ~0 accepts a singular slot of any type.
  if (checkedSlot(message, slot, ~0, "ClearField")) message->clearField(slot);
}

void NANOSetInt32(NANOEncodedMessage* message, int32_t slot, int32_t value) {
  // For -1, a signed or enum slot gets a ten-byte varint, while an unsigned slot gets 4294967295
  // in five bytes.
  const int32_t flags = checkedSlot(message, slot, kNANOEnum | kNANOInt32 | kNANOUInt32, "SetInt32");
  if (!flags) return;
  // The codec writes a signed 32-bit value sign-extended, an unsigned one as
  // it is.
  message->setVarint(slot, (flags & kNANOUInt32) ? static_cast<uint64_t>(static_cast<uint32_t>(value))
                                                  : static_cast<uint64_t>(static_cast<int64_t>(value)));
}

void NANOSetInt64(NANOEncodedMessage* message, int32_t slot, int64_t value) {
  if (checkedSlot(message, slot, kNANOInt64 | kNANOUInt64, "SetInt64")) {
    message->setVarint(slot, static_cast<uint64_t>(value));
  }
}

foundation::Value NANOGetString(const NANOEncodedMessage* message, int32_t slot) {
  if (!checkedSlot(message, slot, kNANOString, "GetString")) return foundation::Value();
  std::optional<std::string_view> text = message->stringField(slot);
  // An absent field and text that is not valid UTF-8 both give a null Value.
  if (!text || !NANOIsValidUTF8(reinterpret_cast<const uint8_t*>(text->data()), text->size())) {
    return foundation::Value();
  }
  return foundation::Value(std::string(*text));
}

void NANOSetString(NANOEncodedMessage* message, int32_t slot, const foundation::Value& value) {
  if (!checkedSlot(message, slot, kNANOString, "SetString")) return;
  if (value.isNull()) {
    message->clearField(slot);
  } else if (value.isString()) {
    message->setString(slot, value.asString());
  } else {
    NANOLogAccessor("SetString of slot %d takes a string", slot);
  }
}

}  // namespace tessera::measurement
