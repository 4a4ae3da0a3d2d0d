// Product details for purchase events: the cache of products by identifier
// (APMInAppPurchaseProductCache), filled from the store when a purchase
// names a product it does not hold, and one store request for a set of
// identifiers (APMProductsRequest).
//
// Thread-safety: the cache may be used from any thread; its two collections
// are touched only on its serial queue "zoz.revavi.vad.measurement.iap-cache",
// and lookups wait for it. A request's handler runs on the queue its caller
// gave. Not copyable.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Error.h"
#include "platform/payments/ProductsRequest.h"

namespace tessera {

namespace dispatch {
class Queue;
}

using APMProductsByIdentifier = std::map<std::string, std::shared_ptr<const payments::Product>>;
// Products, invalid identifiers, error (unset on success).
using APMProductsRequestHandler = std::function<void(const APMProductsByIdentifier& products,
                                                     const std::set<std::string>& invalidProductIdentifiers,
                                                     const foundation::Error& error)>;

class APMProductsRequest : public payments::ProductsRequestDelegate,
                           public std::enable_shared_from_this<APMProductsRequest> {
 public:
  // Starts a store request whose reply reaches handler on queue; when no
  // request can be made, handler gets no products and the engine error 1
  // "Invalid product identifiers". Nothing happens without queue or
  // handler. The request lives until its reply has been delivered.
  static void requestProductsWithProductIdentifiers(const std::set<std::string>& productIdentifiers,
                                                    std::shared_ptr<dispatch::Queue> queue,
                                                    APMProductsRequestHandler handler);
  // Null when the store request cannot be made.
  static std::shared_ptr<APMProductsRequest> initWithProductIdentifiers(
      const std::set<std::string>& productIdentifiers);
  APMProductsRequest(const APMProductsRequest&) = delete;
  APMProductsRequest& operator=(const APMProductsRequest&) = delete;

  // Keeps the handler and queue and starts the store request.
  void requestWithQueue(std::shared_ptr<dispatch::Queue> queue, APMProductsRequestHandler handler);
  void productsRequest(payments::ProductsRequest& request, const payments::ProductsResponse& response) override;
  void requestDidFailWithError(payments::ProductsRequest& request, const foundation::Error& error) override;
  // Drops the store request, the handler and the queue; a reply after that
  // is ignored.
  void clearInstance();

 private:
  explicit APMProductsRequest(std::shared_ptr<payments::ProductsRequest> request)
      : productsRequest_(std::move(request)) {}
  void deliver(const APMProductsByIdentifier& products, const std::set<std::string>& invalid,
               const foundation::Error& error);

  base::Mutex mutex_;
  std::shared_ptr<payments::ProductsRequest> productsRequest_ GUARDED_BY(mutex_);
  APMProductsRequestHandler completionHandler_ GUARDED_BY(mutex_);
  std::shared_ptr<dispatch::Queue> queue_ GUARDED_BY(mutex_);
};

class APMInAppPurchaseProductCache : public std::enable_shared_from_this<APMInAppPurchaseProductCache> {
 public:
  static constexpr const char* kLockQueueLabel = "zoz.revavi.vad.measurement.iap-cache";
  // Together the two collections hold no more than this after a merge.
  static constexpr size_t kMaxEntries = 100;

  static std::shared_ptr<APMInAppPurchaseProductCache> sharedInstance();
  // A cache of its own (tests).
  static std::shared_ptr<APMInAppPurchaseProductCache> create();
  APMInAppPurchaseProductCache(const APMInAppPurchaseProductCache&) = delete;
  APMInAppPurchaseProductCache& operator=(const APMInAppPurchaseProductCache&) = delete;

  // The cached product, or null.
  std::shared_ptr<const payments::Product> cachedProductForProductIdentifier(const std::string& identifier);
  // Asks the store for the identifiers, merges its reply into the cache and
  // hands the reply to handler on queue. Nothing happens without queue or
  // handler; a cache that is gone when the reply comes calls nobody.
  void requestProductsWithProductIdentifiers(const std::set<std::string>& productIdentifiers,
                                             std::shared_ptr<dispatch::Queue> queue,
                                             APMProductsRequestHandler handler);
  // The number of valid products and invalid identifiers held.
  size_t count();

 private:
  APMInAppPurchaseProductCache();
  void mergeOnLockQueue(const APMProductsByIdentifier& products, const std::set<std::string>& invalid);

  const std::shared_ptr<dispatch::Queue> lockQueue_;
  APMProductsByIdentifier validProducts_;             // on lockQueue_
  std::set<std::string> invalidProductIdentifiers_;  // on lockQueue_
};

}  // namespace tessera
