/*
 * Converts between protobuf wire bytes and heap-held messages laid out by schema tables, with
 * nanopb structures as a short-lived middle step. In a MessageInfo a null slot is absent; others
 * point at a scalar or text cell, a child MessageInfo or a repeated field's header. Decoding ties
 * nanopb callbacks to the slots, runs a counting pass and, if items were counted, a storing pass,
 * then copies flagged members into cells. Encoding fills a structure from the slots, sizes it,
 * then writes it. NANOInit must come before any slot is used, and NANOFree needs the same schema.
 */
#include "measurement/messages/NANOCodec.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "measurement/messages/NANOLog.h"

namespace tessera::measurement {
namespace {

// Room for the largest generated structure (MeasurementBundle); the
// catalogue's test holds every structure to it. Structures live on the stack
// for one call only.
constexpr size_t kStructRoom = 1024;

// Aligned for any fundamental type, because a generated structure of unknown member types is laid
// over the raw bytes. The bytes start out uninitialised, so each user clears structSize of them
// before use.
struct alignas(std::max_align_t) StructBuffer {
  unsigned char bytes[kStructRoom];
};

// The flags combine: a repeated string field carries both the repeated bit and the string bit.
// Code that handles a whole slot therefore tests for repeated first and only then looks at the
// item type; the other order would take a header for a cell.
bool isRepeated(int32_t flags) { return (flags & kNANORepeated) != 0; }
bool isText(int32_t flags) { return (flags & (kNANOString | kNANOBytes)) != 0; }
bool isMessage(int32_t flags) { return (flags & kNANOMessage) != 0; }

// The offset counts from the structure that directly contains the field, so for a nested message
// the caller passes the nested structure's address, not the outermost one.
unsigned char* memberOf(void* structure, const NANOFieldSchema& field) {
  return static_cast<unsigned char*>(structure) + field.offset;
}

// Valid only for scalars and singular sub-messages. Repeated and text members are nanopb
// callbacks, and the callers skip them before asking for a flag.
bool hasFlag(const void* structure, const NANOFieldSchema& field) {
  bool present;
  std::memcpy(&present, static_cast<const unsigned char*>(structure) + field.hasOffset, sizeof(present));
  return present;
}

void setHasFlag(void* structure, const NANOFieldSchema& field) {
  const bool present = true;
  std::memcpy(static_cast<unsigned char*>(structure) + field.hasOffset, &present, sizeof(present));
}

// Valid only for repeated and text fields, whose member in the generated structure is a
// pb_callback_t; for another field the cast would overlay a plain value.
pb_callback_t* callbackOf(void* structure, const NANOFieldSchema& field) {
  return reinterpret_cast<pb_callback_t*>(memberOf(structure, field));
}

// The decoding depth of the current thread: items of repeated sub-message
// fields decode through NANODecode again, one level deeper.
thread_local int tDecodeDepth = 0;

// Counts one NANODecode call for as long as it runs, early returns included. The constructor
// increments before tooDeep is asked, so the outermost message is depth 1 and an item of its
// repeated message field is depth 2. Singular sub-messages decode inside their parent's call and
// add nothing. Copying is disabled because a copy would decrement twice. The limit also bounds the
// stack, since each level holds its own StructBuffer.
class DepthScope {
 public:
  DepthScope() { ++tDecodeDepth; }
  ~DepthScope() { --tDecodeDepth; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
  bool tooDeep() const { return tDecodeDepth > kNANOMaxNestingDepth; }
};

// The read function of a buffer stream: items read from one can be decoded
// in place instead of from a copy.
bool isBufferStream(const pb_istream_t* stream) {
  // nanopb keeps its buffer reader private, so its address is taken once from an empty dummy
  // stream and compared with the callback of the stream at hand.
  static const auto bufferRead = pb_istream_from_buffer(nullptr, 0).callback;
  return stream->callback == bufferRead;
}

// Two steps, because the text may sit in a block of its own: NANOFreeString releases that block if
// there is one, and then the cell itself goes.
void freeStringCell(void* cell) {
  if (cell == nullptr) return;
  NANOFreeString(static_cast<NANOStringCell*>(cell));
  std::free(cell);
}

// Frees one item of a repeated field of the given flags.
void freeItem(const NANOFieldSchema& field, void* item) {
  if (isMessage(field.flags)) {
    if (item != nullptr) NANOFree(*field.message, static_cast<MessageInfo*>(item));
  } else if (isText(field.flags)) {
    freeStringCell(item);
  } else {
    std::free(item);
  }
}

// Frees the contents of a slot; a repeated field keeps its header.
void freeSlot(const NANOFieldSchema& field, void** slot) {
  if (isRepeated(field.flags)) {
    auto* header = static_cast<NANORepeatedField*>(*slot);
    if (header == nullptr) return;
    if (header->items != nullptr) {
      // Null entries are expected here: a storing pass or a copy that stopped halfway leaves the
      // rest of the zeroed array null, and freeItem accepts them.
      for (uint32_t i = 0; i < header->count; ++i) freeItem(field, header->items[i]);
    }
    // Only the pointer array is released and the counters cleared. The header lies inside the slot
    // array's block (see NANOInit), so freeing it or nulling the slot would break the message.
    NANOResetArray(header);
    return;
  }
  if (*slot == nullptr) return;
  if (isMessage(field.flags)) {
    NANOFree(*field.message, static_cast<MessageInfo*>(*slot));
  } else if (isText(field.flags)) {
    freeStringCell(*slot);
  } else {
    std::free(*slot);
  }
  *slot = nullptr;
}

// ---- decoding --------------------------------------------------------------

MessageInfo* newMessageInfo(const NANOMessageSchema& schema) {
  auto* info = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
  if (info == nullptr) return nullptr;
  // If NANOInit fails, the zeroed info has a null slot array, which NANOFree accepts, so the same
  // call cleans up both outcomes.
  if (!NANOInit(schema, info)) {
    NANOFree(schema, info);
    return nullptr;
  }
  return info;
}

// Points the structure's callback members at the slots and gives each
// singular sub-message slot a new child whose decoders go into the nested
// structure.
bool setDecoders(const NANOMessageSchema& schema, MessageInfo* info, void* structure) {
  // A false return leaves the message partly prepared but consistent: children already attached
  // stay in their slots and are freed with the message.
  if (info == nullptr || info->values == nullptr) return false;
  for (int32_t slot = 0; slot < schema.slotCount; ++slot) {
    const NANOFieldSchema& field = schema.fields[slot];
    void** value = &info->values[slot];
    if (isRepeated(field.flags)) {
      if (*value == nullptr) return false;
      // An empty field in practice; items a caller left there are freed, not lost.
      freeSlot(field, value);
      pb_callback_t* callback = callbackOf(structure, field);
      // A repeated field passes its header, which exists since NANOInit. A singular text field
      // below passes the address of the slot instead, because its cell does not exist until the
      // decoder creates it.
      callback->arg = *value;
      if (isMessage(field.flags)) {
        callback->funcs.decode = &NANODecodeRepeatedMessage;
      } else if (isText(field.flags)) {
        callback->funcs.decode = &NANODecodeRepeatedString;
      } else {
        callback->funcs.decode = &NANODecodeRepeatedUInt64;
      }
    } else if (isText(field.flags)) {
      pb_callback_t* callback = callbackOf(structure, field);
      callback->funcs.decode = &NANODecodeString;
      callback->arg = value;
    } else if (isMessage(field.flags)) {
      // The child has to exist before decoding starts, since the callbacks inside the nested
      // structure need its slots as their targets. fillInfo removes it again if the sub-message
      // turns out not to be in the input.
      freeSlot(field, value);
      MessageInfo* child = newMessageInfo(*field.message);
      if (child == nullptr) return false;
      *value = child;
      if (!setDecoders(*field.message, child, memberOf(structure, field))) return false;
    }
  }
  return true;
}

// After the counting pass: an items array of exactly the counted size for
// every repeated field, the singular sub-messages' included. *counted
// becomes true when any field has items.
bool allocArrays(const NANOMessageSchema& schema, MessageInfo* info, bool* counted) {
  for (int32_t slot = 0; slot < schema.slotCount; ++slot) {
    const NANOFieldSchema& field = schema.fields[slot];
    if (isRepeated(field.flags)) {
      auto* header = static_cast<NANORepeatedField*>(info->values[slot]);
      if (header == nullptr) {
        NANOLogCodec("<ERROR> Cannot allocate %s arrays. Missing params field (%s)\n", schema.name, field.name);
        return false;
      }
      if (header->count > 0) {
        // Zeroed, so entries the storing pass does not reach stay null and can be freed. A
        // non-null items array is also what switches the repeated decoders from counting to
        // storing: with three items counted, the array gets three null pointers and the next pass
        // fills them in order.
        header->items = static_cast<void**>(std::calloc(header->count, sizeof(void*)));
        if (header->items == nullptr) return false;
        *counted = true;
      }
      // nextEntry hands out entries from this index, so it has to start at zero for the storing
      // pass.
      header->filled = 0;
    } else if (isMessage(field.flags) && info->values[slot] != nullptr) {
      if (!allocArrays(*field.message, static_cast<MessageInfo*>(info->values[slot]), counted)) return false;
    }
  }
  return true;
}

// Copies the has-flagged members into cells; a singular sub-message that did
// not arrive loses the child made for it, so it reads as absent.
void fillInfo(const NANOMessageSchema& schema, void* structure, MessageInfo* info) {
  for (int32_t slot = 0; slot < schema.slotCount; ++slot) {
    const NANOFieldSchema& field = schema.fields[slot];
    // The callbacks have already written these straight into the slots during decoding; only
    // members held by value in the structure remain to be copied.
    if (isRepeated(field.flags) || isText(field.flags)) continue;
    void** value = &info->values[slot];
    const unsigned char* member = memberOf(structure, field);
    if (isMessage(field.flags)) {
      if (*value == nullptr) continue;
      // The flag belongs to the enclosing structure and says whether the sub-message occurred in
      // the input, so one that arrived with no fields set still keeps its child and reads as
      // present.
      if (hasFlag(structure, field)) {
        fillInfo(*field.message, memberOf(structure, field), static_cast<MessageInfo*>(*value));
      } else {
        freeSlot(field, value);
      }
      continue;
    }
    if (!hasFlag(structure, field)) continue;
    if (field.flags & kNANOBool) {
      bool flag;
      std::memcpy(&flag, member, sizeof(flag));
      NANOSetBoolCell(value, flag);
    } else if (field.flags & (kNANOInt32 | kNANOUInt32 | kNANOEnum)) {
      uint32_t word;
      // Signed and enum values travel as their 32 raw bits: an int32 of -1 becomes the word
      // 0xFFFFFFFF, is stored zero-extended in the 8-byte cell, and comes back as -1 when the
      // encoder takes the low 32 bits.
      std::memcpy(&word, member, sizeof(word));
      NANOSetUInt32Cell(value, word);
    } else if (field.flags & (kNANOInt64 | kNANOUInt64)) {
      uint64_t word;
      std::memcpy(&word, member, sizeof(word));
      NANOSetUInt64Cell(value, word);
    } else if (field.flags & kNANOFloat) {
      float number;
      std::memcpy(&number, member, sizeof(number));
      NANOSetFloatCell(value, number);
    } else if (field.flags & kNANODouble) {
      double number;
      std::memcpy(&number, member, sizeof(number));
      NANOSetDoubleCell(value, number);
    }
  }
}

// Stores one string or bytes value into an empty entry; an entry already
// holding bytes keeps them (the counting pass stored them, or the field came
// twice and the first occurrence wins).
bool decodeStringInto(pb_istream_t* stream, void** entry) {
  if (*entry != nullptr) {
    auto* cell = static_cast<NANOStringCell*>(*entry);
    // A null buffer makes pb_read skip the payload, so the cell keeps its first contents.
    if (cell->bytes != nullptr) return pb_read(stream, nullptr, stream->bytes_left);
    NANOLogCodec("<ERROR> String decoder failed: string data is NULL");
    return false;
  }
  const size_t length = stream->bytes_left;
  // Checked before allocating, so a large length in the input cannot cause a large allocation. The
  // slot gets a cell without bytes, which is different from an empty string: encodeStringCell
  // refuses it.
  if (length > kNANOMaxStringLength) {
    *entry = std::calloc(1, sizeof(NANOStringCell));
    NANOLogCodec("Unable to process proto stream. Buffer is too big. %zu > %d", length,
                 static_cast<int>(kNANOMaxStringLength));
    return false;
  }
  // The bytes are read straight into the new cell's own block. Even an empty
  // string has bytes: it reads as "" rather than as no text, and the storing
  // pass leaves it alone.
  NANOStringCell* cell = NANONewStringCell(nullptr, length);
  *entry = cell;
  if (cell == nullptr) return false;
  if (!pb_read(stream, cell->bytes, length)) {
    // The bytes lie in the cell's own block and must not be freed by themselves. Clearing the
    // pointer and the inline mark turns this into a cell without text, which freeStringCell later
    // releases whole.
    cell->bytes = nullptr;
    cell->reserved = 0;
    cell->length = 0;
    return false;
  }
  return true;
}

// The repeated decoders receive the header through nanopb's argument pointer; a null at either
// level gives nullptr, and they fail the decode on that.
NANORepeatedField* headerOf(void** arg) {
  return arg != nullptr ? static_cast<NANORepeatedField*>(*arg) : nullptr;
}

// Counting pass: one more item. False when the count would overflow.
bool countItem(NANORepeatedField* header) {
  // Refusing here keeps the count from wrapping to zero, which would make allocArrays treat the
  // field as empty.
  if (header->count == UINT32_MAX) return false;
  ++header->count;
  return true;
}

// Storing pass: the entry for the next item, or nullptr when the input holds
// more items than the counting pass saw (it cannot: both read the same bytes).
void** nextEntry(NANORepeatedField* header) {
  if (header->filled >= header->count) return nullptr;
  return &header->items[header->filled++];
}

// ---- encoding --------------------------------------------------------------

bool fillStruct(const NANOMessageSchema& schema, const MessageInfo* info, void* structure) {
  // The structure borrows from the message: callback arguments point at its headers and cells, so
  // the message must stay alive and unchanged until encoding has finished. The structure must come
  // in zeroed, as absent fields are simply left alone.
  if (info == nullptr || info->values == nullptr) return false;
  for (int32_t slot = 0; slot < schema.slotCount; ++slot) {
    const NANOFieldSchema& field = schema.fields[slot];
    void* value = info->values[slot];
    if (isRepeated(field.flags)) {
      auto* header = static_cast<NANORepeatedField*>(value);
      if (header == nullptr) {
        NANOLogCodec("<ERROR> %s Encoder: '%s' should have been allocated\n", schema.name, field.name);
        return false;
      }
      // With no encode function set, nanopb writes nothing for the field. The skip is also needed
      // because an empty field has no items array, which the repeated encoders treat as an error.
      if (header->count == 0) continue;
      pb_callback_t* callback = callbackOf(structure, field);
      callback->arg = header;
      if (isMessage(field.flags)) {
        callback->funcs.encode = &NANOEncodeRepeatedMessage;
      } else if (isText(field.flags)) {
        callback->funcs.encode = &NANOEncodeRepeatedString;
      } else {
        callback->funcs.encode = &NANOEncodeRepeatedVarint;
      }
      continue;
    }
    // An absent field keeps the false flag or null callback from the zeroed structure and is left
    // out of the output. A present zero or false has a cell, so its flag is set below.
    if (value == nullptr) continue;
    if (isText(field.flags)) {
      pb_callback_t* callback = callbackOf(structure, field);
      callback->funcs.encode = &NANOEncodeString;
      callback->arg = value;
      continue;
    }
    setHasFlag(structure, field);
    unsigned char* member = memberOf(structure, field);
    if (isMessage(field.flags)) {
      if (!fillStruct(*field.message, static_cast<const MessageInfo*>(value), member)) return false;
    } else if (field.flags & kNANOBool) {
      // Looks only at the cell's first byte, which on a little-endian machine is the low byte of
      // the 64-bit word that NANOSetBoolCell stored.
      const bool flag = (*static_cast<const unsigned char*>(value) != 0);
      std::memcpy(member, &flag, sizeof(flag));
    } else if (field.flags & (kNANOInt32 | kNANOUInt32 | kNANOEnum)) {
      const uint32_t word = NANOCellUInt32(value);
      std::memcpy(member, &word, sizeof(word));
    } else if (field.flags & (kNANOInt64 | kNANOUInt64)) {
      const uint64_t word = NANOCellUInt64(value);
      std::memcpy(member, &word, sizeof(word));
    } else if (field.flags & kNANOFloat) {
      const float number = NANOCellFloat(value);
      std::memcpy(member, &number, sizeof(number));
    } else if (field.flags & kNANODouble) {
      const double number = NANOCellDouble(value);
      std::memcpy(member, &number, sizeof(number));
    }
  }
  return true;
}

bool encodeStringCell(pb_ostream_t* stream, const pb_field_t* field, const void* item) {
  const auto* cell = static_cast<const NANOStringCell*>(item);
  // A cell without bytes fails the whole encode, while an empty string has bytes and a length of 0
  // and is written as a tag followed by a zero length.
  if (cell == nullptr || cell->bytes == nullptr) return false;
  return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, cell->bytes, cell->length);
}

// ---- copying ---------------------------------------------------------------

void* copyScalarCell(const void* cell) {
  // Every scalar cell is 8 bytes whatever its type, so one fixed-size copy serves them all and the
  // unused upper bytes of a float come along as they are.
  void* copy = std::malloc(sizeof(uint64_t));
  if (copy != nullptr) std::memcpy(copy, cell, sizeof(uint64_t));
  return copy;
}

// Needs a source cell that is not null; the callers skip null entries. A cell without bytes is
// copied as such, so it does not turn into an empty string.
bool copyStringCell(void** destination, const void* source) {
  const auto* cell = static_cast<const NANOStringCell*>(source);
  if (cell->bytes == nullptr) {
    *destination = std::calloc(1, sizeof(NANOStringCell));
    return *destination != nullptr;
  }
  *destination = NANONewStringCell(cell->bytes, cell->length);
  return *destination != nullptr;
}

}  // namespace

// ---- the engine ------------------------------------------------------------

bool NANOInit(const NANOMessageSchema& schema, MessageInfo* info) {
  // Info must not own a slot array yet, because the pointer is overwritten without freeing the old
  // one. If the allocation fails, values is left as it was.
  if (info == nullptr) return false;
  info->name = schema.name;
  info->types = schema.types;
  // The headers live exactly as long as the slot array: one block holds both.
  size_t repeated = 0;
  for (int32_t slot = 0; slot < schema.slotCount; ++slot) repeated += isRepeated(schema.fields[slot].flags);
  const size_t slotBytes = static_cast<size_t>(schema.slotCount) * sizeof(void*);
  // The headers start right after the slot pointers, at a multiple of the pointer size. This check
  // guarantees that any such position is properly aligned for them, however many slots there are.
  static_assert(sizeof(void*) % alignof(NANORepeatedField) == 0);
  // With 5 slots of which 2 are repeated, and 8-byte pointers, the block holds 40 bytes of slots
  // and then two headers, the first at byte 40. Zeroing makes every slot absent and every repeated
  // field empty.
  auto* block = static_cast<unsigned char*>(std::calloc(1, slotBytes + repeated * sizeof(NANORepeatedField)));
  if (block == nullptr) return false;
  info->values = reinterpret_cast<void**>(block);
  auto* headers = reinterpret_cast<NANORepeatedField*>(block + slotBytes);
  for (int32_t slot = 0; slot < schema.slotCount; ++slot) {
    // Headers are handed out in slot order, so a repeated slot is non-null from here on, even when
    // its field is empty; other code relies on that.
    if (isRepeated(schema.fields[slot].flags)) info->values[slot] = headers++;
  }
  return true;
}

// Expects a freshly initialised info: text and scalar cells already in it are not cleared first,
// and existing text would win over the input. On failure the info keeps whatever was decoded so
// far and still belongs to the caller, who must free it.
bool NANODecode(const NANOMessageSchema& schema, const uint8_t* bytes, size_t length, MessageInfo* info) {
  if (info == nullptr) {
    NANOLogCodec("<ERROR> %s decoder failed: message_info is NULL\n", schema.name);
    return false;
  }
  DepthScope depth;
  if (depth.tooDeep()) {
    NANOLogCodec("<ERROR> %s decoder failed: %s\n", schema.name, "messages nested too deep");
    return false;
  }
  StructBuffer buffer;
  void* structure = buffer.bytes;
  std::memset(structure, 0, schema.structSize);
  if (!setDecoders(schema, info, structure)) {
    NANOLogCodec("<ERROR> %s decoder failed: Unable to set decoders\n", schema.name);
    return false;
  }
  pb_istream_t stream = pb_istream_from_buffer(bytes, length);
  if (!pb_decode(&stream, schema.descriptor, structure)) {
    NANOLogCodec("<ERROR> %s decoder failed: %s\n", schema.name, PB_GET_ERROR(&stream));
    return false;
  }
  // A schema without twoPass goes straight from the first pass to fillInfo.
  bool counted = false;
  if (schema.twoPass && !allocArrays(schema, info, &counted)) {
    NANOLogCodec("<ERROR> %s decoder failed: Unable to allocate arrays\n", schema.name);
    return false;
  }
  // The storing pass only stores items: without any, the first pass has left
  // the structure and the strings complete. (Most event parameters have no
  // array items.)
  if (counted) {
    // The callback members survive the runtime's reset of the structure.
    stream = pb_istream_from_buffer(bytes, length);
    // Reads the same bytes again, now that the headers have items arrays. Strings stored by the
    // first pass are skipped, and the has flags are set afresh before fillInfo reads them.
    if (!pb_decode(&stream, schema.descriptor, structure)) {
      NANOLogCodec("<ERROR> %s decoder failed: %s\n", schema.name, PB_GET_ERROR(&stream));
      return false;
    }
  }
  fillInfo(schema, structure, info);
  return true;
}

// Returns the byte count or -1. A message with no fields set gives 0 and an empty vector, so
// failure has to be tested as a negative result. The vector is cleared before the message is
// looked at and is empty after a failure.
int32_t NANOEncode(const NANOMessageSchema& schema, const MessageInfo* info, std::vector<uint8_t>* out) {
  if (out == nullptr) return -1;
  out->clear();
  StructBuffer buffer;
  void* structure = buffer.bytes;
  std::memset(structure, 0, schema.structSize);
  if (!fillStruct(schema, info, structure)) return -1;
  return NANOEncodeToBuffer(schema.descriptor, structure, out);
}

// Afterwards a singular slot is null and a repeated one still has its header, now empty, so the
// message remains usable.
bool NANODeallocField(const NANOMessageSchema& schema, MessageInfo* info, int32_t slot) {
  if (info == nullptr || info->values == nullptr) return false;
  if (slot < 0 || slot >= schema.slotCount) {
    NANOLogCodec("<ERROR> %s: Cannot deallocate field %d: Unknown field\n", schema.name, slot);
    return false;
  }
  freeSlot(schema.fields[slot], &info->values[slot]);
  return true;
}

// Releases the tree from the inside out: slot contents first, sub-messages recursively, then the
// block with slots and headers, then the info itself. The caller's pointer dangles afterwards. The
// schema must be the one the message was initialised with, since its flags decide how each slot is
// freed.
bool NANOFree(const NANOMessageSchema& schema, MessageInfo* info) {
  if (info == nullptr) return false;
  if (info->values != nullptr) {
    for (int32_t slot = 0; slot < schema.slotCount; ++slot) {
      freeSlot(schema.fields[slot], &info->values[slot]);
    }
    std::free(info->values);  // the headers with it
  }
  std::free(info);
  return true;
}

// The destination must be null or a message of the same schema, which is freed and replaced.
// Source must not lie inside that old message, as it is read after the freeing. If an allocation
// fails midway, the partial copy stays in *destination for the caller to free.
bool NANOCopy(const NANOMessageSchema& schema, MessageInfo** destination, const MessageInfo* source) {
  if (destination == nullptr || source == nullptr || source->values == nullptr) return false;
  // Copying a message onto itself would free the source first.
  if (*destination == source) return true;
  if (*destination != nullptr) NANOFree(schema, *destination);
  *destination = newMessageInfo(schema);
  if (*destination == nullptr) return false;
  MessageInfo* copy = *destination;
  for (int32_t slot = 0; slot < schema.slotCount; ++slot) {
    const NANOFieldSchema& field = schema.fields[slot];
    const void* value = source->values[slot];
    if (value == nullptr) continue;
    if (isRepeated(field.flags)) {
      const auto* from = static_cast<const NANORepeatedField*>(value);
      auto* to = static_cast<NANORepeatedField*>(copy->values[slot]);
      if (from->count == 0 || from->items == nullptr) continue;
      to->items = static_cast<void**>(std::calloc(from->count, sizeof(void*)));
      if (to->items == nullptr) return false;
      // Set before the items are copied, so that if one fails, freeing the partial copy walks the
      // whole array and finds the finished items; the others are null.
      to->count = from->count;
      for (uint32_t i = 0; i < from->count; ++i) {
        const void* item = from->items[i];
        if (item == nullptr) continue;
        if (isMessage(field.flags)) {
          // The zeroed entry is a null destination, so the nested call allocates a new message
          // there instead of freeing something first.
          if (!NANOCopy(*field.message, reinterpret_cast<MessageInfo**>(&to->items[i]),
                        static_cast<const MessageInfo*>(item))) {
            return false;
          }
        } else if (isText(field.flags)) {
          if (!copyStringCell(&to->items[i], item)) return false;
        } else {
          to->items[i] = copyScalarCell(item);
          if (to->items[i] == nullptr) return false;
        }
      }
    } else if (isMessage(field.flags)) {
      if (!NANOCopy(*field.message, reinterpret_cast<MessageInfo**>(&copy->values[slot]),
                    static_cast<const MessageInfo*>(value))) {
        return false;
      }
    } else if (isText(field.flags)) {
      if (!copyStringCell(&copy->values[slot], value)) return false;
    } else {
      copy->values[slot] = copyScalarCell(value);
      if (copy->values[slot] == nullptr) return false;
    }
  }
  return true;
}

// ---- cell helpers ----------------------------------------------------------

void NANOResetArray(NANORepeatedField* header) {
  if (header == nullptr) {
    NANOLogCodec("<ERROR> Unable to initialize the array. Array pointer is NULL");
    return;
  }
  // Frees only the array of pointers. The items must have been freed or moved elsewhere
  // beforehand, or they are lost.
  std::free(header->items);
  header->items = nullptr;
  header->filled = 0;
  header->count = 0;
}

void NANOFreeString(NANOStringCell* cell) {
  if (cell == nullptr) {
    NANOLogCodec("<ERROR> Unable to dealloc string field. String struct is NULL");
    return;
  }
  // Inline bytes are the tail of the cell's own block and go with it; only separately allocated
  // bytes are freed here. The clearing below also drops the inline mark, so the cell can then take
  // a separate block, as NANOSetStringCell gives it.
  if (cell->reserved != kNANOInlineBytes) std::free(cell->bytes);
  std::memset(cell, 0, sizeof(*cell));
}

NANOStringCell* NANONewStringCell(const void* bytes, size_t length) {
  if (length > UINT32_MAX) return nullptr;
  // One block holds the cell, the bytes and a closing zero: a 5-byte text takes the size of the
  // cell plus 6. The limit above keeps the length within the cell's 32-bit field.
  auto* cell = static_cast<NANOStringCell*>(std::malloc(sizeof(NANOStringCell) + length + 1));
  if (cell == nullptr) return nullptr;
  cell->reserved = kNANOInlineBytes;
  cell->length = static_cast<uint32_t>(length);
  cell->bytes = reinterpret_cast<uint8_t*>(cell + 1);
  // With null bytes the text area is left uninitialised for the caller to fill, as
  // decodeStringInto does; only the closing zero is written.
  if (bytes != nullptr && length > 0) std::memcpy(cell->bytes, bytes, length);
  cell->bytes[length] = 0;
  return cell;
}

namespace {

// Every scalar cell is 8 zeroed bytes, whatever its width, so that a 32-bit
// write into any existing cell and a 64-bit read of any item stay inside it.
bool setCell(void** slot, const void* value, size_t size, const char* nullText) {
  if (slot == nullptr) {
    NANOLogCodec("%s", nullText);
    return false;
  }
  if (*slot == nullptr) {
    *slot = std::calloc(1, sizeof(uint64_t));
    if (*slot == nullptr) return false;
  }
  // An existing cell is overwritten in place, so the slot's pointer stays the same. A 4-byte float
  // changes only the first half of the cell.
  std::memcpy(*slot, value, size);
  return true;
}

}  // namespace

bool NANOSetBoolCell(void** slot, bool value) {
  const uint64_t word = value ? 1 : 0;
  return setCell(slot, &word, sizeof(word), "<ERROR> Unable to set bool. Destination pointer is NULL");
}

bool NANOSetUInt32Cell(void** slot, uint32_t value) {
  const uint64_t word = value;
  return setCell(slot, &word, sizeof(word), "<ERROR> Unable to set uint32. Destination pointer is NULL");
}

bool NANOSetUInt64Cell(void** slot, uint64_t value) {
  return setCell(slot, &value, sizeof(value), "<ERROR> Unable to set uint64. Destination pointer is NULL");
}

bool NANOSetFloatCell(void** slot, float value) {
  return setCell(slot, &value, sizeof(value), "<ERROR> Unable to set float. Destination pointer is NULL");
}

bool NANOSetDoubleCell(void** slot, double value) {
  return setCell(slot, &value, sizeof(value), "<ERROR> Unable to set double. Destination pointer is NULL");
}

// Replaces the text but keeps the cell. The old bytes are freed before the new ones are copied, so
// the argument must not point into the same cell. If the allocation fails, the cell is left
// without text.
bool NANOSetStringCell(void** slot, const void* bytes, uint32_t length) {
  if (slot == nullptr) {
    NANOLogCodec("<ERROR> Unable to set string. Destination array is NULL");
    return false;
  }
  if (*slot == nullptr) {
    *slot = std::calloc(1, sizeof(NANOStringCell));
    if (*slot == nullptr) return false;
  }
  auto* cell = static_cast<NANOStringCell*>(*slot);
  NANOFreeString(cell);
  // The length is widened before 1 is added; in 32 bits the largest length, 4294967295, would wrap
  // to 0. The mark is zero after NANOFreeString, so this block will be freed separately.
  cell->bytes = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(length) + 1, 1));
  if (cell->bytes == nullptr) return false;
  if (length > 0) std::memcpy(cell->bytes, bytes, length);
  cell->length = length;
  return true;
}

