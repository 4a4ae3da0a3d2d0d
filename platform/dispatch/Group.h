// Group: counts outstanding work so that a caller can wait for all of it or be
// told when it is done.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <memory>

#include "platform/dispatch/Types.h"

namespace tessera::dispatch {

class Queue;

class Group : public std::enable_shared_from_this<Group> {
 public:
  static std::shared_ptr<Group> create();
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // One more piece of outstanding work.
  void enter();
  // One piece of outstanding work is done. REQUIRES: balanced with enter();
  // an unmatched leave() aborts the process with a message.
  void leave();
  // Runs the block asynchronously on q as a member of the group.
  void async(const std::shared_ptr<Queue>& q, Block block);
  // Waits until no work is outstanding. Returns false when the timeout
  // (seconds, or kForever) passed first.
  bool wait(double timeoutSeconds = kForever);
  // Submits the block to q once no work is outstanding (at once if none is).
  void notify(const std::shared_ptr<Queue>& q, Block block);

 private:
  Group();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessera::dispatch
