/*
 * Unwinds one stack frame at a time from an image's .eh_frame data. CRSDwarfFindFrameRules finds
 * the FDE for the pc, parses it with its CIE and runs both instruction streams into a table of
 * register rules; CRSDwarfApplyFrameRules then computes the CFA and replaces the registers with
 * the caller's. The DWARF bytes are read through a CRSDwarfReader whose failed flag sticks: later
 * reads that miss or hit the window return 0, so a parser can read several fields and check once.
 * Memory that the rules point at is read directly with CRSReadMemory, and a failure there leaves
 * the flag alone.
 */
#include "crash/capture/CRSDwarfUnwind.h"

#include <cstring>

#include "crash/capture/CRSSDKLog.h"

namespace tessera {
namespace {

// Has to be a power of two no larger than a page, because readByte aligns addresses by masking
// with this size minus one.
constexpr size_t kWindowSize = sizeof(CRSDwarfReader::window);
constexpr size_t kExpressionStackSize = 100;

using ull = unsigned long long;
using ll = long long;

// Serves one byte from the cached window and refills the window on a miss, so a run of small reads
// costs few calls to CRSReadMemory.
bool readByte(CRSDwarfReader* reader, uintptr_t address, uint8_t* byte) {
  if (reader->failed) return false;
  // An end of 0 means that no range was given, and then only the lowest-address limit applies.
  // Otherwise the byte must lie in [lowest, end).
  if (address < kCRSLowestAddress || (reader->end != 0 && (address < reader->lowest || address >= reader->end))) {
    reader->failed = true;
    return false;
  }
  // One unsigned comparison covers both sides: an address below windowStart wraps to a huge
  // difference. A windowLength of 0 makes the test true for every address and so forces a refill.
  if (address - reader->windowStart >= reader->windowLength) {
    // An aligned chunk never straddles a page, so it is readable whenever the
    // byte asked for is.
    uintptr_t start = address & ~(uintptr_t{kWindowSize} - 1);
    size_t length = kWindowSize;
    // Aligning down can move the start below the limit even though the byte itself passed the
    // check above.
    if (start < kCRSLowestAddress) {
      reader->failed = true;
      return false;
    }
    if (!CRSReadMemory(start, reader->window, length)) {
      // The failed read may have overwritten part of the window, so its old contents no longer
      // count.
      reader->windowLength = 0;
      reader->failed = true;
      return false;
    }
    reader->windowStart = start;
    reader->windowLength = length;
  }
  *byte = reader->window[address - reader->windowStart];
  return true;
}

// Assembles a little-endian value byte by byte, so alignment does not matter: 34 12 gives 0x1234.
// The cursor moves only when every byte was read; after a failure it stays put and the result is
// 0.
uint64_t readUnsigned(CRSDwarfReader* reader, uintptr_t* cursor, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    uint8_t byte = 0;
    if (!readByte(reader, *cursor + i, &byte)) return 0;
    value |= uint64_t{byte} << (8 * i);
  }
  *cursor += size;
  return value;
}

// Where a run of instructions or an expression ends; a length running past
// the address space fails the reads instead of wrapping.
uintptr_t endOf(uintptr_t start, uint64_t length) {
  uintptr_t end = start + length;
  return end < start ? kCRSDwarfInvalidAddress : end;
}

}  // namespace

// This is where failed is cleared, so a reader that has failed stays unusable until it is
// initialised again. The zero window length makes the first read fetch memory.
void CRSDwarfReaderInit(CRSDwarfReader* reader, uintptr_t lowest, uintptr_t end) {
  reader->lowest = lowest;
  reader->end = end;
  reader->failed = false;
  reader->windowStart = 0;
  reader->windowLength = 0;
}

uint8_t CRSDwarfRead8(CRSDwarfReader* reader, uintptr_t* cursor) {
  return static_cast<uint8_t>(readUnsigned(reader, cursor, 1));
}
uint16_t CRSDwarfRead16(CRSDwarfReader* reader, uintptr_t* cursor) {
  return static_cast<uint16_t>(readUnsigned(reader, cursor, 2));
}
uint32_t CRSDwarfRead32(CRSDwarfReader* reader, uintptr_t* cursor) {
  return static_cast<uint32_t>(readUnsigned(reader, cursor, 4));
}
uint64_t CRSDwarfRead64(CRSDwarfReader* reader, uintptr_t* cursor) { return readUnsigned(reader, cursor, 8); }

// Each byte adds seven bits, lowest first, and a clear top bit ends the number: e5 8e 26 gives
// 0x65 + (0x0e << 7) + (0x26 << 14) = 624485. The loop reads at most eight bytes, which bounds the
// value to 56 bits.
uint64_t CRSDwarfReadULEB128(CRSDwarfReader* reader, uintptr_t* cursor) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    uint8_t byte = CRSDwarfRead8(reader, cursor);
    if (reader->failed) return 0;
    value |= uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

