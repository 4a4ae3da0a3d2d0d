/*
 * Tests the unwinder from its smallest reads up to a rebuilt caller: numbers and encoded pointers,
 * CIE and FDE records, the instructions that yield register rules, expressions, and finally the
 * registers themselves. Nearly all input is assembled by hand in a buffer that is read in place,
 * at its real addresses, so pc-relative fields decode as they would in a mapped image. A reader
 * carries the bounds and a failed flag through the calls, and bad input has to show up there or in
 * a false result, not as a fault. The last test leaves hand-made bytes behind and searches the
 * table the linker wrote for this program.
 */
#include "crash/capture/CRSDwarfUnwind.h"

#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace tessera {
namespace {

// Call-frame bytes laid out at fixed addresses, so pc-relative fields can be
// written against the address they will be read from.
class Bytes {
 public:
  // The full size is allocated at once and never grown, so addresses handed out earlier stay valid
  // while bytes are appended. Everything written must fit in 4096 bytes, and below offset 2048
  // where a test keeps a pointer slot there.
  Bytes() : data_(4096, 0) {}
  // The address the next byte will get. Call it just before writing a pc-relative field, whose
  // base is the field's own address.
  uintptr_t here() const { return address(size_); }
  uintptr_t address(size_t offset) const { return reinterpret_cast<uintptr_t>(data_.data()) + offset; }
  size_t size() const { return size_; }
  uint8_t* data() { return data_.data(); }
  Bytes& u8(uint8_t value) {
    data_[size_++] = value;
    return *this;
  }
  // Low byte first, the order in which x86-64 reads it back.
  Bytes& u32(uint32_t value) {
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  Bytes& u64(uint64_t value) {
    for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  // Seven bits to a byte, low group first, with 0x80 set while more follow: 300 becomes 0xac 0x02.
  // The loop tests at the end so that 0 still writes one byte.
  Bytes& uleb(uint64_t value) {
    do {
      uint8_t byte = value & 0x7f;
      value >>= 7;
      u8(byte | (value ? 0x80 : 0));
    } while (value);
    return *this;
  }
  // Stops once the rest is pure sign and bit 0x40 of the last byte agrees with it. -8 fits in
  // 0x78, but 64 needs 0xc0 0x00, because 0x40 alone would read back as -64.
  Bytes& sleb(int64_t value) {
    for (;;) {
      uint8_t byte = value & 0x7f;
      value >>= 7;
      bool done = (value == 0 && !(byte & 0x40)) || (value == -1 && (byte & 0x40));
      u8(byte | (done ? 0 : 0x80));
      if (done) return *this;
    }
  }
  Bytes& raw(std::initializer_list<uint8_t> values) {
    for (uint8_t v : values) u8(v);
    return *this;
  }
  // Patches the 32-bit length at offset to cover everything written after it.
  void closeLength(size_t offset) {
    // The length doesn't count its own four bytes. Call this after the record's last byte, since
    // later ones would fall outside it.
    uint32_t length = static_cast<uint32_t>(size_ - offset - 4);
    std::memcpy(&data_[offset], &length, 4);
  }

 private:
  std::vector<uint8_t> data_;
  size_t size_ = 0;
};

// Zero for both bounds means no bounds; a read of unmapped memory still sets failed.
CRSDwarfReader unboundedReader() {
  CRSDwarfReader reader;
  CRSDwarfReaderInit(&reader, 0, 0);
  return reader;
}

TEST(CRSDwarfReaderTest, NumbersDecodeAndLongValuesAreCut) {
  Bytes bytes;
  bytes.raw({0x80, 0x80, 0x80, 0x80, 0x10});                           // ULEB 0x100000000
  bytes.raw({0x7f});                                                   // SLEB -1
  // The eighth byte's low bit lands at position 7 * 7 = 49 and is the last one used. The ninth
  // would start at bit 56 and is dropped, which leaves the cursor on it.
  bytes.raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x7e});  // 9-byte ULEB
  bytes.u32(0xffffffff).u64(0x100000000ull);                           // 64-bit initial length
  CRSDwarfReader reader = unboundedReader();
  uintptr_t cursor = bytes.address(0);
  EXPECT_EQ(CRSDwarfReadULEB128(&reader, &cursor), 0x100000000ull);
  EXPECT_EQ(CRSDwarfReadSLEB128(&reader, &cursor), -1);
  const uintptr_t longStart = cursor;
  EXPECT_EQ(CRSDwarfReadULEB128(&reader, &cursor), 1ull << 49);
  EXPECT_EQ(cursor, longStart + 8) << "left on the ninth byte";
  // Steps over the unread ninth byte so that the next read starts at the length field.
  cursor += 1;
  // A first word of 0xffffffff says that the real length follows in 64 bits.
  EXPECT_EQ(CRSDwarfReadInitialLength(&reader, &cursor), 0x100000000ull);
  EXPECT_FALSE(reader.failed);
}

TEST(CRSDwarfReaderTest, ReadsOutsideTheBoundsOrUnmappedFailWithoutFault) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mapping = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
  CRSDwarfReader reader;
  CRSDwarfReaderInit(&reader, start, start + 16);
  // Four bytes from start + 12 end exactly on the bound, which is allowed. The next byte is mapped
  // but lies outside, so the bounds alone can make that read fail.
  uintptr_t cursor = start + 12;
  CRSDwarfRead32(&reader, &cursor);
  EXPECT_FALSE(reader.failed);
  CRSDwarfRead8(&reader, &cursor);
  EXPECT_TRUE(reader.failed) << "past the bounds";

