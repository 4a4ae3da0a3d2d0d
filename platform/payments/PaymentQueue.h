// The store's payment queue: the one place where the application learns what
// became of the purchases it asked for. The store side reports transactions
// (purchasing, purchased, failed, restored, deferred) and every observer that
// joined the queue is told about each batch, in the order the observers
// joined. Nothing here sells anything: on this platform the store side is
// whoever calls updateTransactions() (a test, or a store stand-in later).
//
// Observers are held weakly: an observer that goes away simply stops being
// told, so an owner need not leave the queue before it dies (leaving is still
// the polite thing to do).
//
// Thread-safety: every method may be called from any thread. Observers are
// called asynchronously on the main queue, as the platform's store does; a
// batch reaches only the observers present when it was reported.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"

namespace tessera::payments {

// What the application asked to buy.
struct Payment {
  std::string productIdentifier;
  int64_t quantity = 1;
};

enum class PaymentTransactionState : int64_t {
  Purchasing = 0,
  Purchased = 1,
  Failed = 2,
  Restored = 3,
  Deferred = 4,
};

// One transaction as the store reports it. Immutable.
class PaymentTransaction {
 public:
  PaymentTransaction(Payment payment, PaymentTransactionState state, std::optional<std::string> identifier = {},
                     std::optional<foundation::Date> date = {},
                     std::shared_ptr<const PaymentTransaction> originalTransaction = nullptr,
                     std::optional<foundation::Error> error = {})
      : payment_(std::move(payment)), state_(state), identifier_(std::move(identifier)), date_(date),
        originalTransaction_(std::move(originalTransaction)), error_(std::move(error)) {}

  const Payment& payment() const { return payment_; }
  PaymentTransactionState transactionState() const { return state_; }
  // Absent until the store has given the transaction an identifier.
  const std::optional<std::string>& transactionIdentifier() const { return identifier_; }
  const std::optional<foundation::Date>& transactionDate() const { return date_; }
  // For a restored or renewed purchase, the transaction it stems from.
  const std::shared_ptr<const PaymentTransaction>& originalTransaction() const { return originalTransaction_; }
  // Present for a failed transaction.
  const std::optional<foundation::Error>& error() const { return error_; }

 private:
  Payment payment_;
  PaymentTransactionState state_;
  std::optional<std::string> identifier_;
  std::optional<foundation::Date> date_;
  std::shared_ptr<const PaymentTransaction> originalTransaction_;
  std::optional<foundation::Error> error_;
};

using PaymentTransactions = std::vector<std::shared_ptr<const PaymentTransaction>>;

class PaymentQueue;

// The role of an object that wants to hear about transactions.
class PaymentTransactionObserver {
 public:
  virtual ~PaymentTransactionObserver() = default;
  // Called on the main queue with one batch of changed transactions.
  virtual void paymentQueue(PaymentQueue& queue, const PaymentTransactions& updatedTransactions) = 0;
};

class PaymentQueue : public std::enable_shared_from_this<PaymentQueue> {
 public:
  // The application's queue, made on first use.
  static std::shared_ptr<PaymentQueue> defaultQueue();
  static std::shared_ptr<PaymentQueue> create();
  PaymentQueue(const PaymentQueue&) = delete;
  PaymentQueue& operator=(const PaymentQueue&) = delete;

  // Joins the observer; joining twice changes nothing. A null observer is
  // ignored.
  void addTransactionObserver(const std::shared_ptr<PaymentTransactionObserver>& observer);
  // Leaves; an observer that never joined is ignored. Batches already queued
  // for the main queue no longer reach it.
  void removeTransactionObserver(const PaymentTransactionObserver* observer);
  // The observers still alive, in the order they joined.
  std::vector<std::shared_ptr<PaymentTransactionObserver>> transactionObservers() const;

  // The store side: reports a batch to every observer present now. An empty
  // batch reports nothing.
  void updateTransactions(const PaymentTransactions& transactions);

 private:
  PaymentQueue() = default;
  bool isObserving(const PaymentTransactionObserver* observer) const;

  mutable base::Mutex mutex_;
  std::vector<std::weak_ptr<PaymentTransactionObserver>> observers_ GUARDED_BY(mutex_);
  // Beside observers_, for removal by address.
  std::vector<const PaymentTransactionObserver*> identities_ GUARDED_BY(mutex_);
};

}  // namespace tessera::payments
