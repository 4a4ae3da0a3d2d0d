/*
 * Holds what an SDK tells the experiment service about itself and turns it into the client
 * property message for a fetch request. The accessors each take mutex_ for a single field and
 * return copies, so setters may run on one thread while proto builds a message on another. proto
 * reads the guarded fields through those accessors and needs a non-empty key, either the SDK's own
 * or the app instance ID.
 */
#include "measurement/experiments/APMESDKProperty.h"

#include "measurement/engine/APMIdentity.h"
#include "measurement/experiments/APMEManager.h"
#include "measurement/experiments/APMEMonitor.h"
#include "measurement/store/APMDigest.h"

namespace tessera {

using foundation::Value;
using measurement::APMPBClientProperty;
using measurement::APMPBCustomProperty;

std::shared_ptr<APMESDKProperty> APMESDKProperty::initWithName(std::string name) {
  return std::shared_ptr<APMESDKProperty>(new APMESDKProperty(std::move(name)));
}

int64_t APMESDKProperty::version() const {
  base::MutexLock lock(mutex_);
  return version_;
}

void APMESDKProperty::setVersion(int64_t version) {
  base::MutexLock lock(mutex_);
  version_ = version;
}

std::optional<std::string> APMESDKProperty::appID() const {
  base::MutexLock lock(mutex_);
  return appID_;
}

void APMESDKProperty::setAppID(std::optional<std::string> appID) {
  base::MutexLock lock(mutex_);
  appID_ = std::move(appID);
}

std::optional<std::string> APMESDKProperty::diversionKey() const {
  base::MutexLock lock(mutex_);
  return diversionKey_;
}

void APMESDKProperty::setDiversionKey(std::optional<std::string> diversionKey) {
  base::MutexLock lock(mutex_);
  diversionKey_ = std::move(diversionKey);
}

std::optional<std::map<std::string, std::string>> APMESDKProperty::customProperties() const {
  base::MutexLock lock(mutex_);
  return customProperties_;
}

void APMESDKProperty::setCustomProperties(std::optional<std::map<std::string, std::string>> customProperties) {
  base::MutexLock lock(mutex_);
  customProperties_ = std::move(customProperties);
}

// mutex_ is not held here because the accessors lock it themselves. A null result means no message
// could be built, so callers must check for it.
std::unique_ptr<APMPBClientProperty> APMESDKProperty::proto() const {
  std::optional<std::string> key = diversionKey();
  // An empty diversion key is treated like a missing one, and the app instance ID takes its place.
  if (!key || key->empty()) key = APMIdentity::sharedInstance() ? APMIdentity::sharedInstance()->appInstanceID()
                                                                 : std::nullopt;
  std::optional<std::string> hashed;
  // The SDK name is part of the hashed text, so SDKs sharing an app instance ID get different
  // values. Key k1 and name ads give the MD5 of k1-ads; only the hash goes into the message.
  if (key && !key->empty()) hashed = apm_MD5String(*key + "-" + name_);
  if (!hashed) {
    APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 860001, "Diversion key is empty");
    return nullptr;
  }
  std::unique_ptr<APMPBClientProperty> message = APMPBClientProperty::createWithMessageInfo(nullptr);
  if (!message) return nullptr;
  measurement::NANOSetString(message.get(), 0, Value(name_));
  measurement::NANOSetString(message.get(), 1, Value(*hashed));
  measurement::NANOSetInt64(message.get(), 2, version());
  if (std::optional<std::string> app = appID()) measurement::NANOSetString(message.get(), 3, Value(*app));
  std::optional<std::map<std::string, std::string>> custom = customProperties();
  // An empty map is treated like an absent one and leaves slot 4 unset.
  if (custom && !custom->empty()) {
    std::vector<std::unique_ptr<APMPBCustomProperty>> items;
    for (const auto& [name, value] : *custom) {
      auto item = APMPBCustomProperty::createWithMessageInfo(nullptr);
      // A property whose message cannot be created is left out and the rest are still sent, in
      // ascending order of name because the source is a std::map.
      if (!item) continue;
      measurement::NANOSetString(item.get(), 0, Value(name));
      measurement::NANOSetString(item.get(), 1, Value(value));
      items.push_back(std::move(item));
    }
    measurement::NANOSetArray(message.get(), 4, items);
  }
  return message;
}

}  // namespace tessera
