/*
 * Filters store transactions down to purchases, makes sure their products are known, and logs an
 * internal event for those that yield parameters. paymentQueue starts the work, either after a
 * product request or straight on the global queue, and both paths end in
 * reportTransactionsFromArray. That step reads the receipt, looks each product up in the cache
 * again, and lets APMPurchaseEventParameters judge the purchase; the marks it returns pick the
 * event name. The receipt override for the shared reporter is process-wide and guarded by a mutex.
 */
#include "measurement/features/APMInAppPurchaseTransactionReporter.h"

#include <mutex>
#include <set>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/features/APMFeatureHost.h"
#include "measurement/features/APMInAppPurchaseItem.h"
#include "measurement/features/APMInAppPurchaseProductCache.h"
#include "measurement/features/APMPurchaseEventParameters.h"
#include "measurement/store/APMDigest.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"

namespace tessera {

namespace {

using foundation::Value;
using payments::PaymentTransaction;
using payments::PaymentTransactionState;

// Allocated once and never freed, like the override below, so a report that runs during process
// exit can still lock it.
std::mutex& locatorMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

APMReceiptLocator& sharedLocatorOverride() {
  static auto* locator = new APMReceiptLocator;
  return *locator;
}

bool isPurchased(const PaymentTransaction& transaction) {
  return transaction.transactionState() == PaymentTransactionState::Purchased;
}

Value errorCodeOf(const PaymentTransaction& transaction) {
  return transaction.error() ? Value(transaction.error()->code()) : Value(int64_t{0});
}

// The receipt's items, read afresh: none when there is no receipt to read.
APMInAppPurchaseItems itemsFromReceipt(const APMReceiptLocation& location) {
  // A missing, unreadable or empty file and a receipt that does not parse all end as the same
  // empty list, so the caller needs no separate error path.
  if (!location.url) return {};
  std::optional<Value::Data> data = foundation::FileManager::defaultManager()->readFile(*location.url);
  if (!data || data->empty()) return {};
  std::optional<APMInAppPurchaseItems> items = APMPurchaseItemsFromReceipt(*data);
  APMProcessMonitor()->log(7, 21028, "Parsed purchase items from receipt");
  return items.value_or(APMInAppPurchaseItems{});
}

}  // namespace

std::shared_ptr<APMInAppPurchaseTransactionReporter> APMInAppPurchaseTransactionReporter::sharedInstance() {
  // Never destroyed: reports may still run while the process exits.
  static auto* instance = new std::shared_ptr<APMInAppPurchaseTransactionReporter>(
      create(APMInAppPurchaseProductCache::sharedInstance(), [] {
        // The override is looked up on every call, so one set after the shared reporter exists
        // still takes effect. It is copied under the lock and called after release, because a
        // locator that itself set the override would otherwise deadlock.
        APMReceiptLocator override;
        {
          std::lock_guard<std::mutex> lock(locatorMutex());
          override = sharedLocatorOverride();
        }
        return override ? override() : bundleReceiptLocation();
      }));
  return *instance;
}

std::shared_ptr<APMInAppPurchaseTransactionReporter> APMInAppPurchaseTransactionReporter::create(
    std::shared_ptr<APMInAppPurchaseProductCache> cache, APMReceiptLocator locator) {
  // The constructor is private, so std::make_shared cannot reach it. A shared_ptr must own the
  // object, or weak_from_this in paymentQueue would be empty and no batch would be reported.
  return std::shared_ptr<APMInAppPurchaseTransactionReporter>(
      new APMInAppPurchaseTransactionReporter(std::move(cache), std::move(locator)));
}

APMReceiptLocation APMInAppPurchaseTransactionReporter::bundleReceiptLocation() {
  return APMReceiptLocation{APMAEU::appStoreRURL(), APMAEU::isASRS()};
}

void APMInAppPurchaseTransactionReporter::setSharedReceiptLocatorForTesting(APMReceiptLocator locator) {
  std::lock_guard<std::mutex> lock(locatorMutex());
  sharedLocatorOverride() = std::move(locator);
}

std::optional<std::string> APMInAppPurchaseTransactionReporter::transactionFingerprint(
    const PaymentTransaction* transaction) {
  std::shared_ptr<APMMonitor> monitor = APMProcessMonitor();
  if (!transaction) {
    monitor->log(2, 21014, "Transaction is nil");
    return std::nullopt;
  }
  if (!isPurchased(*transaction)) return std::nullopt;
  const std::optional<std::string>& identifier = transaction->transactionIdentifier();
  if (!identifier) {
    monitor->log(2, 21015, "Transaction identifier is nil. Code", errorCodeOf(*transaction));
    return std::nullopt;
  }
  if (identifier->empty()) {
    monitor->log(2, 21016, "Transaction identifier is empty. Code", errorCodeOf(*transaction));
    return std::nullopt;
  }
  // Refuses "0" or "0000-0000", while "1000-0" passes because of the 1. Transactions sharing such
  // a zero ID would otherwise share a fingerprint.
  if (identifier->find_first_not_of("0-") == std::string::npos) {
    monitor->log(2, 21017, "Transaction identifier is only zeroes. Code", errorCodeOf(*transaction));
    return std::nullopt;
  }
  return apm_MD5String(*identifier);
}

void APMInAppPurchaseTransactionReporter::paymentQueue(
    const std::shared_ptr<payments::PaymentQueue>&, const payments::PaymentTransactions& updatedFilteredTransactions) {
  payments::PaymentTransactions kept;
  std::set<std::string> missing;
  for (const auto& transaction : updatedFilteredTransactions) {
    if (!transaction || !isPurchased(*transaction)) continue;
    const std::string& productID = transaction->payment().productIdentifier;
    if (productID.empty()) continue;
    kept.push_back(transaction);
    // Being a set, it requests a product bought twice only once. One missing product holds back
    // the whole batch until the request completes.
    if (!cache_->cachedProductForProductIdentifier(productID)) missing.insert(productID);
  }
  if (kept.empty()) return;
  // The callbacks hold a weak pointer, so a pending request does not keep the reporter alive; if
  // it is gone by then, the batch is dropped.
  std::weak_ptr<APMInAppPurchaseTransactionReporter> weakSelf = weak_from_this();
  if (!missing.empty()) {
    cache_->requestProductsWithProductIdentifiers(
        missing, dispatch::Queue::global(dispatch::Priority::Default),
        [weakSelf, kept](const APMProductsByIdentifier& products, const std::set<std::string>&,
                         const foundation::Error& error) {
          // An error that still brought some products lets the batch go on.
          // reportTransactionsFromArray reads the cache, not this result, so the request must have
          // filled the cache by now; a product still absent gets no event.
          if (error.isSet() && products.empty()) {
            APMProcessMonitor()->log(1, 21027, "Cannot request product information. Error", error);
            return;
          }
          if (auto self = weakSelf.lock()) self->reportTransactionsFromArray(kept);
        });
    return;
  }
  dispatch::Queue::global(dispatch::Priority::Default)->async([weakSelf, kept] {
    if (auto self = weakSelf.lock()) self->reportTransactionsFromArray(kept);
  });
}

void APMInAppPurchaseTransactionReporter::reportTransactionsFromArray(
    const payments::PaymentTransactions& transactions) {
  // Asked once per batch, so the sandbox flag and the items describe the same receipt. Calling an
  // empty std::function would throw, hence the check.
  const APMReceiptLocation location = locator_ ? locator_() : APMReceiptLocation{};
  // This batch's own items: a batch reported beside it reads its own.
  const APMInAppPurchaseItems allPurchaseItems = itemsFromReceipt(location);
  for (const auto& transaction : transactions) {
    if (!transaction) continue;
    std::shared_ptr<const payments::Product> product =
        cache_->cachedProductForProductIdentifier(transaction->payment().productIdentifier);
    std::optional<Value::Dictionary> parameters =
        APMPurchaseEventParameters(product.get(), transaction.get(), allPurchaseItems);
    if (!parameters || parameters->empty()) continue;
    std::string name = "_iap";
    auto flagged = [&](const char* key) {
      auto it = parameters->find(key);
      return it != parameters->end() && it->second.isInteger() && it->second.asInt64() == 1;
    };
    // At most one of the three marks is set: APMPurchaseEventParameters adds a subscription mark
    // only on paths that leave "invalid" unset, and never adds both. Each mark is erased once the
    // event name expresses it.
    if (flagged("invalid")) {
      name = "_iapx";
      if (location.isSandbox) (*parameters)["sandbox"] = Value(int64_t{1});
      parameters->erase("invalid");
    }
    if (flagged("sub_renew")) {
      name = "_assr";
      parameters->erase("sub_renew");
    }
    if (flagged("sub_convert")) {
      name = "_assc";
      parameters->erase("sub_convert");
    }
    APMFeatureHost::logInternalEvent("auto", name, *parameters);
  }
}

}  // namespace tessera
