// The parameters of a purchase event: what was bought, its price and value
// in micros of the store currency, and what kind of purchase it was (one-off,
// first subscription period, renewal, free trial, introductory offer, or one
// that cannot be trusted), decided by comparing the transaction with the
// receipt's in-app purchase records.
//
// Amounts are computed in decimal arithmetic. A price or value whose micros
// do not fit in 64 signed bits is left out, which leaves the purchase
// without an event rather than with a wrapped amount.
//
// Thread-safety: plain functions without state; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "measurement/features/APMInAppPurchaseItem.h"
#include "platform/foundation/Decimal.h"
#include "platform/foundation/Value.h"
#include "platform/payments/PaymentQueue.h"
#include "platform/payments/ProductsRequest.h"

namespace tessera {

// quantity x price x 1000000, computed in decimal, then through a double
// truncated toward zero; nullopt when that leaves the 64-bit range.
std::optional<int64_t> APMPurchaseValueMicros(const foundation::Decimal& price, int64_t quantity);

// The de-duplication ID of a purchase or subscription chain: the low 64 bits
// of the MD5 of original transaction ID + web order line item ID (decimal,
// when given) + product ID; -1 when an ID is missing or empty.
int64_t APMPurchaseDedupeID(const std::optional<std::string>& originalTransactionID,
                            std::optional<uint64_t> webOrderLineItemID, const std::optional<std::string>& productID);

// Adds "sub_convert" (the item before item in sortedItems was a free trial)
// or "sub_renew" to parameters when item is a later period of its chain
// (its original transaction ID is not its own).
void APMAddSubscriptionRenewalMarks(foundation::Value::Dictionary& parameters,
                                    const APMInAppPurchaseItems& sortedItems, const APMInAppPurchaseItem* item);

// The event parameters of a purchased transaction, or nullopt when no event
// is to be logged (no product, transaction or product ID; or no price,
// value, currency in the result).
std::optional<foundation::Value::Dictionary> APMPurchaseEventParameters(
    const payments::Product* product, const payments::PaymentTransaction* transaction,
    const APMInAppPurchaseItems& items);

}  // namespace tessera
