// Crash-time view of the dispatch layer's threads: which queue each thread is
// running, readable from a signal handler without locks or allocation.
//
// Thread safety: the functions here are async-signal-safe and may be called
// from any thread, including inside a signal handler. Labels longer than
// kQueueLabelCapacity - 1 bytes are cut short.
#pragma once

namespace tessera::dispatch {

constexpr int kQueueLabelCapacity = 128;

// The label of the queue whose block the calling thread runs now, or "" when
// none. The pointer names a fixed buffer owned by the calling thread; it is
// always terminated within kQueueLabelCapacity bytes.
const char* currentQueueLabelForSignalHandler();

// The same for another thread of this process, by its kernel thread id;
// "" when that thread runs no queue or is unknown. The buffer's content may
// change while read if that thread is not stopped.
const char* queueLabelOfThreadForSignalHandler(long threadId);

}  // namespace tessera::dispatch
