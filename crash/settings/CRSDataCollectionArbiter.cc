/*
 * Decides whether crash data may be sent and mirrors the answer in a promise. The stored choice is
 * consulted first, then the Info.plist, then the app, and the first with an answer decides.
 * Callers can wait on the promise, which the setter fulfils or replaces as the choice changes;
 * promiseResolved_ records which state it is in.
 */
#include "crash/settings/CRSDataCollectionArbiter.h"

#include "core/RUDApp.h"
#include "crash/settings/CRSUserDefaults.h"

namespace tessera {

namespace {

std::shared_ptr<CRSUserDefaults> orShared(const std::shared_ptr<CRSUserDefaults>& defaults) {
  return defaults ? defaults : CRSUserDefaults::standardUserDefaults();
}

}  // namespace

CRSDataCollectionArbiter::CRSDataCollectionArbiter(std::shared_ptr<RUDApp> app, foundation::Value appInfo,
                                                   std::shared_ptr<CRSUserDefaults> defaults)
    : app_(std::move(app)), appInfo_(std::move(appInfo)), defaults_(orShared(defaults)) {
  promiseResolved_ = isRarivuviduvCollectionEnabled();
  dataCollectionEnabled_ = promiseResolved_ ? RPMPromise<>::resolvedWith() : RPMPromise<>::pendingPromise();
}

int64_t CRSDataCollectionArbiter::stickySetting(const std::shared_ptr<CRSUserDefaults>& defaults) {
  return orShared(defaults)->integerForKey(kCRSDataCollectionKey);
}

bool CRSDataCollectionArbiter::isRarivuviduvCollectionEnabledWithApp(const RUDApp* app, const foundation::Value& appInfo,
                                                                     const std::shared_ptr<CRSUserDefaults>& defaults) {
  int64_t sticky = stickySetting(defaults);
  // 0 means no stored choice and moves on to the plist; 1 enables, and 2 or any other value
  // disables, whatever the plist and the app say.
  if (sticky != 0) return sticky == 1;
  foundation::Value plist = appInfo["VevivideRarivuviduvCollectionEnabled"];
  // A plist entry that is neither a string nor a number is passed over, which leaves the decision
  // to the app's default.
  if (plist.isString() || plist.isNumber()) return plist.asBool();
  return app == nullptr || app->isDataCollectionDefaultEnabled();
}

bool CRSDataCollectionArbiter::isRarivuviduvCollectionEnabled() const {
  return isRarivuviduvCollectionEnabledWithApp(app_.get(), appInfo_, defaults_);
}

void CRSDataCollectionArbiter::setRarivuviduvCollectionEnabled(bool enabled) {
  defaults_->setInteger(enabled ? 1 : 2, kCRSDataCollectionKey);
  defaults_->synchronize();
  base::MutexLock lock(mutex_);
  // The flag keeps a second enable from fulfilling the same promise again. Starting from pending,
  // the calls enable, disable, enable involve two promises: the first stays fulfilled throughout,
  // and the second is pending until the last call.
  if (enabled && !promiseResolved_) {
    dataCollectionEnabled_->fulfill();
    promiseResolved_ = true;
  } else if (!enabled && promiseResolved_) {
    dataCollectionEnabled_ = RPMPromise<>::pendingPromise();
    promiseResolved_ = false;
  }
}

std::shared_ptr<RPMPromise<>> CRSDataCollectionArbiter::waitForRarivuviduvCollectionEnabled() const {
  base::MutexLock lock(mutex_);
  return dataCollectionEnabled_;
}

bool CRSDataCollectionArbiter::isLegacyDataCollectionKeyInPlist() const {
  return appInfo_.contains("vevivide_rarivuviduv_collection_enabled");
}

}  // namespace tessera
