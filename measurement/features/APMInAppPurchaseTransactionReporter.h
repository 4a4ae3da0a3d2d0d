// APMInAppPurchaseTransactionReporter: turns purchased store transactions
// into internal purchase events: "_iap" for a purchase, "_iapx" for one that
// cannot be trusted, "_assr" for a renewal of an auto-renewable
// subscription, "_assc" for the first paid period after a free trial. It
// also gives the fingerprint by which the engine recognises a transaction it
// has reported before.
//
// The engine hands it the transactions it has not seen yet; products it
// does not know are fetched through the product cache first. Each batch
// reads the receipt afresh and keeps its receipt items to itself, so
// batches reported side by side never see each other's items.
//
// Thread-safety: every method may be called from any thread; reports run
// on the default global queue. Not copyable.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/payments/PaymentQueue.h"

namespace tessera {

class APMInAppPurchaseProductCache;

// Where the store receipt lies (nullopt: nowhere to look) and whether it is
// a sandbox receipt.
struct APMReceiptLocation {
  std::optional<std::string> url;
  bool isSandbox = false;
};
using APMReceiptLocator = std::function<APMReceiptLocation()>;

class APMInAppPurchaseTransactionReporter : public std::enable_shared_from_this<APMInAppPurchaseTransactionReporter> {
 public:
  // The shared reporter, over the shared product cache and the bundle's
  // receipt.
  static std::shared_ptr<APMInAppPurchaseTransactionReporter> sharedInstance();
  // A reporter over its own cache and receipt (tests).
  static std::shared_ptr<APMInAppPurchaseTransactionReporter> create(
      std::shared_ptr<APMInAppPurchaseProductCache> cache, APMReceiptLocator locator);
  // The bundle's receipt, unless the receipt check is switched off.
  static APMReceiptLocation bundleReceiptLocation();
  // Points the shared reporter at another receipt; null goes back to the
  // bundle's. For tests, which cannot write into the bundle.
  static void setSharedReceiptLocatorForTesting(APMReceiptLocator locator);
  APMInAppPurchaseTransactionReporter(const APMInAppPurchaseTransactionReporter&) = delete;
  APMInAppPurchaseTransactionReporter& operator=(const APMInAppPurchaseTransactionReporter&) = delete;

  // Lower-case hexadecimal MD5 of a purchased transaction's identifier;
  // nullopt for no transaction (21014), another state, or an identifier
  // that is missing (21015), empty (21016) or only "0" and "-" (21017).
  static std::optional<std::string> transactionFingerprint(const payments::PaymentTransaction* transaction);

  // The engine's entry: reports the purchased transactions with a product
  // ID, after fetching the products the cache lacks.
  void paymentQueue(const std::shared_ptr<payments::PaymentQueue>& queue,
                    const payments::PaymentTransactions& updatedFilteredTransactions);
  // Builds and logs the events of the batch (origin "auto").
  void reportTransactionsFromArray(const payments::PaymentTransactions& transactions);

  const std::shared_ptr<APMInAppPurchaseProductCache>& productCache() const { return cache_; }

 private:
  APMInAppPurchaseTransactionReporter(std::shared_ptr<APMInAppPurchaseProductCache> cache, APMReceiptLocator locator)
      : cache_(std::move(cache)), locator_(std::move(locator)) {}

  const std::shared_ptr<APMInAppPurchaseProductCache> cache_;
  const APMReceiptLocator locator_;
};

}  // namespace tessera