  // An image unmapped after it was tracked.
  ::munmap(mapping, page);
  CRSDwarfCIERecord cie;
  // Started again without bounds, so that the missing mapping is the one thing left to stop the
  // parse.
  CRSDwarfReaderInit(&reader, 0, 0);
  EXPECT_FALSE(CRSDwarfParseCIERecord(&reader, &cie, start));
  EXPECT_TRUE(reader.failed);
}

TEST(CRSDwarfReaderTest, PointerEncodings) {
  Bytes bytes;
  // The slot lies next to the bytes: a 32-bit distance reaches it.
  const uint64_t slotValue = 0x123456789aull;
  std::memcpy(bytes.data() + 2048, &slotValue, 8);
  const uintptr_t slot = bytes.address(2048);
  const uintptr_t field = bytes.here();
  bytes.u32(static_cast<uint32_t>(-16));  // 0x1b: pc-relative signed 32-bit
  const uintptr_t indirectField = bytes.here();
  // The distance runs from this field, not from the start of the buffer, and leads to the slot
  // holding the value.
  bytes.u32(static_cast<uint32_t>(slot - indirectField));  // 0x9b
  bytes.raw({0xfe, 0xff});  // 0x0a: signed 16-bit
  bytes.u64(0x100000000ull);  // 0x04
  const uint8_t encodings[] = {0x1b, 0x9b, 0x0a, 0x04};
  // 0x1b gives the field's address minus 16. 0x9b adds the indirect bit, so the result is what the
  // slot holds, not the slot's address. 0xfffe is sign-extended to -2, and 0x04 is taken as it
  // stands.
  const uintptr_t expected[] = {field - 16, 0x123456789aull, static_cast<uintptr_t>(-2), 0x100000000ull};
  CRSDwarfReader reader = unboundedReader();
  uintptr_t cursor = field;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(CRSParseAddressWithEncodingAndAdvance(&reader, &cursor, encodings[i]), expected[i]) << i;
  }
  // The cursor has moved by 4 + 4 + 2 + 8 bytes, the width of each field in turn.
  EXPECT_EQ(cursor, bytes.here());

  const uintptr_t before = cursor;
  EXPECT_EQ(CRSParseAddressWithEncodingAndAdvance(&reader, &cursor, 0xff), 0u);
  EXPECT_EQ(cursor, before) << "omitted moves nothing";
  // 0x05 and 0x0d name no number format; 0x2b and 0x3b have a valid format but ask for a text- or
  // data-relative base. The cursor is put back each time so that every case reads the same mapped
  // bytes.
  for (uint8_t bad : {0x05, 0x0d, 0x2b, 0x3b}) {
    cursor = field;
    EXPECT_EQ(CRSParseAddressWithEncodingAndAdvance(&reader, &cursor, bad), kCRSDwarfInvalidAddress) << int{bad};
  }
  // The format is valid here and the address isn't: a failed read gives the invalid marker as
  // well.
  cursor = 0;
  EXPECT_EQ(CRSParseAddressWithEncodingAndAdvance(&reader, &cursor, 0x03), kCRSDwarfInvalidAddress);
}

