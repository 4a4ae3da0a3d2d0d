// CRSThreadContext: the registers of one thread at crash time, in the order
// the kernel's x86-64 signal frame stores its general registers, so a
// machine context copies in as one block. The walker and the thread writer
// read and rewrite it frame by frame.
//
// DWARF numbers registers its own way on x86-64: 0 rax, 1 rdx, 2 rcx, 3 rbx,
// 4 rsi, 5 rdi, 6 rbp, 7 rsp, 8-15 r8-r15, and 16, the return-address column,
// is the pc. x86-64 has no pointer authentication, so pc, sp and fp are
// returned as stored.
//
// Thread-safety: plain data; every function is async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera {

struct CRSThreadContext {
  uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
  uint64_t rdi = 0, rsi = 0, rbp = 0, rbx = 0, rdx = 0, rax = 0, rcx = 0, rsp = 0, rip = 0;
  uint64_t eflags = 0;
  // The exception state of a fault: segment word, error code, trap number,
  // signal mask word, fault address.
  uint64_t csgsfs = 0, err = 0, trapno = 0, oldmask = 0, cr2 = 0;
};
static_assert(sizeof(CRSThreadContext) == 23 * sizeof(uint64_t), "one block of the kernel's 23 general registers");

// The registers a report lists, in order, with their names.
inline constexpr size_t kCRSThreadRegisterCount = 18;
// "rax" ... "r15", "rip", "rsp", "rbp", "eflags" in report order; names[i] goes with
// CRSThreadContextRegisterValue(context, i).
const char* CRSThreadContextRegisterName(size_t index);
uint64_t CRSThreadContextRegisterValue(const CRSThreadContext* context, size_t index);

// The last DWARF register a rule can name; the return-address column.
inline constexpr uint64_t kCRSDwarfMaxRegister = 31;
inline constexpr uint64_t kCRSDwarfReturnAddressRegister = 16;

// 0 for a missing context.
uintptr_t CRSThreadContextGetPC(const CRSThreadContext* context);
uintptr_t CRSThreadContextGetSP(const CRSThreadContext* context);
uintptr_t CRSThreadContextGetFP(const CRSThreadContext* context);
// False for a missing context or a value below 4096 (never an address).
bool CRSThreadContextSetPC(CRSThreadContext* context, uintptr_t value);
bool CRSThreadContextSetSP(CRSThreadContext* context, uintptr_t value);
// Stores any value: a frame pointer of 0 legitimately ends a chain.
bool CRSThreadContextSetFP(CRSThreadContext* context, uintptr_t value);

// DWARF register 0-16; any other number logs and gives 0 (get) or fails
// (set). Register 16 is the pc.
uint64_t CRSDwarfUnwindGetRegisterValue(const CRSThreadContext* context, uint64_t number);
bool CRSDwarfUnwindSetRegisterValue(CRSThreadContext* context, uint64_t number, uint64_t value);

}  // namespace tessera
