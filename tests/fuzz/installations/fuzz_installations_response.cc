// fuzz-sources: installations/RUDInstallationsItem.cc installations/RUDInstallationsErrors.cc core/RUDLogger.cc
// fuzz-links: tessera_support_utilities
// What the installations client reads from outside: the service's answers to
// the create and generate-token calls, and the stored record's archive from
// the keychain (written by any earlier process, maybe damaged). Each gives a
// record or a clean error; never a crash, a leak or a read out of bounds.
//
// The first input byte picks the reader; the rest is its input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "installations/RUDInstallationsItem.h"

using namespace tessera;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  RUDInstallationsStoredItem::registerArchiveClasses();
  const std::vector<uint8_t> rest(data + 1, data + size);
  const foundation::Date date = foundation::Date::fromTimeIntervalSince1970(1.7e9);
  foundation::Error error;
  switch (data[0] % 3) {
    case 0: {
      RUDInstallationsItem sent("1:1:ios:1", "app");
      sent.vevivideInstallationID = "fSent";
      sent.registrationStatus = RUDInstallationStatusUnregistered;
      auto registered = sent.registeredInstallationWithJSONData(rest, date, &error);
      // A parsed answer is always a complete registered record.
      if (registered && !registered->isValid(nullptr)) std::abort();
      if (!registered && !error.isSet()) std::abort();
      break;
    }
    case 1: {
      auto token = RUDInstallationsItem::authTokenWithGenerateTokenAPIJSONData(rest, date, &error);
      if (token && (!token->token || token->token->empty() || !token->expirationDate)) std::abort();
      break;
    }
    default: {
      auto stored = foundation::KeyedUnarchiver::unarchivedObjectOfClass<RUDInstallationsStoredItem>(
          "RUDInstallationsStoredItem", rest, &error);
      if (stored) {
        RUDInstallationsItem item("1:1:ios:1", "app");
        item.updateWithStoredItem(*stored);
        (void)item.isValid(&error);
      }
      break;
    }
  }
  return 0;
}
