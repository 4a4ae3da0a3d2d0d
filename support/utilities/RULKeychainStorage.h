// RULKeychainStorage: secure-codable objects kept in the keychain as
// generic-password items of one service, one item per key (the item's
// account), with a small in-memory cache in front. Every operation returns a
// promise, so callers never wait for the keychain.
//
// An item's data is the object's secure keyed archive; it is added accessible
// after first unlock, this device only, and later writes replace only its
// data. The cache holds the last object read or written under each key (at
// most five, the least recently used going first) and is keyed by key alone,
// so two access groups with the same key share one entry. A failed write
// leaves the new object in the cache.
//
// Thread safety: any thread may call. The cache is touched on the queue
// "zoz.rul.KeychainStorage.InMemoryCache" (resetInMemoryCache excepted), the
// keychain only on "zoz.rul.KeychainStorage.Keychain", so one store's keychain
// calls run one at a time in the order they reached that queue. A read that
// misses the cache continues on the promises' default queue (the main queue)
// before it goes to the keychain.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/security/Keychain.h"
#include "support/promises/RPMPromise.h"

namespace tessera {

namespace dispatch {
class Queue;
}

class RULKeychainStorage {
 public:
  using Object = std::shared_ptr<foundation::Archivable>;

  // The in-memory cache: objects by key, at most countLimit of them; storing
  // one more evicts the least recently used. Safe to use from any thread.
  class Cache {
   public:
    explicit Cache(size_t countLimit);
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    Object objectForKey(const std::string& key);
    void setObject(Object object, const std::string& forKey);
    void removeObjectForKey(const std::string& key);
    void removeAllObjects();

   private:
    size_t countLimit_;
    base::Mutex mutex_;
    std::list<std::pair<std::string, Object>> entries_ GUARDED_BY(mutex_);  // most recently used first
  };

  // A store of the service's items with a cache of five objects.
  explicit RULKeychainStorage(const std::string& service);
  // A store of the service's items in front of the given cache.
  RULKeychainStorage(const std::string& service, std::shared_ptr<Cache> cache);
  RULKeychainStorage(const RULKeychainStorage&) = delete;
  RULKeychainStorage& operator=(const RULKeychainStorage&) = delete;

  // The object under key: from the cache when there, else decoded from the
  // keychain item as objectClass (a registered archive class name) and then
  // cached. Fulfils with null when no item exists (null is not cached);
  // rejects with the keychain or decoding error.
  std::shared_ptr<RPMPromise<Object>> getObjectForKey(const std::string& key, const std::string& objectClass,
                                                      const std::optional<std::string>& accessGroup);

  // Caches the object, archives it and adds or updates the item. Fulfils
  // (with nothing) on success; rejects with the archiving or keychain error,
  // leaving the keychain unchanged.
  std::shared_ptr<RPMPromise<void>> setObject(Object object, const std::string& forKey,
                                              const std::optional<std::string>& accessGroup);

  // Drops the cached object and deletes the item. Fulfils (with nothing) also
  // when there was no item; rejects with the keychain error.
  std::shared_ptr<RPMPromise<void>> removeObjectForKey(const std::string& key,
                                                       const std::optional<std::string>& accessGroup);

  // The second half of getObjectForKey: reads the keychain only, caching a
  // non-null result.
  std::shared_ptr<RPMPromise<Object>> getObjectFromKeychainForKey(const std::string& key,
                                                                  const std::string& objectClass,
                                                                  const std::optional<std::string>& accessGroup);

  // Empties the cache at once, on the caller's thread.
  void resetInMemoryCache();

  // The item query: this service, account = key, and the access group when
  // one is given.
  security::ItemQuery keychainQueryWithKey(const std::string& key,
                                           const std::optional<std::string>& accessGroup) const;

  const std::string& service() const { return shared_->service; }

 private:
  // What the operations' blocks need, kept alive by them while they run.
  struct Shared {
    std::shared_ptr<dispatch::Queue> keychainQueue;
    std::shared_ptr<dispatch::Queue> inMemoryCacheQueue;
    std::string service;
    std::shared_ptr<Cache> inMemoryCache;
  };
  static std::shared_ptr<RPMPromise<Object>> readKeychain(std::shared_ptr<Shared> shared, std::string key,
                                                          std::string objectClass, security::ItemQuery query);
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessera
