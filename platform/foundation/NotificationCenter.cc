/*
 * Hands each posted notification to the observers that match it. The center's list has its own
 * mutex: post() copies the matching observers out under it, then calls them unlocked, directly or
 * through their queue. Each observer has a second mutex, guarding its removed flag and the list of
 * threads inside its block. Removal takes the observer off the list first and marks it second, so
 * a post that had already copied it is still stopped in deliver().
 */
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Queue.h"

namespace tessera::foundation {

class NotificationObserver {
 public:
  NotificationObserver(std::string name, const void* object, std::shared_ptr<dispatch::Queue> queue,
                       NotificationCenter::Block block)
      : name_(std::move(name)), object_(object), queue_(std::move(queue)), block_(std::move(block)) {}

  bool matches(const Notification& notification) const {
    return (name_.empty() || name_ == notification.name) && (!object_ || object_ == notification.object);
  }

  const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }

  // Runs the block unless the observer has been removed.
  void deliver(const Notification& notification) {
    {
      // Check and registration share one lock, so remove() either finds this call in running_ or
      // this call finds removed_ set.
      base::MutexLock lock(mutex_);
      if (removed_) return;
      running_.push_back(std::this_thread::get_id());
    }
    // A destructor calls leave() even when the block throws; an id left in running_ would keep
    // remove() on another thread waiting forever.
    struct Leave {
      NotificationObserver* self;
      ~Leave() { self->leave(); }
    } leave{this};
    // Read without the mutex: block_ is cleared only while running_ is empty, and this thread's id
    // is in it until leave().
    block_(notification);
  }

  // Marks the observer removed and waits for calls running on other threads.
  void remove() {
    base::MutexLock lock(mutex_);
    removed_ = true;
    auto self = std::this_thread::get_id();
    lock.wait(finished_, [&] {
      mutex_.assertHeld();  // the wait runs its predicate locked
      // With running_ = {A, A, B}, thread A waits for B only; waiting for its own calls would
      // never end.
      return std::all_of(running_.begin(), running_.end(), [&](std::thread::id id) { return id == self; });
    });
    // The block may capture the token itself; dropping it breaks that cycle.
    // A call on this thread (the block removing its own observer) is still
    // running it, so the last call to leave drops it instead.
    if (running_.empty()) block_ = nullptr;
  }

 private:
  void leave() {
    // Declared outside the locked scope so that the captures' destructors run after the mutex is
    // released.
    NotificationCenter::Block dropped;
    {
      base::MutexLock lock(mutex_);
      // Erases one entry, not every match: a block that posts to itself is listed twice, and its
      // outer call is still running.
      running_.erase(std::find(running_.begin(), running_.end(), std::this_thread::get_id()));
      if (removed_ && running_.empty()) dropped = std::move(block_);
    }
    finished_.notify_all();
  }

  const std::string name_;
  const void* const object_;
  const std::shared_ptr<dispatch::Queue> queue_;
  NotificationCenter::Block block_;
  base::Mutex mutex_;
  std::condition_variable finished_;
  bool removed_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread::id> running_ GUARDED_BY(mutex_);
};

struct NotificationCenter::State {
  base::Mutex mutex;
  std::vector<NotificationObserverToken> observers GUARDED_BY(mutex);
};

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

NotificationCenter::~NotificationCenter() = default;

std::shared_ptr<NotificationCenter> NotificationCenter::defaultCenter() {
  // Never destroyed: threads may still post while the process exits.
  static auto* center = new std::shared_ptr<NotificationCenter>(std::make_shared<NotificationCenter>());
  return *center;
}

NotificationObserverToken NotificationCenter::addObserver(std::string name, const void* object,
                                                          std::shared_ptr<dispatch::Queue> queue, Block block) {
  auto observer = std::make_shared<NotificationObserver>(std::move(name), object, std::move(queue), std::move(block));
  base::MutexLock lock(state_->mutex);
  state_->observers.push_back(observer);
  return observer;
}

void NotificationCenter::removeObserver(const NotificationObserverToken& token) {
  if (!token) return;
  {
    base::MutexLock lock(state_->mutex);
    auto& observers = state_->observers;
    observers.erase(std::remove(observers.begin(), observers.end(), token), observers.end());
  }
  // Called with the center's mutex released, because the block being waited for may itself post or
  // add observers and need that mutex.
  token->remove();
}

void NotificationCenter::post(const Notification& notification) {
  // Shared copies keep observers alive while blocks change the list; an observer added by a block
  // misses this post.
  std::vector<NotificationObserverToken> matching;
  {
    base::MutexLock lock(state_->mutex);
    for (const auto& observer : state_->observers)
      if (observer->matches(notification)) matching.push_back(observer);
  }
  for (const auto& observer : matching) {
    if (observer->queue()) {
      // Captures copies, since the call may run after post() has returned; deliver() checks for
      // removal at that time.
      observer->queue()->async([observer, notification] { observer->deliver(notification); });
    } else {
      observer->deliver(notification);
    }
  }
}

void NotificationCenter::post(std::string name, const void* object, Value userInfo) {
  post(Notification{std::move(name), object, std::move(userInfo)});
}

}  // namespace tessera::foundation
