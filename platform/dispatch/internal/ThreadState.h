// Per-thread bookkeeping of the dispatch layer: which queues the thread holds
// (a chain of frames, innermost first), the signal-readable label slot, and
// the start-up of the layer's own threads. Internal to platform/dispatch.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tessera::dispatch {
class Queue;
}

namespace tessera::dispatch::internal {

// One queue held by the calling thread. Frames live on the stack of the code
// that runs the block; `outer` is the frame that was innermost before.
struct Frame {
  Queue* queue;
  bool exclusive;  // the thread has the queue to itself (serial or barrier)
  const Frame* outer;
};

const Frame* currentFrame();

// Marks the calling thread as running a block of `queue` for its lifetime.
class FrameScope {
 public:
  FrameScope(Queue& queue, bool exclusive);
  ~FrameScope();
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  Frame frame_;
};

// Starts a detached thread that owns an alternate signal stack and a label
// slot for as long as `body` runs. Throws std::system_error when the system
// refuses a thread.
void startThread(const char* name, std::function<void()> body);

// The kernel id of the calling thread.
long currentThreadId();

// Converts a timeout in seconds into a deadline of the current clock
// (base::Clock); nullopt for kForever (any negative value).
std::optional<std::chrono::steady_clock::time_point> deadlineAfter(double seconds);

}  // namespace tessera::dispatch::internal
