// RULMutableDictionary: a string-keyed dictionary guarded by its own serial
// queue "RULMutableDictionary", for tables shared between the service clients'
// queues (requests in flight, interceptors, cached values). Values are
// foundation::Value by default; tables of objects name their own value type
// (for example std::shared_ptr<Fetcher>).
//
// Thread safety: any thread may use it. Reads run synchronously on the queue
// and writes asynchronously, so a read sees every write issued before it from
// any thread. REQUIRES: no read is issued from a block already running on this
// dictionary's queue (it would wait for itself).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Value.h"

namespace tessera {

template <typename T = foundation::Value>
class RULMutableDictionary {
 public:
  using Contents = std::map<std::string, T, std::less<>>;

  RULMutableDictionary() : state_(std::make_shared<State>()) {}
  RULMutableDictionary(const RULMutableDictionary&) = delete;
  RULMutableDictionary& operator=(const RULMutableDictionary&) = delete;

  // The value under key, or nothing.
  std::optional<T> objectForKey(const std::string& key) const {
    std::optional<T> result;
    read([&](const Contents& objects) {
      if (auto it = objects.find(key); it != objects.end()) result = it->second;
    });
    return result;
  }
  std::optional<T> objectForKeyedSubscript(const std::string& key) const { return objectForKey(key); }

  size_t count() const {
    size_t n = 0;
    read([&](const Contents& objects) { n = objects.size(); });
    return n;
  }

  // A snapshot of the contents; later writes do not change it.
  Contents dictionary() const {
    Contents copy;
    read([&](const Contents& objects) { copy = objects; });
    return copy;
  }

  // The contents' readable text (see foundation::Value::description()).
  std::string description() const
    requires std::is_same_v<T, foundation::Value>
  {
    foundation::Value::Dictionary copy;
    read([&](const Contents& objects) { copy.insert(objects.begin(), objects.end()); });
    return foundation::Value(std::move(copy)).description();
  }

  // Writes return at once; they run on the queue in the order issued.
  void setObject(T object, const std::string& forKey) {
    write([object = std::move(object), key = forKey](Contents& objects) mutable {
      objects.insert_or_assign(std::move(key), std::move(object));
    });
  }
  // Stores the object, or removes the key when there is none.
  void setObjectForKeyedSubscript(std::optional<T> object, const std::string& key) {
    if (object) {
      setObject(std::move(*object), key);
    } else {
      removeObjectForKey(key);
    }
  }
  void removeObjectForKey(const std::string& key) {
    write([key](Contents& objects) { objects.erase(key); });
  }
  void removeAllObjects() {
    write([](Contents& objects) { objects.clear(); });
  }

 private:
  // Shared with pending writes, so a write queued just before the dictionary
  // goes away still finds its contents.
  struct State {
    Contents objects;
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("RULMutableDictionary");
  };

  template <typename F>
  void read(F&& body) const {
    State& state = *state_;
    state.queue->sync([&] { body(state.objects); });
  }
  template <typename F>
  void write(F&& body) {
    state_->queue->async([state = state_, body = std::forward<F>(body)]() mutable { body(state->objects); });
  }

  std::shared_ptr<State> state_;
};

}  // namespace tessera
