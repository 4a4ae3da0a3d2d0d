// A store catalogue for tests: a product source that answers product
// requests from a table (asked identifiers it lacks come back invalid), or
// fails every request with a given error, and counts what it was asked.
// ProductTableScope installs one as the current source for its lifetime.
//
// Header only. Thread-safe: requests arrive on any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Decimal.h"
#include "platform/payments/ProductsRequest.h"

namespace tessera::test {

// A product with a price in currency units ("0.99").
inline payments::Product product(const std::string& identifier, const std::string& price,
                                 const std::string& currency = "EUR", const std::string& title = "") {
  payments::Product product;
  product.productIdentifier = identifier;
  product.price = foundation::Decimal::fromString(price);
  product.currencyCode = currency;
  if (!title.empty()) product.localizedTitle = title;
  return product;
}

class ProductTable final : public payments::ProductSource {
 public:
  explicit ProductTable(const std::vector<payments::Product>& products = {}) {
    for (const auto& product : products) add(product);
  }

  void add(const payments::Product& product) {
    base::MutexLock lock(mutex_);
    products_[product.productIdentifier] = std::make_shared<const payments::Product>(product);
  }
  // Every later request fails with error (nullopt: answers again).
  void failWith(std::optional<foundation::Error> error) {
    base::MutexLock lock(mutex_);
    failure_ = std::move(error);
  }
  std::vector<std::set<std::string>> requests() const {
    base::MutexLock lock(mutex_);
    return requests_;
  }

  void requestProducts(const std::set<std::string>& productIdentifiers, Reply reply) override {
    payments::ProductsResponse response;
    std::optional<foundation::Error> failure;
    {
      base::MutexLock lock(mutex_);
      requests_.push_back(productIdentifiers);
      failure = failure_;
      for (const std::string& identifier : productIdentifiers) {
        auto it = products_.find(identifier);
        if (it != products_.end()) {
          response.products.push_back(it->second);
        } else {
          response.invalidProductIdentifiers.push_back(identifier);
        }
      }
    }
    if (failure) {
      reply(nullptr, &*failure);
    } else {
      reply(&response, nullptr);
    }
  }

 private:
  mutable base::Mutex mutex_;
  std::map<std::string, std::shared_ptr<const payments::Product>> products_ GUARDED_BY(mutex_);
  std::optional<foundation::Error> failure_ GUARDED_BY(mutex_);
  std::vector<std::set<std::string>> requests_ GUARDED_BY(mutex_);
};

// The table is the store while the scope lasts; then there is none again.
class ProductTableScope {
 public:
  explicit ProductTableScope(const std::vector<payments::Product>& products = {})
      : table_(std::make_shared<ProductTable>(products)) {
    payments::setCurrentProductSource(table_);
  }
  ~ProductTableScope() { payments::setCurrentProductSource(nullptr); }
  ProductTableScope(const ProductTableScope&) = delete;
  ProductTableScope& operator=(const ProductTableScope&) = delete;

  ProductTable& table() { return *table_; }

 private:
  std::shared_ptr<ProductTable> table_;
};

}  // namespace tessera::test