// A CIE "zPLR" with an indirect personality, code alignment 1, data
// alignment -8, return column 16, and initial rules CFA = rsp + 8, rip at
// CFA - 8; then an FDE over [pcStart, pcStart + 0x40) with a 0x1b start.
struct CallFrame {
  // cie, fde and pcStart are addresses inside this buffer. A copied frame would still point into
  // the original, so the frame is passed by reference.
  Bytes bytes;
  uintptr_t cie = 0, fde = 0;
  // Within 32 bits of the FDE's field, as code is in an image.
  uintptr_t pcStart = 0;
};

void writeCallFrame(CallFrame& frame, std::initializer_list<uint8_t> fdeInstructions) {
  Bytes& b = frame.bytes;
  // No code stands here; the address just has to lie close enough for a 32-bit distance and beyond
  // the bytes written.
  frame.pcStart = b.address(3072);
  frame.cie = b.here();
  // A placeholder for the length, the zero id that marks a CIE, and version 1.
  b.u32(0).u32(0).u8(1);
  b.raw({'z', 'P', 'L', 'R', 0});
  b.uleb(1).sleb(-8).u8(16);
  b.uleb(7);  // augmentation data: P enc + 4, L enc, R enc
  b.u8(0x9b);
  // Noted before the field is written, because the distance below is measured from it.
  const uintptr_t personalityField = b.here();
  const uint64_t personality = 0xfeedface;
  std::memcpy(b.data() + 2048, &personality, 8);
  b.u32(static_cast<uint32_t>(b.address(2048) - personalityField));
  b.u8(0x1b).u8(0x1b);
  // 0x90 is the offset opcode with register 16 in its low bits. Its operand 1 is multiplied by the
  // data alignment: 1 * -8 puts the return address at CFA - 8.
  b.raw({0x0c, 7, 8, 0x90, 1});  // def_cfa rsp+8; offset r16 at cfa-8
  // The CIE is the first thing in the buffer, so its length field is at offset 0.
  b.closeLength(0);
  const size_t fdeOffset = b.size();
  frame.fde = b.here();
  b.u32(0);
  // An FDE names its CIE by the distance back from this very field; here() is evaluated before the
  // four bytes are written and so gives the field's address.
  b.u32(static_cast<uint32_t>(b.here() - frame.cie));
  const uintptr_t startField = b.here();
  b.u32(static_cast<uint32_t>(frame.pcStart - startField));
  b.u32(0x40);
  b.uleb(0);  // augmentation data: no LSDA
  b.raw(fdeInstructions);
  b.closeLength(fdeOffset);
}

