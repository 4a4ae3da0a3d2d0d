// ThreadTracer: the registers of threads that did not park for a capture
// (ThreadParking.h), read another way.
//
// A helper process is made with the clone system call itself (sharing our
// memory, so it writes straight into the slots; never fork, which would run
// the process's fork handlers inside a crash handler, nor the C library's
// clone, which a sanitizer runtime wraps with code of its own). The process
// allows it as its tracer (PR_SET_PTRACER, where the kernel asks for that),
// and the helper seizes each unanswered thread, interrupts it and reads its
// registers while the thread stays stopped; it lets the threads go and exits
// when the capture releases it. The helper runs only raw system calls on a
// stack of its own, uninstrumented; it keeps none of our descriptors or
// signal handlers, and a fault ends it at once.
//
// Where tracing is refused (or the helper cannot be made), a thread blocked
// in the kernel still shows its stack and instruction pointers in
// /proc/self/task/<id>/syscall: those two are stored and the slot says so.
// A thread that gives neither keeps RegisterSource::none.
//
// Thread-safety: async-signal-safe; one capture at a time, after
// parkThreads and before releaseParkedThreads.
#pragma once

#include <cstdint>

#include "platform/process/ThreadParking.h"

namespace tessera::process {

// Reads the registers of every kUnanswered slot of slots[0..count), waiting
// for the helper until deadlineNanoseconds (monotonic). Returns how many
// slots got registers (all or stack and pc).
int captureUnansweredThreads(ParkedThread* slots, int count, int64_t deadlineNanoseconds);

// Lets the threads the helper holds go on; the helper ends on its own. The
// crash need not wait for that: the next capture does (at most a second)
// before it makes a helper again. Does nothing when no helper runs.
void releaseTracedThreads();

// Stack and instruction pointer of a thread blocked in the kernel, from
// /proc/self/task/<id>/syscall; false when the thread runs or is gone.
bool readBlockedThreadPointers(long threadId, uint64_t* stackPointer, uint64_t* instructionPointer);

// Makes the next captures skip the tracer and use /proc alone, as on a
// system that refuses tracing.
void refuseTracingForTesting(bool refuse);

// Makes the next helpers fault as they start, before they read anything.
void faultTracingHelperForTesting(bool fault);

}  // namespace tessera::process
