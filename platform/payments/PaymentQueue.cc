/*
 * Keeps the list of observers and hands each reported batch to them on the main queue. Two vectors
 * under one mutex hold an observer at the same index: a weak reference for delivery and an address
 * for lookup. Reporting takes a snapshot of the living observers and queues one task for each; the
 * task checks membership again before it calls.
 */
#include "platform/payments/PaymentQueue.h"

#include <algorithm>

#include "platform/dispatch/Queue.h"

namespace tessera::payments {

std::shared_ptr<PaymentQueue> PaymentQueue::defaultQueue() {
  static const std::shared_ptr<PaymentQueue> queue = create();
  return queue;
}

std::shared_ptr<PaymentQueue> PaymentQueue::create() { return std::shared_ptr<PaymentQueue>(new PaymentQueue()); }

void PaymentQueue::addTransactionObserver(const std::shared_ptr<PaymentTransactionObserver>& observer) {
  if (!observer) return;
  base::MutexLock lock(mutex_);
  if (std::find(identities_.begin(), identities_.end(), observer.get()) != identities_.end()) return;
  observers_.push_back(observer);
  identities_.push_back(observer.get());
}

void PaymentQueue::removeTransactionObserver(const PaymentTransactionObserver* observer) {
  base::MutexLock lock(mutex_);
  auto it = std::find(identities_.begin(), identities_.end(), observer);
  if (it == identities_.end()) return;
  // The address's index finds the weak reference, so the third observer to join goes from index 2
  // of both vectors. This erase comes first because erasing from identities_ invalidates the
  // iterator.
  observers_.erase(observers_.begin() + (it - identities_.begin()));
  identities_.erase(it);
}

std::vector<std::shared_ptr<PaymentTransactionObserver>> PaymentQueue::transactionObservers() const {
  base::MutexLock lock(mutex_);
  std::vector<std::shared_ptr<PaymentTransactionObserver>> alive;
  for (const auto& weak : observers_) {
    if (auto observer = weak.lock()) alive.push_back(std::move(observer));
  }
  return alive;
}

bool PaymentQueue::isObserving(const PaymentTransactionObserver* observer) const {
  base::MutexLock lock(mutex_);
  return std::find(identities_.begin(), identities_.end(), observer) != identities_.end();
}

void PaymentQueue::updateTransactions(const PaymentTransactions& transactions) {
  if (transactions.empty()) return;
  std::weak_ptr<PaymentQueue> weakSelf = weak_from_this();
  for (const auto& observer : transactionObservers()) {
    std::weak_ptr<PaymentTransactionObserver> weakObserver = observer;
    // The task owns a copy of the batch, as the caller's vector may be gone when it runs, but
    // holds queue and observer weakly, so a pending batch keeps neither alive.
    dispatch::Queue::main()->async([weakSelf, weakObserver, transactions] {
      std::shared_ptr<PaymentQueue> self = weakSelf.lock();
      std::shared_ptr<PaymentTransactionObserver> target = weakObserver.lock();
      // An observer that left after the batch was reported hears no more.
      if (!self || !target || !self->isObserving(target.get())) return;
      // Called with the mutex released, so an observer may join or leave from inside its callback.
      target->paymentQueue(*self, transactions);
    });
  }
}

}  // namespace tessera::payments
