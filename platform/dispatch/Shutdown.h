// Shutdown: the last step of the process's orderly end. Once every part of
// the program has drained and stopped its own queues, the dispatch layer
// stops starting work, so that nothing of ours runs while the process runs
// its exit handlers (which tear down the libraries our blocks call into).
//
// Thread-safety: any thread; only the first call stops anything.
#pragma once

#include <functional>
#include <string>

#include "platform/base/Clock.h"

namespace tessera::dispatch {

class OperationQueue;
class Queue;

// Bounded waits for the steps of the end, where a wedged queue must not hold
// the quit. On the main thread the main queue's blocks run meanwhile (an
// awaited block may wait for one of them). Each returns false when the time
// (seconds) ran out first; giving up leaves nothing behind that matters.
//
// Which main-queue blocks a wait on the main thread runs meanwhile: all of
// them, or only those another thread waits for in a sync (ahead of blocks
// queued before them), so that none of the main thread's own work (a
// window's drawing, through the same GL driver as the awaited blocks) runs
// beside what is awaited; the others stay queued.
enum class MainQueueWork { All, AwaitedOnly };

// Every block submitted to `queue` before the call has run. REQUIRES: as
// Queue::sync; not the main queue.
bool waitForEarlierBlocks(Queue& queue, double timeoutSeconds, MainQueueWork served = MainQueueWork::All);
// `queue` holds no operation.
bool waitForOperations(const OperationQueue& queue, double timeoutSeconds);
// The seconds from now on the current clock until `deadline`; 0 once it
// has passed.
double secondsUntil(base::Clock::TimePoint deadline);

// A layer whose own threads run beside the queues (the URL sessions'
// transfers, the network-route monitor) says how to end them:
// stopStartingWork calls each stopper with the seconds left, once the
// queues have stopped (what the threads hand the queues as they end is kept
// unrun). A stopper returns whether its threads ended. `name` says what it
// ends, for the line that names what holds the end. Any thread.
void addThreadStopper(std::string name, std::function<bool(double secondsLeft)> stopper);

// From now on no block of a queue (the main queue aside, which only the
// main run loop drains), no delayed block and no timer starts any more:
// what is submitted or comes due later is kept and never run. Idle worker
// threads stay parked instead of retiring. Waits up to timeoutSeconds
// (kForever: no limit) for the blocks and timer actions already running to
// return, then ends the other threads through their stoppers; true when
// nothing of ours runs any more, false when the time ran out first.
//
// The blocks already running may still wait for others: a sync onto a
// serial queue goes ahead of the blocks queued there (which will never run),
// and on the main thread the wait runs the main-queue blocks that other
// threads wait for in a sync (and no other main-queue block).
bool stopStartingWork(double timeoutSeconds);

// What of ours still runs, for a line about a stop (or a quit) that ran out
// of time: the main thread's main-queue block and its wait to enter another
// queue, each running block by the label of the queue it holds, each with
// how long it has lasted; a timer action under way, the thread stopper
// being waited for. "" when nothing runs. Any thread.
std::string describeWorkStillRunning();

}  // namespace tessera::dispatch
