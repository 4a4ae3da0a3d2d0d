// APMLifetimeValueRecorder: keeps, per currency, the running total of what
// the user has spent, as the internal user property "_ltv_" + the upper-case
// currency code, an integer in micros of that currency (refunds count
// negative). At most maxTrackedCurrencies totals exist; a new currency
// beyond that replaces the one updated longest ago.
//
// Totals never wrap: an amount or a new total that leaves the 64-bit range
// is refused, and the event with it.
//
// Thread-safety: class methods without state. recordLifetimeValueToDatabase
// runs on the engine's worker queue, inside the transaction that stores the
// event.
#pragma once

namespace tessera {

class APMDatabase;
class APMEvent;

class APMLifetimeValueRecorder {
 public:
  APMLifetimeValueRecorder() = delete;

  // "_iap", or an e-commerce purchase.
  static bool isPurchaseEvent(const APMEvent& event);
  // "ecommerce_purchase", "purchase" or "refund".
  static bool isEcommercePurchaseEvent(const APMEvent& event);
  // Adds the event's amount to its currency's total. True when the event
  // may be stored (also when it carries no usable currency or value, which
  // changes no total); false when the total could not be kept, so the
  // event must not be stored either.
  static bool recordLifetimeValueToDatabase(APMDatabase& database, const APMEvent& event);
};

}  // namespace tessera
