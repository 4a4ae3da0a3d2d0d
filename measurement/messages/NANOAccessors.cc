/*
 * Reads and writes a message's fields by slot, working on the raw cells that its MessageInfo
 * points at. A singular slot holds a pointer, null while the field is absent; a repeated slot
 * holds a header with an item count and an items array. The typed accessors first pass through
 * checked(), so a message that is not initialised or a slot of another type is logged and then
 * gives a default or changes nothing. Setters of text, sub-messages and arrays empty the field
 * before they fill it. NANOSetMessage and NANOSetArray copy messages, whereas NANOMoveArray and
 * NANOTakeMessageItems hand records over without copying.
 */
#include "measurement/messages/NANOAccessors.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "measurement/messages/NANOCodec.h"
#include "measurement/messages/NANOLog.h"

namespace tessera::measurement {

// Strict UTF-8, as a platform string would accept it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool NANOIsValidUTF8(const uint8_t* bytes, size_t length) {
  // Stands on a lead byte at the top of every round and moves on by whole characters. A length of
  // 0 is valid and reads no byte.
  size_t i = 0;
  while (i < length) {
    const uint8_t lead = bytes[i];
    // One-byte characters, the zero byte included: text here is measured by its length and does
    // not end at a zero.
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t code;
    uint32_t minimum;
    // The high bits of the lead byte tell how many bytes follow, and its low bits begin the code
    // point. minimum is the smallest code point that really needs this many bytes, kept for the
    // test on overlong forms below.
    if ((lead & 0xE0) == 0xC0) {
      extra = 1, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, code = lead & 0x07, minimum = 0x10000;
    } else {
      // A lone continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot begin a character.
      return false;
    }
    // The character needs extra + 1 bytes, so this keeps the inner loop inside the buffer. With
    // length 5, i 3 and a lead of 0xE2, extra is 2 and only 2 bytes are left: the text is cut off
    // and refused.
    if (length - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return false;
      // Each following byte adds six bits. For E2 82 AC the code goes from 0x2 to 0x82 to 0x20AC,
      // the euro sign.
      code = (code << 6) | (next & 0x3F);
    }
    // C0 80 decodes to 0, below its minimum of 0x80; ED A0 80 decodes to 0xD800, a surrogate; F4
    // 90 80 80 decodes to 0x110000, past the end of Unicode. All three are refused although their
    // bit patterns are well formed.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

namespace {

using foundation::Value;

// The type bits without the optional and repeated bits. NANOGetArray uses the mask to tell whether
// a slot has a type that can become a Value.
constexpr int32_t kTypeBits = kNANOBool | kNANOEnum | kNANOInt32 | kNANOUInt32 | kNANOInt64 | kNANOUInt64 |
                              kNANOFloat | kNANODouble | kNANOString | kNANOMessage | kNANOBytes;


// Gives a null value for an absent cell, for one without bytes and for bytes that are not UTF-8,
// so a reader cannot tell these cases apart. The string is built from the stored length, so zero
// bytes inside the text survive.
Value stringFromCell(const NANOStringCell* cell) {
  if (cell == nullptr || cell->bytes == nullptr || !NANOIsValidUTF8(cell->bytes, cell->length)) return Value();
  return Value(std::string(reinterpret_cast<const char*>(cell->bytes), cell->length));
}

// The class of a value as the element-type lines name it.
std::string classOf(const Value& value) { return Value::typeName(value.type()); }

// A message counts as initialised only when it has both a MessageInfo and a values array, since
// the accessors index that array straight away. A null message is accepted and gives nullptr; the
// callers log their own text.
MessageInfo* readyInfo(const NANOMessageBase* message) {
  MessageInfo* info = message != nullptr ? message->messageInfo() : nullptr;
  return info != nullptr && info->values != nullptr ? info : nullptr;
}

// The steps every typed accessor shares: the message must be initialised
// (else notInitialised is logged) and the slot's flags must pass rule (else
// failure is logged with the message name and slot). Answers the
// MessageInfo, or nullptr after logging.
template <class Rule>
MessageInfo* checked(const NANOMessageBase* message, int32_t slot, const char* notInitialised, Rule rule,
                     const char* failure) {
  MessageInfo* info = readyInfo(message);
  if (info == nullptr) {
    NANOLogAccessor("%s", notInitialised);
    return nullptr;
  }
  // The range is tested before types[slot] is read, and || keeps the rule from running on a slot
  // outside the catalogue.
  const bool inside = slot >= 0 && slot < message->schema().slotCount;
  if (!inside || !rule(info->types[slot])) {
    NANOLogAccessor(failure, info->name, static_cast<int>(slot));
    return nullptr;
  }
  return info;
}

// The masks test two things at once. 0x28 covers two bits, and the result equals 0x20 only when
// bit 0x20 is set and bit 0x08 is clear, so flags of 0x28 fail. The double, string and message
// rules work the same way with their own bit, while the int32 and int64 rules accept any bit of
// their mask and test kNANORepeated by name.
bool boolRule(int32_t flags) { return (flags & 0x28) == 0x20; }
bool int32Rule(int32_t flags) { return (flags & 0x1C0) != 0 && !(flags & kNANORepeated); }
bool int64Rule(int32_t flags) { return (flags & 0x600) != 0 && !(flags & kNANORepeated); }
bool doubleRule(int32_t flags) { return (flags & 0x1008) == 0x1000; }
bool stringRule(int32_t flags) { return (flags & 0x2008) == 0x2000; }
bool messageRule(int32_t flags) { return (flags & 0x4008) == 0x4000; }
bool repeatedRule(int32_t flags) { return (flags & kNANORepeated) != 0; }

// These texts are used as format strings by checked(), which passes the message name and then the
// slot: each must keep %s first and %d second.
constexpr const char* kBoolFailure = "<Nano/Failure> Field type isn't a scalar BOOL. Message: %s, field ID: %d";
constexpr const char* kInt32Failure = "<Nano/Failure> Field type isn't a scalar INT32. Message: %s, field ID: %d";
constexpr const char* kInt64Failure = "<Nano/Failure> Field type isn't a scalar INT64. Message: %s, field ID: %d";
constexpr const char* kDoubleFailure = "<Nano/Failure> Field type isn't a scalar DOUBLE. Message: %s, field ID: %d";
constexpr const char* kStringFailure = "<Nano/Failure> Field type isn't a scalar STRING. Message: %s, field ID: %d";
constexpr const char* kMessageFailure =
    "<Nano/Failure> Field type isn't a scalar MESSAGE. Message: %s, field ID: %d";
constexpr const char* kRepeatedFailure = "<Nano/Failure> Field type isn't REPEATED. Message: %s, field ID: %d";

// The repeated slot's header, after the checks of the array accessors.
NANORepeatedField* repeatedHeader(const NANOMessageBase* message, int32_t slot, const char* notInitialised,
                                  MessageInfo** infoOut) {
  // A repeated slot is expected to hold its header even while it has no items, so a null pointer
  // there is logged as an error and not taken for an empty array.
  MessageInfo* info = checked(message, slot, notInitialised, repeatedRule, kRepeatedFailure);
  if (info == nullptr) return nullptr;
  auto* header = static_cast<NANORepeatedField*>(info->values[slot]);
  if (header == nullptr) {
    NANOLogAccessor("<ERROR> Repeated field should have been allocated");
    return nullptr;
  }
  if (infoOut != nullptr) *infoOut = info;
  return header;
}

// The element-type line for a slot's flags (tested in the setter's order).
const char* elementFailure(int32_t flags) {
  // Each text returned here has exactly one %s, which logElementFailure fills with the type of the
  // refused element. Flags with none of the known type bits give nullptr.
  if (flags & kNANOBool) return "<ERROR> Invalid object type. Boolean fields expect NSNumber. Type: %s";
  if (flags & (kNANOInt32 | kNANOUInt32)) return "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: %s";
  if (flags & (kNANOInt64 | kNANOUInt64)) return "<ERROR> Invalid object type. Int64 fields expect NSNumber. Type: %s";
  if (flags & kNANOFloat) return "<ERROR> Invalid object type. Float fields expect NSNumber. Type: %s";
  if (flags & kNANODouble) return "<ERROR> Invalid object type. Double fields expect NSNumber. Type: %s";
  if (flags & kNANOEnum) return "<ERROR> Invalid object type. Enum fields expect NSNumber. Type: %s";
  if (flags & kNANOString) return "<ERROR> Invalid object type. String fields expect NSString. Type: %s";
  if (flags & kNANOBytes) return "<ERROR> Invalid object type. Bytes fields expect NSData. Type: %s";
  if (flags & kNANOMessage) {
    return "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: %s";
  }
  return nullptr;
}

// Flags without a known type have no text of their own, so the flags themselves are logged as a
// number.
void logElementFailure(int32_t flags, const std::string& type) {
  if (const char* text = elementFailure(flags)) {
    NANOLogAccessor(text, type.c_str());
  } else {
    NANOLogAccessor("<ERROR> Unable to convert ObjC object to byte data. Unknown type. %d", static_cast<int>(flags));
  }
}

// Stores one value element into an items entry; false when it does not fit.
bool storeElement(int32_t flags, const Value& element, void** entry) {
  // Numbers of every width come in as a Value number, and the slot's flags decide the cell that is
  // written. Anything that is not a number is refused here, before a cell is made.
  if (flags & (kNANOBool | kNANOInt32 | kNANOUInt32 | kNANOInt64 | kNANOUInt64 | kNANOFloat | kNANODouble |
               kNANOEnum)) {
    if (!element.isNumber()) return false;
    if (flags & kNANOBool) return NANOSetBoolCell(entry, element.asBool());
    if (flags & (kNANOInt32 | kNANOUInt32)) {
      // The low 32 bits are kept, whatever the sign: -1 is stored as 0xFFFFFFFF, and
      // elementFromItem turns it back into -1 for a signed slot but into 4294967295 for an
      // unsigned one.
      return NANOSetUInt32Cell(entry, static_cast<uint32_t>(element.asInt64()));
    }
    if (flags & (kNANOInt64 | kNANOUInt64)) {
      return NANOSetUInt64Cell(entry, static_cast<uint64_t>(element.asInt64()));
    }
    if (flags & kNANOFloat) return NANOSetFloatCell(entry, static_cast<float>(element.asDouble()));
    if (flags & kNANODouble) return NANOSetDoubleCell(entry, element.asDouble());
    // Only an enum gets this far, since the other number types have returned above.
    return NANOSetUInt32Cell(entry, static_cast<uint32_t>(element.asInt64()));
  }
  if (flags & (kNANOString | kNANOBytes)) {
    const bool text = (flags & kNANOString) != 0;
    if (text ? !element.isString() : !element.isData()) return false;
    *entry = text ? NANONewStringCell(element.asString().data(), element.asString().size())
                  : NANONewStringCell(element.asData().data(), element.asData().size());
    // A cell that could not be made counts as a failure, so the caller empties the whole field and
    // leaves no gap in the array.
    return *entry != nullptr;
  }
  // Message slots end here: a Value cannot carry a message, so they are filled by the NANOSetArray
  // form for messages or by NANOMoveArray.
  return false;
}

// The array element made from one item, or a null value when it converts to
// nothing (text that is not UTF-8).
Value elementFromItem(int32_t flags, const void* item) {
  // The reverse of storeElement. The caller has already ruled out a null item, so the cells are
  // read without a test.
  if (flags & kNANOBool) return Value(*static_cast<const unsigned char*>(item) != 0);
  if (flags & kNANOInt32) return Value(static_cast<int32_t>(NANOCellUInt32(item)));
  if (flags & kNANOUInt32) return Value(NANOCellUInt32(item));
  if (flags & kNANOInt64) return Value(static_cast<int64_t>(NANOCellUInt64(item)));
  // The same 64 bits as an integer: a Value would turn a number above
  // INT64_MAX into an inexact double.
  if (flags & kNANOUInt64) return Value(static_cast<int64_t>(NANOCellUInt64(item)));
  if (flags & kNANOFloat) return Value(NANOCellFloat(item));
  if (flags & kNANODouble) return Value(NANOCellDouble(item));
  if (flags & kNANOEnum) return Value(static_cast<int32_t>(NANOCellUInt32(item)));
  if (flags & kNANOString) return stringFromCell(static_cast<const NANOStringCell*>(item));
  if (flags & kNANOBytes) {
    const auto* cell = static_cast<const NANOStringCell*>(item);
    // A cell without bytes becomes empty data, whatever length it states, and not a null value as
    // with text.
    return Value::data(cell->bytes, cell->bytes != nullptr ? cell->length : 0);
  }
  return Value();
}

}  // namespace

// Tells an absent field from one that holds 0, false or nothing readable, which the getters return
// alike. A slot outside the catalogue is answered with false and is not logged, unlike in the
// typed accessors.
bool NANOHasField(const NANOMessageBase* message, int32_t slot) {
  MessageInfo* info = readyInfo(message);
  if (info == nullptr) {
    NANOLogAccessor(
        "ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. Message name %s",
        message != nullptr ? message->messageID() : "(null)");
    return false;
  }
  if (slot < 0 || slot >= message->schema().slotCount) return false;
  // A repeated field always counts as present, even with no items; to learn whether it has any,
  // read the array.
  if (info->types[slot] & kNANORepeated) return true;
  return info->values[slot] != nullptr;
}

// Passes the slot on to the message's own dealloc function, which knows how to free the field's
// kind of cell. The setters of text, sub-messages and arrays call that same function before they
// store anything new.
void NANOClearField(NANOMessageBase* message, int32_t slot) {
  MessageInfo* info = readyInfo(message);
  if (info == nullptr) {
    NANOLogAccessor("ProtocolBuffer message hasn't been initialized. ClearField can't be performed");
    return;
  }
  (void)message->deallocMessageFieldFn()(info, slot);
}

// false can mean a stored false, an absent field or a failed check; NANOHasField separates the
// first two.
bool NANOGetBool(const NANOMessageBase* message, int32_t slot) {
  MessageInfo* info = checked(message, slot, "ProtocolBuffer message hasn't been initialized. GetBool can't be performed",
                              boolRule, kBoolFailure);
  if (info == nullptr || info->values[slot] == nullptr) return false;
  return *static_cast<const unsigned char*>(info->values[slot]) != 0;
}

void NANOSetBool(NANOMessageBase* message, int32_t slot, bool value) {
  MessageInfo* info = checked(message, slot, "ProtocolBuffer message hasn't been initialized. SetBool can't be performed",
                              boolRule, kBoolFailure);
  // The flag is written as the number 1 or 0 through the UInt32 cell function, while an element of
  // a repeated bool goes through NANOSetBoolCell in storeElement.
  if (info != nullptr) NANOSetUInt32Cell(&info->values[slot], value ? 1 : 0);
}

int32_t NANOGetInt32(const NANOMessageBase* message, int32_t slot) {
  MessageInfo* info = checked(message, slot,
                              "ProtocolBuffer message hasn't been initialized. GetInt32 can't be performed", int32Rule,
                              kInt32Failure);
  if (info == nullptr || info->values[slot] == nullptr) return 0;
  return static_cast<int32_t>(NANOCellUInt32(info->values[slot]));
}

void NANOSetInt32(NANOMessageBase* message, int32_t slot, int32_t value) {
  MessageInfo* info = checked(message, slot,
                              "ProtocolBuffer message hasn't been initialized. SetInt32 can't be performed", int32Rule,
                              kInt32Failure);
  // The cell keeps the bit pattern and NANOGetInt32 casts it back, so negative numbers survive the
  // trip through the unsigned type. An existing cell's slot is passed by address, so an absent
  // field can get its cell here.
  if (info != nullptr) NANOSetUInt32Cell(&info->values[slot], static_cast<uint32_t>(value));
}

int64_t NANOGetInt64(const NANOMessageBase* message, int32_t slot) {
  MessageInfo* info = checked(message, slot,
                              "ProtocolBuffer message hasn't been initialized. GetInt64 can't be performed", int64Rule,
                              kInt64Failure);
  if (info == nullptr || info->values[slot] == nullptr) return 0;
  return static_cast<int64_t>(NANOCellUInt64(info->values[slot]));
}

void NANOSetInt64(NANOMessageBase* message, int32_t slot, int64_t value) {
  MessageInfo* info = checked(message, slot,
                              "ProtocolBuffer message hasn't been initialized. SetInt64 can't be performed", int64Rule,
                              kInt64Failure);
  if (info != nullptr) NANOSetUInt64Cell(&info->values[slot], static_cast<uint64_t>(value));
}

double NANOGetDouble(const NANOMessageBase* message, int32_t slot) {
  MessageInfo* info = checked(message, slot,
                              "ProtocolBuffer message hasn't been initialized. GetDouble can't be performed",
                              doubleRule, kDoubleFailure);
  if (info == nullptr || info->values[slot] == nullptr) return 0.0;
  return NANOCellDouble(info->values[slot]);
}

void NANOSetDouble(NANOMessageBase* message, int32_t slot, double value) {
  MessageInfo* info = checked(message, slot,
                              "ProtocolBuffer message hasn't been initialized. SetDouble can't be performed",
                              doubleRule, kDoubleFailure);
  if (info != nullptr) NANOSetDoubleCell(&info->values[slot], value);
}

// Returns a copy of the text, so the answer stays valid when the field is changed or cleared
// later.
Value NANOGetString(const NANOMessageBase* message, int32_t slot) {
  MessageInfo* info = checked(message, slot,
                              "ProtocolBuffer message hasn't been initialized. GetString can't be performed",
                              stringRule, kStringFailure);
  if (info == nullptr) return Value();
  return stringFromCell(static_cast<const NANOStringCell*>(info->values[slot]));
}

std::optional<std::string> NANOGetOptionalString(const NANOMessageBase* message, int32_t slot) {
  Value value = NANOGetString(message, slot);
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

void NANOSetString(NANOMessageBase* message, int32_t slot, const Value& value) {
  MessageInfo* info = checked(message, slot,
                              "ProtocolBuffer message hasn't been initialized. SetString can't be performed",
                              stringRule, kStringFailure);
  if (info == nullptr) return;
  // Null is the way to remove the text. It is tested before the type, because the test below would
  // otherwise log it as a wrong object and keep the old text.
  if (value.isNull()) {
    NANOClearField(message, slot);
    return;
  }
  // Anything but text would leave a cell without bytes, which no encoder
  // accepts: refuse it and keep the field as it was.
  if (!value.isString()) {
    logElementFailure(kNANOString, classOf(value));
    return;
  }
  // A new cell replaces the old one: the text and its cell in one block.
  (void)message->deallocMessageFieldFn()(info, slot);
  info->values[slot] = NANONewStringCell(value.asString().data(), value.asString().size());
}

// The pointer is borrowed: the record still belongs to the message and must not be freed, nor used
// after the field is set or cleared. Null stands for an absent child as well as for a failed
// check.
const MessageInfo* NANOMessageChild(const NANOMessageBase* message, int32_t slot) {
  MessageInfo* info = checked(message, slot,
                              "ProtocolBuffer message hasn't been initialized. GetMessage can't be performed",
                              messageRule, kMessageFailure);
  if (info == nullptr) return nullptr;
  return static_cast<const MessageInfo*>(info->values[slot]);
}

void NANOSetMessage(NANOMessageBase* message, int32_t slot, const NANOMessageBase* value) {
  MessageInfo* info = checked(message, slot,
                              "ProtocolBuffer message hasn't been initialized. SetMessage can't be performed",
                              messageRule, kMessageFailure);
  if (info == nullptr) return;
  (void)message->deallocMessageFieldFn()(info, slot);
  // The old child is already gone at this point, so passing null, or a message without a
  // MessageInfo, clears the field.
  if (value == nullptr || value->messageInfo() == nullptr) return;
  // value keeps its own record, and the message owns the copy. copy starts as null, so a copy
  // function that writes nothing leaves the field absent and not pointing at garbage.
  MessageInfo* copy = nullptr;
  (void)value->copyMessageInfoFn()(&copy, value->messageInfo());
  info->values[slot] = copy;
}

Value NANOGetArray(const NANOMessageBase* message, int32_t slot) {
  MessageInfo* info = nullptr;
  NANORepeatedField* header = repeatedHeader(
      message, slot, "ProtocolBuffer message hasn't been initialized. GetArray can't be performed", &info);
  if (header == nullptr) return Value();
  Value array{Value::Array{}};
  // Two different empty answers: a null value above when the checks fail, an array with no
  // elements here when the field is sound but holds no items.
  if (header->items == nullptr) return array;
  const int32_t flags = info->types[slot];
  Value::Array& elements = array.mutableArray();
  elements.reserve(header->count);
  for (uint32_t i = 0; i < header->count; ++i) {
    const void* item = header->items[i];
    if (item == nullptr) {
      NANOLogAccessor("<ERROR> Unable to convert NULL data to an ObjC object");
      continue;
    }
    // With the message bit masked out, nothing is left for a slot of messages or of an unknown
    // type. Neither can become a Value, so each such item is logged and skipped; messages are read
    // with NANOMessageItems.
    if ((flags & kTypeBits & ~kNANOMessage) == 0) {
      if (flags & kNANOMessage) {
        NANOLogAccessor("<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: %s", "Value");
      } else {
        NANOLogAccessor("<ERROR> Unable to convert byte data to an ObjC object. Unknown type. %d",
                        static_cast<int>(flags));
      }
      continue;
    }
    Value element = elementFromItem(flags, item);
    // Text that is not UTF-8 is dropped without a log line, and null items were skipped above, so
    // the array can be shorter than the count and its indexes need not match those of the items.
    if (!element.isNull()) elements.push_back(std::move(element));
  }
  return array;
}

// The records in the answer are borrowed, like the one from NANOMessageChild: changing or clearing
// the field ends their use.
std::vector<const MessageInfo*> NANOMessageItems(const NANOMessageBase* message, int32_t slot) {
  std::vector<const MessageInfo*> items;
  MessageInfo* info = nullptr;
  NANORepeatedField* header = repeatedHeader(
      message, slot, "ProtocolBuffer message hasn't been initialized. GetArray can't be performed", &info);
  if (header == nullptr || header->items == nullptr) return items;
  const int32_t flags = info->types[slot];
  items.reserve(header->count);
  for (uint32_t i = 0; i < header->count; ++i) {
    const void* item = header->items[i];
    if (item == nullptr) {
      NANOLogAccessor("<ERROR> Unable to convert NULL data to an ObjC object");
    } else if (!(flags & kNANOMessage)) {
      // Scalar items are not messages: read them with the Value getter.
      NANOLogAccessor("<ERROR> Unable to convert byte data to an ObjC object. Unknown type. %d",
                      static_cast<int>(flags));
    } else {
      items.push_back(static_cast<const MessageInfo*>(item));
    }
  }
  return items;
}

std::vector<MessageInfo*> NANOTakeMessageItems(NANOMessageBase* message, int32_t slot,
                                               const NANOMessageSchema& itemSchema) {
  std::vector<MessageInfo*> items;
  MessageInfo* info = nullptr;
  NANORepeatedField* header = repeatedHeader(
      message, slot, "ProtocolBuffer message hasn't been initialized. TakeArray can't be performed", &info);
  if (header == nullptr || header->items == nullptr) return items;
  // The caller names the schema it expects, compared by address. On a mismatch nothing is taken:
  // the answer is empty and the items stay in the message.
  if (!(info->types[slot] & kNANOMessage) || message->schema().fields[slot].message != &itemSchema) return items;
  items.reserve(header->count);
  for (uint32_t i = 0; i < header->count; ++i) {
    // A null entry (never stored by the codec) has nothing to hand over.
    if (header->items[i] != nullptr) items.push_back(static_cast<MessageInfo*>(header->items[i]));
  }
  // From here on the caller owns the records. The header must forget them, or the message would
  // free them a second time.
  NANOResetArray(header);
  return items;
}

namespace {

// The shared steps of both NANOSetArray forms: checks, the field emptied,
// an items array of count entries. Answers the header, or nullptr when
// nothing more is to be done.
NANORepeatedField* startSetArray(NANOMessageBase* message, int32_t slot, size_t count, bool nil,
                                 MessageInfo** infoOut) {
  NANORepeatedField* header = repeatedHeader(
      message, slot, "ProtocolBuffer message hasn't been initialized. SetArray can't be performed", infoOut);
  if (header == nullptr) return nullptr;
  (void)message->deallocMessageFieldFn()(*infoOut, slot);
  // The old items are freed before this test, so a null or empty array is a way to clear the
  // field.
  if (nil || count == 0) return nullptr;
  if (count > UINT32_MAX) return nullptr;
  // calloc leaves every entry null. If filling stops halfway, the clean-up then meets stored items
  // and nulls, not random pointers.
  header->items = static_cast<void**>(std::calloc(count, sizeof(void*)));
  if (header->items == nullptr) {
    NANOLogAccessor("<ERROR> Unable to set NULL data to an ObjC object");
    return nullptr;
  }
  // Set before any entry is filled, so that clearing the field after a failure covers the entries
  // stored so far.
  header->count = static_cast<uint32_t>(count);
  return header;
}

}  // namespace

void NANOSetArray(NANOMessageBase* message, int32_t slot, const Value& array) {
  MessageInfo* info = nullptr;
  const Value::Array& elements = array.asArray();
  // A value that is not an array is passed on as nil, which empties the field without logging an
  // element failure.
  NANORepeatedField* header = startSetArray(message, slot, elements.size(), !array.isArray(), &info);
  if (header == nullptr) return;
  const int32_t flags = info->types[slot];
  for (size_t i = 0; i < elements.size(); ++i) {
    // All or nothing: for the array 1, "x", 3 on an int32 slot, the 1 is stored, "x" is refused
    // and the field ends up empty, with neither the 1 nor its former items.
    if (!storeElement(flags, elements[i], &header->items[i])) {
      logElementFailure(flags, classOf(elements[i]));
      (void)message->deallocMessageFieldFn()(info, slot);
      return;
    }
  }
}

void NANOSetArray(NANOMessageBase* message, int32_t slot, const std::vector<const NANOMessageBase*>& messages) {
  MessageInfo* info = nullptr;
  NANORepeatedField* header = startSetArray(message, slot, messages.size(), false, &info);
  if (header == nullptr) return;
  const int32_t flags = info->types[slot];
  for (size_t i = 0; i < messages.size(); ++i) {
    const NANOMessageBase* element = messages[i];
    // The tests run from left to right, so element is known to be non-null before it is used. The
    // copy is written straight into the entry, and the caller's messages keep their own records.
    const bool fits = (flags & kNANOMessage) && element != nullptr && element->messageInfo() != nullptr &&
                      element->copyMessageInfoFn()(reinterpret_cast<MessageInfo**>(&header->items[i]),
                                                   element->messageInfo());
    if (!fits) {
      logElementFailure(flags, element != nullptr ? element->schema().className : "(null)");
      (void)message->deallocMessageFieldFn()(info, slot);
      return;
    }
  }
}

void NANOMoveArray(NANOMessageBase* message, int32_t slot, const std::vector<NANOMessageBase*>& messages) {
  MessageInfo* info = nullptr;
  NANORepeatedField* header = startSetArray(message, slot, messages.size(), false, &info);
  if (header == nullptr) return;
  const int32_t flags = info->types[slot];
  const NANOMessageSchema* itemSchema = message->schema().fields[slot].message;
  for (size_t i = 0; i < messages.size(); ++i) {
    NANOMessageBase* element = messages[i];
    // Taken over, the record is freed by this message's free: it must be of
    // the very type the field holds.
    const bool fits = (flags & kNANOMessage) && element != nullptr && &element->schema() == itemSchema &&
                      element->messageInfo() != nullptr;
    // A failure costs the messages already handed over: with a wrong type at index 1 of three, the
    // record of the first is freed with the field, while the second and third keep theirs.
    if (!fits) {
      logElementFailure(flags, element != nullptr ? element->schema().className : "(null)");
      (void)message->deallocMessageFieldFn()(info, slot);
      return;
    }
    // No copy is made, so the element gives up its record only after every test has passed; from
    // then on the record belongs to this message.
    header->items[i] = element->releaseMessageInfo();
  }
}

}  // namespace tessera::measurement
