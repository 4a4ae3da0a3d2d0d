/*
 * Fetches products from the store and caches the replies. The cache passes its own serial queue to
 * APMProductsRequest as the reply queue; the store's delegate calls end in deliver, which posts
 * the reply there, and the cache merges it and passes it on to the caller's queue. A request
 * started through the static function is kept alive by its own handler until clearInstance breaks
 * that cycle after delivery. While a request is pending, the cache is held only weakly.
 */
#include "measurement/features/APMInAppPurchaseProductCache.h"

#include "measurement/base/APMError.h"
#include "platform/dispatch/Queue.h"

namespace tessera {

// --- APMProductsRequest --------------------------------------------------------------

void APMProductsRequest::requestProductsWithProductIdentifiers(const std::set<std::string>& productIdentifiers,
                                                               std::shared_ptr<dispatch::Queue> queue,
                                                               APMProductsRequestHandler handler) {
  if (!queue || !handler) return;
  std::shared_ptr<APMProductsRequest> request = initWithProductIdentifiers(productIdentifiers);
  if (!request) {
    // The failure also goes through queue, so the handler runs in the same place as for a store
    // reply.
    queue->async([handler] {
      handler({}, {}, apm_errorWithCode(1, "Invalid product identifiers"));
    });
    return;
  }
  // The completion holds the request until its reply has been delivered;
  // clearInstance then drops the completion and with it the request.
  request->requestWithQueue(std::move(queue), [request, handler](const APMProductsByIdentifier& products,
                                                                 const std::set<std::string>& invalid,
                                                                 const foundation::Error& error) {
    handler(products, invalid, error);
  });
}

std::shared_ptr<APMProductsRequest> APMProductsRequest::initWithProductIdentifiers(
    const std::set<std::string>& productIdentifiers) {
  std::shared_ptr<payments::ProductsRequest> request = payments::ProductsRequest::create(productIdentifiers);
  if (!request) return nullptr;
  return std::shared_ptr<APMProductsRequest>(new APMProductsRequest(std::move(request)));
}

void APMProductsRequest::requestWithQueue(std::shared_ptr<dispatch::Queue> queue, APMProductsRequestHandler handler) {
  std::shared_ptr<payments::ProductsRequest> request;
  {
    base::MutexLock lock(mutex_);
    completionHandler_ = std::move(handler);
    queue_ = std::move(queue);
    request = productsRequest_;
  }
  if (!request) return;
  // The delegate, handler and queue are all in place before start, since deliver drops a reply
  // that finds no handler or queue. Both calls are made without mutex_, so a reply that arrives
  // during start can take it.
  request->setDelegate(weak_from_this());
  request->start();
}

void APMProductsRequest::deliver(const APMProductsByIdentifier& products, const std::set<std::string>& invalid,
                                 const foundation::Error& error) {
  APMProductsRequestHandler handler;
  std::shared_ptr<dispatch::Queue> queue;
  {
    base::MutexLock lock(mutex_);
    // Copied, not moved: the stored handler may be what keeps this object alive, and it has to
    // stay until clearInstance.
    handler = completionHandler_;
    queue = queue_;
  }
  if (!handler || !queue) return;
  std::shared_ptr<APMProductsRequest> self = shared_from_this();
  // The block owns copies of the reply, because the references end with the delegate call, and
  // self keeps the object alive until clearInstance has run.
  queue->async([self, handler, products, invalid, error] {
    handler(products, invalid, error);
    self->clearInstance();
  });
}

void APMProductsRequest::productsRequest(payments::ProductsRequest&, const payments::ProductsResponse& response) {
  APMProductsByIdentifier products;
  for (const auto& product : response.products) {
    // Entries that are null or have no identifier are skipped. If an identifier comes twice, the
    // later product wins.
    if (product && !product->productIdentifier.empty()) products[product->productIdentifier] = product;
  }
  std::set<std::string> invalid(response.invalidProductIdentifiers.begin(), response.invalidProductIdentifiers.end());
  deliver(products, invalid, foundation::Error());
}

void APMProductsRequest::requestDidFailWithError(payments::ProductsRequest&, const foundation::Error& error) {
  // A failure carries empty collections, so merging it leaves the cache as it was.
  deliver({}, {}, error);
}

void APMProductsRequest::clearInstance() {
  std::shared_ptr<payments::ProductsRequest> request;
  APMProductsRequestHandler handler;
  {
    base::MutexLock lock(mutex_);
    request = std::move(productsRequest_);
    handler = std::move(completionHandler_);
    // deliver gives up on a null queue, which is how a late reply is ignored.
    queue_.reset();
  }
  // Called without mutex_, so a delegate call made from inside cancel would not block on it.
  if (request) request->cancel();
  // handler (which may hold this object) goes when this scope ends.
}

// --- APMInAppPurchaseProductCache ---------------------------------------------------

APMInAppPurchaseProductCache::APMInAppPurchaseProductCache()
    : lockQueue_(dispatch::Queue::createSerial(kLockQueueLabel)) {}

std::shared_ptr<APMInAppPurchaseProductCache> APMInAppPurchaseProductCache::sharedInstance() {
  // Never destroyed: replies may still arrive while the process exits.
  static auto* instance = new std::shared_ptr<APMInAppPurchaseProductCache>(create());
  return *instance;
}

std::shared_ptr<APMInAppPurchaseProductCache> APMInAppPurchaseProductCache::create() {
  // The private constructor is out of reach for std::make_shared. Shared ownership is needed
  // because requests take weak_from_this.
  return std::shared_ptr<APMInAppPurchaseProductCache>(new APMInAppPurchaseProductCache());
}

std::shared_ptr<const payments::Product> APMInAppPurchaseProductCache::cachedProductForProductIdentifier(
    const std::string& identifier) {
  std::shared_ptr<const payments::Product> product;
  // The result is a shared_ptr copy, so the product stays usable even if a later merge removes it
  // from the cache.
  lockQueue_->sync([&] {
    auto it = validProducts_.find(identifier);
    if (it != validProducts_.end()) product = it->second;
  });
  return product;
}

size_t APMInAppPurchaseProductCache::count() {
  size_t total = 0;
  // Both sizes are read in one block, so no merge can fall between them.
  lockQueue_->sync([&] { total = validProducts_.size() + invalidProductIdentifiers_.size(); });
  return total;
}

// Does not look in the cache first: identifiers already held are asked for again, and the reply
// refreshes them.
void APMInAppPurchaseProductCache::requestProductsWithProductIdentifiers(
    const std::set<std::string>& productIdentifiers, std::shared_ptr<dispatch::Queue> queue,
    APMProductsRequestHandler handler) {
  if (!queue || !handler) return;
  std::weak_ptr<APMInAppPurchaseProductCache> weakSelf = weak_from_this();
  APMProductsRequest::requestProductsWithProductIdentifiers(
      productIdentifiers, lockQueue_,
      [weakSelf, queue, handler](const APMProductsByIdentifier& products, const std::set<std::string>& invalid,
                                 const foundation::Error& error) {
        std::shared_ptr<APMInAppPurchaseProductCache> self = weakSelf.lock();
        if (!self) return;
        // The merge needs no lock because this handler was given lockQueue_ to run on. It comes
        // before the hand-over, so the caller's handler can already look up the new products.
        self->mergeOnLockQueue(products, invalid);
        queue->async([handler, products, invalid, error] { handler(products, invalid, error); });
      });
}

void APMInAppPurchaseProductCache::mergeOnLockQueue(const APMProductsByIdentifier& products,
                                                    const std::set<std::string>& invalid) {
  for (const auto& [identifier, product] : products) validProducts_[identifier] = product;
  // A product the store now calls invalid leaves the cache, and below, an identifier that has
  // become valid leaves the invalid set. Otherwise old entries would linger and count would
  // include the identifier twice.
  for (const std::string& identifier : invalid) validProducts_.erase(identifier);
  invalidProductIdentifiers_.insert(invalid.begin(), invalid.end());
  for (const auto& [identifier, product] : products) invalidProductIdentifiers_.erase(identifier);
  // Past the bound the cache starts over from this reply alone.
  if (validProducts_.size() + invalidProductIdentifiers_.size() > kMaxEntries) {
    // For example, 95 held entries and a reply with 6 new ones make 101, over the bound of 100, so
    // only those 6 remain.
    validProducts_ = products;
    invalidProductIdentifiers_ = invalid;
  }
}

}  // namespace tessera
