// CRSUnwind: walking one thread's stack from its registers at crash time,
// one frame per call, without symbols, heap or trust in memory.
//
// The first frame is the thread's own pc (a faulting or interrupted
// instruction, used as it stands). Every later frame takes the DWARF step
// of the image that holds the pc (its .eh_frame_hdr table and .eh_frame),
// looking up a return address less 1 so that it lands inside the call; when
// that fails, the frame-pointer step reads [rbp], and for the second frame
// the link-register step first takes the return address at [rsp] (a leaf
// that saved nothing).
//
// A recursion gives the same pc frame after frame: such repeats do not count
// against the 100,000-frame limit but against their own of 1,000,000, and
// reuse the rules parsed for that pc. The walks of one capture also share
// the rules of every pc they have parsed (CRSUnwindClaimSharedRules): idle
// threads wait in the same few functions, so most of their frames need no
// table search at all. All walks of one capture share one
// deadline on the monotonic clock; once it has passed, a walk gives only the
// thread's own pc.
//
// Thread-safety: async-signal-safe, no heap, no lock; the context lives on
// the caller's stack (it is large: keep one per walk, not per thread). Only
// the image table is shared, read without locks.
#pragma once

#include <cstdint>

#include "crash/capture/CRSDwarfUnwind.h"
#include "crash/capture/CRSThreadContext.h"

namespace tessera {

inline constexpr uint32_t kCRSUnwindMaxFrames = 100000;
inline constexpr uint32_t kCRSUnwindMaxRepeatedFrames = 1000000;
// The bound on all walks of one capture.
inline constexpr int64_t kCRSUnwindDefaultTimeLimitNanoseconds = 10'000'000'000;

struct CRSUnwindContext {
  CRSThreadContext registers;
  // Distinct frames produced so far (repeats not counted).
  uint32_t frameCount = 0;
  uintptr_t lastPC = 0;
  // Consecutive frames with the last pc: 0 for its first occurrence.
  uint32_t repeatCount = 0;
  // Repeated frames over the whole walk.
  uint32_t repeatedFrames = 0;
  // The monotonic time after which no frame past the first is produced (0:
  // no bound).
  int64_t deadline = 0;
  // Whether the current pc is a return address (1 is subtracted for the
  // lookup) rather than a faulting or interrupted instruction.
  bool pcIsReturnAddress = false;
  // The rules parsed for cachedPC.
  bool cacheValid = false;
  uintptr_t cachedPC = 0;
  CRSDwarfFrameRules cachedRules;
  // Set by the capture that claimed the shared rules: this walk reads and
  // fills them.
  bool sharedRules = false;
};

// The rules shared by the walks of one capture. Claiming clears them; false
// when another capture holds them (its walks then parse every frame on
// their own). The claimant releases them when its walks are done.
bool CRSUnwindClaimSharedRules();
void CRSUnwindReleaseSharedRules();

// The deadline of a capture that starts now with the given bound.
int64_t CRSUnwindDeadline(int64_t limitNanoseconds);

// Clears context and starts a walk from registers. False for a missing
// context or registers.
bool CRSUnwindInit(CRSUnwindContext* context, const CRSThreadContext* registers, int64_t deadline);

// Advances to the next frame: after a true, CRSUnwindGetPC is the frame's pc
// (and CRSUnwindGetRepeatCount says whether it repeats the one before).
// False ends the walk; the frames before it stay valid.
bool CRSUnwindNextFrame(CRSUnwindContext* context);

uintptr_t CRSUnwindGetPC(const CRSUnwindContext* context);
uint32_t CRSUnwindGetRepeatCount(const CRSUnwindContext* context);

// pc and rbp from the frame record at rbp; sp past it. With tryLinkRegister,
// the link-register step is tried first.
bool CRSUnwindWithFramePointer(CRSThreadContext* registers, bool tryLinkRegister);
// pc from the return address at [rsp]; sp moves past it, rbp stays.
bool CRSUnwindWithLRRegister(CRSThreadContext* registers);

}  // namespace tessera
