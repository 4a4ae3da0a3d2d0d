// Feeds arbitrary bytes to the call-frame parser, the instruction
// interpreter and the expression machine, with reads bounded to the input:
// none may fault, loop without end or read outside it.
// fuzz-sources: crash/capture/CRSDwarfUnwind.cc crash/capture/CRSThreadContext.cc
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crash/capture/CRSDwarfUnwind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessera;
  if (size < 2) return 0;
  // The input is copied so that it starts at an address the reader accepts.
  std::vector<uint8_t> bytes(data, data + size);
  const uintptr_t start = reinterpret_cast<uintptr_t>(bytes.data());
  const uintptr_t end = start + size;
  uint64_t stack[8] = {};
  CRSThreadContext registers;
  registers.rsp = reinterpret_cast<uintptr_t>(&stack[0]);
  registers.rbp = registers.rsp + 16;
  registers.rip = start + data[0];

  CRSDwarfReader reader;
  CRSDwarfReaderInit(&reader, start, end);
  CRSDwarfCFIRecord cfi;
  if (CRSDwarfParseFDERecord(&reader, &cfi.fde, true, &cfi.cie, start)) {
    CRSDwarfReaderInit(&reader, start, end);
    CRSDwarfUnwindComputeRegisters(&reader, &cfi, &registers);
  }

  // The bytes as instructions of a plain CIE, up to the first byte's offset.
  CRSDwarfCIERecord cie;
  cie.version = 1;
  cie.codeAlignFactor = 1;
  cie.dataAlignFactor = -8;
  cie.returnAddressRegister = 16;
  CRSDwarfState state{};
  CRSDwarfInstructions instructions{size - 1, start + 1};
  CRSDwarfReaderInit(&reader, start, end);
  CRSDwarfInstructionsEnumerate(&reader, &instructions, &cie, &state, nullptr, data[0]);

  // The bytes as an expression.
  uint64_t result = 0;
  CRSDwarfReaderInit(&reader, start, end);
  CRSDwarfEvalulateExpression(&reader, start, &registers, 0, &result);
  return 0;
}
