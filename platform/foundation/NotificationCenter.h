// NotificationCenter: in-process broadcast of named notifications
// {name, object, userInfo}. Observers register a block for a name (or every
// name) and an object filter (or every object); each post calls every
// matching block, synchronously on the posting thread or, when the observer
// gave a queue, asynchronously on that queue.
//
// Thread-safety: every method may be called from any thread, also from inside
// an observer's block (adding, removing, posting). Blocks run without any lock
// of the center held.
//
// Removal: once removeObserver() returns, the observer's block is not started
// again, also for posts already in flight and deliveries already queued. A
// call of the block that is running on another thread when removeObserver()
// is called is waited for; a block may remove its own observer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Value.h"

namespace tessera::dispatch {
class Queue;
}

namespace tessera::foundation {

struct Notification {
  std::string name;
  // Identity of the sender (compared, never dereferenced); may be null.
  const void* object = nullptr;
  // A dictionary or null.
  Value userInfo;
};

// The handle addObserver() returns; pass it to removeObserver(). Opaque.
class NotificationObserver;
using NotificationObserverToken = std::shared_ptr<NotificationObserver>;

class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process-wide center.
  static std::shared_ptr<NotificationCenter> defaultCenter();

  // Calls block for every posted notification whose name equals name (an
  // empty name matches every name) and whose object equals object (a null
  // object matches every sender). With a queue, each call is queued there
  // with async(); without one, it runs on the posting thread before post()
  // returns. The observer stays registered until removeObserver(), whether or
  // not the token is kept.
  NotificationObserverToken addObserver(std::string name, const void* object,
                                        std::shared_ptr<dispatch::Queue> queue, Block block);
  // Unregisters the observer (see the header comment). A null or already
  // removed token is ignored.
  // REQUIRES: the caller holds nothing that a running call of this observer's
  // block waits for (the call is waited for when it runs on another thread).
  void removeObserver(const NotificationObserverToken& token);

  void post(const Notification& notification);
  void post(std::string name, const void* object = nullptr, Value userInfo = Value());

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessera::foundation