uint32_t NANOCellUInt32(const void* cell) { return static_cast<uint32_t>(NANOCellUInt64(cell)); }

// Copies through memcpy, so the cell may have been written as another type. It reads a full 8
// bytes, which is why no scalar cell may be smaller.
uint64_t NANOCellUInt64(const void* cell) {
  uint64_t word;
  std::memcpy(&word, cell, sizeof(word));
  return word;
}

float NANOCellFloat(const void* cell) {
  float number;
  std::memcpy(&number, cell, sizeof(number));
  return number;
}

double NANOCellDouble(const void* cell) {
  double number;
  std::memcpy(&number, cell, sizeof(number));
  return number;
}

// ---- nanopb callbacks ------------------------------------------------------

bool NANODecodeString(pb_istream_t* stream, const pb_field_t*, void** arg) {
  // The argument is the address of the message's slot, set by setDecoders, so the new cell lands
  // directly in the message.
  if (arg == nullptr || *arg == nullptr) return false;
  return decodeStringInto(stream, static_cast<void**>(*arg));
}

bool NANODecodeRepeatedString(pb_istream_t* stream, const pb_field_t*, void** arg) {
  NANORepeatedField* header = headerOf(arg);
  if (header == nullptr) return false;
  // No items array means the counting pass: the payload is skipped and only counted. A field that
  // counted nothing never gets an array, but then the storing pass has no item for it either.
  if (header->items == nullptr) {
    return pb_read(stream, nullptr, stream->bytes_left) && countItem(header);
  }
  void** entry = nextEntry(header);
  return entry != nullptr && decodeStringInto(stream, entry);
}