TEST(CRSDwarfParseTest, AugmentedCIEAndFDE) {
  CallFrame frame;
  // A single no-op, which makes the instruction length checked at the end exactly 1.
  writeCallFrame(frame, {0x00});
  CRSDwarfReader reader = unboundedReader();
  CRSDwarfCFIRecord cfi;
  // One call fills both records: the FDE is read at its address and the CIE is reached through its
  // back distance.
  ASSERT_TRUE(CRSDwarfParseFDERecord(&reader, &cfi.fde, true, &cfi.cie, frame.fde));
  EXPECT_STREQ(cfi.cie.augmentation, "zPLR");
  EXPECT_EQ(cfi.cie.personality, 0xfeedfaceu) << "read from the slot the 0x9b field points at";
  EXPECT_EQ(cfi.cie.pointerEncoding, 0x1b);
  EXPECT_EQ(cfi.cie.lsdaEncoding, 0x1b);
  EXPECT_EQ(cfi.cie.dataAlignFactor, -8);
  EXPECT_EQ(cfi.cie.returnAddressRegister, 16u);
  EXPECT_EQ(cfi.fde.pcStart, frame.pcStart) << "relative to the field's own address";
  EXPECT_EQ(cfi.fde.pcRange, 0x40u);
  EXPECT_EQ(cfi.fde.instructions.length, 1u);
}

