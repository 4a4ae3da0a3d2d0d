// Crash-time view of the dispatch layer's threads: which queue each thread is
// running, readable from a signal handler without locks or allocation.
//
// Thread safety: the functions here are async-signal-safe and may be called
// from any thread, including inside a signal handler, while other threads
// take up queues, start and end: they copy the label with atomic loads into
// the caller's buffer, take no lock and allocate nothing. Labels longer than
// kQueueLabelCapacity - 1 bytes are cut short.
#pragma once

#include <cstddef>

namespace tessera::dispatch {

constexpr int kQueueLabelCapacity = 128;

// Copies the label of the queue whose block the calling thread runs now into
// out, or "" when none; always terminated. Answers its length.
size_t currentQueueLabelForSignalHandler(char (&out)[kQueueLabelCapacity]);

// The same for another thread of this process, by its kernel thread id;
// "" when that thread runs no queue or is unknown. A thread that is not
// stopped may change its label while it is copied: the copy is then the
// old label, the new one or a mix of the two, never bytes out of bounds.
size_t queueLabelOfThreadForSignalHandler(long threadId, char (&out)[kQueueLabelCapacity]);

}  // namespace tessera::dispatch
