/*
 * Adds the amount of a purchase or refund event to a running total for its currency, stored as a
 * user attribute. recordLifetimeValueToDatabase checks the event, converts its value to micros,
 * reads the stored totals, builds the new one and writes it back, first deleting another
 * currency's total if room is needed. It takes no lock across the read and the write, so calls on
 * one database must not overlap.
 */
#include "measurement/features/APMLifetimeValueRecorder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMEvent.h"
#include "platform/base/Clock.h"

namespace tessera {

namespace {

using foundation::Value;

constexpr const char* kLifetimeValuePrefix = "_ltv_";

Value describe(const APMValue* value) { return value ? value->object() : Value(); }

const APMValue* parameter(const APMEvent& event, const char* name) {
  auto it = event.parameters().find(name);
  return it == event.parameters().end() ? nullptr : &it->second;
}

// Characters, not bytes: a UTF-8 lead byte starts each one.
size_t characterCount(const std::string& text) {
  size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the three bytes E2 82 AC
  // count as one character.
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

// Changes ASCII letters only, whatever the locale, so "usd" and "USD" feed the same total,
// "_ltv_USD".
std::string upperCased(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The event's amount in micros; nullopt when it does not fit in 64 bits.
std::optional<int64_t> amountInMicros(const APMEvent& event, const APMValue& value) {
  // 2^63 is the first double past the range; -2^63 is the last inside.
  auto fits = [](double d) { return d >= -0x1p63 && d < 0x1p63; };
  if (event.name() == "_iap") {
    // Already micros.
    if (value.isInt64()) return value.int64Value();
    // The fraction is dropped, so 1990000.7 becomes 1990000. The range check must precede the
    // cast, which is undefined for a double outside int64_t; NaN fails the check too.
    const double truncated = std::trunc(value.doubleValue());
    if (!fits(truncated)) return std::nullopt;
    return static_cast<int64_t>(truncated);
  }
  const double units = value.isInt64() ? static_cast<double>(value.int64Value()) : value.doubleValue();
  // Rounds rather than truncates, since a decimal amount is rarely exact in binary: a product just
  // under 1990000 for 1.99 still becomes 1990000.
  const double micros = std::round(units * 1000000.0);
  if (!fits(micros)) return std::nullopt;
  int64_t amount = static_cast<int64_t>(micros);
  if (event.name() == "refund") {
    // The range is asymmetric: -2^63 has no positive counterpart, so negating it would overflow.
    if (amount == INT64_MIN) return std::nullopt;
    amount = -amount;
  }
  return amount;
}

}  // namespace

bool APMLifetimeValueRecorder::isPurchaseEvent(const APMEvent& event) {
  return event.name() == "_iap" || isEcommercePurchaseEvent(event);
}

bool APMLifetimeValueRecorder::isEcommercePurchaseEvent(const APMEvent& event) {
  return event.name() == "ecommerce_purchase" || event.name() == "purchase" || event.name() == "refund";
}

bool APMLifetimeValueRecorder::recordLifetimeValueToDatabase(APMDatabase& database, const APMEvent& event) {
  if (!isPurchaseEvent(event)) return true;
  std::shared_ptr<APMMonitor> monitor = APMProcessMonitor();
  const APMValue* currency = parameter(event, "currency");
  if (!currency || !currency->isString() || characterCount(*currency->stringValue()) != 3) {
    monitor->log(1, 22000, "Cannot record transaction with invalid currency code", describe(currency));
    return true;
  }
  const APMValue* value = parameter(event, "value");
  if (!value || !(value->isDouble() || value->isInt64())) {
    monitor->log(1, 22001, "Cannot record transaction with invalid transaction value", describe(value));
    return true;
  }
  std::optional<int64_t> amount = amountInMicros(event, *value);
  if (!amount) {
    monitor->log(1, 22002, "Cannot record transaction with value that is out of bounds");
    return false;
  }
  const std::string name = kLifetimeValuePrefix + upperCased(*currency->stringValue());

  foundation::Error readError;
  std::optional<std::vector<APMUserAttribute>> totals = database.allLifetimeValueUserAttributes(&readError);
  if (!totals && readError.isSet()) {
    monitor->log(1, 22003, "Failed to query all Lifetime Value User properties. Error", readError);
    return false;
  }
  // No list and no error counts as no totals yet.
  const std::vector<APMUserAttribute> existing = totals.value_or(std::vector<APMUserAttribute>{});

  std::optional<int64_t> total;
  for (const APMUserAttribute& attribute : existing) {
    if (attribute.name() != name) continue;
    int64_t sum = 0;
    // A total of 5000000 and a refund of 4.99 give 5000000 - 4990000 = 10000. The sum is checked
    // before anything is written, so a refused event leaves the stored totals as they were.
    if (__builtin_add_overflow(attribute.value().int64Value(), *amount, &sum)) {
      // A wrapped total would turn the biggest spender into a debtor.
      monitor->log(1, 22002, "Cannot record transaction with value that is out of bounds");
      return false;
    }
    total = sum;
    break;
  }
  const double now = base::Clock::current()->wallTime();
  // Built before the deletion below, so a currency code refused here does not cost another
  // currency its total. A currency without a total starts at this event's amount, which is
  // negative for a refund of a positive value.
  std::optional<APMUserAttribute> property =
      APMUserAttribute::create("auto", name, APMValue(total.value_or(*amount)), now);
  if (!property) {
    // A code that cannot name a property is no currency code.
    monitor->log(1, 22000, "Cannot record transaction with invalid currency code", describe(currency));
    return true;
  }
  if (!total) {
    const int64_t tracked = APMMeasurement::remoteConfig()->maxTrackedCurrencies();
    // A negative setting counts as 0; cast to size_t directly it would become huge and the
    // deletion below would never happen.
    const auto limit = static_cast<size_t>(std::max<int64_t>(tracked, 0));
    // With a limit of 2 and totals for USD and EUR, a first JPY purchase deletes the last entry of
    // the list. This relies on the query returning the most recently updated total first.
    if (!existing.empty() && existing.size() >= limit) {
      // The currency updated longest ago makes room.
      const std::string& oldest = existing.back().name();
      foundation::Error deleteError;
      if (!database.deleteUserAttributeWithName(oldest, &deleteError)) {
        monitor->log(1, 22004, "Unable to delete Lifetime Value User property. Name, error", oldest, deleteError);
        return false;
      }
    }
  }
  foundation::Error writeError;
  if (!database.updateUserAttribute(*property, &writeError)) {
    monitor->log(1, 22005, "Unable to upsert Lifetime Value User Attribute in database. Name, error", name,
                 writeError);
    return false;
  }
  monitor->log(7, 22006, "Lifetime value has been updated in database", name, property->value().object());
  return true;
}

}  // namespace tessera
