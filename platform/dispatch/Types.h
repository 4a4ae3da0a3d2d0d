// The vocabulary shared by every part of the dispatch layer: the unit of work,
// the priorities of the global queues and the "wait forever" timeout.
// Plain values and aliases; usable from any thread.
#pragma once

#include <functional>

namespace tessera::dispatch {

// A unit of work handed to a queue. Runs exactly once (or never, when the
// queue or source that holds it goes away first).
using Block = std::function<void()>;

// The priorities of the global concurrent queues. Low is the class used for
// long-running "utility" work; Background for work nobody waits on.
enum class Priority { High, Default, Low, Background };

// Timeouts are given in seconds; kForever means "wait without limit".
constexpr double kForever = -1;

}  // namespace tessera::dispatch
