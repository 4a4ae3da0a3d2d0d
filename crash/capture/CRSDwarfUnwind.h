// CRSDwarfUnwind: rebuilding a caller's registers from an image's DWARF
// call-frame information (.eh_frame), found through its .eh_frame_hdr search
// table.
//
// Nothing is read in place: the tables belong to an image that may be
// unmapped behind the image tracking, so every byte comes through the safe
// read, a 256-byte aligned chunk at a time into a window on the caller's
// stack (CRSDwarfReader), and only from within the bounds the reader is
// given (the image's extent). A read outside them or from an unmapped page
// makes the parse fail instead of faulting.
//
// Rows are applied while their location is at or below the pc offset, so a
// fault on a row's first instruction (a stack overflow faults just after
// the `sub rsp`) gets that row's CFA. The caller subtracts 1 from return
// addresses before the lookup, never from a faulting pc.
//
// Instruction and opcode traces are debug-level lines of sdk.log.
//
// Thread-safety: every function is async-signal-safe, allocates nothing and
// keeps its state in the caller's records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash/capture/CRSThreadContext.h"

namespace tessera {

// The error value of pointer decoding.
inline constexpr uintptr_t kCRSDwarfInvalidAddress = ~uintptr_t{0};

struct CRSDwarfReader {
  // Reads outside [lowest, end) fail; 0, 0 allows every readable address.
  uintptr_t lowest = 0;
  uintptr_t end = 0;
  // Set by the first failed read; the values read after it are 0.
  bool failed = false;
  uintptr_t windowStart = 0;
  size_t windowLength = 0;
  uint8_t window[256];
};

void CRSDwarfReaderInit(CRSDwarfReader* reader, uintptr_t lowest, uintptr_t end);

// Cursor readers: each returns the value at *cursor and advances past it.
// A failed read sets reader->failed and returns 0.
uint8_t CRSDwarfRead8(CRSDwarfReader* reader, uintptr_t* cursor);
uint16_t CRSDwarfRead16(CRSDwarfReader* reader, uintptr_t* cursor);
uint32_t CRSDwarfRead32(CRSDwarfReader* reader, uintptr_t* cursor);
uint64_t CRSDwarfRead64(CRSDwarfReader* reader, uintptr_t* cursor);
// At most 8 bytes (56 bits); a longer value is cut and the cursor is left on
// its ninth byte.
uint64_t CRSDwarfReadULEB128(CRSDwarfReader* reader, uintptr_t* cursor);
int64_t CRSDwarfReadSLEB128(CRSDwarfReader* reader, uintptr_t* cursor);
// A 32-bit length, or 0xffffffff followed by the 64-bit one.
uint64_t CRSDwarfReadInitialLength(CRSDwarfReader* reader, uintptr_t* cursor);

// Decodes a pointer of the given encoding: value formats 0x0/0x4/0xc, 0x1,
// 0x2, 0x3, 0x9, 0xa, 0xb; applications absolute (0x00) and pc-relative
// (0x10); indirect (0x80) reads the pointer at the result. 0xff (omitted)
// gives 0 and leaves the cursor. kCRSDwarfInvalidAddress on any error.
uintptr_t CRSParseAddressWithEncodingAndAdvance(CRSDwarfReader* reader, uintptr_t* cursor, uint8_t encoding);

struct CRSDwarfInstructions {
  uint64_t length = 0;
  uintptr_t start = 0;
};

struct CRSDwarfCIERecord {
  uint64_t length = 0;
  uint8_t version = 0;
  char augmentation[8] = {};
  uint8_t pointerEncoding = 0;
  uint8_t lsdaEncoding = 0xff;
  uint8_t personalityEncoding = 0xff;
  uintptr_t personality = 0;
  uint64_t codeAlignFactor = 0;
  int64_t dataAlignFactor = 0;
  uint64_t returnAddressRegister = 0;
  bool signalFrame = false;
  CRSDwarfInstructions instructions;
};

struct CRSDwarfFDERecord {
  uint64_t length = 0;
  uint32_t ciePointer = 0;
  uintptr_t pcStart = 0;
  uintptr_t pcRange = 0;
  CRSDwarfInstructions instructions;
};

struct CRSDwarfCFIRecord {
  CRSDwarfCIERecord cie;
  CRSDwarfFDERecord fde;
};

enum CRSDwarfRuleKind : uint32_t {
  CRSDwarfRuleNone = 0,           // keeps its value
  CRSDwarfRuleAtCFAOffset = 1,    // saved at CFA + value
  CRSDwarfRuleValueCFAOffset = 2, // is CFA + value
  CRSDwarfRuleInRegister = 3,     // saved in register value
  CRSDwarfRuleAtExpression = 4,   // saved at the expression's result
  CRSDwarfRuleValueExpression = 5,// is the expression's result
  CRSDwarfRuleUndefined = 6,      // not recoverable: 0 (ends a walk at the return column)
};

struct CRSDwarfRegisterRule {
  uint32_t kind = CRSDwarfRuleNone;
  int64_t value = 0;
};

inline constexpr uint64_t kCRSDwarfCFAIsExpression = 32;

struct CRSDwarfState {
  uint64_t cfaRegister = 0;
  int64_t cfaOffset = 0;
  uintptr_t cfaExpression = 0;
  CRSDwarfRegisterRule registers[kCRSDwarfMaxRegister + 1];
};

// remember_state nests this deep.
inline constexpr size_t kCRSDwarfStateStackDepth = 8;

bool CRSDwarfParseCIERecord(CRSDwarfReader* reader, CRSDwarfCIERecord* cie, uintptr_t address);
// Parses the FDE at address; with parseCIE, also the CIE it names into cie,
// which otherwise must already hold it.
bool CRSDwarfParseFDERecord(CRSDwarfReader* reader, CRSDwarfFDERecord* fde, bool parseCIE, CRSDwarfCIERecord* cie,
                            uintptr_t address);

// Runs instructions into state until their end or until the location passes
// pcOffset (rows at or below pcOffset apply). initial holds the rules after
// the CIE's instructions, for the restore instructions (none while running
// the CIE's own).
bool CRSDwarfInstructionsEnumerate(CRSDwarfReader* reader, const CRSDwarfInstructions* instructions,
                                   const CRSDwarfCIERecord* cie, CRSDwarfState* state, const CRSDwarfState* initial,
                                   uint64_t pcOffset);

// The CFA of state for registers.
bool CRSDwarfGetCFA(CRSDwarfReader* reader, const CRSDwarfState* state, const CRSThreadContext* registers,
                    uintptr_t* cfa);

// Applies state's rules: the caller's registers, sp = CFA, pc = the return
// column's value. Fails when neither sp nor pc would change.
bool CRSDwarfUnwindAssignRegisters(CRSDwarfReader* reader, const CRSDwarfState* state, uint64_t returnRegister,
                                   CRSThreadContext* registers, uintptr_t cfa);

// Rebuilds registers (rule rows up to the pc of registers) from cfi.
bool CRSDwarfUnwindComputeRegisters(CRSDwarfReader* reader, const CRSDwarfCFIRecord* cfi,
                                    CRSThreadContext* registers);

// Evaluates the expression whose ULEB128 length lies at expression, with
// initial pushed first; reads of memory go through the safe read.
bool CRSDwarfEvalulateExpression(CRSDwarfReader* reader, uintptr_t expression, const CRSThreadContext* registers,
                                 uint64_t initial, uint64_t* result);

// Finds the FDE whose table entry is the last one starting at or below pc
// in the .eh_frame_hdr at header (binary search; the table must be encoded
// datarel signed 32-bit, as linkers write it).
bool CRSDwarfLookupFDE(CRSDwarfReader* reader, uintptr_t header, uintptr_t pc, uintptr_t* fde);

// The rules of one pc, kept so that a repeated pc (a recursion) is unwound
// without parsing its FDE again.
struct CRSDwarfFrameRules {
  CRSDwarfState state;
  uint64_t returnRegister = kCRSDwarfReturnAddressRegister;
  // The frame is a signal trampoline's: the caller's pc is not a return
  // address.
  bool signalFrame = false;
};

// The rules for the pc of registers: the search table, the FDE (pc must lie
// in its range) and its CIE, the instructions up to pc. reader is bounded by
// the caller to the image.
bool CRSDwarfFindFrameRules(CRSDwarfReader* reader, uintptr_t ehFrameHeader, const CRSThreadContext* registers,
                            CRSDwarfFrameRules* rules);
// Applies rules to registers (CFA, then the saved registers).
bool CRSDwarfApplyFrameRules(CRSDwarfReader* reader, const CRSDwarfFrameRules* rules, CRSThreadContext* registers);

// Both in one: the DWARF step for the pc of registers.
bool CRSDwarfUnwindFrame(CRSDwarfReader* reader, uintptr_t ehFrameHeader, CRSThreadContext* registers);

}  // namespace tessera
