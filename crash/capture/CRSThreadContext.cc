/*
 * Exposes a saved register set through two tables of member pointers, one indexed by DWARF number
 * for the unwinder and one in report order with names. The accessors work on the caller's context
 * and accept a null one: getters then give 0 and setters fail. A getter's 0 can therefore also
 * mean a missing context or a bad index.
 */
#include "crash/capture/CRSThreadContext.h"

#include "crash/capture/CRSSDKLog.h"

namespace tessera {
namespace {

// DWARF number -> member, 0-16.
uint64_t CRSThreadContext::*const kDwarfRegisters[] = {
    &CRSThreadContext::rax, &CRSThreadContext::rdx, &CRSThreadContext::rcx, &CRSThreadContext::rbx,
    &CRSThreadContext::rsi, &CRSThreadContext::rdi, &CRSThreadContext::rbp, &CRSThreadContext::rsp,
    &CRSThreadContext::r8,  &CRSThreadContext::r9,  &CRSThreadContext::r10, &CRSThreadContext::r11,
    &CRSThreadContext::r12, &CRSThreadContext::r13, &CRSThreadContext::r14, &CRSThreadContext::r15,
    &CRSThreadContext::rip,
};

struct NamedRegister {
  const char* name;
  uint64_t CRSThreadContext::*member;
};
// The order differs from the DWARF table, so indexes cannot be exchanged: 1 is rbx here but rdx
// there. Keep the entries equal to kCRSThreadRegisterCount, because a missing one would hold a
// null name and a null member pointer.
const NamedRegister kReportRegisters[kCRSThreadRegisterCount] = {
    {"rax", &CRSThreadContext::rax}, {"rbx", &CRSThreadContext::rbx},       {"rcx", &CRSThreadContext::rcx},
    {"rdx", &CRSThreadContext::rdx}, {"rdi", &CRSThreadContext::rdi},       {"rsi", &CRSThreadContext::rsi},
    {"r8", &CRSThreadContext::r8},   {"r9", &CRSThreadContext::r9},         {"r10", &CRSThreadContext::r10},
    {"r11", &CRSThreadContext::r11}, {"r12", &CRSThreadContext::r12},       {"r13", &CRSThreadContext::r13},
    {"r14", &CRSThreadContext::r14}, {"r15", &CRSThreadContext::r15},       {"rip", &CRSThreadContext::rip},
    {"rsp", &CRSThreadContext::rsp}, {"rbp", &CRSThreadContext::rbp},       {"eflags", &CRSThreadContext::eflags},
};

}  // namespace

const char* CRSThreadContextRegisterName(size_t index) {
  return index < kCRSThreadRegisterCount ? kReportRegisters[index].name : nullptr;
}

uint64_t CRSThreadContextRegisterValue(const CRSThreadContext* context, size_t index) {
  if (context == nullptr || index >= kCRSThreadRegisterCount) return 0;
  return context->*kReportRegisters[index].member;
}

uintptr_t CRSThreadContextGetPC(const CRSThreadContext* context) { return context ? context->rip : 0; }
uintptr_t CRSThreadContextGetSP(const CRSThreadContext* context) { return context ? context->rsp : 0; }
uintptr_t CRSThreadContextGetFP(const CRSThreadContext* context) { return context ? context->rbp : 0; }

// A refused value leaves the old pc in place: 4095 fails, 4096 is stored.
bool CRSThreadContextSetPC(CRSThreadContext* context, uintptr_t value) {
  if (context == nullptr || value < kCRSLowestAddress) return false;
  context->rip = value;
  return true;
}

bool CRSThreadContextSetSP(CRSThreadContext* context, uintptr_t value) {
  if (context == nullptr || value < kCRSLowestAddress) return false;
  context->rsp = value;
  return true;
}

bool CRSThreadContextSetFP(CRSThreadContext* context, uintptr_t value) {
  if (context == nullptr) return false;
  context->rbp = value;
  return true;
}

uint64_t CRSDwarfUnwindGetRegisterValue(const CRSThreadContext* context, uint64_t number) {
  if (context == nullptr) return 0;
  // The bound is inclusive and matches the table's 17 entries, so raising the constant without
  // adding entries would read past the end. Number 7 gives rsp, 16 gives rip, and 17 falls through
  // to the log.
  if (number <= kCRSDwarfReturnAddressRegister) return context->*kDwarfRegisters[number];
  CRSSDKLogWarn("Error: Unrecognized get register number %llu\n", static_cast<unsigned long long>(number));
  return 0;
}

bool CRSDwarfUnwindSetRegisterValue(CRSThreadContext* context, uint64_t number, uint64_t value) {
  if (context == nullptr) return false;
  if (number <= kCRSDwarfReturnAddressRegister) {
    // Unlike CRSThreadContextSetPC and CRSThreadContextSetSP, this stores any value, even into rip
    // or rsp. CRSUnwindNextFrame checks both after the step.
    context->*kDwarfRegisters[number] = value;
    return true;
  }
  CRSSDKLogWarn("Unrecognized set register number %llu\n", static_cast<unsigned long long>(number));
  return false;
}

}  // namespace tessera
