// The codec of the measurement messages: one engine that creates, decodes,
// encodes, frees and copies the MessageInfo of any message from its
// catalogue (NANOMessageInfo.h), and the cell helpers and nanopb callbacks it
// is built from. The message classes (NANOMessageBase.h) are its callers;
// other code reads and writes fields through the slot accessors
// (NANOAccessors.h).
//
// Failures are never raised: functions answer false, -1 or leave the
// MessageInfo as described, and print one "<ERROR> ..." line through the
// process log (platform/base/Log.h, standard error).
//
// Decoding refuses a message tree nested more than kNANOMaxNestingDepth
// messages deep (EventParam.param_value and RuntimeEntity.value nest without
// bound in the wire format; a crafted blob would otherwise exhaust the
// stack) and a string or bytes field longer than kNANOMaxStringLength bytes.
//
// Thread-safety: the functions keep no state beyond the current thread's
// decoding depth; distinct MessageInfos may be processed on any threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <pb.h>

#include "measurement/messages/NANOMessageInfo.h"

namespace tessera::measurement {

inline constexpr uint32_t kNANOMaxStringLength = 1048576;
inline constexpr int kNANOMaxNestingDepth = 100;

// ---- the engine, for any message ------------------------------------------

// Gives a zeroed record its name, a zeroed slot array, an empty header in
// each repeated slot and the type-flag table. False only for NULL (or when
// memory runs out). Neither frees nor checks what the record held.
bool NANOInit(const NANOMessageSchema& schema, MessageInfo* info);
// Decodes length bytes into an initialised, empty MessageInfo. False when
// the bytes are not a valid encoding; the MessageInfo then keeps what was
// stored and stays valid for NANOFree.
bool NANODecode(const NANOMessageSchema& schema, const uint8_t* bytes, size_t length, MessageInfo* info);
// Encodes the MessageInfo into *out (exactly sized). Answers the byte count,
// or -1 with *out empty (a NULL out or info, a string cell without bytes).
int32_t NANOEncode(const NANOMessageSchema& schema, const MessageInfo* info, std::vector<uint8_t>* out);
// Frees one slot: the slot becomes NULL, a repeated field loses its items but
// keeps its (now empty) header. False for NULL or a slot the message lacks.
bool NANODeallocField(const NANOMessageSchema& schema, MessageInfo* info, int32_t slot);
// Frees the whole MessageInfo, the record included. False for NULL.
bool NANOFree(const NANOMessageSchema& schema, MessageInfo* info);
// Deep copy of source into *destination, which is freed first and replaced
// by a new record. False when a copy failed; the partial copy stays in
// *destination, valid for NANOFree.
bool NANOCopy(const NANOMessageSchema& schema, MessageInfo** destination, const MessageInfo* source);

// ---- cell helpers ----------------------------------------------------------
// "slot" is the address of a slot or of an items-array entry. The setters
// allocate the cell when the slot is empty and overwrite it otherwise; a
// NULL slot prints one line and does nothing.

void NANOResetArray(NANORepeatedField* header);
void NANOFreeString(NANOStringCell* cell);
bool NANOSetBoolCell(void** slot, bool value);
bool NANOSetUInt32Cell(void** slot, uint32_t value);
bool NANOSetUInt64Cell(void** slot, uint64_t value);
bool NANOSetFloatCell(void** slot, float value);
bool NANOSetDoubleCell(void** slot, double value);
// Copies length bytes (plus one zero byte after them).
bool NANOSetStringCell(void** slot, const void* bytes, uint32_t length);
// A new cell holding a copy of length bytes (plus one zero byte) in its own
// allocation: one block to allocate and free. nullptr when memory runs out or
// length does not fit 32 bits. Free with NANOFreeString and free().
NANOStringCell* NANONewStringCell(const void* bytes, size_t length);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF):
// the text a string slot hands out.
bool NANOIsValidUTF8(const uint8_t* bytes, size_t length);

// The value of a scalar cell, by width.
uint32_t NANOCellUInt32(const void* cell);
uint64_t NANOCellUInt64(const void* cell);
float NANOCellFloat(const void* cell);
double NANOCellDouble(const void* cell);

// ---- nanopb callbacks ------------------------------------------------------
// arg points to the callback's argument word: a slot reference for the
// singular string callbacks, the repeated-field header for the others. The
// repeated decoders tell the counting pass (header without items) from the
// storing pass.

bool NANODecodeString(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool NANODecodeRepeatedString(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool NANODecodeRepeatedUInt64(pb_istream_t* stream, const pb_field_t* field, void** arg);
// Items of a repeated sub-message field of any message type (found from the
// field's descriptor).
bool NANODecodeRepeatedMessage(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool NANOEncodeString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
bool NANOEncodeRepeatedString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
// Repeated integers, one tag per item (never packed), each item's 64-bit word.
bool NANOEncodeRepeatedVarint(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
bool NANOEncodeRepeatedMessage(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);

// Encodes a filled nanopb structure into *out: a sizing pass, an exactly
// sized zeroed buffer, the writing pass. Answers the bytes written, or -1
// with *out empty.
int32_t NANOEncodeToBuffer(const pb_msgdesc_t* fields, const void* structure, std::vector<uint8_t>* out);

}  // namespace tessera::measurement
