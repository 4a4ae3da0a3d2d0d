/*
 * Builds messages with predictable contents directly in the codec's slots, compares two of them,
 * and converts bytes to and from hex. fullMessage walks a schema, derives a value for each slot
 * from the seed and calls itself for sub-messages; differences walks the same schema and passes
 * each cell to compareItem, which goes back to differences for sub-messages. Both sides choose the
 * cell type by the field's flags, so a new kind of field needs a branch in the filling and in the
 * comparison.
 */
#include "tests/measurement/messages/MessageTesting.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessera::measurement::messagetest {
namespace {

// Strings and bytes share one cell type, so they are filled and compared alike.
bool isText(int32_t flags) { return flags & (kNANOString | kNANOBytes); }

// Odd and even values take different forms, so neighbouring slots cover both signs: an int32 slot
// gets -101 for 101 but 102 for 102.
void setScalar(int32_t flags, void** entry, uint64_t value) {
  if (flags & kNANOBool) {
    NANOSetBoolCell(entry, value & 1);
  } else if (flags & (kNANOInt32 | kNANOUInt32 | kNANOEnum)) {
    // Negative int32 values too: they travel as ten-byte varints.
    NANOSetUInt32Cell(entry, static_cast<uint32_t>(value & 1 ? -static_cast<int64_t>(value) : value));
  } else if (flags & (kNANOInt64 | kNANOUInt64)) {
    // An even value is shifted above the low 32 bits, which are then all zero, so a cut to 32 bits
    // would show. An odd one is inverted, which sets the high bits: 101 reads as -102 when signed.
    NANOSetUInt64Cell(entry, value & 1 ? ~value : value << 40);
  } else if (flags & kNANOFloat) {
    NANOSetFloatCell(entry, static_cast<float>(value) + 0.25f);
  } else if (flags & kNANODouble) {
    NANOSetDoubleCell(entry, static_cast<double>(value) / 3.0);
  }
}

void setText(void** entry, uint64_t value) {
  // Ends in a two-byte UTF-8 character, so the length counts bytes and not characters: 11 for
  // value 101.
  std::string text = "text-" + std::to_string(value) + " \xC3\xA9";
  NANOSetStringCell(entry, text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace

MessageInfo* fullMessage(const NANOMessageSchema& schema, int depth, int items, uint64_t seed) {
  auto* info = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
  // Has to come before the loop, which writes through the repeated-field headers it expects in the
  // slots.
  NANOInit(schema, info);
  for (int32_t slot = 0; slot < schema.slotCount; ++slot) {
    const NANOFieldSchema& field = schema.fields[slot];
    // With seed 1, slot 0 gets 101 and its items 1010, 1011, 1012. A sub-message in slot 4 is
    // seeded with 105, so its own slot 0 gets 10501.
    const uint64_t value = seed * 100 + static_cast<uint64_t>(slot) + 1;
    if (field.flags & kNANORepeated) {
      // At depth 0 the repeated field keeps its header without items, and a single sub-message
      // below stays null. Without this stop a message type that contains itself would recurse
      // forever.
      if ((field.flags & kNANOMessage) && depth == 0) continue;
      auto* header = static_cast<NANORepeatedField*>(info->values[slot]);
      header->count = static_cast<uint32_t>(items);
      header->items = static_cast<void**>(std::calloc(items, sizeof(void*)));
      for (int i = 0; i < items; ++i) {
        const uint64_t itemValue = value * 10 + static_cast<uint64_t>(i);
        if (field.flags & kNANOMessage) {
          header->items[i] = fullMessage(*field.message, depth - 1, items, itemValue);
        } else if (isText(field.flags)) {
          setText(&header->items[i], itemValue);
        } else {
          setScalar(field.flags, &header->items[i], itemValue);
        }
      }
    } else if (field.flags & kNANOMessage) {
      if (depth == 0) continue;
      info->values[slot] = fullMessage(*field.message, depth - 1, items, value);
    } else if (isText(field.flags)) {
      setText(&info->values[slot], value);
    } else {
      setScalar(field.flags, &info->values[slot], value);
    }
  }
  return info;
}

namespace {

// Returns an empty string for equal cells. Two absent cells are equal; an absent one never equals
// a present one, even if that holds a zero or an empty text.
std::string compareItem(const NANOFieldSchema& field, const void* a, const void* b) {
  if ((a == nullptr) != (b == nullptr)) return "present on one side only";
  if (a == nullptr) return "";
  if (field.flags & kNANOMessage) {
    return differences(*field.message, static_cast<const MessageInfo*>(a), static_cast<const MessageInfo*>(b));
  }
  if (isText(field.flags)) {
    const auto* x = static_cast<const NANOStringCell*>(a);
    const auto* y = static_cast<const NANOStringCell*>(b);
    // Null bytes and an empty text count as different. memcmp is skipped for length 0, where the
    // pointers may be null.
    if (x->length != y->length || (x->bytes == nullptr) != (y->bytes == nullptr) ||
        (x->length > 0 && std::memcmp(x->bytes, y->bytes, x->length) != 0)) {
      return "different text";
    }
    return "";
  }
  // Floats and doubles by their bits: a NaN is carried, and equals itself.
  if (field.flags & kNANOFloat) return std::memcmp(a, b, sizeof(float)) == 0 ? "" : "different float";
  // Compared as truth values: any two non-zero bytes are equal.
  if (field.flags & kNANOBool) {
    return (*static_cast<const uint8_t*>(a) != 0) == (*static_cast<const uint8_t*>(b) != 0) ? "" : "different bool";
  }
  if (field.flags & (kNANOInt32 | kNANOUInt32 | kNANOEnum)) {
    return NANOCellUInt32(a) == NANOCellUInt32(b) ? "" : "different 32-bit value";
  }
  // Takes the remaining 64-bit kinds, doubles included, which are therefore compared by their
  // bits.
  return NANOCellUInt64(a) == NANOCellUInt64(b) ? "" : "different 64-bit value";
}

}  // namespace

// Stops at the first difference and puts the path in front of it on the way out, so a nested one
// reads like "A slot 4 (b) item 1: C slot 0 (d): different text". Two null messages are equal.
std::string differences(const NANOMessageSchema& schema, const MessageInfo* a, const MessageInfo* b) {
  if (a == nullptr || b == nullptr) return a == b ? "" : std::string(schema.name) + ": one side missing";
  if (a->name != schema.name || b->name != schema.name) return std::string(schema.name) + ": wrong name";
  if (a->types != schema.types || b->types != schema.types) return std::string(schema.name) + ": wrong types";
  for (int32_t slot = 0; slot < schema.slotCount; ++slot) {
    const NANOFieldSchema& field = schema.fields[slot];
    const std::string where = std::string(schema.name) + " slot " + std::to_string(slot) + " (" + field.name + ")";
    if (field.flags & kNANORepeated) {
      const auto* x = static_cast<const NANORepeatedField*>(a->values[slot]);
      const auto* y = static_cast<const NANORepeatedField*>(b->values[slot]);
      // A repeated field needs its header even when it has no items, so a header missing on both
      // sides is reported too.
      if (x == nullptr || y == nullptr) return where + ": no header";
      if (x->count != y->count) {
        return where + ": " + std::to_string(x->count) + " items against " + std::to_string(y->count);
      }
      for (uint32_t i = 0; i < x->count; ++i) {
        std::string item = compareItem(field, x->items[i], y->items[i]);
        if (!item.empty()) return where + " item " + std::to_string(i) + ": " + item;
      }
    } else {
      std::string value = compareItem(field, a->values[slot], b->values[slot]);
      if (!value.empty()) return where + ": " + value;
    }
  }
  return "";
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char pair[4];
  for (uint8_t byte : bytes) {
    std::snprintf(pair, sizeof(pair), "%02x", byte);
    text += pair;
  }
  return text;
}

// Skips spaces, so tests can group the digits. A single digit left at the end is dropped: "08 96
// 0" gives the bytes 08 and 96.
std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

foundation::Value dataOf(const std::string& hexText) { return foundation::Value(unhex(hexText)); }

// "(null)" keeps a value that isn't data apart from empty data, which gives an empty string.
std::string hexOf(const foundation::Value& data) { return data.isData() ? hex(data.asData()) : "(null)"; }

}  // namespace tessera::measurement::messagetest