int64_t CRSDwarfReadSLEB128(CRSDwarfReader* reader, uintptr_t* cursor) {
  uint64_t value = 0;
  int shift = 0;
  uint8_t byte = 0;
  for (int i = 0; i < 8; ++i) {
    byte = CRSDwarfRead8(reader, cursor);
    if (reader->failed) return 0;
    value |= uint64_t{byte & 0x7fu} << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  // Bit 6 of the last byte is the sign. The single byte 78 gives 120 with shift 7, and filling the
  // bits from 7 up turns that into -8.
  if ((byte & 0x40) != 0 && shift < 64) value |= ~uint64_t{0} << shift;
  return static_cast<int64_t>(value);
}

// A 32-bit length of 0xffffffff announces that a 64-bit length follows. The cursor ends just past
// the length field, which is where callers start counting the record's bytes.
uint64_t CRSDwarfReadInitialLength(CRSDwarfReader* reader, uintptr_t* cursor) {
  uint64_t length = CRSDwarfRead32(reader, cursor);
  if (length == 0xffffffffu) length = CRSDwarfRead64(reader, cursor);
  return length;
}

// The encoding byte has three parts: the low four bits give the format, bits 4 to 6 the base to
// add, and the top bit says that the result is the address of the real pointer.
uintptr_t CRSParseAddressWithEncodingAndAdvance(CRSDwarfReader* reader, uintptr_t* cursor, uint8_t encoding) {
  // 0xff means that the value is omitted. It yields 0 without moving the cursor, which callers can
  // tell apart from kCRSDwarfInvalidAddress.
  if (encoding == 0xff) return 0;
  if (reader == nullptr || cursor == nullptr || *cursor == 0) return kCRSDwarfInvalidAddress;
  // Kept before the read moves the cursor, because a pc-relative value counts from the first byte
  // of its own field.
  const uintptr_t start = *cursor;
  uint64_t value = 0;
  switch (encoding & 0x0f) {
    case 0x0:
    case 0x4:
    case 0xc:
      value = CRSDwarfRead64(reader, cursor);
      break;
    case 0x1:
      value = CRSDwarfReadULEB128(reader, cursor);
      break;
    case 0x2:
      value = CRSDwarfRead16(reader, cursor);
      break;
    case 0x3:
      value = CRSDwarfRead32(reader, cursor);
      break;
    case 0x9:
      value = static_cast<uint64_t>(CRSDwarfReadSLEB128(reader, cursor));
      break;
    case 0xa:
      // The cast through the signed narrow type extends the sign: fffe becomes -2, so a base added
      // later moves backwards.
      value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(CRSDwarfRead16(reader, cursor))));
      break;
    case 0xb:
      value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(CRSDwarfRead32(reader, cursor))));
      break;
    default:
      CRSSDKLogWarn("Unhandled: encoding 0x%02x\n", encoding);
      return kCRSDwarfInvalidAddress;
  }
  if (reader->failed) return kCRSDwarfInvalidAddress;
  switch (encoding & 0x70) {
    case 0x00:
      break;
    case 0x10:
      // For example, encoding 0x1b at address 0x1000 with the stored value 0xfffffff0 is -16 from
      // the field, so the result is 0xff0.
      value += start;
      break;
    // Other bases, such as data-relative, need an address that this function is not given.
    // CRSDwarfLookupFDE therefore decodes its data-relative table itself.
    default:
      CRSSDKLogWarn("Unhandled: relative encoding 0x%02x\n", encoding);
      return kCRSDwarfInvalidAddress;
  }
  if ((encoding & 0x80) != 0) {
    uint64_t pointed = 0;
    // Null is rejected before the read, since an indirect pointer needs a slot to load from.
    if (value == 0 || !CRSReadMemory(value, &pointed, sizeof(pointed))) return kCRSDwarfInvalidAddress;
    value = pointed;
  }
  return value;
}

// Fills *cie from the record at address. The result is complete only when this returns true; a
// failure can leave some fields set.
bool CRSDwarfParseCIERecord(CRSDwarfReader* reader, CRSDwarfCIERecord* cie, uintptr_t address) {
  if (reader == nullptr || cie == nullptr) return false;
  *cie = CRSDwarfCIERecord{};
  uintptr_t cursor = address;
  cie->length = CRSDwarfReadInitialLength(reader, &cursor);
  if (reader->failed || cie->length == 0) {
    CRSSDKLogWarn("Error: CIE length invalid\n");
    return false;
  }
  // The length counts from the byte after the length field, where the cursor now stands.
  const uintptr_t end = endOf(cursor, cie->length);
  // In .eh_frame a zero here marks a CIE, while an FDE holds its distance back to the CIE. A
  // mismatch is logged and parsing goes on.
  if (CRSDwarfRead32(reader, &cursor) != 0) CRSSDKLogWarn("Error: CIE flag not found\n");
  cie->version = CRSDwarfRead8(reader, &cursor);
  if (cie->version != 1 && cie->version != 3) CRSSDKLogWarn("Error: CIE version %u unsupported\n", cie->version);
  // The augmentation is copied: the walker keeps no pointer into an image.
  size_t augmentationLength = 0;
  for (;;) {
    char character = static_cast<char>(CRSDwarfRead8(reader, &cursor));
    // A failed read also returns 0, which would pass for the end of the string, so the flag is
    // checked first.
    if (reader->failed) return false;
    if (character == '\0') break;
    // Keeps one byte free for the terminator, which is already there because the record was zeroed
    // above.
    if (augmentationLength + 1 >= sizeof(cie->augmentation)) {
      CRSSDKLogWarn("Error: Unimplemented: augmentation string %s\n", "(too long)");
      return false;
    }
    cie->augmentation[augmentationLength++] = character;
  }
  cie->codeAlignFactor = CRSDwarfReadULEB128(reader, &cursor);
  cie->dataAlignFactor = CRSDwarfReadSLEB128(reader, &cursor);
  if (cie->version == 3) {
    // Version 3 stores the return column as a ULEB128, version 1 as a single byte.
    cie->returnAddressRegister = CRSDwarfReadULEB128(reader, &cursor);
  } else if (cie->version == 1) {
    cie->returnAddressRegister = CRSDwarfRead8(reader, &cursor);
  } else {
    CRSSDKLogWarn("Error: CIE version %u unsupported\n", cie->version);
    return false;
  }
  if (reader->failed) return false;
  if (augmentationLength != 0) {
    // Only a string that starts with 'z' is followed by the length of its data. Without that
    // length the start of the instructions could not be found.
    if (cie->augmentation[0] != 'z') {
      CRSSDKLogWarn("Error: Unimplemented: augmentation string %s\n", cie->augmentation);
      return false;
    }
    const uint64_t dataLength = CRSDwarfReadULEB128(reader, &cursor);
    const uintptr_t dataEnd = endOf(cursor, dataLength);
    // Starts after the 'z'. The letters give the order of the data bytes, so each case has to
    // consume exactly its own operand or the next letter would read the wrong bytes.
    for (size_t i = 1; i < augmentationLength; ++i) {
      switch (cie->augmentation[i]) {
        case 'L':
          cie->lsdaEncoding = CRSDwarfRead8(reader, &cursor);
          break;
        case 'P':
          cie->personalityEncoding = CRSDwarfRead8(reader, &cursor);
          cie->personality = CRSParseAddressWithEncodingAndAdvance(reader, &cursor, cie->personalityEncoding);
          // An omitted personality comes back as 0 and passes; only an undecodable one ends the
          // parse.
          if (cie->personality == kCRSDwarfInvalidAddress) {
            CRSSDKLogWarn("Error: Found an invalid start address\n");
            return false;
          }
          break;
        case 'R':
          cie->pointerEncoding = CRSDwarfRead8(reader, &cursor);
          break;
        case 'S':
          cie->signalFrame = true;
          break;
        default:
          CRSSDKLogWarn("Error: Unhandled augmentation string entry %c\n", cie->augmentation[i]);
          return false;
      }
      if (reader->failed || cursor > dataEnd) return false;
    }
    // Moves to the declared end, past any data bytes that the letters did not use.
    cursor = dataEnd;
  }
  if (reader->failed || cursor > end) return false;
  // Whatever is left of the record is its instructions. They stay in the image and are read when
  // the rules are computed.
  cie->instructions.start = cursor;
  cie->instructions.length = end - cursor;
  return true;
}

