// Feeds arbitrary bytes to the parsers of what a purchase or a link brings
// from outside. The first byte picks the parser, the rest is its input:
//   0  the store receipt scanner: every item it finds must have been read
//      from the bytes (its texts no longer than the input) and its
//      purchase-date lookup must hold up;
//   1  the deferred deep-link reply: a reply it accepts is an object whose
//      "deeplink" is a string forming a URL.
// Other first bytes answer nothing.
// fuzz-sources: measurement/features/APMInAppPurchaseItem.cc measurement/engine/APMMeasurementDeepLinkReply.cc
// fuzz-links: tessera_measurement_engine
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "measurement/engine/APMMeasurement.h"
#include "measurement/features/APMInAppPurchaseItem.h"
#include "tests/fuzz/FuzzHome.h"

namespace {

using namespace tessera;

void fuzzReceipt(const uint8_t* data, size_t size) {
  const foundation::Value::Data receipt(data, data + size);
  std::optional<APMInAppPurchaseItems> items = APMPurchaseItemsFromReceipt(receipt);
  if (!items) {
    if (size != 0) abort();
    return;
  }
  for (const APMInAppPurchaseItem& item : *items) {
    for (const auto* text : {&item.productID, &item.transactionID, &item.originalTransactionID,
                             &item.purchaseDateIA5String, &item.originalPurchaseDateIA5String,
                             &item.subscriptionExpirationDateIA5String, &item.cancellationDateIA5String}) {
      if (*text && (text->value().empty() || text->value().size() > 127 || text->value().size() > size)) abort();
    }
    if (item.purchaseType && (*item.purchaseType < 0 || *item.purchaseType > 255)) abort();
    (void)item.purchaseDate();
  }
  auto byProduct = APMPurchaseItemsForProductOrDate(*items, items->empty() ? std::nullopt : items->front().productID,
                                                    std::nullopt);
  if (byProduct && byProduct->size() > items->size()) abort();
}

void fuzzDeepLinkReply(const uint8_t* data, size_t size) {
  std::optional<foundation::Value::Dictionary> info =
      APMMeasurement::deepLinkInfoFromResponseData(std::vector<uint8_t>(data, data + size));
  if (!info) return;
  auto link = info->find("deeplink");
  if (link == info->end() || !link->second.isString() || !foundation::Url::fromString(link->second.asString()))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine's monitor keeps its health sample in the home: a scratch one.
  tessera::fuzz::scratchHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0]) {
    case 0:
      fuzzReceipt(data + 1, size - 1);
      break;
    case 1:
      fuzzDeepLinkReply(data + 1, size - 1);
      break;
    default:
      break;
  }
  return 0;
}
