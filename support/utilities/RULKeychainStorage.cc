/*
 * Keeps a small least-recently-used cache in front of keychain items and runs the work as promise
 * chains over two serial queues, one for each side. A lookup tries the cache, goes to the keychain
 * on a miss, then returns to the cache queue to keep what it decoded. Stores and removals change
 * the cache first and the keychain after it. The queued blocks hold the shared state by pointer,
 * not the store, so the store may be destroyed while they are pending.
 */
#include "support/utilities/RULKeychainStorage.h"

#include "platform/dispatch/Queue.h"
#include "support/utilities/RULKeychainUtils.h"
#include "support/utilities/RULSecureCoding.h"

namespace tessera {
namespace {

using foundation::Error;
using Object = RULKeychainStorage::Object;

constexpr size_t kCacheCountLimit = 5;

}  // namespace

RULKeychainStorage::Cache::Cache(size_t countLimit) : countLimit_(countLimit) {}

Object RULKeychainStorage::Cache::objectForKey(const std::string& key) {
  base::MutexLock lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first != key) continue;
    // Relinks the found node at the front without copying it, which keeps the list in order of
    // use.
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.front().second;
  }
  return nullptr;
}

void RULKeychainStorage::Cache::setObject(Object object, const std::string& forKey) {
  base::MutexLock lock(mutex_);
  // Dropping the old entry first keeps one entry per key, so a rewrite evicts no other key. With a
  // limit of 5 and five keys held, a rewrite goes 5, 4, 5; a sixth key makes 6, and the loop drops
  // the back one.
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == forKey; });
  entries_.emplace_front(forKey, std::move(object));
  while (entries_.size() > countLimit_) entries_.pop_back();
}

void RULKeychainStorage::Cache::removeObjectForKey(const std::string& key) {
  base::MutexLock lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
}

void RULKeychainStorage::Cache::removeAllObjects() {
  base::MutexLock lock(mutex_);
  entries_.clear();
}

RULKeychainStorage::RULKeychainStorage(const std::string& service)
    : RULKeychainStorage(service, std::make_shared<Cache>(kCacheCountLimit)) {}

// The braces fill Shared in declaration order, and both queues have the same type, so swapping
// them would still compile. The cache must not be null: the operations dereference it.
RULKeychainStorage::RULKeychainStorage(const std::string& service, std::shared_ptr<Cache> cache)
    : shared_(std::make_shared<Shared>(Shared{
          dispatch::Queue::createSerial("zoz.rul.KeychainStorage.Keychain"),
          dispatch::Queue::createSerial("zoz.rul.KeychainStorage.InMemoryCache"),
          service,
          std::move(cache),
      })) {}

std::shared_ptr<RPMPromise<Object>> RULKeychainStorage::getObjectForKey(
    const std::string& key, const std::string& objectClass, const std::optional<std::string>& accessGroup) {
  auto shared = shared_;
  auto cached = RPMPromise<Object>::onQueueDo(shared->inMemoryCacheQueue, [shared, key]() -> PromiseResult<Object> {
    // An entry holding null counts as a miss too.
    if (Object object = shared->inMemoryCache->objectForKey(key)) return object;
    // Only a signal that the cache missed; the recovery below replaces it.
    return RPMPromiseCore::promiseError(RPMPromiseErrorCodeValidationFailure);
  });
  // Built on the caller's thread because it is a member call; the recovery block then needs only
  // copies.
  security::ItemQuery query = keychainQueryWithKey(key, accessGroup);
  return cached->recover([shared, key, objectClass, query](const Error&) {
    return readKeychain(shared, key, objectClass, query);
  });
}

std::shared_ptr<RPMPromise<Object>> RULKeychainStorage::getObjectFromKeychainForKey(
    const std::string& key, const std::string& objectClass, const std::optional<std::string>& accessGroup) {
  return readKeychain(shared_, key, objectClass, keychainQueryWithKey(key, accessGroup));
}

std::shared_ptr<RPMPromise<Object>> RULKeychainStorage::readKeychain(std::shared_ptr<Shared> shared, std::string key,
                                                                     std::string objectClass,
                                                                     security::ItemQuery query) {
  auto read = RPMPromise<Object>::onQueueDo(shared->keychainQueue, [objectClass, query]() -> PromiseResult<Object> {
    Error error;
    std::optional<foundation::Value::Data> data = RULKeychainUtils::getItemWithQuery(query, &error);
    // Tested before the data: no data without an error means there is no item, which fulfils with
    // null instead of rejecting.
    if (error.isSet()) return error;
    if (!data) return Object();
    Object object = RULSecureCoding::unarchivedObjectOfClasses({objectClass}, *data, &error);
    if (error.isSet()) return error;
    return object;
  });
  return read->onQueueThen(shared->inMemoryCacheQueue, [shared, key](const Object& object) {
    if (object) shared->inMemoryCache->setObject(object, key);
    return object;
  });
}

std::shared_ptr<RPMPromise<void>> RULKeychainStorage::setObject(Object object, const std::string& forKey,
                                                                const std::optional<std::string>& accessGroup) {
  auto shared = shared_;
  security::ItemQuery query = keychainQueryWithKey(forKey, accessGroup);
  // A lookup made after this call queues behind this step, so it finds the new object without
  // waiting for the keychain.
  auto cached = RPMPromise<void>::onQueueDo(shared->inMemoryCacheQueue, [shared, object, forKey] {
    shared->inMemoryCache->setObject(object, forKey);
  });
  return cached->onQueueThen(shared->keychainQueue, [object, query]() -> PromiseResult<void> {
    Error error;
    // Must precede the archiving, which dereferences the object.
    if (!object) {
      return Error::withDescription(foundation::kFoundationErrorDomain, foundation::kInvalidArgumentError,
                                    "There is no object to store in the keychain");
    }
    std::optional<foundation::Value::Data> data = RULSecureCoding::archivedDataWithRootObject(*object, &error);
    if (!data) {
      // Gives the rejection a reason when the archiver returned nothing and set no error.
      if (!error.isSet()) {
        error = Error::withDescription(foundation::kFoundationErrorDomain, foundation::kArchiveWriteInvalidError,
                                       "The object could not be archived");
      }
      return error;
    }
    if (!RULKeychainUtils::setItem(*data, query, &error)) return error;
    return nullptr;
  });
}

std::shared_ptr<RPMPromise<void>> RULKeychainStorage::removeObjectForKey(
    const std::string& key, const std::optional<std::string>& accessGroup) {
  auto shared = shared_;
  security::ItemQuery query = keychainQueryWithKey(key, accessGroup);
  // With the entry gone first, a failed deletion leaves the next lookup to read the item from the
  // keychain again.
  auto uncached = RPMPromise<void>::onQueueDo(shared->inMemoryCacheQueue,
                                              [shared, key] { shared->inMemoryCache->removeObjectForKey(key); });
  return uncached->onQueueThen(shared->keychainQueue, [query]() -> PromiseResult<void> {
    Error error;
    if (!RULKeychainUtils::removeItemWithQuery(query, &error)) return error;
    return nullptr;
  });
}

// Bypasses the cache queue and relies on the cache's own mutex. It does not wait for queued work,
// so a read or write under way can put its object back afterwards.
void RULKeychainStorage::resetInMemoryCache() { shared_->inMemoryCache->removeAllObjects(); }

security::ItemQuery RULKeychainStorage::keychainQueryWithKey(const std::string& key,
                                                             const std::optional<std::string>& accessGroup) const {
  security::ItemQuery query;
  query.service = shared_->service;
  query.account = key;
  query.accessGroup = accessGroup;
  return query;
}

}  // namespace tessera