// Parses the FDE at address. With parseCIE false the caller must pass a CIE that is already
// parsed, because the pointer encoding and the augmentation come from it.
bool CRSDwarfParseFDERecord(CRSDwarfReader* reader, CRSDwarfFDERecord* fde, bool parseCIE, CRSDwarfCIERecord* cie,
                            uintptr_t address) {
  if (reader == nullptr || fde == nullptr || cie == nullptr) return false;
  *fde = CRSDwarfFDERecord{};
  uintptr_t cursor = address;
  fde->length = CRSDwarfReadInitialLength(reader, &cursor);
  if (reader->failed || fde->length == 0) {
    CRSSDKLogWarn("Error: FDE has zero length\n");
    return false;
  }
  const uintptr_t end = endOf(cursor, fde->length);
  // The CIE pointer is a distance back from its own field: the value 0x1004 stored at 0x2004 leads
  // to the CIE at 0x1000.
  const uintptr_t ciePointerAt = cursor;
  fde->ciePointer = CRSDwarfRead32(reader, &cursor);
  // Zero here would make the record a CIE, not an FDE.
  if (reader->failed || fde->ciePointer == 0) {
    CRSSDKLogWarn("Error: CIE offset invalid\n");
    return false;
  }
  if (parseCIE && !CRSDwarfParseCIERecord(reader, cie, ciePointerAt - fde->ciePointer)) {
    CRSSDKLogWarn("Error: Unable to parse CIE record\n");
    return false;
  }
  // Also catches an unparsed CIE handed in with parseCIE false, whose length is still 0.
  if (cie->length == 0 || (cie->version != 1 && cie->version != 3)) {
    CRSSDKLogWarn("Error: CIE invalid\n");
    return false;
  }
  fde->pcStart = CRSParseAddressWithEncodingAndAdvance(reader, &cursor, cie->pointerEncoding);
  if (fde->pcStart == kCRSDwarfInvalidAddress) {
    CRSSDKLogWarn("Error: Found an invalid start address\n");
    return false;
  }
  // The range is a size and not an address, so only the format bits are kept: 0x1b becomes 0x0b
  // and nothing is added to it.
  fde->pcRange = CRSParseAddressWithEncodingAndAdvance(reader, &cursor, cie->pointerEncoding & 0x0f);
  if (fde->pcRange == kCRSDwarfInvalidAddress) {
    CRSSDKLogWarn("Error: Found an invalid address range\n");
    return false;
  }
  if (cie->augmentation[0] == 'z') {
    // An FDE's augmentation data is skipped unread, as the walk does not need it.
    const uint64_t skip = CRSDwarfReadULEB128(reader, &cursor);
    cursor = endOf(cursor, skip);
  }
  if (reader->failed || cursor > end) return false;
  fde->instructions.start = cursor;
  fde->instructions.length = end - cursor;
  return true;
}

namespace {

// Register numbers come from the image and index the registers array, so an opcode that names a
// register passes through here before it stores anything.
bool validRegister(uint64_t number, const char* instruction, const char* what) {
  if (number <= kCRSDwarfMaxRegister) return true;
  CRSSDKLogWarn("Error: Found an invalid %s %s\n", instruction, what);
  return false;
}

// Puts back the rule that the CIE's instructions left. While those instructions themselves run,
// initial is null and the register gets the default rule.
void restoreRule(CRSDwarfState* state, const CRSDwarfState* initial, uint64_t number) {
  state->registers[number] = initial != nullptr ? initial->registers[number] : CRSDwarfRegisterRule{};
}

// factored * alignment, wrapping: garbage operands must not overflow.
int64_t scaled(int64_t factored, int64_t alignment) {
  return static_cast<int64_t>(static_cast<uint64_t>(factored) * static_cast<uint64_t>(alignment));
}

// Skips an expression (ULEB128 length and bytes); its position is kept.
uintptr_t skipExpression(CRSDwarfReader* reader, uintptr_t* cursor) {
  // Keeps the position of the length, not of the first opcode, because CRSDwarfEvalulateExpression
  // reads the length itself.
  const uintptr_t at = *cursor;
  const uint64_t length = CRSDwarfReadULEB128(reader, cursor);
  *cursor = endOf(*cursor, length);
  return at;
}

}  // namespace

// Runs one instruction stream over *state until it ends or passes pcOffset. A false result can
// leave *state half changed, so callers must not use it then.
bool CRSDwarfInstructionsEnumerate(CRSDwarfReader* reader, const CRSDwarfInstructions* instructions,
                                   const CRSDwarfCIERecord* cie, CRSDwarfState* state, const CRSDwarfState* initial,
                                   uint64_t pcOffset) {
  if (reader == nullptr || instructions == nullptr || cie == nullptr || state == nullptr) {
    CRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  uintptr_t cursor = instructions->start;
  const uintptr_t end = endOf(cursor, instructions->length);
  CRSSDKLogDebug("Running instructions from %p to %p\n", reinterpret_cast<void*>(cursor),
                 reinterpret_cast<void*>(end));
  // A fixed array, so remembering a state needs no heap; the depth check at opcode 0x0a keeps
  // writes inside it.
  CRSDwarfState remembered[kCRSDwarfStateStackDepth];
  size_t rememberedCount = 0;
  uint64_t location = 0;
  const int64_t dataAlign = cie->dataAlignFactor;
  const uint64_t codeAlign = cie->codeAlignFactor;
  // With pcOffset 5 and advances of 1, 3 and 4 the locations are 1, 4 and 8. The rules after the
  // second advance still apply, and the loop stops at the third.
  while (cursor < end && location <= pcOffset) {
    const uint8_t opcode = CRSDwarfRead8(reader, &cursor);
    if (reader->failed) {
      CRSSDKLogDebug("Error: Failed to execute dwarf instruction 0x%x\n", opcode);
      return false;
    }
    bool ok = true;
    uint64_t number = 0;
    // Three opcode groups carry an operand in their low six bits. Here 0x44 with a code alignment
    // of 1 advances the location by 4.
    if (opcode >= 0x40 && opcode <= 0x7f) {
      // A row whose location passes pcOffset does not apply: the loop ends
      // before the next instruction.
      location += (opcode & 0x3f) * codeAlign;
      CRSSDKLogDebug("DW_CFA_advance_loc %u\n", opcode & 0x3f);
    } else if (opcode >= 0x80 && opcode <= 0xbf) {
      number = opcode & 0x3f;
      // With a data alignment of -8, opcode 0x86 and operand 2 say that register 6 is saved at CFA
      // - 16.
      const int64_t offset = scaled(static_cast<int64_t>(CRSDwarfReadULEB128(reader, &cursor)), dataAlign);
      CRSSDKLogDebug("DW_CFA_offset %u, %lld\n", static_cast<unsigned>(number), static_cast<ll>(offset));
      ok = validRegister(number, "DW_CFA_offset", "register number");
      if (ok) state->registers[number] = {CRSDwarfRuleAtCFAOffset, offset};
    } else if (opcode >= 0xc0) {
      number = opcode & 0x3f;
      CRSSDKLogDebug("DW_CFA_restore %u\n", static_cast<unsigned>(number));
      ok = validRegister(number, "DW_CFA_restore", "register number");
      if (ok) restoreRule(state, initial, number);
    } else {
      switch (opcode) {
        case 0x00:
          CRSSDKLogDebug("DW_CFA_nop\n");
          break;
        case 0x01: {
          const uintptr_t address = CRSParseAddressWithEncodingAndAdvance(reader, &cursor, cie->pointerEncoding);
          CRSSDKLogDebug("DW_CFA_set_loc %lu\n", static_cast<unsigned long>(address));
          ok = address != kCRSDwarfInvalidAddress;
          location = address;
          break;
        }
        case 0x02:
        case 0x03:
        case 0x04: {
          const size_t size = opcode == 0x02 ? 1 : opcode == 0x03 ? 2 : 4;
          // The delta is one, two or four bytes wide, depending on the opcode.
          const uint64_t delta = readUnsigned(reader, &cursor, size);
          CRSSDKLogDebug("DW_CFA_advance_loc%u %lld\n", static_cast<unsigned>(size), static_cast<ll>(delta));
          location += delta * codeAlign;
          break;
        }
        case 0x05:
        case 0x11: {
          number = CRSDwarfReadULEB128(reader, &cursor);
          // 0x05 has an unsigned factor and 0x11 a signed one; both are multiplied by the data
          // alignment.
          const int64_t factored = opcode == 0x05 ? static_cast<int64_t>(CRSDwarfReadULEB128(reader, &cursor))
                                                  : CRSDwarfReadSLEB128(reader, &cursor);
          CRSSDKLogDebug("DW_CFA_offset_extended %llu, %lld\n", static_cast<ull>(number),
                         static_cast<ll>(scaled(factored, dataAlign)));
          ok = validRegister(number, "DW_CFA_offset_extended", "register number");
          if (ok) state->registers[number] = {CRSDwarfRuleAtCFAOffset, scaled(factored, dataAlign)};
          break;
        }
        case 0x06:
          number = CRSDwarfReadULEB128(reader, &cursor);
          CRSSDKLogDebug("DW_CFA_restore_extended %llu\n", static_cast<ull>(number));
          ok = validRegister(number, "DW_CFA_restore_extended", "register number");
          if (ok) restoreRule(state, initial, number);
          break;
        case 0x07:
          number = CRSDwarfReadULEB128(reader, &cursor);
          CRSSDKLogDebug("DW_CFA_undefined %llu\n", static_cast<ull>(number));
          ok = validRegister(number, "DW_CFA_undefined", "register number");
          // Unlike the next case, this records that the value is lost, and savedRegister then
          // gives 0.
          if (ok) state->registers[number] = {CRSDwarfRuleUndefined, 0};
          break;
        case 0x08:
          number = CRSDwarfReadULEB128(reader, &cursor);
          CRSSDKLogDebug("DW_CFA_same_value %llu\n", static_cast<ull>(number));
          ok = validRegister(number, "DW_CFA_same_value", "register number");
          // "Same value" is stored as no rule, and CRSDwarfUnwindAssignRegisters leaves a register
          // without a rule as it is.
          if (ok) state->registers[number] = {CRSDwarfRuleNone, 0};
          break;
        case 0x09: {
          number = CRSDwarfReadULEB128(reader, &cursor);
          const uint64_t other = CRSDwarfReadULEB128(reader, &cursor);
          CRSSDKLogDebug("DW_CFA_register %llu %llu\n", static_cast<ull>(number), static_cast<ull>(other));
          ok = validRegister(number, "DW_CFA_register", "number") && validRegister(other, "DW_CFA_register", "value");
          if (ok) state->registers[number] = {CRSDwarfRuleInRegister, static_cast<int64_t>(other)};
          break;
        }
        case 0x0a:
          CRSSDKLogDebug("DW_CFA_remember_state\n");
          if (rememberedCount == kCRSDwarfStateStackDepth) {
            CRSSDKLogWarn("Error: DW_CFA_remember_state nested too deep\n");
            ok = false;
          } else {
            // Copies the whole state, so the matching restore brings back the CFA definition as
            // well as the register rules.
            remembered[rememberedCount++] = *state;
          }
          break;
        case 0x0b:
          CRSSDKLogDebug("DW_CFA_restore_state\n");
          if (rememberedCount == 0) {
            CRSSDKLogWarn("Error: DW_CFA_restore_state without a remembered state\n");
            ok = false;
          } else {
            *state = remembered[--rememberedCount];
          }
          break;
        case 0x0c:
        case 0x12: {
          number = CRSDwarfReadULEB128(reader, &cursor);
          // The unsigned form holds a plain byte offset, while the signed form is factored:
          // operand -2 with alignment -8 gives 16.
          const int64_t offset = opcode == 0x0c ? static_cast<int64_t>(CRSDwarfReadULEB128(reader, &cursor))
                                                : scaled(CRSDwarfReadSLEB128(reader, &cursor), dataAlign);
          CRSSDKLogDebug("DW_CFA_def_cfa %llu, %lld\n", static_cast<ull>(number), static_cast<ll>(offset));
          ok = validRegister(number, "DW_CFA_def_cfa", "register number");
          if (ok) {
            state->cfaRegister = number;
            state->cfaOffset = offset;
          }
          break;
        }
        case 0x0d:
          number = CRSDwarfReadULEB128(reader, &cursor);
          CRSSDKLogDebug("DW_CFA_def_cfa_register %llu\n", static_cast<ull>(number));
          ok = validRegister(number, "DW_CFA_def_cfa_register", "register number");
          // The offset stays as it was; a frame typically switches the CFA from rsp to rbp this
          // way once the offset is fixed.
          if (ok) state->cfaRegister = number;
          break;
        case 0x0e:
        case 0x13: {
          const int64_t offset = opcode == 0x0e ? static_cast<int64_t>(CRSDwarfReadULEB128(reader, &cursor))
                                                : scaled(CRSDwarfReadSLEB128(reader, &cursor), dataAlign);
          CRSSDKLogDebug("DW_CFA_def_cfa_offset %lld\n", static_cast<ll>(offset));
          state->cfaOffset = offset;
          break;
        }
        case 0x0f: {
          const uintptr_t at = skipExpression(reader, &cursor);
          CRSSDKLogDebug("DW_CFA_def_cfa_expression %llu\n", static_cast<ull>(at));
          // cfaRegister doubles as the marker that tells CRSDwarfGetCFA to evaluate the expression
          // instead of adding an offset.
          state->cfaRegister = kCRSDwarfCFAIsExpression;
          state->cfaExpression = at;
          break;
        }
        case 0x10:
        case 0x16: {
          number = CRSDwarfReadULEB128(reader, &cursor);
          const uintptr_t at = skipExpression(reader, &cursor);
          const char* name = opcode == 0x10 ? "DW_CFA_expression" : "DW_CFA_val_expression";
          CRSSDKLogDebug("%s %llu %llu\n", name, static_cast<ull>(number), static_cast<ull>(at));
          ok = validRegister(number, name, "register number");
          if (ok) {
            // The rule's value holds the address of the expression. For 0x10 the expression yields
            // the address where the register is saved, for 0x16 the register's value itself.
            state->registers[number] = {opcode == 0x10 ? CRSDwarfRuleAtExpression : CRSDwarfRuleValueExpression,
                                        static_cast<int64_t>(at)};
          }
          break;
        }
        case 0x14:
        case 0x15: {
          number = CRSDwarfReadULEB128(reader, &cursor);
          const int64_t factored = opcode == 0x14 ? static_cast<int64_t>(CRSDwarfReadULEB128(reader, &cursor))
                                                  : CRSDwarfReadSLEB128(reader, &cursor);
          CRSSDKLogDebug("DW_CFA_val_offset %llu, %lld\n", static_cast<ull>(number),
                         static_cast<ll>(scaled(factored, dataAlign)));
          ok = validRegister(number, "DW_CFA_val_offset", "register number");
          // The caller's value is CFA plus this offset itself, not the memory at that address.
          if (ok) state->registers[number] = {CRSDwarfRuleValueCFAOffset, scaled(factored, dataAlign)};
          break;
        }
        case 0x2e: {
          // The size is not used, but it has to be read, or its bytes would be taken for the next
          // opcode.
          const uint64_t size = CRSDwarfReadULEB128(reader, &cursor);
          CRSSDKLogDebug("DW_CFA_GNU_args_size %llu\n", static_cast<ull>(size));
          break;
        }
        // The operand length of an unknown opcode is unknown too, so the stream cannot be followed
        // past it.
        default:
          CRSSDKLogWarn("Error: Unrecognized DWARF instruction 0x%x\n", opcode);
          ok = false;
          break;
      }
    }
    if (!ok || reader->failed) {
      CRSSDKLogDebug("Error: Failed to execute dwarf instruction 0x%x\n", opcode);
      return false;
    }
  }
  return true;
}

namespace {

// The stack machine for one DWARF expression. An overflow or an underflow sets stackInvalid, after
// which every push and pop fails, so a broken expression cannot recover and produce a result.
struct ExpressionMachine {
  uint64_t stack[kExpressionStackSize];
  size_t count = 0;
  bool stackInvalid = false;
  uintptr_t cursor = 0;
  uintptr_t end = 0;
  const CRSThreadContext* registers = nullptr;

  bool push(uint64_t value) {
    if (stackInvalid || count == kExpressionStackSize) {
      stackInvalid = true;
      return false;
    }
    stack[count++] = value;
    return true;
  }
  bool pop(uint64_t* value) {
    if (stackInvalid || count == 0) {
      stackInvalid = true;
      return false;
    }
    *value = stack[--count];
    return true;
  }
};

// Runs the opcode at the cursor and leaves the cursor after its operands. False ends the
// evaluation, whether the cause was a bad read, a bad stack or an unknown opcode.
bool executeNextOpcode(CRSDwarfReader* reader, ExpressionMachine* machine) {
  const uint8_t opcode = CRSDwarfRead8(reader, &machine->cursor);
  if (reader->failed) return false;
  uint64_t a = 0, b = 0;
  if (opcode >= 0x30 && opcode <= 0x4f) {
    CRSSDKLogDebug("DW_OP_lit %u\n", opcode - 0x30u);
    // The constant is part of the opcode: 0x35 pushes 5.
    return machine->push(opcode - 0x30u);
  }
  if (opcode >= 0x70 && opcode <= 0x8f) {
    const int64_t offset = CRSDwarfReadSLEB128(reader, &machine->cursor);
    const uint64_t number = opcode - 0x70u;
    // Registers past the return column hold nothing this walker knows.
    if (reader->failed || number > kCRSDwarfReturnAddressRegister) return false;
    // The values come from the frame being unwound. On x86-64 register 7 is rsp, so opcode 0x77
    // with operand 8 pushes rsp + 8; the cast lets a negative offset subtract by wrapping.
    const uint64_t value = CRSDwarfUnwindGetRegisterValue(machine->registers, number) + static_cast<uint64_t>(offset);
    CRSSDKLogDebug("DW_OP_breg %d value %lld\n", static_cast<int>(number), static_cast<ll>(value));
    return machine->push(value);
  }
  switch (opcode) {
    case 0x06: {
      uint64_t value = 0;
      if (!machine->pop(&a)) return false;
      // A bad address makes the expression fail instead of faulting here.
      if (!CRSReadMemory(a, &value, sizeof(value))) {
        CRSSDKLogDebug("Error: DW_OP_deref failed to read memory\n");
        return false;
      }
      CRSSDKLogDebug("DW_OP_deref value %p\n", reinterpret_cast<void*>(value));
      return machine->push(value);
    }
    case 0x12:
      if (!machine->pop(&a)) return false;
      CRSSDKLogDebug("DW_OP_dup value %lu\n", static_cast<unsigned long>(a));
      return machine->push(a) && machine->push(a);
    case 0x16:
      CRSSDKLogDebug("DW_OP_swap\n");
      if (!machine->pop(&a) || !machine->pop(&b)) return false;
      // a was on top, so pushing it first leaves b on top.
      return machine->push(a) && machine->push(b);
    case 0x1a:
      CRSSDKLogDebug("DW_OP_and\n");
      if (!machine->pop(&a) || !machine->pop(&b)) return false;
      return machine->push(a & b);
    case 0x22:
      CRSSDKLogDebug("DW_OP_plus\n");
      if (!machine->pop(&a) || !machine->pop(&b)) return false;
      return machine->push(a + b);
    case 0x23: {
      if (!machine->pop(&a)) return false;
      const uint64_t value = CRSDwarfReadULEB128(reader, &machine->cursor);
      CRSSDKLogDebug("DW_OP_plus_uconst value %lu\n", static_cast<unsigned long>(value));
      // The flag is checked before the push, since a failed operand read would otherwise count as
      // adding 0.
      return !reader->failed && machine->push(a + value);
    }
    case 0x2e:
      CRSSDKLogDebug("DW_OP_ne\n");
      if (!machine->pop(&a) || !machine->pop(&b)) return false;
      return machine->push(a != b ? 1 : 0);
    case 0x94: {
      if (!machine->pop(&a)) return false;
      const uint8_t size = CRSDwarfRead8(reader, &machine->cursor);
      CRSSDKLogDebug("DW_OP_deref_size %p size %u\n", reinterpret_cast<void*>(a), size);
      if (reader->failed) return false;
      // The size comes from the image, and this check keeps the read inside the eight-byte buffer.
      if (size != 1 && size != 2 && size != 4 && size != 8) {
        CRSSDKLogDebug("Error: unrecognized DW_OP_deref_size argument %x\n", size);
        return false;
      }
      uint8_t bytes[8] = {};
      if (!CRSReadMemory(a, bytes, size)) {
        CRSSDKLogDebug("Error: DW_OP_deref failed to read memory\n");
        return false;
      }
      uint64_t value = 0;
      // Builds the value in little-endian order and leaves the upper bytes zero, so a one-byte
      // load of ff gives 255 and not -1.
      for (size_t i = 0; i < size; ++i) value |= uint64_t{bytes[i]} << (8 * i);
      return machine->push(value);
    }
    default:
      CRSSDKLogWarn("Error: Unrecognized DWARF expression opcode 0x%x\n", opcode);
      return false;
  }
}

}  // namespace

// Evaluates the expression whose length field is at expression and returns the top of its stack.
// Register rules pass the CFA as initial, the CFA's own expression passes 0; *result is written
// only on success.
bool CRSDwarfEvalulateExpression(CRSDwarfReader* reader, uintptr_t expression, const CRSThreadContext* registers,
                                 uint64_t initial, uint64_t* result) {
  CRSSDKLogDebug("starting at %p with initial value %lx\n", reinterpret_cast<void*>(expression),
                 static_cast<unsigned long>(initial));
  if (reader == nullptr || expression == 0 || result == nullptr || registers == nullptr) {
    CRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  ExpressionMachine machine;
  machine.registers = registers;
  // Goes in before any opcode runs, so an expression that computes from the CFA finds it on the
  // stack.
  machine.push(initial);
  machine.cursor = expression;
  const uint64_t length = CRSDwarfReadULEB128(reader, &machine.cursor);
  if (reader->failed || length == 0) {
    CRSSDKLogWarn("Error: DWARF expression length is zero\n");
    CRSSDKLogWarn("Error: unable to prepare for execution\n");
    return false;
  }
  machine.end = endOf(machine.cursor, length);
  // The range is checked between opcodes, and an opcode that starts inside it may still read
  // operands beyond it, hence the exact comparison after the loop.
  while (machine.cursor < machine.end) {
    if (!executeNextOpcode(reader, &machine)) {
      CRSSDKLogWarn("Error: failed to execute DWARF machine opcode\n");
      return false;
    }
  }
  // An opcode's operands can run past the end; that expression never
  // completed.
  if (machine.cursor != machine.end || machine.stackInvalid || machine.count == 0) {
    CRSSDKLogWarn("Error: failed to get DWARF expression result\n");
    return false;
  }
  *result = machine.stack[machine.count - 1];
  CRSSDKLogDebug("successfully computed expression result\n");
  return true;
}

bool CRSDwarfGetCFA(CRSDwarfReader* reader, const CRSDwarfState* state, const CRSThreadContext* registers,
                    uintptr_t* cfa) {
  if (reader == nullptr || state == nullptr || registers == nullptr || cfa == nullptr) {
    CRSSDKLogWarn("Error: invalid input\n");
    return false;
  }
  if (state->cfaRegister == kCRSDwarfCFAIsExpression) {
    uint64_t value = 0;
    // The 0 lies beneath whatever the expression pushes, and only the top of the stack is read at
    // the end.
    if (!CRSDwarfEvalulateExpression(reader, state->cfaExpression, registers, 0, &value)) {
      CRSSDKLogWarn("Error: failed to compute CFA expression\n");
      return false;
    }
    *cfa = value;
    return true;
  }
  // Rules may name registers up to kCRSDwarfMaxRegister, but those past the return column have no
  // value in the thread context to build a CFA from.
  if (state->cfaRegister > kCRSDwarfReturnAddressRegister) return false;
  *cfa = CRSDwarfUnwindGetRegisterValue(registers, state->cfaRegister) + static_cast<uint64_t>(state->cfaOffset);
  return true;
}

namespace {

// Finds a register's value in the caller from its rule. A failed read or expression gives 0, the
// same as an undefined register, so one lost register does not stop the unwind; if it is the
// return address, pc becomes 0.
uint64_t savedRegister(CRSDwarfReader* reader, const CRSThreadContext* registers, uintptr_t cfa,
                       const CRSDwarfRegisterRule& rule) {
  uint64_t value = 0;
  switch (rule.kind) {
    case CRSDwarfRuleAtCFAOffset:
      // With a CFA of 0x7010 and a rule value of -16, the saved value is read from 0x7000.
      if (!CRSReadMemory(cfa + static_cast<uint64_t>(rule.value), &value, sizeof(value))) {
        CRSSDKLogDebug("Error: Unable to read CFA value\n");
        return 0;
      }
      return value;
    case CRSDwarfRuleValueCFAOffset:
      return cfa + static_cast<uint64_t>(rule.value);
    case CRSDwarfRuleInRegister:
      return CRSDwarfUnwindGetRegisterValue(registers, static_cast<uint64_t>(rule.value));
    case CRSDwarfRuleAtExpression: {
      uint64_t address = 0;
      // The CFA is the starting value on the stack, and the result is an address that still has to
      // be read.
      if (!CRSDwarfEvalulateExpression(reader, static_cast<uintptr_t>(rule.value), registers, cfa, &address)) {
        CRSSDKLogDebug("Error: unable to evaluate expression\n");
        return 0;
      }
      if (!CRSReadMemory(address, &value, sizeof(value))) {
        CRSSDKLogDebug("Error: Unable to read memory computed from expression\n");
        return 0;
      }
      return value;
    }
    case CRSDwarfRuleValueExpression:
      if (!CRSDwarfEvalulateExpression(reader, static_cast<uintptr_t>(rule.value), registers, cfa, &value)) {
        CRSSDKLogDebug("Error: unable to evaluate expression\n");
        return 0;
      }
      return value;
    case CRSDwarfRuleUndefined:
      return 0;
    // A register with no rule would end up here too, but the caller skips those first.
    default:
      CRSSDKLogWarn("Error: Unrecognized register save location 0x%x\n", rule.kind);
      return 0;
  }
}

}  // namespace

// Turns the registers of one frame into those of its caller. *registers changes only when this
// returns true.
bool CRSDwarfUnwindAssignRegisters(CRSDwarfReader* reader, const CRSDwarfState* state, uint64_t returnRegister,
                                   CRSThreadContext* registers, uintptr_t cfa) {
  if (reader == nullptr || state == nullptr || registers == nullptr) {
    CRSSDKLogError("Error: input invalid\n");
    return false;
  }
  // Rules describe the caller in terms of the current frame's registers, so the results go into a
  // copy. Writing in place would let a later rule read a value that an earlier one had already
  // replaced.
  CRSThreadContext updated = *registers;
  for (uint64_t number = 0; number <= kCRSDwarfMaxRegister; ++number) {
    const CRSDwarfRegisterRule& rule = state->registers[number];
    // Without a rule the register still holds the caller's value, and the copy already has it.
    if (rule.kind == CRSDwarfRuleNone) continue;
    // Vector registers (17 and up) are not part of a report; their rules are
    // of no use to the walk.
    if (number > kCRSDwarfReturnAddressRegister && number != returnRegister) continue;
    const uint64_t value = savedRegister(reader, registers, cfa, rule);
    // The value from the return column becomes the caller's pc, whichever column number the CIE
    // names for it.
    const uint64_t target = number == returnRegister ? kCRSDwarfReturnAddressRegister : number;
    if (!CRSDwarfUnwindSetRegisterValue(&updated, target, value)) {
      CRSSDKLogWarn("Error: Unable to restore register value\n");
      return false;
    }
  }
  // A return column without a rule (undefined, or no rule at all) leaves no
  // caller: pc 0 ends the walk.
  if (returnRegister <= kCRSDwarfMaxRegister && state->registers[returnRegister].kind == CRSDwarfRuleNone) {
    updated.rip = 0;
  }
  // On x86-64 the CFA is the caller's stack pointer once the return address is popped. It is set
  // after the loop so that it replaces anything a rule gave for rsp.
  updated.rsp = cfa;
  // If neither value moved, the next step would find the same frame again and the walk would not
  // end. One of them may stay the same.
  if (updated.rsp == registers->rsp && updated.rip == registers->rip) {
    CRSSDKLogWarn("Error: Stack pointer hasn't changed\n");
    CRSSDKLogWarn("Error: PC hasn't changed\n");
    return false;
  }
  *registers = updated;
  return true;
}

namespace {

// Runs the CIE's instructions for the rules common to its functions, then the FDE's up to the pc.
// It changes no registers, so finding the rules and applying them can be separate steps.
bool computeRules(CRSDwarfReader* reader, const CRSDwarfCFIRecord* cfi, uintptr_t pc, CRSDwarfFrameRules* rules) {
  CRSDwarfState initial{};
  // The limit is the largest signed 64-bit value, so that the pc does not cut the CIE's
  // instructions short. There is no earlier state to restore from yet, hence the null.
  if (!CRSDwarfInstructionsEnumerate(reader, &cfi->cie.instructions, &cfi->cie, &initial, nullptr, ~uint64_t{0} >> 1)) {
    CRSSDKLogWarn("Error: Unable to run CIE instructions\n");
    return false;
  }
  // The offset below is unsigned; a pc before the start would wrap to a huge value and run the FDE
  // to its end.
  if (pc < cfi->fde.pcStart) {
    CRSSDKLogWarn("Error: The FDE pcOffset value cannot be negative\n");
    return false;
  }
  // The FDE works on a copy, because initial must stay as the CIE left it for the restore
  // instructions.
  rules->state = initial;
  if (!CRSDwarfInstructionsEnumerate(reader, &cfi->fde.instructions, &cfi->cie, &rules->state, &initial,
                                     pc - cfi->fde.pcStart)) {
    CRSSDKLogWarn("Error: Unable to run FDE instructions\n");
    return false;
  }
  rules->returnRegister = cfi->cie.returnAddressRegister;
  rules->signalFrame = cfi->cie.signalFrame;
  return true;
}

}  // namespace

// Takes one step to the caller with rules that were already found for this pc. The CFA has to come
// first, because it depends on the rsp and rbp that the assignment replaces.
bool CRSDwarfApplyFrameRules(CRSDwarfReader* reader, const CRSDwarfFrameRules* rules, CRSThreadContext* registers) {
  if (reader == nullptr || rules == nullptr || registers == nullptr) return false;
  uintptr_t cfa = 0;
  if (!CRSDwarfGetCFA(reader, &rules->state, registers, &cfa)) {
    CRSSDKLogWarn("Error: failed to get CFA\n");
    return false;
  }
  if (!CRSDwarfUnwindAssignRegisters(reader, &rules->state, rules->returnRegister, registers, cfa)) {
    CRSSDKLogError("Error: Unable to assign DWARF registers\n");
    return false;
  }
  return true;
}

// For a caller that already has the parsed record. It does not check that the pc lies below the
// FDE's end, which CRSDwarfFindFrameRules does.
bool CRSDwarfUnwindComputeRegisters(CRSDwarfReader* reader, const CRSDwarfCFIRecord* cfi,
                                    CRSThreadContext* registers) {
  if (reader == nullptr || cfi == nullptr || registers == nullptr) return false;
  CRSDwarfFrameRules rules;
  return computeRules(reader, cfi, CRSThreadContextGetPC(registers), &rules) &&
         CRSDwarfApplyFrameRules(reader, &rules, registers);
}

// Binary-searches the .eh_frame_hdr table for the last entry that starts at or before pc. The
// entries hold no end address, so a hit may still belong to a function that ends before pc.
bool CRSDwarfLookupFDE(CRSDwarfReader* reader, uintptr_t header, uintptr_t pc, uintptr_t* fde) {
  if (reader == nullptr || fde == nullptr || header < kCRSLowestAddress) return false;
  uintptr_t cursor = header;
  const uint8_t version = CRSDwarfRead8(reader, &cursor);
  const uint8_t ehFramePointerEncoding = CRSDwarfRead8(reader, &cursor);
  const uint8_t countEncoding = CRSDwarfRead8(reader, &cursor);
  const uint8_t tableEncoding = CRSDwarfRead8(reader, &cursor);
  // 0x3b means data-relative signed 32-bit values. The fixed entry size is what lets the search
  // jump straight to an index.
  if (reader->failed || version != 1 || tableEncoding != 0x3b) {
    CRSSDKLogInfo("Unsupported unwind table at %p\n", reinterpret_cast<void*>(header));
    return false;
  }
  // The .eh_frame pointer itself is not needed, but decoding it moves the cursor on to the count.
  if (CRSParseAddressWithEncodingAndAdvance(reader, &cursor, ehFramePointerEncoding) == kCRSDwarfInvalidAddress) {
    return false;
  }
  const uintptr_t count = CRSParseAddressWithEncodingAndAdvance(reader, &cursor, countEncoding);
  // An omitted count decodes as 0 and is refused here, so the search has at least one entry to
  // start from.
  if (count == kCRSDwarfInvalidAddress || count == 0) return false;
  const uintptr_t table = cursor;
  // Entries are {initial location, FDE address}, each datarel signed 32-bit
  // (from the header), sorted by location.
  auto entry = [&](uintptr_t index, unsigned field) -> uintptr_t {
    // An entry takes eight bytes, so field 1 of index 3 is 28 bytes into the table.
    uintptr_t at = table + index * 8 + field * 4;
    // The sign matters because code usually lies on either side of the header: 0xffffff00 means
    // header - 0x100.
    return header + static_cast<uintptr_t>(static_cast<int64_t>(static_cast<int32_t>(CRSDwarfRead32(reader, &at))));
  };
  uintptr_t low = 0, high = count;
  // The wanted entry stays within [low, high). Halving keeps the reads few: 1000 entries take
  // about ten steps, and a count too large for the table is bounded in the same way.
  while (high - low > 1) {
    const uintptr_t middle = low + (high - low) / 2;
    const uintptr_t location = entry(middle, 0);
    // A failed read yields the header's own address, which must not steer the search.
    if (reader->failed) return false;
    if (location <= pc) {
      low = middle;
    } else {
      high = middle;
    }
  }
  const uintptr_t first = entry(low, 0);
  *fde = entry(low, 1);
  // Entry 0 is not compared in the loop, so a pc before the whole table ends with low at 0 and is
  // turned down here.
  return !reader->failed && first <= pc;
}

// Works out the rules for the frame at the registers' pc and leaves the registers alone. Use
// *rules only after a true result.
bool CRSDwarfFindFrameRules(CRSDwarfReader* reader, uintptr_t ehFrameHeader, const CRSThreadContext* registers,
                            CRSDwarfFrameRules* rules) {
  if (reader == nullptr || registers == nullptr || rules == nullptr) return false;
  const uintptr_t pc = CRSThreadContextGetPC(registers);
  uintptr_t fdeAddress = 0;
  if (!CRSDwarfLookupFDE(reader, ehFrameHeader, pc, &fdeAddress)) {
    CRSSDKLogInfo("Unable to lookup unwind info for pc %p\n", reinterpret_cast<void*>(pc));
    return false;
  }
  CRSSDKLogDebug("Trying to read dwarf data at %p\n", reinterpret_cast<void*>(fdeAddress));
  CRSDwarfCFIRecord cfi;
  if (!CRSDwarfParseFDERecord(reader, &cfi.fde, true, &cfi.cie, fdeAddress)) {
    CRSSDKLogError("Unable to init FDE\n");
    return false;
  }
  // The lookup finds the nearest start, so a pc in a gap between functions gets this far. With
  // start 0x1000 and range 0x40, pc 0x1040 is outside; a pc below the start wraps and is refused
  // as well.
  if (pc - cfi.fde.pcStart >= cfi.fde.pcRange) {
    CRSSDKLogInfo("PC %p lies outside its FDE\n", reinterpret_cast<void*>(pc));
    return false;
  }
  if (!computeRules(reader, &cfi, pc, rules)) {
    CRSSDKLogError("Failed to compute DWARF registers\n");
    return false;
  }
  return true;
}

// Finds and applies the rules in one call. When either half fails the registers keep their values,
// so the caller can still try another way to unwind the same frame.
bool CRSDwarfUnwindFrame(CRSDwarfReader* reader, uintptr_t ehFrameHeader, CRSThreadContext* registers) {
  CRSDwarfFrameRules rules;
  return CRSDwarfFindFrameRules(reader, ehFrameHeader, registers, &rules) &&
         CRSDwarfApplyFrameRules(reader, &rules, registers);
}

}  // namespace tessera
