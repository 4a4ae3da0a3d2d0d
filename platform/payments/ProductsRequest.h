// Products and product requests: what the store says about the things an
// application sells (identifier, price with its currency, title, the
// introductory offer) and the request that asks it for a set of
// identifiers.
//
// Where the answers come from is the product source, the store's catalogue.
// This system has no store: until something installs a source
// (setCurrentProductSource; a test installs a table), no product request
// can be made and ProductsRequest::create answers null. A source answers
// each request once, from any thread.
//
// Thread-safety: every function and method may be called from any thread.
// A request tells its delegate once, on the default global queue: the
// response, or the source's error. A started request keeps itself alive
// until its answer has been delivered or it was cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Decimal.h"
#include "platform/foundation/Error.h"

namespace tessera::payments {

// How an introductory offer is paid.
enum class ProductDiscountPaymentMode : int64_t {
  PayAsYouGo = 0,
  PayUpFront = 1,
  FreeTrial = 2,
};

// A product's introductory offer. A plain value.
struct ProductDiscount {
  std::optional<foundation::Decimal> price;
  ProductDiscountPaymentMode paymentMode = ProductDiscountPaymentMode::PayAsYouGo;
};

// One product as the store describes it. A plain value; shared read-only
// between queues as std::shared_ptr<const Product>.
struct Product {
  std::string productIdentifier;
  // In units of the currency (0.99), absent when the store gave none.
  std::optional<foundation::Decimal> price;
  // The ISO code of the price locale's currency ("EUR").
  std::optional<std::string> currencyCode;
  std::optional<std::string> localizedTitle;
  std::optional<ProductDiscount> introductoryPrice;
};

using Products = std::vector<std::shared_ptr<const Product>>;

// The answer to one product request: the products the store knows, and the
// asked identifiers it does not.
struct ProductsResponse {
  Products products;
  std::vector<std::string> invalidProductIdentifiers;
};

// The store's catalogue. Implementations must be safe to call from any
// thread.
class ProductSource {
 public:
  virtual ~ProductSource() = default;
  // Answers once, from any thread: a response, or an error (then response
  // is null).
  using Reply = std::function<void(const ProductsResponse* response, const foundation::Error* error)>;
  virtual void requestProducts(const std::set<std::string>& productIdentifiers, Reply reply) = 0;
};

// The source product requests use; null when there is none (no store).
std::shared_ptr<ProductSource> currentProductSource();
// Replaces the source; null removes it. Requests already started keep the
// source they started with.
void setCurrentProductSource(std::shared_ptr<ProductSource> source);

class ProductsRequest;

// The role of an object that wants the answer of a product request.
class ProductsRequestDelegate {
 public:
  virtual ~ProductsRequestDelegate() = default;
  virtual void productsRequest(ProductsRequest& request, const ProductsResponse& response) = 0;
  virtual void requestDidFailWithError(ProductsRequest& request, const foundation::Error& error) = 0;
};

class ProductsRequest : public std::enable_shared_from_this<ProductsRequest> {
 public:
  // A request for the identifiers, or null when no request can be made
  // (there is no product source).
  static std::shared_ptr<ProductsRequest> create(std::set<std::string> productIdentifiers);
  ProductsRequest(const ProductsRequest&) = delete;
  ProductsRequest& operator=(const ProductsRequest&) = delete;

  const std::set<std::string>& productIdentifiers() const { return productIdentifiers_; }
  // Held weakly: a delegate that is gone hears nothing.
  void setDelegate(std::weak_ptr<ProductsRequestDelegate> delegate);
  // Asks the source. Only the first call does anything.
  void start();
  // The delegate hears nothing more from this request.
  void cancel();

 private:
  ProductsRequest(std::set<std::string> productIdentifiers, std::shared_ptr<ProductSource> source)
      : productIdentifiers_(std::move(productIdentifiers)), source_(std::move(source)) {}
  // The delegate to tell, once; null after cancel or an earlier answer.
  std::shared_ptr<ProductsRequestDelegate> takeDelegate();

  const std::set<std::string> productIdentifiers_;
  const std::shared_ptr<ProductSource> source_;
  base::Mutex mutex_;
  std::weak_ptr<ProductsRequestDelegate> delegate_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
};

}  // namespace tessera::payments
