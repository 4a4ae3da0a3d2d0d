// The receipt scanner over receipts built the way the store lays them out,
// and over damaged ones.
#include <gtest/gtest.h>

#include "measurement/features/APMInAppPurchaseItem.h"
#include "tests/common/ReceiptBuilder.h"
#include "tests/measurement/MeasurementTesting.h"

namespace tessera {
namespace {

using test::ReceiptBuilder;
using test::ReceiptRecord;

using test::kFebruaryText;
using test::kJanuaryText;

// Feeds hand-built DER receipts to the purchase item scanner and checks the items that come out,
// then the filter that picks items by product or date. Most tests build records, let the builder
// wrap them and pass the bytes through scan, which turns a refused receipt into an empty list. A
// test that must tell a refusal from a receipt without purchases calls the scanner directly. The
// last test fills in items by hand, as the filter needs no receipt.
APMInAppPurchaseItems scan(const test::Bytes& bytes) {
  return APMPurchaseItemsFromReceipt(bytes).value_or(APMInAppPurchaseItems{});
}

TEST(APMInAppPurchaseItemTest, EveryFieldOfARecordIsRead) {
  // Product, both transaction IDs and each date get values of their own, so a scanner that mixed
  // up two fields would fail a check below.
  ReceiptRecord record = ReceiptRecord::purchase("pro.monthly", "2000", "1000", kFebruaryText, 3);
  record.date(1706, kJanuaryText).date(1708, "2024-03-05T10:00:00Z").date(1712, "2024-02-10T00:00:00Z");
  // The order number needs more than 32 bits, so a read cut to four bytes would show.
  record.integer(1711, 0x1234567890).integer(1713, 1).integer(1719, 0);
  ReceiptRecord consumable = ReceiptRecord::purchase("coins", "3000", "3000", kJanuaryText, 1);
  auto items = scan(ReceiptBuilder().add(record).add(consumable).build());
  ASSERT_EQ(items.size(), 2u);
  const APMInAppPurchaseItem& item = items[0];
  EXPECT_EQ(item.productID, "pro.monthly");
  EXPECT_EQ(item.transactionID, "2000");
  EXPECT_EQ(item.originalTransactionID, "1000");
  EXPECT_EQ(item.purchaseDateIA5String, kFebruaryText);
  EXPECT_EQ(item.originalPurchaseDateIA5String, kJanuaryText);
  EXPECT_EQ(item.subscriptionExpirationDateIA5String, "2024-03-05T10:00:00Z");
  EXPECT_EQ(item.cancellationDateIA5String, "2024-02-10T00:00:00Z");
  EXPECT_EQ(item.webOrderLineItemID, 0x1234567890u);
  EXPECT_EQ(item.purchaseType, 3);
  EXPECT_TRUE(item.isFreeTrial());
  EXPECT_FALSE(item.isIntroductoryOffer());
  EXPECT_TRUE(item.isAutoRenewable());
  EXPECT_EQ(items[1].productID, "coins");
  EXPECT_EQ(items[1].purchaseType, 1);
  EXPECT_FALSE(items[1].isSubscriptionLike());
  // The text 2024-01-05T10:00:00Z as seconds: 1704067200 for January 1, plus 4 days (345600) and
  // 10 hours (36000).
  EXPECT_EQ(items[1].purchaseDate()->timeIntervalSince1970(), 1704448800);

  // Called without scan, because only the bare result tells "no value" from an empty list.
  EXPECT_FALSE(APMPurchaseItemsFromReceipt({})) << "empty data";
  EXPECT_TRUE(scan(ReceiptBuilder().build()).empty()) << "a receipt without purchases";
}

// Records without a product ID are dropped, except the last one; odd
// values are passed over field by field.
TEST(APMInAppPurchaseItemTest, OddRecordsAndValues) {
  // Has a transaction ID but no product ID and is not the last record, so it must vanish.
  ReceiptRecord anonymous;
  anonymous.text(1703, "1");
  ReceiptRecord odd;
  // The purchase type is a 1 padded to two bytes: the length alone makes the scanner pass over it.
  odd.text(1702, "odd").integerBytes(1707, {0x00, 0x01}).integer(1713, 7).integer(1719, 1);
  // Nine bytes, one more than a uint64_t holds. The leading 0xAA falls away and the other eight
  // give the number.
  odd.integerBytes(1711, {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  ReceiptRecord zeroOrder;
  zeroOrder.text(1702, "zero").integer(1711, 0);
  ReceiptRecord last;
  // Lacks a product ID just like the first record; its place at the end is what keeps it.
  last.text(1703, "9");
  auto items = scan(ReceiptBuilder().add(anonymous).add(odd).add(zeroOrder).add(last).build());
  // Four records go in and three come out, so from here index 0 is the second record added.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].productID, "odd");
  EXPECT_FALSE(items[0].purchaseType) << "a purchase type of two bytes is ignored";
  EXPECT_FALSE(items[0].isFreeTrial()) << "a free-trial byte of 7 counts as NO";
  EXPECT_TRUE(items[0].isIntroductoryOffer());
  EXPECT_EQ(items[0].webOrderLineItemID, 0x0102030405060708u) << "the last eight bytes";
  EXPECT_FALSE(items[1].webOrderLineItemID) << "0 leaves it unset";
  EXPECT_FALSE(items[1].isAutoRenewable());
  EXPECT_FALSE(items[2].productID) << "the last record is kept without a product ID";
  EXPECT_EQ(items[2].transactionID, "9");

  // A record of version 0 is no record.
  ReceiptRecord versionZero = ReceiptRecord::purchase("v0", "1", "1", kJanuaryText, 1);
  // The second argument of add is the version. The record is otherwise complete, so the version
  // alone makes the scanner skip it.
  EXPECT_TRUE(scan(ReceiptBuilder().add(versionZero, 0).build()).empty());
}

TEST(APMInAppPurchaseItemTest, LongFormLengthsAreNotRead) {
  ReceiptRecord record;
  // DER writes lengths up to 127 in one byte. 200 needs the long form, 0x81 0xC8, so the product
  // ID is skipped, but the scan must still find the next field.
  record.text(1702, std::string(200, 'p')).text(1703, "42");
  auto items = scan(ReceiptBuilder().add(record).build());
  // The item survives without a product ID because the only record is also the last one.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].productID);
  EXPECT_EQ(items[0].transactionID, "42") << "the fields after it are";
}

// Every prefix and every single-byte corruption of a receipt scans without
// reading outside it (the sanitizers watch) and finds no more than the
// whole receipt holds.
TEST(APMInAppPurchaseItemTest, CutAndCorruptedReceiptsScanSafely) {
  ReceiptRecord a = ReceiptRecord::purchase("pro.monthly", "2000", "1000", kFebruaryText, 3);
  a.integer(1711, 77).integer(1713, 1);
  ReceiptRecord b = ReceiptRecord::purchase("coins", "3000", "3000", kJanuaryText, 1);
  const test::Bytes whole = ReceiptBuilder().add(a).add(b).build();
  ASSERT_EQ(scan(whole).size(), 2u);
  // Starts at 0, the empty receipt, and stops one byte short of the whole, which was checked
  // above.
  for (size_t length = 0; length < whole.size(); ++length) {
    test::Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_LE(scan(cut).size(), 2u) << "cut at " << length;
  }
  for (size_t at = 0; at < whole.size(); ++at) {
    // As a DER length these are the smallest and largest short forms, the indefinite marker and
    // the highest byte, the values most likely to send a scanner past the end.
    for (uint8_t byte : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}}) {
      test::Bytes damaged = whole;
      damaged[at] = byte;
      // The bound is one higher than for cuts, so a changed byte may yield one extra item.
      EXPECT_LE(scan(damaged).size(), 3u) << "byte " << at;
    }
  }
}

TEST(APMInAppPurchaseItemTest, ItemsByProductOrDateInPurchaseOrder) {
  APMInAppPurchaseItems items(4);
  items[0].productID = "pro";
  items[0].purchaseDateIA5String = "2024-03-01T00:00:00Z";
  items[1].productID = "pro";
  items[1].purchaseDateIA5String = "2024-01-01T01:00:00+01:00";  // midnight UTC
  items[2].productID = "coins";
  items[2].purchaseDateIA5String = "2024-01-01T00:00:00Z";
  items[3].productID = "pro";
  items[3].purchaseDateIA5String = "not a date";
  // Filtering also sorts by purchase date. The date that cannot be parsed comes first, then
  // January, then March, although March was put in first.
  auto byProduct = APMPurchaseItemsForProductOrDate(items, "pro", std::nullopt);
  ASSERT_EQ(byProduct->size(), 3u);
  EXPECT_EQ((*byProduct)[0].purchaseDateIA5String, "not a date");
  EXPECT_EQ((*byProduct)[1].purchaseDateIA5String, "2024-01-01T01:00:00+01:00");
  EXPECT_EQ((*byProduct)[2].purchaseDateIA5String, "2024-03-01T00:00:00Z");
  const auto midnight = foundation::Date::fromTimeIntervalSince1970(1704067200);
  // Dates match as moments, not as text: 01:00 at +01:00 and 00:00Z are both 1704067200, so one
  // "pro" and the "coins" item are found.
  EXPECT_EQ(APMPurchaseItemsForProductOrDate(items, std::nullopt, midnight)->size(), 2u);
  // With both filters set an item must pass both; the "pro" item of the same moment is left out.
  auto both = APMPurchaseItemsForProductOrDate(items, "coins", midnight);
  ASSERT_EQ(both->size(), 1u);
  EXPECT_EQ((*both)[0].productID, "coins");
  // No filter at all, or no items to filter, gives no value rather than an empty list.
  EXPECT_FALSE(APMPurchaseItemsForProductOrDate(items, std::nullopt, std::nullopt));
  EXPECT_FALSE(APMPurchaseItemsForProductOrDate({}, "pro", std::nullopt));
}

}  // namespace
}  // namespace tessera