// Takes one varint per call. For a packed field nanopb calls again until the run is used up, so a
// payload of 01 AC 02 gives two calls and the items 1 and 300; unpacked items arrive one per tag.
bool NANODecodeRepeatedUInt64(pb_istream_t* stream, const pb_field_t*, void** arg) {
  NANORepeatedField* header = headerOf(arg);
  if (header == nullptr) return false;
  uint64_t value;
  if (!pb_decode_varint(stream, &value)) return false;
  if (header->items == nullptr) return countItem(header);
  void** entry = nextEntry(header);
  return entry != nullptr && NANOSetUInt64Cell(entry, value);
}

bool NANODecodeRepeatedMessage(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  // The callback argument is already taken by the header, so the item's schema is looked up from
  // the nanopb descriptor of the field.
  const NANOMessageSchema* item = NANOSchemaForDescriptor(field->submsg_desc);
  const char* name = item != nullptr ? item->name : "(unknown)";
  NANORepeatedField* header = headerOf(arg);
  if (header == nullptr || item == nullptr) {
    NANOLogCodec("<ERROR> %s decoder failed: Invalid arg parameter\n", name);
    return false;
  }
  const size_t length = stream->bytes_left;
  if (header->items == nullptr) {
    // Items are only skipped while counting. Their contents are decoded in the storing pass, where
    // each item's NANODecode call does its own counting for the fields inside it.
    if (!pb_read(stream, nullptr, length)) {
      NANOLogCodec("<ERROR> %s decoder failed: %s\n", name, PB_GET_ERROR(stream));
      return false;
    }
    return countItem(header);
  }
  void** entry = nextEntry(header);
  if (entry == nullptr) {
    NANOLogCodec("<ERROR> %s decoder failed: %s\n", name, "more items than counted");
    return false;
  }
  // The item's own bytes: in place when the stream reads from memory, else a copy.
  const uint8_t* bytes = nullptr;
  uint8_t* copy = nullptr;
  if (isBufferStream(stream)) {
    // For a buffer stream the state is the current read position. It has to be saved before the
    // skip below moves it past the item; the bytes themselves stay in the caller's buffer.
    bytes = static_cast<const uint8_t*>(stream->state);
    if (!pb_read(stream, nullptr, length)) {
      NANOLogCodec("<ERROR> %s decoder failed: Unable to extract buffer from stream\n", name);
      return false;
    }
  } else {
    // At least one byte is requested, because calloc may return null for a size of 0 and an empty
    // item, which is a valid message, would then look like a failed allocation.
    copy = static_cast<uint8_t*>(std::calloc(std::max<size_t>(length, 1), 1));
    if (copy == nullptr || !pb_read(stream, copy, length)) {
      std::free(copy);
      NANOLogCodec("<ERROR> %s decoder failed: Unable to extract buffer from stream\n", name);
      return false;
    }
    bytes = copy;
  }
  auto* child = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
  *entry = child;
  if (child == nullptr || !NANOInit(*item, child)) {
    // The entry is cleared along with the child, otherwise freeing the parent would free the child
    // a second time.
    NANOFree(*item, child);
    *entry = nullptr;
    std::free(copy);
    NANOLogCodec("<ERROR> %s decoder failed: Unable to initialize MessageInfo\n", name);
    return false;
  }
  // Runs one level deeper, so this call is where the nesting limit takes effect.
  const bool decoded = NANODecode(*item, bytes, length, child);
  std::free(copy);
  if (!decoded) {
    // The half-decoded item stays in the field and is freed with its parent.
    NANOLogCodec("<ERROR> %s decoder failed: Unable to decode repeated %s\n", name, name);
    return false;
  }
  return true;
}

