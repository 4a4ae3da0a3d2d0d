// The in-app purchase records of the application's store receipt, and the
// scanner that finds them in the receipt file.
//
// The receipt is a signed DER container; the scanner does not parse it. It
// moves forward through the bytes looking for the start of an in-app
// purchase record and, inside one, for the attribute patterns of the fields
// it keeps, so a damaged or foreign file gives fewer items, never a fault.
// Every read is checked against the end of the data; a length byte is
// believed only when the whole value lies inside it.
//
// Thread-safety: plain functions over plain values; callable from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"

namespace tessera {

// Purchase types of a receipt record.
inline constexpr int64_t kAPMPurchaseTypeNonConsumable = 0;
inline constexpr int64_t kAPMPurchaseTypeConsumable = 1;
inline constexpr int64_t kAPMPurchaseTypeNonRenewingSubscription = 2;
inline constexpr int64_t kAPMPurchaseTypeAutoRenewableSubscription = 3;

// One in-app purchase record of the receipt. Absent fields were not found.
struct APMInAppPurchaseItem {
  std::optional<std::string> productID;
  std::optional<std::string> transactionID;
  std::optional<std::string> originalTransactionID;
  std::optional<std::string> purchaseDateIA5String;
  std::optional<std::string> originalPurchaseDateIA5String;
  std::optional<std::string> subscriptionExpirationDateIA5String;
  std::optional<std::string> cancellationDateIA5String;
  std::optional<uint64_t> webOrderLineItemID;
  std::optional<int64_t> purchaseType;
  bool freeTrial = false;
  bool introductoryOffer = false;

  bool isFreeTrial() const { return freeTrial; }
  bool isIntroductoryOffer() const { return introductoryOffer; }
  // Purchase type 3, or a web order line item ID.
  bool isAutoRenewable() const;
  // Auto-renewable, or purchase type 2.
  bool isSubscriptionLike() const;
  // The purchase date read as "yyyy-MM-dd'T'HH:mm:ss" with a zone ("Z",
  // "+01:00" or "+0100"); nullopt when absent or not of that form.
  std::optional<foundation::Date> purchaseDate() const;
};

using APMInAppPurchaseItems = std::vector<APMInAppPurchaseItem>;

// Both present and equal: an absent identifier equals nothing, not even
// another absent one.
bool APMSameIdentifier(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The records of a receipt file, in file order; nullopt for empty data. A
// record is kept when it has a product ID, and the last one always.
std::optional<APMInAppPurchaseItems> APMPurchaseItemsFromReceipt(const foundation::Value::Data& receipt);

// The items of the product, or purchased at the date, or both when both are
// given, sorted by purchase date (items without a readable date first);
// nullopt when items is empty or neither criterion is given.
std::optional<APMInAppPurchaseItems> APMPurchaseItemsForProductOrDate(const APMInAppPurchaseItems& items,
                                                                      const std::optional<std::string>& productID,
                                                                      const std::optional<foundation::Date>& date);

}  // namespace tessera
