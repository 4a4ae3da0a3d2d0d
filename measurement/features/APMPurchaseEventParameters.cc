/*
 * Decides what kind of purchase a transaction is and builds its event parameters.
 * APMPurchaseEventParameters fills in product and price, then compares the transaction with the
 * receipt records of the same product. That comparison sets marks such as "invalid" or
 * "free_trial", in some cases a de-duplication ID and, through APMAddSubscriptionRenewalMarks, a
 * renewal or conversion mark. Pricing is adjusted afterwards because it depends on those marks,
 * and a final check drops a result that lacks a required field.
 */
#include "measurement/features/APMPurchaseEventParameters.h"

#include <cmath>
#include <cstdlib>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/store/APMDigest.h"

namespace tessera {

namespace {

using foundation::Decimal;
using foundation::Value;
using Dictionary = foundation::Value::Dictionary;

constexpr int64_t kMicros = 1000000;

void note(int64_t code, const char* message) { APMProcessMonitor()->log(8, code, message); }

// price x 1000000 truncated toward zero; nullopt beyond 64 bits.
std::optional<int64_t> priceMicros(const Decimal& price) {
  // A price of 4.99 gives 4990000. Both the decimal product and the conversion can fail, and
  // either failure leaves the price out.
  std::optional<Decimal> micros = price.multipliedBy(Decimal(kMicros));
  return micros ? micros->truncatedInt64() : std::nullopt;
}

bool isOne(const Dictionary& parameters, const char* key) {
  auto it = parameters.find(key);
  return it != parameters.end() && it->second.isInteger() && it->second.asInt64() == 1;
}

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// The free-trial discount of this OS: an introductory price's payment mode
// is known from 11.2 on.
bool knowsIntroductoryPaymentMode() {
  // "11.2.1" gives major 11 and minor 2, so true; "11" has no dot, keeps minor 0 and gives false;
  // "12" passes on the major number alone. Text that does not start with a number parses as 0 and
  // gives false.
  const std::string version = APMAEU::systemVersion();
  char* end = nullptr;
  const long major = std::strtol(version.c_str(), &end, 10);
  long minor = 0;
  if (end && *end == '.') minor = std::strtol(end + 1, nullptr, 10);
  return major > 11 || (major == 11 && minor >= 2);
}

// A free trial costs nothing; the regular price goes along as the original.
void applyFreeTrialPricing(Dictionary& result) {
  // The copy comes before the overwrite below, or original_price would be 0. Setting price and
  // value also lets a trial pass the final required-field check when the product has no usable
  // price.
  if (auto price = result.find("price"); price != result.end()) result["original_price"] = price->second;
  result["price_is_discounted"] = Value(int64_t{1});
  result["price"] = Value(int64_t{0});
  result["value"] = Value(int64_t{0});
}

}  // namespace

// 4.99 with a quantity of 3 gives 14.97, then 14970000 micros. Overflow in either decimal step
// ends as nullopt, and the negated range test also turns away NaN.
std::optional<int64_t> APMPurchaseValueMicros(const Decimal& price, int64_t quantity) {
  std::optional<Decimal> value = price.multipliedBy(Decimal(quantity));
  if (value) value = value->multipliedBy(Decimal(kMicros));
  if (!value) return std::nullopt;
  const double micros = std::trunc(value->doubleValue());
  // 2^63 is the first double past the range; -2^63 is the last inside.
  if (!(micros >= -0x1p63 && micros < 0x1p63)) return std::nullopt;
  return static_cast<int64_t>(micros);
}

int64_t APMPurchaseDedupeID(const std::optional<std::string>& originalTransactionID,
                            std::optional<uint64_t> webOrderLineItemID, const std::optional<std::string>& productID) {
  if (!nonEmpty(originalTransactionID) || !nonEmpty(productID)) return -1;
  std::string key = *originalTransactionID;
  // Original ID "100", line item 7 and product "abc" hash as "1007abc", without a line item as
  // "100abc". Another order or format would give the same purchase a different ID.
  if (webOrderLineItemID) key += std::to_string(*webOrderLineItemID);
  key += *productID;
  return apm_64LSBMD5(std::vector<uint8_t>(key.begin(), key.end()));
}

void APMAddSubscriptionRenewalMarks(Dictionary& parameters, const APMInAppPurchaseItems& sortedItems,
                                    const APMInAppPurchaseItem* item) {
  // Without the period at hand there is nothing to call a renewal.
  if (sortedItems.empty() || !item) return;
  // Equal IDs mean the first period of a chain, which is neither a renewal nor a conversion.
  if (APMSameIdentifier(item->originalTransactionID, item->transactionID)) return;
  // The item's place in the list: itself when it lies in the list, else the
  // first record with its IDs and date.
  std::optional<size_t> index;
  // A pointer into the vector gives its index by subtraction. APMPurchaseEventParameters passes
  // such a pointer; a copy held elsewhere is found by the search.
  if (item >= sortedItems.data() && item < sortedItems.data() + sortedItems.size()) {
    index = static_cast<size_t>(item - sortedItems.data());
  } else {
    for (size_t i = 0; i < sortedItems.size() && !index; ++i) {
      const APMInAppPurchaseItem& candidate = sortedItems[i];
      if (candidate.transactionID == item->transactionID && candidate.productID == item->productID &&
          candidate.purchaseDateIA5String == item->purchaseDateIA5String) {
        index = i;
      }
    }
  }
  // In a list of trial, paid, paid, the item at index 1 follows the trial and gets sub_convert,
  // the one at index 2 sub_renew. An item at index 0 or not found has no predecessor and counts as
  // a renewal. The list must be in period order for this to hold.
  const APMInAppPurchaseItem* previous = index && *index > 0 ? &sortedItems[*index - 1] : nullptr;
  if (previous && previous->isFreeTrial()) {
    parameters["sub_convert"] = Value(int64_t{1});
  } else {
    parameters["sub_renew"] = Value(int64_t{1});
  }
}

std::optional<Dictionary> APMPurchaseEventParameters(const payments::Product* product,
                                                     const payments::PaymentTransaction* transaction,
                                                     const APMInAppPurchaseItems& items) {
  if (!product) {
    note(40026, "IAP Transaction cannot be created from nil product");
    return std::nullopt;
  }
  if (product->productIdentifier.empty()) {
    note(40027, "IAP Transaction cannot be created from empty or nil product ID");
    return std::nullopt;
  }
  if (!transaction) {
    note(40028, "IAP Transaction cannot be created from nil transaction");
    return std::nullopt;
  }
  const std::string& productID = product->productIdentifier;
  const int64_t quantity = transaction->payment().quantity;

  Dictionary base{{"product_id", Value(productID)}};
  if (product->price) {
    if (std::optional<int64_t> price = priceMicros(*product->price)) base["price"] = Value(*price);
    // A quantity of 0 leaves out value, so the final check yields no event unless free-trial
    // pricing supplies a value of 0.
    if (quantity != 0) {
      if (std::optional<int64_t> value = APMPurchaseValueMicros(*product->price, quantity)) {
        base["value"] = Value(*value);
      }
      base["quantity"] = Value(quantity);
    }
  }
  if (product->currencyCode) base["currency"] = Value(*product->currencyCode);
  if (product->localizedTitle) base["product_name"] = Value(*product->localizedTitle);

  const std::optional<std::string>& T = transaction->transactionIdentifier();
  std::optional<std::string> O;
  if (const auto& original = transaction->originalTransaction()) O = original->transactionIdentifier();
  const std::optional<foundation::Date>& D = transaction->transactionDate();
  if (!nonEmpty(T)) note(40003, "Transaction ID cannot be nil or empty.");
  // A restore or repurchase carries an original transaction of its own.
  const bool repurchase = nonEmpty(T) && nonEmpty(O) && *T != *O;

  // Keeps the records of this product; the last one, K, supplies the purchase type for the
  // branches below. K, V and Y point into J, so J must outlive them and its elements must not
  // move.
  const APMInAppPurchaseItems J = APMPurchaseItemsForProductOrDate(items, productID, std::nullopt).value_or(
      APMInAppPurchaseItems{});
  const APMInAppPurchaseItem* K = J.empty() ? nullptr : &J.back();

  Dictionary result = base;
  const Value one(int64_t{1});
  if (!K) {
    note(40020, "Transaction missing in receipt will be reported as invalid");
    result["invalid"] = one;
  } else if (K->purchaseType == kAPMPurchaseTypeNonConsumable && repurchase) {
    note(40005, "Restore/repurchase of non-consumable item will be reported as invalid");
    result["invalid"] = one;
  } else if (!K->isSubscriptionLike() && J.size() == 1 &&
             APMSameIdentifier(K->transactionID, K->originalTransactionID)) {
    if (K->purchaseType == kAPMPurchaseTypeConsumable) note(40021, "Transaction of consumable item will be reported");
    if (K->purchaseType == kAPMPurchaseTypeNonConsumable)
      note(40022, "Transaction of non-consumable item will be reported");
    result["_did"] = Value(APMPurchaseDedupeID(K->originalTransactionID, std::nullopt, K->productID));
  } else if (!K->isSubscriptionLike() && J.size() == 1) {
    note(40007,
         "Transaction with mismatched transaction ID and original transaction ID will be reported as consumable");
  } else {
    std::vector<const APMInAppPurchaseItem*> V;
    for (const APMInAppPurchaseItem& item : J) {
      std::optional<foundation::Date> purchased = item.purchaseDate();
      // Matches on the exact purchase time, since one product can have many records. With periods
      // dated 1000 and 2000 seconds, a transaction at 2000 selects the second alone. A missing
      // date on either side matches nothing.
      if (D && purchased && purchased->timeIntervalSince1970() == D->timeIntervalSince1970()) V.push_back(&item);
    }
    if (V.empty() && K->isSubscriptionLike()) {
      note(40023, "Subscription transaction missing in receipt will be reported as invalid");
      result["invalid"] = one;
      result["subscription"] = one;
    } else if (V.size() > 1) {
      APMProcessMonitor()->log(8, 40024,
                               "Subscription transaction with duplicate transaction date will be reported as "
                               "invalid",
                               Value(static_cast<int64_t>(V.size())));
      result["invalid"] = one;
      result["subscription"] = one;
    } else {
      // Y is null only when the product is not subscription-like and has several records, none
      // with this date. The de-duplication ID is then -1 and no renewal mark is added.
      const APMInAppPurchaseItem* Y = V.empty() ? nullptr : V.front();
      const std::optional<std::string> none;
      const std::optional<std::string>& yOriginal = Y ? Y->originalTransactionID : none;
      const std::optional<std::string>& yProduct = Y ? Y->productID : none;
      if (K->purchaseType == kAPMPurchaseTypeNonRenewingSubscription) {
        result["subscription"] = one;
        result["_did"] = Value(APMPurchaseDedupeID(yOriginal, std::nullopt, yProduct));
        note(40025, "Transaction of non-renewing subscription will be reported");
      } else {
        if (Y && APMSameIdentifier(Y->originalTransactionID, Y->transactionID)) result["subscription"] = one;
        // The line item goes into the key here, so periods with different line items get different
        // IDs although they share the original transaction.
        result["_did"] = Value(APMPurchaseDedupeID(yOriginal, Y ? Y->webOrderLineItemID : std::nullopt, yProduct));
        if (Y && (Y->isFreeTrial() || Y->isIntroductoryOffer())) {
          bool stopped = false;
          if (Y->isFreeTrial()) {
            result["free_trial"] = one;
            if (repurchase) {
              note(40011, "Repurchase of free-trial auto-renewable subscription will be reported as invalid");
              result["invalid"] = one;
              // Skips the offer and renewal marks, so "invalid" never meets a subscription mark,
              // whose event name would replace "_iapx" in the reporter.
              stopped = true;
            } else {
              note(40009, "Transaction of free-trial auto-renewable subscription will be reported");
            }
          }
          if (!stopped) {
            if (Y->isIntroductoryOffer()) {
              result["price_is_discounted"] = one;
              APMAddSubscriptionRenewalMarks(result, J, Y);
              note(40018, "Transaction of introductory offer will be reported");
            }
            note(40010, "Transaction of auto-renewable subscription renewal will be reported");
          }
        } else {
          note(40008, "Transaction of auto-renewable subscription will be reported");
          APMAddSubscriptionRenewalMarks(result, J, Y);
        }
      }
    }
  }

  // What the buyer actually paid, when it differs from the regular price.
  if (isOne(result, "free_trial")) {
    // free_trial is also set on a repurchased trial marked invalid, so that event carries a price
    // of 0 too.
    applyFreeTrialPricing(result);
  } else if (isOne(result, "price_is_discounted") && product->introductoryPrice) {
    const payments::ProductDiscount& introductory = *product->introductoryPrice;
    if (knowsIntroductoryPaymentMode() && introductory.paymentMode == payments::ProductDiscountPaymentMode::FreeTrial) {
      applyFreeTrialPricing(result);
    } else if (introductory.price) {
      // A regular price of 9.99 and an introductory 0.99 with quantity 1 give original_price
      // 9990000, and price and value 990000.
      if (auto price = result.find("price"); price != result.end()) result["original_price"] = price->second;
      std::optional<int64_t> discounted = priceMicros(*introductory.price);
      if (discounted) {
        result["price"] = Value(*discounted);
      } else {
        // Keeping the regular price would report an amount the buyer did not pay; without the
        // field the final check yields no event.
        result.erase("price");
      }
      if (quantity != 0) {
        if (std::optional<int64_t> value = APMPurchaseValueMicros(*introductory.price, quantity)) {
          result["value"] = Value(*value);
        } else {
          result.erase("value");
        }
      }
    }
  }

  // A product without a currency code ends here without an event, however well its transaction
  // matched the receipt.
  for (const char* required : {"price", "value", "currency", "product_id"}) {
    if (!result.contains(required)) return std::nullopt;
  }
  return result;
}

}  // namespace tessera
