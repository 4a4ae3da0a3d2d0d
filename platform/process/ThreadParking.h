// ThreadParking: the other threads of this process, listed from
// /proc/self/task and stopped for a crash capture.
//
// The capture sends every other thread a reserved real-time signal at once.
// Its handler copies the thread's interrupted registers into a slot the
// caller prepared in advance (no allocation at crash time) and then waits,
// parked, until the capture releases it, so its stack holds still while it
// is walked. A thread that blocks the signal (as some drivers' threads do)
// cannot answer: once answers stop coming for a moment, the capture reads
// each silent thread's blocked set from /proc, and it stops waiting as soon
// as every thread that can answer has (each answer wakes it). One
// deadline covers the rest (stuck in the kernel, exited). Threads left
// without registers are for ThreadTracer.h.
//
// A release lets every parked thread go without waiting for them: the next
// capture first waits until each has left the handler, so a second capture
// right after (an abort following an uncaught exception) finds them all able
// to park again, and a crash returns as soon as its record is written.
//
// Thread-safety: listThreads, readThreadName, parkThreads and
// releaseParkedThreads are async-signal-safe. installParkingHandler runs at
// set-up. One capture at a time: parkThreads refuses while another is
// active.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tessera::process {

// The 23 general registers of the kernel's x86-64 signal frame, in its order.
inline constexpr size_t kParkedRegisterCount = 23;

// How a slot's registers were read.
enum class RegisterSource : int {
  none = 0,
  // All of them: the thread parked, or a tracer stopped it.
  parked = 1,
  traced = 2,
  // Only the stack and instruction pointers the kernel shows for a blocked
  // thread (/proc/self/task/<id>/syscall); the others are unknown, not 0.
  stackAndPC = 3,
};

// A slot's states.
enum ParkedState : int {
  kSlotEmpty = 0,
  kSlotAsked = 1,
  kSlotStored = 2,
  kSlotStoring = 3,
  // Did not park: blocks the signal, gone, or silent past the deadline.
  kSlotUnanswered = 4,
};

struct ParkedThread {
  long threadId = 0;
  std::atomic<int> state{kSlotEmpty};
  RegisterSource source = RegisterSource::none;
  // Bookkeeping of the tracer (ThreadTracer.h): whether it holds the thread
  // and the signal to hand back when it lets go.
  int traced = 0;
  int pendingSignal = 0;
  uint64_t registers[kParkedRegisterCount] = {};
  // A parked thread's own name, read by the thread itself while it parks
  // (one call on its own CPU instead of three file calls on the capture's).
  char name[16] = {};
};

// The real-time signal reserved for parking.
int parkingSignal();

// Installs the parking handler (on the alternate stack when there is one).
// False when sigaction fails.
bool installParkingHandler();

// Writes up to capacity thread ids of this process into threadIds, in the
// kernel's order; returns how many there are in all (more than capacity when
// some did not fit), or -1 when /proc/self/task cannot be read.
int listThreads(long* threadIds, int capacity);

// The thread's name from /proc/self/task/<id>/comm, without its newline,
// terminated within capacity; false (out = "") when it cannot be read.
bool readThreadName(long threadId, char* out, size_t capacity);

// The calling thread's own name (one system call, no file), terminated
// within capacity (at least 16 holds any name); false (out = "") on failure.
bool readCurrentThreadName(char* out, size_t capacity);

// Reads /proc/self/task/<threadId>/<leaf> into out (terminated within
// capacity); the bytes read, or -1.
long readTaskFile(long threadId, const char* leaf, char* out, size_t capacity);

// Whether the thread cannot take signal now: it blocks it while it is
// pending, has exited or is a zombie (its /proc status says so, or is gone).
bool threadCannotTakeSignal(long threadId, int signal);

// Asks every thread of slots[0..count) (except the calling thread, which
// is skipped) to park, and waits until every one that can answer has, or
// deadlineNanoseconds on the monotonic clock has passed. Returns how many
// parked; the others are left kSlotUnanswered. Threads that answer after
// the deadline find the capture closed and go on running.
int parkThreads(ParkedThread* slots, int count, int64_t deadlineNanoseconds);

// Lets the parked threads of the last parkThreads go on (the next
// parkThreads waits, at most a second, until each has left the handler).
void releaseParkedThreads();

}  // namespace tessera::process
