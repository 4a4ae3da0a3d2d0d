// CRSDataCollectionArbiter: whether crash data may be sent. The application's
// own switch (stored in the defaults store, so it outranks everything in this
// and later runs) wins, then the Info.plist's
// "VevivideRarivuviduvCollectionEnabled", then the app-wide default. The
// promise from waitForRarivuviduvCollectionEnabled() is fulfilled while
// collection is enabled and pending while it is not; a disable hands later
// callers a new pending promise, and those who hold the old one keep it.
//
// CRSDataCollectionToken: held by every upload step to show that collection
// was allowed when the work began; a missing token counts as invalid.
//
// Thread-safety: every method may be called from any thread; the promise and
// its flag are guarded by the arbiter's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/foundation/Value.h"
#include "support/promises/RPMPromise.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

class CRSUserDefaults;
class RUDApp;

class CRSDataCollectionToken {
 public:
  static std::shared_ptr<CRSDataCollectionToken> validToken() { return std::make_shared<CRSDataCollectionToken>(); }
  bool isValid() const { return true; }
  static bool isValid(const std::shared_ptr<CRSDataCollectionToken>& token) { return token && token->isValid(); }
};

class CRSDataCollectionArbiter {
 public:
  // appInfo: the main bundle's Info.plist dictionary. defaults null: the
  // shared store. A null app counts as collection enabled by default.
  CRSDataCollectionArbiter(std::shared_ptr<RUDApp> app, foundation::Value appInfo,
                           std::shared_ptr<CRSUserDefaults> defaults = nullptr);
  CRSDataCollectionArbiter(const CRSDataCollectionArbiter&) = delete;
  CRSDataCollectionArbiter& operator=(const CRSDataCollectionArbiter&) = delete;

  static bool isRarivuviduvCollectionEnabledWithApp(const RUDApp* app, const foundation::Value& appInfo,
                                                    const std::shared_ptr<CRSUserDefaults>& defaults = nullptr);
  // The stored "zaz.udodoviruze.data_collection", 0 when absent.
  static int64_t stickySetting(const std::shared_ptr<CRSUserDefaults>& defaults = nullptr);

  // Evaluated anew on every call.
  bool isRarivuviduvCollectionEnabled() const;
  // Stores the choice (1 or 2) and synchronizes the store; enabling fulfils
  // the pending promise, disabling replaces a fulfilled one by a pending one.
  void setRarivuviduvCollectionEnabled(bool enabled);
  std::shared_ptr<RPMPromise<>> waitForRarivuviduvCollectionEnabled() const;
  // The Info.plist has "vevivide_rarivuviduv_collection_enabled".
  bool isLegacyDataCollectionKeyInPlist() const;

 private:
  const std::shared_ptr<RUDApp> app_;
  const foundation::Value appInfo_;
  const std::shared_ptr<CRSUserDefaults> defaults_;
  mutable base::Mutex mutex_;
  std::shared_ptr<RPMPromise<>> dataCollectionEnabled_ GUARDED_BY(mutex_);
  bool promiseResolved_ GUARDED_BY(mutex_) = false;
};

}  // namespace tessera
