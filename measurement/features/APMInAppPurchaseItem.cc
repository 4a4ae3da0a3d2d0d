/*
 * Scans receipt bytes for in-app purchase records and selects among the items found.
 * APMPurchaseItemsFromReceipt moves one offset over the data: recordStartAt opens an item, fieldAt
 * tries the patterns not yet found in that record, and fill writes a match into the open item.
 * Dates stay text in the item and are parsed on demand by purchaseDate, which
 * APMPurchaseItemsForProductOrDate uses to filter and sort. The helpers rely on the scan for an
 * offset inside the data, and fill relies on fieldAt for a value that is not empty.
 */
#include "measurement/features/APMInAppPurchaseItem.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"

namespace tessera {

namespace {

using Data = foundation::Value::Data;

// DER tags of a field's inner value.
constexpr uint8_t kUTF8StringTag = 0x0C;
constexpr uint8_t kIA5StringTag = 0x16;
constexpr uint8_t kIntegerTag = 0x02;

enum class Field {
  ProductID,
  TransactionID,
  OriginalTransactionID,
  SubscriptionExpirationDate,
  FreeTrial,
  IntroductoryOffer,
  PurchaseType,
  WebOrderLineItemID,
  PurchaseDate,
  OriginalPurchaseDate,
  CancellationDate,
};

struct FieldPattern {
  Field field;
  uint8_t type;      // low byte of the attribute type (0x0600 + type)
  uint8_t innerTag;  // tag of the value inside the attribute's OCTET STRING
};

// In the order they are tried at each position.
constexpr std::array<FieldPattern, 11> kFields = {{
    {Field::ProductID, 0xA6, kUTF8StringTag},
    {Field::TransactionID, 0xA7, kUTF8StringTag},
    {Field::OriginalTransactionID, 0xA9, kUTF8StringTag},
    {Field::SubscriptionExpirationDate, 0xAC, kIA5StringTag},
    {Field::FreeTrial, 0xB1, kIntegerTag},
    {Field::IntroductoryOffer, 0xB7, kIntegerTag},
    {Field::PurchaseType, 0xAB, kIntegerTag},
    {Field::WebOrderLineItemID, 0xAF, kIntegerTag},
    {Field::PurchaseDate, 0xA8, kIA5StringTag},
    {Field::OriginalPurchaseDate, 0xAA, kIA5StringTag},
    {Field::CancellationDate, 0xB0, kIA5StringTag},
}};

// 02 02 06 T  02 01 *  04 *  K L: attribute type, version, OCTET STRING,
// inner tag and the value's length; the value follows.
constexpr size_t kFieldPatternLength = 11;
// 02 01 11  02 01 V  04: attribute 17 (an in-app purchase record) of
// version V.
constexpr size_t kRecordStartLength = 7;

// The record version V (not 0) when a record starts at offset.
std::optional<uint8_t> recordStartAt(const Data& data, size_t offset) {
  // The caller keeps offset below data.size(), so the unsigned subtraction cannot wrap. Past this
  // check all seven bytes read below lie inside the data.
  if (data.size() - offset < kRecordStartLength) return std::nullopt;
  const uint8_t* p = data.data() + offset;
  if (p[0] != 0x02 || p[1] != 0x01 || p[2] != 0x11 || p[3] != 0x02 || p[4] != 0x01 || p[6] != 0x04) return std::nullopt;
  if (p[5] == 0) return std::nullopt;
  return p[5];
}

struct Match {
  size_t valueOffset;
  size_t valueLength;
};

// Gives the place of the value when the pattern matches at offset. For example, 02 02 06 A6 02 01
// 01 04 05 0C 03 followed by three text bytes, found at offset 100, matches ProductID and gives
// offset 111 and length 3.
std::optional<Match> fieldAt(const Data& data, size_t offset, const FieldPattern& pattern) {
  // The pattern and at least one value byte must lie inside the data.
  if (data.size() - offset <= kFieldPatternLength) return std::nullopt;
  const uint8_t* p = data.data() + offset;
  // p[6] and p[8] may hold any value. p[8], the length of the OCTET STRING, is not compared with
  // the inner length in p[10].
  if (p[0] != 0x02 || p[1] != 0x02 || p[2] != 0x06 || p[3] != pattern.type || p[4] != 0x02 || p[5] != 0x01 ||
      p[7] != 0x04 || p[9] != pattern.innerTag) {
    return std::nullopt;
  }
  const uint8_t length = p[10];
  // In DER a set top bit means that the low bits count further length bytes, so p[10] would not be
  // the length itself. The field stays unfound, and a later match in the same record can still
  // fill it.
  if (length & 0x80) {
    // A long-form length: the value is not read.
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 39027, "Data is longer than 127");
    return std::nullopt;
  }
  // The check above left more than 11 bytes, so this subtraction cannot wrap either. With 20 bytes
  // left, 9 follow the pattern: a length of 9 passes and 10 is refused.
  if (length == 0 || data.size() - offset - kFieldPatternLength < length) return std::nullopt;
  return Match{offset + kFieldPatternLength, length};
}

std::string textOf(const Data& data, const Match& match) {
  return std::string(reinterpret_cast<const char*>(data.data() + match.valueOffset), match.valueLength);
}

// A one-byte flag: 0 NO, 1 YES, anything else NO with a report.
bool flagOf(uint8_t byte, int64_t code, const char* message) {
  if (byte > 1) APMProcessMonitor()->log(APMLogLevel::WarningSilent, code, message);
  return byte == 1;
}

// Fills the item's field from the match. A flag or purchase type that is
// not one byte long leaves the field unset; the caller still counts it as
// found, so it is not looked for again in this record.
void fill(APMInAppPurchaseItem& item, Field field, const Data& data, const Match& match) {
  // Reading the first byte is within bounds because fieldAt refuses a length of 0.
  const uint8_t first = data[match.valueOffset];
  const bool oneByte = match.valueLength == 1;
  switch (field) {
    case Field::ProductID:
      item.productID = textOf(data, match);
      break;
    case Field::TransactionID:
      item.transactionID = textOf(data, match);
      break;
    case Field::OriginalTransactionID:
      item.originalTransactionID = textOf(data, match);
      break;
    case Field::SubscriptionExpirationDate:
      item.subscriptionExpirationDateIA5String = textOf(data, match);
      break;
    case Field::PurchaseDate:
      item.purchaseDateIA5String = textOf(data, match);
      break;
    case Field::OriginalPurchaseDate:
      item.originalPurchaseDateIA5String = textOf(data, match);
      break;
    case Field::CancellationDate:
      item.cancellationDateIA5String = textOf(data, match);
      break;
    case Field::FreeTrial:
      if (oneByte) item.freeTrial = flagOf(first, 39025, "Subdata FT unexpected value");
      break;
    case Field::IntroductoryOffer:
      if (oneByte) item.introductoryOffer = flagOf(first, 39028, "Subdata IO unexpected value");
      break;
    case Field::PurchaseType:
      if (oneByte) item.purchaseType = first;
      break;
    case Field::WebOrderLineItemID: {
      // Big-endian, unsigned; of a longer value only the last 8 bytes.
      const size_t start = match.valueLength > 8 ? match.valueLength - 8 : 0;
      uint64_t number = 0;
      // Each step shifts the earlier bytes up by one place: 01 02 gives 1, then 1 * 256 + 2 = 258.
      for (size_t i = start; i < match.valueLength; ++i) number = (number << 8) | data[match.valueOffset + i];
      // Zero leaves the ID absent. This matters because isAutoRenewable takes the mere presence of
      // an ID as a sign of a subscription.
      if (number != 0) item.webOrderLineItemID = number;
      break;
    }
  }
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of a year. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and
  // doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Integer division rounds toward zero, so negative years are shifted first to round down.
  // January of year 0 becomes year -1 and needs era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // March becomes month 0 and February month 11. The fraction yields the days before the month:
  // April is month 1, and (153 + 2) / 5 = 31, the length of March.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads exactly count decimal digits at a position. Text that is too short gives nullopt, which
// lets parseDate probe fixed positions without a length check of its own.
std::optional<int64_t> digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int64_t value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<foundation::Date> parseDate(std::string_view text) {
  // yyyy-MM-ddTHH:mm:ss
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // Seconds end at position 19, so once all six numbers are present the text has at least 19
  // characters. The separator reads and substr(19) below depend on that.
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  // Second 60 is accepted for a leap second and counts as the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::string_view zone = text.substr(19);
  int64_t offset = 0;
  // What follows the seconds must be the zone and nothing else. An empty rest or fractional
  // seconds make the date unreadable.
  if (zone != "Z") {
    if (zone.size() != 6 && zone.size() != 5) return std::nullopt;
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    auto zoneHours = digits(zone, 1, 2);
    // The minutes start at 4 in "+01:00" and at 3 in "+0100".
    auto zoneMinutes = digits(zone, zone.size() == 6 ? 4 : 3, 2);
    if (!zoneHours || !zoneMinutes || (zone.size() == 6 && zone[3] != ':')) return std::nullopt;
    offset = (*zoneHours * 60 + *zoneMinutes) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  // The offset is subtracted to reach UTC: 12:00:00+01:00 has offset 3600 and gives 11:00:00 UTC.
  const int64_t seconds = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  return foundation::Date::fromTimeIntervalSince1970(static_cast<double>(seconds));
}

}  // namespace

bool APMInAppPurchaseItem::isAutoRenewable() const {
  return purchaseType == kAPMPurchaseTypeAutoRenewableSubscription || webOrderLineItemID.has_value();
}

bool APMInAppPurchaseItem::isSubscriptionLike() const {
  return isAutoRenewable() || purchaseType == kAPMPurchaseTypeNonRenewingSubscription;
}

std::optional<foundation::Date> APMInAppPurchaseItem::purchaseDate() const {
  if (!purchaseDateIA5String) return std::nullopt;
  return parseDate(*purchaseDateIA5String);
}

bool APMSameIdentifier(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && *a == *b;
}

std::optional<APMInAppPurchaseItems> APMPurchaseItemsFromReceipt(const Data& receipt) {
  if (receipt.empty()) return std::nullopt;
  APMInAppPurchaseItems result;
  std::optional<APMInAppPurchaseItem> current;
  // Parallel to kFields by index. Within a record the first match of a field wins, and its pattern
  // is not tried again until the next record starts.
  std::array<bool, kFields.size()> found{};
  for (size_t offset = 0; offset < receipt.size(); ++offset) {
    // Tested before the fields, also while a record is open: the scan looks for no end of a
    // record, so the next start is what closes it.
    if (std::optional<uint8_t> version = recordStartAt(receipt, offset)) {
      if (current && current->productID) result.push_back(std::move(*current));
      // Replaces the moved-from or dropped item with a fresh one, so no value carries over between
      // records.
      current.emplace();
      found.fill(false);
      // Scanning goes on just behind the start of the record.
      offset += *version;
      continue;
    }
    // Attributes ahead of the first record belong to no item and are passed over.
    if (!current) continue;
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (found[i]) continue;
      std::optional<Match> match = fieldAt(receipt, offset, kFields[i]);
      if (!match) continue;
      fill(*current, kFields[i].field, receipt, *match);
      found[i] = true;
      offset += match->valueLength;
      break;
    }
  }
  // No later start closes the last record, so it is added here. Data without any record gives an
  // empty list, not nullopt.
  if (current) result.push_back(std::move(*current));
  return result;
}

std::optional<APMInAppPurchaseItems> APMPurchaseItemsForProductOrDate(const APMInAppPurchaseItems& items,
                                                                      const std::optional<std::string>& productID,
                                                                      const std::optional<foundation::Date>& date) {
  if (items.empty() || (!productID && !date)) return std::nullopt;
  // Keeps each parsed date beside its item, so sorting does not parse the text again. The pointers
  // refer into items, which does not change during the call.
  std::vector<std::pair<std::optional<foundation::Date>, const APMInAppPurchaseItem*>> kept;
  for (const APMInAppPurchaseItem& item : items) {
    std::optional<foundation::Date> purchased = item.purchaseDate();
    if (productID && !APMSameIdentifier(item.productID, productID)) continue;
    // Dates are compared as instants, so the same moment written in two zones matches. Parsed
    // dates are whole seconds, so a date with a fraction matches no item.
    if (date && (!purchased || purchased->timeIntervalSince1970() != date->timeIntervalSince1970())) continue;
    kept.emplace_back(purchased, &item);
  }
  // A stable sort keeps items with equal dates, or with none, in the order they had in items.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    // Two absent dates compare as equal and an absent one comes before a present one. This keeps
    // the strict ordering the sort requires and avoids reading an empty optional below.
    if (!a.first || !b.first) return !a.first && b.first;
    return a.first->timeIntervalSince1970() < b.first->timeIntervalSince1970();
  });
  APMInAppPurchaseItems result;
  for (const auto& [purchased, item] : kept) result.push_back(*item);
  return result;
}

}  // namespace tessera
