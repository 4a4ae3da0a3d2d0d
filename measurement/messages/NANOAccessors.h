// The slot accessors: the only way code outside the message layer reads and
// writes message fields. Each takes a message object and a slot (the field's
// 0-based position in the message's declaration, see APMPBMessages.cc), checks
// that the message is initialised and that the slot's type fits the call,
// and otherwise logs one line (system log, through platform/base/Log.h) and
// answers the default: false, 0, 0.0, a null Value, nullptr or an empty
// list, leaving the message unchanged. Nothing here throws.
//
// Everything that crosses is copied: a sub-message or list handed out owns
// a deep copy, so changing it never changes the message it came from (write
// it back with NANOSetMessage / NANOSetArray); the setters copy their
// arguments.
//
// Values cross as foundation::Value: numbers (bool, integer, double),
// strings (UTF-8 text), data (bytes). A uint64 item crosses as the integer
// with the same 64 bits (bit 63 set reads as a negative integer), so bit
// sets such as ResultData's survive the round trip.
//
// Thread-safety: as the message object's (one thread at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/messages/NANOMessageBase.h"
#include "platform/foundation/Value.h"

namespace tessera::measurement {

// A repeated slot always answers true; any other slot whether it holds a value.
bool NANOHasField(const NANOMessageBase* message, int32_t slot);
// Frees the slot's value: a singular slot becomes absent, a repeated field empty.
void NANOClearField(NANOMessageBase* message, int32_t slot);

// A singular bool slot.
bool NANOGetBool(const NANOMessageBase* message, int32_t slot);
void NANOSetBool(NANOMessageBase* message, int32_t slot, bool value);
// A singular int32, uint32 or enum slot (any 32-bit value, so an enum value
// the engine does not know survives).
int32_t NANOGetInt32(const NANOMessageBase* message, int32_t slot);
void NANOSetInt32(NANOMessageBase* message, int32_t slot, int32_t value);
// A singular int64 or uint64 slot.
int64_t NANOGetInt64(const NANOMessageBase* message, int32_t slot);
void NANOSetInt64(NANOMessageBase* message, int32_t slot, int64_t value);
// A singular double slot.
double NANOGetDouble(const NANOMessageBase* message, int32_t slot);
void NANOSetDouble(NANOMessageBase* message, int32_t slot, double value);
// A singular string slot (not bytes): the text, or null when absent or when
// the bytes are not valid UTF-8. An empty string reads as an empty string.
foundation::Value NANOGetString(const NANOMessageBase* message, int32_t slot);
// The same as text, or nullopt where NANOGetString gives null.
std::optional<std::string> NANOGetOptionalString(const NANOMessageBase* message, int32_t slot);
// Stores a string value as UTF-8; a null value clears the slot. Any other
// kind is refused (logged) and leaves the slot as it was.
void NANOSetString(NANOMessageBase* message, int32_t slot, const foundation::Value& value);

// The singular sub-message slot's child as a new object of T (a deep copy),
// or nullptr when absent or when T is another message.
const MessageInfo* NANOMessageChild(const NANOMessageBase* message, int32_t slot);
template <class T>
std::unique_ptr<T> NANOGetMessage(const NANOMessageBase* message, int32_t slot) {
  const MessageInfo* child = NANOMessageChild(message, slot);
  return child ? T::createWithMessageInfo(child) : nullptr;
}
// Stores a deep copy of value (its type is not checked against the field's);
// nullptr clears the slot.
void NANOSetMessage(NANOMessageBase* message, int32_t slot, const NANOMessageBase* value);

// A repeated scalar, string or bytes slot as an array value, items in order
// (an item that is not valid UTF-8 is left out); an empty field gives an
// empty array, a slot that is not repeated a null value. Message items
// cannot be Values: they are skipped with a log line (use the template).
foundation::Value NANOGetArray(const NANOMessageBase* message, int32_t slot);
// A repeated message slot's items as new objects of T (deep copies), in
// order; items of another message type are left out. Empty when the slot is
// not a repeated message slot.
std::vector<const MessageInfo*> NANOMessageItems(const NANOMessageBase* message, int32_t slot);
template <class T>
std::vector<std::unique_ptr<T>> NANOGetArray(const NANOMessageBase* message, int32_t slot) {
  std::vector<std::unique_ptr<T>> objects;
  for (const MessageInfo* item : NANOMessageItems(message, slot)) {
    if (auto object = T::createWithMessageInfo(item)) objects.push_back(std::move(object));
  }
  return objects;
}
// The repeated message slot's items taken out of the message, in order, as
// objects of T, the field left empty: no copies, for a message read only to
// be taken apart. Empty, and the message unchanged, when the slot is not a
// repeated field of T.
std::vector<MessageInfo*> NANOTakeMessageItems(NANOMessageBase* message, int32_t slot,
                                               const NANOMessageSchema& itemSchema);
template <class T>
std::vector<std::unique_ptr<T>> NANOTakeArray(NANOMessageBase* message, int32_t slot) {
  std::vector<std::unique_ptr<T>> objects;
  for (MessageInfo* item : NANOTakeMessageItems(message, slot, T::messageSchema())) {
    objects.push_back(T::adoptMessageInfo(item));
  }
  return objects;
}

// Replaces the whole repeated field by the array's elements (a null value
// empties it). Each element must fit the slot's type (a number for bool,
// integer, float and double slots, a string for strings, data for bytes);
// at the first that does not, the line names it and the field ends empty.
void NANOSetArray(NANOMessageBase* message, int32_t slot, const foundation::Value& array);
// The same for a repeated message slot: deep copies of the messages.
void NANOSetArray(NANOMessageBase* message, int32_t slot, const std::vector<const NANOMessageBase*>& messages);
template <class T>
void NANOSetArray(NANOMessageBase* message, int32_t slot, const std::vector<std::unique_ptr<T>>& messages) {
  std::vector<const NANOMessageBase*> pointers;
  pointers.reserve(messages.size());
  for (const auto& object : messages) pointers.push_back(object.get());
  NANOSetArray(message, slot, pointers);
}

// The same without copying: each message's contents move into the field
// and the emptied objects are left behind (uninitialised; the accessors
// refuse them). Every message must be of the field's message type: at the
// first that is not, the line names it and the field ends empty.
void NANOMoveArray(NANOMessageBase* message, int32_t slot, const std::vector<NANOMessageBase*>& messages);
template <class T>
void NANOMoveArray(NANOMessageBase* message, int32_t slot, std::vector<std::unique_ptr<T>>&& messages) {
  std::vector<NANOMessageBase*> pointers;
  pointers.reserve(messages.size());
  for (const auto& object : messages) pointers.push_back(object.get());
  NANOMoveArray(message, slot, pointers);
  messages.clear();
}

}  // namespace tessera::measurement