bool NANOEncodeString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  return arg != nullptr && encodeStringCell(stream, field, *arg);
}

bool NANOEncodeRepeatedString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* header = arg != nullptr ? static_cast<const NANORepeatedField*>(*arg) : nullptr;
  if (header == nullptr || header->items == nullptr) return false;
  for (uint32_t i = 0; i < header->count; ++i) {
    if (!encodeStringCell(stream, field, header->items[i])) return false;
  }
  return true;
}

// Writes each item with its own tag, not as a packed run: for field number 4, the items 1 and 300
// become 20 01 20 AC 02. A null item fails the encode.
bool NANOEncodeRepeatedVarint(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* header = arg != nullptr ? static_cast<const NANORepeatedField*>(*arg) : nullptr;
  if (header == nullptr || header->items == nullptr) return false;
  for (uint32_t i = 0; i < header->count; ++i) {
    const void* item = header->items[i];
    if (item == nullptr) return false;
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_varint(stream, NANOCellUInt64(item))) return false;
  }
  return true;
}

bool NANOEncodeRepeatedMessage(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const NANOMessageSchema* item = NANOSchemaForDescriptor(field->submsg_desc);
  const auto* header = arg != nullptr ? static_cast<const NANORepeatedField*>(*arg) : nullptr;
  if (header == nullptr || item == nullptr || header->items == nullptr) return false;
  StructBuffer buffer;
  void* structure = buffer.bytes;
  for (uint32_t i = 0; i < header->count; ++i) {
    // One buffer serves all items in turn, so it is cleared each time; otherwise a field absent
    // from this item would go out with the previous item's flag, value or callback.
    std::memset(structure, 0, item->structSize);
    if (!fillStruct(*item, static_cast<const MessageInfo*>(header->items[i]), structure)) return false;
    // pb_encode_submessage measures the body before writing it, so the callbacks inside an item
    // can run more than once and must produce the same bytes each time.
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_submessage(stream, item->descriptor, structure)) {
      return false;
    }
  }
  return true;
}

// Encodes twice, first into a stream that only counts, so the vector is allocated once at the
// exact size. The first result is ignored because a field that cannot be encoded fails again in
// the second pass, which is checked.
int32_t NANOEncodeToBuffer(const pb_msgdesc_t* fields, const void* structure, std::vector<uint8_t>* out) {
  if (out == nullptr) return -1;
  out->clear();
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  (void)pb_encode(&sizing, fields, structure);
  // The size is returned as an int32, so a larger message is refused before any memory is taken
  // for it.
  if (sizing.bytes_written > static_cast<size_t>(INT32_MAX)) return -1;
  out->assign(sizing.bytes_written, 0);
  pb_ostream_t stream = pb_ostream_from_buffer(out->data(), out->size());
  if (!pb_encode(&stream, fields, structure)) {
    out->clear();
    return -1;
  }
  return static_cast<int32_t>(stream.bytes_written);
}

}  // namespace tessera::measurement