TEST(CRSDwarfParseTest, MalformedRecordsFail) {
  struct Case {
    const char* name;
    std::vector<uint8_t> cie;
  };
  // Each row holds the length, the zero CIE id, the version, the augmentation string, code
  // alignment 1, data alignment 0x78 (-8) and return column 16, with one thing wrong. In the "zR"
  // row the augmentation length is 0 although R needs a byte, so taking 0x1b would read past it.
  const Case cases[] = {
      {"zero length", {0, 0, 0, 0}},
      {"version 2", {12, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0x78, 16, 0, 0, 0}},
      {"augmentation without z", {12, 0, 0, 0, 0, 0, 0, 0, 1, 'e', 'h', 0, 1, 0x78, 16, 0}},
      {"unknown augmentation letter", {14, 0, 0, 0, 0, 0, 0, 0, 1, 'z', 'Q', 0, 1, 0x78, 16, 1, 0, 0}},
      {"augmentation data past its length", {14, 0, 0, 0, 0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x78, 16, 0, 0x1b, 0}},
      {"bad personality encoding", {16, 0, 0, 0, 0, 0, 0, 0, 1, 'z', 'P', 0, 1, 0x78, 16, 2, 0x05, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Bytes bytes;
    for (uint8_t byte : c.cie) bytes.u8(byte);
    CRSDwarfReader reader = unboundedReader();
    CRSDwarfCIERecord cie;
    EXPECT_FALSE(CRSDwarfParseCIERecord(&reader, &cie, bytes.address(0))) << c.name;
  }
  // An FDE naming no CIE.
  Bytes fde;
  // The second word is the distance back to the CIE. Zero there marks a CIE, so the record can't
  // be an FDE.
  fde.u32(8).u32(0).u32(0);
  CRSDwarfReader reader = unboundedReader();
  CRSDwarfCFIRecord cfi;
  EXPECT_FALSE(CRSDwarfParseFDERecord(&reader, &cfi.fde, true, &cfi.cie, fde.address(0)));
}

// pcOffset is how far the pc lies from the start of the function. The kinds used are 1 for saved
// at CFA + value, 2 for the value CFA + value itself, 3 for held in another register and 6 for
// undefined. Where ok is false the fields after it are not looked at.
struct RuleCase {
  const char* name;
  std::vector<uint8_t> instructions;
  uint64_t pcOffset;
  bool ok;
  uint64_t cfaRegister;
  int64_t cfaOffset;
  uint64_t ruleRegister;
  uint32_t ruleKind;
  int64_t ruleValue;
};

TEST(CRSDwarfInstructionsTest, InstructionsToRules) {
  // The initial rules (the CIE's): CFA rsp+8, rip at CFA-8.
  const RuleCase cases[] = {
      {"a row at location 0 applies at offset 0", {0x0e, 16, 0x41, 0x0e, 24}, 0, true, 7, 16, 16, 1, -8},
      {"rows at or below the pc apply", {0x0e, 16, 0x41, 0x0e, 24, 0x41, 0x0e, 32}, 1, true, 7, 24, 16, 1, -8},
      {"advance_loc1 and 2 scale by code alignment",
       {0x02, 3, 0x0e, 16, 0x03, 0x10, 0x00, 0x0e, 24},
       3,
       true,
       7,
       16,
       16,
       1,
       -8},
      {"offset factored by data alignment", {0x86, 2}, 9, true, 7, 8, 6, 1, -16},
      {"offset_extended_sf", {0x11, 3, 0x7e}, 9, true, 7, 8, 3, 1, 16},
      {"def_cfa_sf and val_offset", {0x12, 6, 0x7e, 0x14, 3, 1}, 9, true, 6, 16, 3, 2, -8},
      {"remember and restore state",
       {0x86, 2, 0x0a, 0x0e, 64, 0xc6, 0x0b},
       9,
       true,
       7,
       8,
       6,
       1,
       -16},
      {"restore brings back the initial rule", {0x90, 3, 0xd0}, 9, true, 7, 8, 16, 1, -8},
      {"restore_extended", {0x90, 3, 0x06, 16}, 9, true, 7, 8, 16, 1, -8},
      {"undefined return column", {0x07, 16}, 9, true, 7, 8, 16, 6, 0},
      {"register", {0x09, 3, 12}, 9, true, 7, 8, 3, 3, 12},
      {"GNU_args_size is skipped", {0x2e, 8, 0x0e, 48}, 9, true, 7, 48, 16, 1, -8},
      {"def_cfa_expression", {0x0f, 2, 0x77, 0x08}, 9, true, 32, 8, 16, 1, -8},
      {"register over 31", {0x08, 32}, 9, false, 0, 0, 0, 0, 0},
      {"offset of register 40", {0xa8, 1}, 9, false, 0, 0, 0, 0, 0},
      {"restore_state without remember", {0x0b}, 9, false, 0, 0, 0, 0, 0},
      {"remember nine deep", {0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a}, 9, false, 0, 0, 0, 0, 0},
      {"unknown opcode", {0x2d}, 9, false, 0, 0, 0, 0, 0},
      {"operand past the end of memory bounds", {0x0c, 0x80}, 9, false, 0, 0, 0, 0, 0},
  };
  CRSDwarfCIERecord cie;
  cie.version = 1;
  cie.codeAlignFactor = 1;
  cie.dataAlignFactor = -8;
  cie.returnAddressRegister = 16;
  // The rules left by the CIE's instructions. They are passed separately from the working state,
  // because the restore opcodes look them up after that state has changed.
  CRSDwarfState initial{};
  initial.cfaRegister = 7;
  initial.cfaOffset = 8;
  initial.registers[16] = {CRSDwarfRuleAtCFAOffset, -8};
  for (const RuleCase& c : cases) {
    Bytes bytes;
    for (uint8_t byte : c.instructions) bytes.u8(byte);
    CRSDwarfReader reader;
    // The bound sits right after the last instruction byte. The buffer goes on with zeros, so
    // without it the cut-off operand 0x80 would be completed from them and accepted.
    CRSDwarfReaderInit(&reader, bytes.address(0), bytes.here());
    CRSDwarfInstructions instructions{bytes.size(), bytes.address(0)};
    // A fresh copy for each case, so no rule carries over from the one before.
    CRSDwarfState state = initial;
    EXPECT_EQ(CRSDwarfInstructionsEnumerate(&reader, &instructions, &cie, &state, &initial, c.pcOffset), c.ok)
        << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(state.cfaRegister, c.cfaRegister) << c.name;
    // With an expression the CFA isn't register plus offset, so the offset column of that row is
    // not compared.
    if (c.cfaRegister != kCRSDwarfCFAIsExpression) {
      EXPECT_EQ(state.cfaOffset, c.cfaOffset) << c.name;
    }
    EXPECT_EQ(state.registers[c.ruleRegister].kind, c.ruleKind) << c.name;
    EXPECT_EQ(state.registers[c.ruleRegister].value, c.ruleValue) << c.name;
  }
}

TEST(CRSDwarfExpressionTest, Expressions) {
  uint64_t memory[2] = {0x1111, 0x22223333};
  CRSThreadContext registers;
  // Register 7 points at memory[0], so breg7 with offset 8 reaches memory[1]. Register 3 holds 5.
  registers.rsp = reinterpret_cast<uintptr_t>(&memory[0]);
  registers.rbx = 5;
  struct Case {
    const char* name;
    std::vector<uint8_t> expression;
    bool ok;
    uint64_t result;
  };
  std::vector<uint8_t> overflow;
  // 100 copies of dup on top of the initial value would make 101 entries, one more than the stack
  // takes.
  for (int i = 0; i < 100; ++i) overflow.push_back(0x12);
  // The length 100 as a ULEB in two bytes: 0x64 with the continuation bit, then zero.
  std::vector<uint8_t> overflowExpression = {0xe4, 0x00};
  overflowExpression.insert(overflowExpression.end(), overflow.begin(), overflow.end());
  // The first byte is the expression's length, and evaluation starts with 100 on the stack. Row
  // one adds 5 and duplicates the sum, so the top is 105. Row four computes rbx + 1 = 6, adds 2,
  // masks with 15 to get 8, swaps it with the initial 100 and compares: they differ, so 1. In the
  // pop row the first plus already lacks a second value. In the last row the length covers the
  // opcode but not its operand.
  const Case cases[] = {
      {"initial value and literals", {3, 0x35, 0x22, 0x12}, true, 100 + 5},
      {"breg and deref", {3, 0x77, 8, 0x06}, true, 0x22223333},
      {"deref_size 2", {4, 0x77, 8, 0x94, 2}, true, 0x3333},
      {"plus_uconst, and, swap, ne", {8, 0x73, 1, 0x23, 2, 0x3f, 0x1a, 0x16, 0x2e}, true, 1},
      {"pops more than pushed", {3, 0x22, 0x22, 0x22}, false, 0},
      {"pushes past 100 values", overflowExpression, false, 0},
      {"deref of an unreadable address", {2, 0x30, 0x06}, false, 0},
      {"deref_size 3", {4, 0x77, 0, 0x94, 3}, false, 0},
      {"unknown opcode", {1, 0xe0}, false, 0},
      {"zero length", {0}, false, 0},
      {"operand past its end", {1, 0x23, 0x05}, false, 0},
  };
  for (const Case& c : cases) {
    Bytes bytes;
    for (uint8_t byte : c.expression) bytes.u8(byte);
    CRSDwarfReader reader = unboundedReader();
    uint64_t result = 0;
    EXPECT_EQ(CRSDwarfEvalulateExpression(&reader, bytes.address(0), &registers, 100, &result), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(result, c.result) << c.name;
    }
  }
}

TEST(CRSDwarfUnwindTest, RebuildsTheCallerAtTheFaultingRow) {
  // push rbp at +1, sub at +4: rows CFA rsp+16 with rbp at CFA-16 from 1.
  CallFrame frame;
  // Advance by 1, set the CFA offset to 16, save rbp at 2 * -8 = CFA - 16.
  writeCallFrame(frame, {0x41, 0x0e, 16, 0x86, 2});
  CRSDwarfReader reader = unboundedReader();
  CRSDwarfCFIRecord cfi;
  ASSERT_TRUE(CRSDwarfParseFDERecord(&reader, &cfi.fde, true, &cfi.cie, frame.fde));

  // With rsp at stack[0] the CFA is rsp + 16, which is stack[2]. The return address is then read
  // from CFA - 8, stack[1], and rbp from CFA - 16, stack[0]. The caller's rsp is the CFA itself.
  uint64_t stack[4] = {0xbbbb, 0x7777000, 0, 0};  // saved rbp, return address
  CRSThreadContext registers;
  // The pc must be used as it is. Looking one byte back, as is usual for a return address, would
  // pick the previous row and find the CFA eight bytes too low.
  registers.rip = frame.pcStart + 1;  // faulted on the row's first instruction
  registers.rsp = reinterpret_cast<uintptr_t>(&stack[0]);
  registers.rbp = 0xaaaa;
  ASSERT_TRUE(CRSDwarfUnwindComputeRegisters(&reader, &cfi, &registers));
  EXPECT_EQ(registers.rip, 0x7777000u);
  EXPECT_EQ(registers.rsp, reinterpret_cast<uintptr_t>(&stack[2]));
  EXPECT_EQ(registers.rbp, 0xbbbbu);

  // At offset 0 only the CIE's rules apply.
  registers.rip = frame.pcStart;
  // Before the push rsp points at the return address, so CFA = rsp + 8 is again stack[2]. No rule
  // covers rbp in this row, so it keeps its value.
  registers.rsp = reinterpret_cast<uintptr_t>(&stack[1]);
  registers.rbp = 0xaaaa;
  ASSERT_TRUE(CRSDwarfUnwindComputeRegisters(&reader, &cfi, &registers));
  EXPECT_EQ(registers.rip, 0x7777000u);
  EXPECT_EQ(registers.rbp, 0xaaaau);

  registers.rip = frame.pcStart - 1;
  EXPECT_FALSE(CRSDwarfUnwindComputeRegisters(&reader, &cfi, &registers)) << "pc before the FDE";
}

// Gives the lookup a function with a known start address; what it computes doesn't matter.
int dwarfTestFunction(int value) { return value * 3 + 1; }

// Passed through the void pointer of dl_iterate_phdr: pc goes in, and the address of the image's
// unwind table header comes out.
struct OwnImage {
  uintptr_t pc = 0;
  uintptr_t header = 0;
};

// The linker's own table: every function of this program is found.
TEST(CRSDwarfUnwindTest, SearchTableFindsTheFunctionsFDE) {
  OwnImage image;
  image.pc = reinterpret_cast<uintptr_t>(&dwarfTestFunction);
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* image = static_cast<OwnImage*>(data);
        uintptr_t header = 0;
        bool holds = false;
        // The table header and the segment holding the pc can come in either order, so both are
        // gathered over the whole loop and the header is kept only if this image turned out to
        // hold the pc.
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_GNU_EH_FRAME) header = start;
          if (segment.p_type == PT_LOAD && image->pc >= start && image->pc < start + segment.p_memsz) holds = true;
        }
        if (holds) image->header = header;
        // A non-zero answer ends the iteration, so no later image is visited.
        return holds ? 1 : 0;
      },
      &image);
  ASSERT_NE(image.header, 0u);
  CRSDwarfReader reader = unboundedReader();
  // The first byte of the function and one inside it must lead to the same FDE; the search is for
  // the last entry at or below the pc, not for an exact match.
  for (uintptr_t pc : {image.pc, image.pc + 1}) {
    uintptr_t fde = 0;
    ASSERT_TRUE(CRSDwarfLookupFDE(&reader, image.header, pc, &fde));
    CRSDwarfCFIRecord cfi;
    ASSERT_TRUE(CRSDwarfParseFDERecord(&reader, &cfi.fde, true, &cfi.cie, fde));
    EXPECT_EQ(cfi.fde.pcStart, image.pc);
    // The pc's distance from the start must be less than the range, which is to say that the FDE
    // really covers it.
    EXPECT_GT(cfi.fde.pcRange, pc - cfi.fde.pcStart);
  }
  uintptr_t fde = 0;
  EXPECT_FALSE(CRSDwarfLookupFDE(&reader, image.header, 4096, &fde)) << "below the first entry";
}

}  // namespace
}  // namespace tessera
