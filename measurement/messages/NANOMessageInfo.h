// MessageInfo: how a measurement or experiment message lives in memory. One
// slot per field, in the order the message declares its fields (the slot is
// not the tag: MeasurementBundle declares tags 26 and 27 at slots 6 and 20),
// each slot NULL (absent) or pointing to a separately allocated value:
//
//   singular bool, integer, enum, float, double -> a scalar cell (8 bytes;
//       32-bit values zero-extended, a float in the first 4 bytes)
//   singular string or bytes                      -> a NANOStringCell
//   singular sub-message                          -> the child's MessageInfo
//   repeated field of any type                    -> a NANORepeatedField whose
//       items are scalar cells, string cells or child MessageInfos
//
// A repeated slot's header is made with the MessageInfo and lives as long as
// it: a repeated field is never absent, only empty. A MessageInfo owns its
// slot array and everything the slots reach, recursively; its type-flag
// table and its name are static. Whatever crosses between two MessageInfos,
// or between a message and its caller, is copied.
//
// The catalogue of a message (NANOMessageSchema) ties each slot to its tag,
// type flags, field name and place in the nanopb structure generated from
// measurement/messages/proto/measurement.proto; one codec engine
// (NANOCodec.h) serves every message from it.
//
// Thread-safety: a MessageInfo is used by one thread at a time. Schemas are
// immutable and may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct pb_msgdesc_s;

namespace tessera::measurement {

// Bits of a type-flag table entry: every slot has exactly one type bit and
// either the optional or the repeated bit.
enum NANOTypeFlags : int32_t {
  kNANOOptional = 0x2,
  kNANORepeated = 0x8,
  kNANOBool = 0x20,
  kNANOEnum = 0x40,
  kNANOInt32 = 0x80,
  kNANOUInt32 = 0x100,
  kNANOInt64 = 0x200,
  kNANOUInt64 = 0x400,
  kNANOFloat = 0x800,
  kNANODouble = 0x1000,
  kNANOString = 0x2000,
  kNANOMessage = 0x4000,
  kNANOBytes = 0x8000,
};

struct MessageInfo {
  // One pointer per slot; NULL means the field is absent.
  void** values;
  // The message's type-flag table, one entry per slot (static, never freed).
  const int32_t* types;
  // The message name ("AppProperty"), the same constant as the message
  // class's messageID(); compared by identity, never by text.
  const char* name;
};

// A string or bytes value. The length is authoritative; bytes carry no
// terminator a reader may rely on, and may be NULL (no text). reserved is 0,
// or kNANOInlineBytes when the bytes sit in the cell's own allocation (right
// after it) and go when the cell goes.
inline constexpr uint32_t kNANOInlineBytes = 1;
struct NANOStringCell {
  uint32_t reserved;
  uint32_t length;
  uint8_t* bytes;
};

// A repeated field. count is the number of items for every reader, encoder,
// free and copy; filled is the decoder's cursor during its storing pass and
// 0 otherwise. items is NULL when the field is empty.
struct NANORepeatedField {
  uint32_t filled;
  uint32_t count;
  void** items;
};

struct NANOMessageSchema;

// One slot of a message's catalogue.
struct NANOFieldSchema {
  uint32_t tag;
  int32_t flags;
  // The field's name, printed by the codec's error lines.
  const char* name;
  // The sub-message's catalogue for message slots, else nullptr.
  const NANOMessageSchema* message;
  // Where the field sits in the generated nanopb structure: the member (a
  // pb_callback_t for strings and repeated fields) and its has-flag (-1 for
  // callback members).
  uint32_t offset;
  int32_t hasOffset;
};

// The catalogue of one message.
struct NANOMessageSchema {
  // The message name ("Event") and its class's name ("APMPBEvent").
  const char* name;
  const char* className;
  int32_t slotCount;
  const int32_t* types;
  const NANOFieldSchema* fields;
  // The generated nanopb descriptor and the size of the generated structure.
  const pb_msgdesc_s* descriptor;
  size_t structSize;
  // True when a repeated field occurs in the message or in one of its
  // singular sub-messages: decoding then counts, allocates and stores in two
  // passes; otherwise one pass does.
  bool twoPass;
};

// Every message's catalogue, in the order of the classes (APMPBMessages.h).
extern const NANOMessageSchema* const kNANOMessageSchemas[];
extern const size_t kNANOMessageSchemaCount;

// The catalogue whose generated descriptor is descriptor, or nullptr.
const NANOMessageSchema* NANOSchemaForDescriptor(const pb_msgdesc_s* descriptor);

}  // namespace tessera::measurement
