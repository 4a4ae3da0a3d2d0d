// ThreadParking: the other threads of this process, listed from
// /proc/self/task and stopped for a crash capture.
//
// The capture sends every other thread a reserved real-time signal at once.
// Its handler copies the thread's interrupted registers into a slot the
// caller prepared in advance (no allocation at crash time) and then waits,
// parked, until the capture releases it, so its stack holds still while it
// is walked. One deadline covers all threads: a thread that has not answered
// by then (signals blocked, exited, stuck in the kernel) keeps an empty slot.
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

struct ParkedThread {
  long threadId = 0;
  // 0 empty, 1 asked, 2 registers stored (parked), 3 storing.
  std::atomic<int> state{0};
  uint64_t registers[kParkedRegisterCount] = {};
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

// Asks every thread of slots[0..count) (except the calling thread, which
// is skipped) to park, and waits until all have or deadlineNanoseconds on
// the monotonic clock has passed. Returns how many parked. Threads that
// answer after the deadline find the capture closed and go on running.
int parkThreads(ParkedThread* slots, int count, int64_t deadlineNanoseconds);

// Lets the parked threads of the last parkThreads go on.
void releaseParkedThreads();

}  // namespace tessera::process
