/*
 * Holds the process-wide product source and carries one request from creation to a single answer.
 * A request takes its source when created, asks it in start(), and moves the reply to the global
 * queue, where takeDelegate() decides whether anyone is told. The started_ and finished_ flags,
 * guarded by the request's mutex, only ever go from false to true.
 */
#include "platform/payments/ProductsRequest.h"

#include "platform/dispatch/Queue.h"

namespace tessera::payments {

namespace {

std::mutex& sourceMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<ProductSource>& sourceSlot() {
  // Never destroyed: requests may still ask for it while the process exits.
  static auto* source = new std::shared_ptr<ProductSource>;
  return *source;
}

}  // namespace

std::shared_ptr<ProductSource> currentProductSource() {
  std::lock_guard<std::mutex> lock(sourceMutex());
  return sourceSlot();
}

void setCurrentProductSource(std::shared_ptr<ProductSource> source) {
  std::lock_guard<std::mutex> lock(sourceMutex());
  sourceSlot() = std::move(source);
}

std::shared_ptr<ProductsRequest> ProductsRequest::create(std::set<std::string> productIdentifiers) {
  // Fixed here rather than in start(): replacing the source in between does not affect this
  // request.
  std::shared_ptr<ProductSource> source = currentProductSource();
  if (!source) return nullptr;
  return std::shared_ptr<ProductsRequest>(new ProductsRequest(std::move(productIdentifiers), std::move(source)));
}

void ProductsRequest::setDelegate(std::weak_ptr<ProductsRequestDelegate> delegate) {
  base::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<ProductsRequestDelegate> ProductsRequest::takeDelegate() {
  base::MutexLock lock(mutex_);
  if (finished_) return nullptr;
  // Set under the same lock as the check, so only one caller gets past it; a delegate that has
  // already gone still uses up the answer.
  finished_ = true;
  return delegate_.lock();
}

void ProductsRequest::start() {
  {
    base::MutexLock lock(mutex_);
    // A request cancelled before its start never reaches the source.
    if (started_ || finished_) return;
    started_ = true;
  }
  // The reply holds the request, so it lives until its answer is delivered.
  std::shared_ptr<ProductsRequest> self = shared_from_this();
  source_->requestProducts(productIdentifiers_, [self](const ProductsResponse* response,
                                                       const foundation::Error* error) {
    // Copied because the task runs later, when the source's pointers may no longer be valid. A
    // response wins over an error; with neither, the delegate gets a default Error.
    std::optional<ProductsResponse> answer;
    if (response) answer = *response;
    foundation::Error failure = error ? *error : foundation::Error();
    dispatch::Queue::global(dispatch::Priority::Default)->async([self, answer, failure] {
      std::shared_ptr<ProductsRequestDelegate> delegate = self->takeDelegate();
      if (!delegate) return;
      if (answer) {
        delegate->productsRequest(*self, *answer);
      } else {
        delegate->requestDidFailWithError(*self, failure);
      }
    });
  });
}

void ProductsRequest::cancel() {
  base::MutexLock lock(mutex_);
  // The source is not told; its later reply stops at this flag in takeDelegate().
  finished_ = true;
  delegate_.reset();
}

}  // namespace tessera::payments
