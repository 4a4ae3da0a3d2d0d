/*
 * Walks a stack by rewriting one register set in place, one frame per CRSUnwindNextFrame call.
 * Each step past the first frame tries the DWARF rules for the pc, then falls back to the frame
 * pointer from the registers as they were before. Rules come from the walk's own one-entry cache,
 * then the shared table, then a parse that can fill both. A capture claims the table, sets
 * sharedRules after CRSUnwindInit and releases the claim at the end. The table, pool and counter
 * are plain variables, so walks that share them must run one at a time.
 */
#include "crash/capture/CRSUnwind.h"

#include <atomic>

#include "crash/capture/CRSBinaryImage.h"
#include "crash/capture/CRSSDKLog.h"
#include "platform/process/SignalSafeIO.h"

namespace tessera {
namespace {

// The shared rules: an open-addressed table of the pcs looked up so far,
// each naming its rules in a pool filled in order (or none: the walk then
// takes the frame-pointer step). A full pool keeps what it has; later pcs
// are parsed each time, as without sharing.
constexpr size_t kSharedKeySlots = 2048;
constexpr size_t kSharedProbes = 32;
constexpr size_t kSharedRuleCount = 512;
constexpr int kNoRules = -1;
struct SharedKey {
  uintptr_t pc = 0;
  int rules = kNoRules;
};
SharedKey sharedKeys[kSharedKeySlots];
CRSDwarfFrameRules sharedRulePool[kSharedRuleCount];
size_t sharedRulesUsed = 0;
std::atomic<bool> sharedRulesClaimed{false};

// The slot of pc, or the free slot where it would go; null when neither is
// within reach.
SharedKey* sharedSlot(uintptr_t pc) {
  // Mixes higher bits of the pc into the slot number: 0x401000 ^ 0x802 is 0x401802, which modulo
  // 2048 is slot 2. A pc of 0 marks a free slot, which is unambiguous because callers have already
  // refused pcs below the lowest address.
  size_t at = (pc ^ (pc >> 11)) % kSharedKeySlots;
  for (size_t probe = 0; probe < kSharedProbes; ++probe, at = (at + 1) % kSharedKeySlots) {
    if (sharedKeys[at].pc == pc || sharedKeys[at].pc == 0) return &sharedKeys[at];
  }
  return nullptr;
}

bool validPCAndSP(const CRSThreadContext& registers) {
  return registers.rip >= kCRSLowestAddress && registers.rsp >= kCRSLowestAddress;
}

// The DWARF step from the image that holds pc (already the lookup pc).
bool unwindWithDwarf(CRSUnwindContext* context) {
  CRSThreadContext& registers = context->registers;
  const uintptr_t pc = registers.rip;
  if (context->cacheValid && context->cachedPC == pc) {
    CRSBinaryImageRuntimeNode node;
    // The rules are reused, but applying them still needs a reader bounded by the image, so the
    // image is looked up again.
    if (!CRSBinaryImageSafeFindImageForAddress(pc, &node)) return false;
    CRSDwarfReader reader;
    CRSDwarfReaderInit(&reader, node.baseAddress, node.baseAddress + node.size);
    return CRSDwarfApplyFrameRules(&reader, &context->cachedRules, &registers);
  }
  SharedKey* shared = context->sharedRules ? sharedSlot(pc) : nullptr;
  if (shared != nullptr && shared->pc == pc) {
    // An earlier walk found no rules for this pc, so the caller goes straight to the frame-pointer
    // step.
    if (shared->rules == kNoRules) return false;
    CRSBinaryImageRuntimeNode node;
    if (!CRSBinaryImageSafeFindImageForAddress(pc, &node)) return false;
    CRSDwarfReader reader;
    CRSDwarfReaderInit(&reader, node.baseAddress, node.baseAddress + node.size);
    // Copied into the walk's own cache because CRSUnwindNextFrame reads signalFrame from there,
    // and a repeat of this pc then hits the first branch.
    context->cachedRules = sharedRulePool[shared->rules];
    context->cacheValid = true;
    context->cachedPC = pc;
    return CRSDwarfApplyFrameRules(&reader, &context->cachedRules, &registers);
  }
  if (shared != nullptr) {
    // The slot is filled as having no rules before the search, so each failing return below leaves
    // that answer for later walks.
    shared->pc = pc;
    shared->rules = kNoRules;
  }
  CRSBinaryImageRuntimeNode node;
  if (!CRSBinaryImageSafeFindImageForAddress(pc, &node)) {
    CRSSDKLogWarn("Unable to find binary for %p\n", reinterpret_cast<void*>(pc));
    return false;
  }
  CRSSDKLogDebug("Binary image for %p at %p\n", reinterpret_cast<void*>(pc),
                 reinterpret_cast<void*>(node.baseAddress));
  if (!CRSBinaryImageNodeHasUnwindInfo(node)) {
    CRSSDKLogInfo("Binary image at %p has no unwind info\n", reinterpret_cast<void*>(node.baseAddress));
    return false;
  }
  // Tables are read only within the image: a garbage offset cannot send the
  // parser elsewhere.
  CRSDwarfReader reader;
  CRSDwarfReaderInit(&reader, node.baseAddress, node.baseAddress + node.size);
  // The parse writes into cachedRules, so a failed one must not leave the old cachedPC vouching
  // for them.
  context->cacheValid = false;
  if (!CRSDwarfFindFrameRules(&reader, node.unwindInfo, &registers, &context->cachedRules)) return false;
  context->cacheValid = true;
  context->cachedPC = pc;
  if (shared != nullptr && sharedRulesUsed < kSharedRuleCount) {
    sharedRulePool[sharedRulesUsed] = context->cachedRules;
    shared->rules = static_cast<int>(sharedRulesUsed++);
  } else if (shared != nullptr) {
    // Nothing was inserted since this slot was taken, so freeing it breaks no other pc's probe
    // sequence.
    shared->pc = 0;  // no room: not remembered as having none
  }
  return CRSDwarfApplyFrameRules(&reader, &context->cachedRules, &registers);
}

}  // namespace

bool CRSUnwindClaimSharedRules() {
  // The acquire pairs with the release store in CRSUnwindReleaseSharedRules, so the last holder's
  // writes are visible before the clearing. A caller that gets false must not release, or it would
  // drop the other capture's claim.
  if (sharedRulesClaimed.exchange(true, std::memory_order_acquire)) return false;
  // The pool needs no clearing: with no keys left, its old entries cannot be reached.
  for (SharedKey& key : sharedKeys) key = SharedKey{};
  sharedRulesUsed = 0;
  return true;
}

void CRSUnwindReleaseSharedRules() { sharedRulesClaimed.store(false, std::memory_order_release); }

int64_t CRSUnwindDeadline(int64_t limitNanoseconds) {
  const int64_t now = process::monotonicNanoseconds();
  // A bound of 0 has already passed; 0 itself means "no bound".
  return limitNanoseconds <= 0 ? (now > 0 ? now : 1) : now + limitNanoseconds;
}

bool CRSUnwindInit(CRSUnwindContext* context, const CRSThreadContext* registers, int64_t deadline) {
  if (context == nullptr || registers == nullptr) return false;
  context->registers = *registers;
  context->frameCount = 0;
  context->lastPC = 0;
  context->repeatCount = 0;
  context->repeatedFrames = 0;
  context->deadline = deadline;
  context->pcIsReturnAddress = false;
  context->cacheValid = false;
  context->cachedPC = 0;
  // Sharing is off after every init, so a claimant must set the flag afterwards. The old
  // cachedRules stay but are ignored while cacheValid is false.
  context->sharedRules = false;
  return true;
}

bool CRSUnwindWithLRRegister(CRSThreadContext* registers) {
  if (registers == nullptr) return false;
  uint64_t returnAddress = 0;
  // Registers change only after both checks pass, so on failure the frame-pointer step starts from
  // the original values.
  if (!CRSReadMemory(registers->rsp, &returnAddress, sizeof(returnAddress)) || returnAddress < kCRSLowestAddress) {
    CRSSDKLogWarn("Error: LR value is invalid\n");
    return false;
  }
  registers->rip = returnAddress;
  registers->rsp += sizeof(returnAddress);
  return true;
}

bool CRSUnwindWithFramePointer(CRSThreadContext* registers, bool tryLinkRegister) {
  if (registers == nullptr) return false;
  if (tryLinkRegister) {
    if (CRSUnwindWithLRRegister(registers)) return true;
    CRSSDKLogWarn("Unable to use LR, skipping\n");
  }
  const uintptr_t fp = registers->rbp;
  // A frame record lies above the stack pointer; one below it is garbage or
  // a loop back down the chain.
  if (fp < registers->rsp) {
    CRSSDKLogWarn("Error: frame pointer %p below the stack pointer\n", reinterpret_cast<void*>(fp));
    return false;
  }
  uint64_t record[2] = {};
  if (!CRSReadMemory(fp, record, sizeof(record))) {
    CRSSDKLogWarn("Error: failed to read memory at address %p\n", reinterpret_cast<void*>(fp));
    return false;
  }
  registers->rbp = record[0];
  registers->rip = record[1];
  // With rbp at 0x7010, the saved rbp is read from 0x7010, the return address from 0x7018, and rsp
  // becomes 0x7020. The next record must then lie at or above that, so a chain of these steps
  // cannot circle back.
  registers->rsp = fp + sizeof(record);
  return true;
}

bool CRSUnwindNextFrame(CRSUnwindContext* context) {
  if (context == nullptr) {
    CRSSDKLogWarn("Error: invalid inputs\n");
    return false;
  }
  CRSThreadContext& registers = context->registers;
  // A produced pc is never 0, so lastPC is 0 only until the first frame has been given.
  const bool first = context->frameCount == 0 && context->repeatCount == 0 && context->lastPC == 0;
  if (!validPCAndSP(registers)) {
    if (first) {
      CRSSDKLogWarn("Cancelling unwind for thread with invalid PC/SP\n");
    } else {
      CRSSDKLogWarn("Error: thread PC/SP invalid before unwind\n");
    }
    return false;
  }
  if (!first) {
    if (context->frameCount >= kCRSUnwindMaxFrames) {
      CRSSDKLogWarn("Exceeded maximum number of frames\n");
      CRSSDKLogError("Failed to advance to the next frame\n");
      return false;
    }
    if (context->deadline != 0 && process::monotonicNanoseconds() >= context->deadline) {
      CRSSDKLogWarn("Stopped unwinding: the time allowed for the capture has passed\n");
      return false;
    }
    if (context->pcIsReturnAddress) registers.rip -= 1;
    const bool secondFrame = context->frameCount == 1 && context->repeatCount == 0;
    // Taken after the subtraction, which is harmless: the fallback replaces rip or ends the walk.
    const CRSThreadContext before = registers;
    bool signalFrame = false;
    if (unwindWithDwarf(context)) {
      // Past a signal frame the pc is the interrupted instruction itself, so the next lookup must
      // not subtract 1.
      signalFrame = context->cachedRules.signalFrame;
    } else {
      registers = before;
      if (registers.rbp == 0) {
        CRSSDKLogWarn("FP is zero, aborting unwind\n");
        return false;
      }
      if (!CRSUnwindWithFramePointer(&registers, secondFrame)) {
        CRSSDKLogError("Unable to use frame pointer\n");
        CRSSDKLogError("Failed to advance to the next frame\n");
        return false;
      }
    }
    context->pcIsReturnAddress = !signalFrame;
  }
  // Ends the walk without a log, as when the outermost frame's return address is 0.
  if (registers.rip < kCRSLowestAddress) return false;
  if (registers.rsp < kCRSLowestAddress) {
    CRSSDKLogWarn("Error: SP (%p) isn't a valid pointer\n", reinterpret_cast<void*>(registers.rsp));
    return false;
  }
  // For pcs A, B, B, B, C, frameCount goes 1, 2, 2, 2, 3 and repeatCount 0, 0, 1, 2, 0, while
  // repeatedFrames ends at 2 because it is not reset.
  if (!first && registers.rip == context->lastPC) {
    if (context->repeatedFrames >= kCRSUnwindMaxRepeatedFrames) {
      CRSSDKLogWarn("Exceeded maximum number of repeated frames\n");
      return false;
    }
    ++context->repeatedFrames;
    ++context->repeatCount;
  } else {
    context->repeatCount = 0;
    ++context->frameCount;
  }
  context->lastPC = registers.rip;
  return true;
}

uintptr_t CRSUnwindGetPC(const CRSUnwindContext* context) { return context ? context->registers.rip : 0; }
uint32_t CRSUnwindGetRepeatCount(const CRSUnwindContext* context) { return context ? context->repeatCount : 0; }

}  // namespace tessera
