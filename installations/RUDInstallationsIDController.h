// RUDInstallationsIDController: the installation identity of one app. It gets
// or creates the app's record (taking over the legacy instance ID for the
// default app), registers it with the installations service, keeps a valid
// auth token, starts over with a new FID when the service no longer knows
// the installation, deletes it on request, and posts
// "RUDInstallationIDDidChangeNotification" (user info: that same key -> the
// app name) at every change of the FID. Concurrent callers of one operation
// share its pending promise, so many callers at first launch cause one
// record and one registration.
//
// Thread safety: any thread may call. Each operation cache serialises "get or
// start" with its own lock; every continuation runs on the promises' default
// queue (the main queue), so saves and notifications happen there, in
// continuation order. Made with create(); the caches hold it weakly.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "installations/RUDInstallationsItem.h"
#include "platform/base/ThreadAnnotations.h"
#include "support/promises/RPMPromise.h"

namespace tessera {

class RUDInstallationsAPIService;
class RUDInstallationsBackoffControllerProtocol;
class RUDInstallationsIIDStore;
class RUDInstallationsIIDTokenStore;
class RUDInstallationsStore;

inline constexpr const char* kRUDInstallationIDDidChangeNotification = "RUDInstallationIDDidChangeNotification";
inline constexpr const char* kRUDInstallationIDDidChangeNotificationAppNameKey =
    "RUDInstallationIDDidChangeNotification";
inline constexpr const char* kRUDInstallationsKeychainService = "zoz.vevivide.RUDInstallations.installations";

// One shared operation: the first caller starts it, later callers get the
// same promise until a continuation on the main queue sees it settled.
template <class T>
class RUDInstallationsSingleOperationPromiseCache {
 public:
  using Ptr = std::shared_ptr<RPMPromise<T>>;
  // REQUIRES: newOperationHandler is not empty.
  explicit RUDInstallationsSingleOperationPromiseCache(std::function<Ptr()> newOperationHandler)
      : newOperationHandler_(std::move(newOperationHandler)) {}
  RUDInstallationsSingleOperationPromiseCache(const RUDInstallationsSingleOperationPromiseCache&) = delete;
  RUDInstallationsSingleOperationPromiseCache& operator=(const RUDInstallationsSingleOperationPromiseCache&) = delete;

  Ptr getExistingPendingOrCreateNewPromise() {
    base::MutexLock lock(state_->mutex);
    if (state_->pendingPromise) return state_->pendingPromise;
    Ptr promise = newOperationHandler_();
    state_->pendingPromise = promise;
    // The clearing blocks hold the shared state, not the cache, and compare
    // by address, so a later operation in the slot is never cleared by an
    // earlier one's block.
    auto clear = [state = state_, settled = static_cast<const void*>(promise.get())]() {
      base::MutexLock lock(state->mutex);
      if (state->pendingPromise.get() == settled) state->pendingPromise.reset();
    };
    typename RPMPromise<T>::template ValueBlock<void> onFulfill;
    if constexpr (std::is_void_v<T>) {
      onFulfill = [clear] { clear(); };
    } else {
      onFulfill = [clear](const T&) { clear(); };
    }
    promise->observeOnQueue(RPMPromiseCore::defaultDispatchQueue(), std::move(onFulfill),
                            [clear](const foundation::Error&) { clear(); });
    return promise;
  }

  // The operation in flight, or null.
  Ptr getExistingPendingPromise() {
    base::MutexLock lock(state_->mutex);
    return state_->pendingPromise;
  }

 private:
  struct State {
    base::Mutex mutex;
    Ptr pendingPromise GUARDED_BY(mutex);
  };
  std::function<Ptr()> newOperationHandler_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class RUDInstallationsIDController : public std::enable_shared_from_this<RUDInstallationsIDController> {
 public:
  using ItemPromise = std::shared_ptr<RPMPromise<RUDInstallationsItem>>;

  // The controller with its real collaborators (keychain store of
  // kRUDInstallationsKeychainService, REST service, legacy readers and a
  // backoff controller on the system clock).
  static std::shared_ptr<RUDInstallationsIDController> create(
      const std::string& revaviAppID, const std::string& appName, const std::string& APIKey,
      const std::string& projectID, const std::optional<std::string>& RCMSenderID,
      const std::optional<std::string>& accessGroup);
  static std::shared_ptr<RUDInstallationsIDController> create(
      const std::string& revaviAppID, const std::string& appName,
      std::shared_ptr<RUDInstallationsStore> installationsStore, std::shared_ptr<RUDInstallationsAPIService> APIService,
      std::shared_ptr<RUDInstallationsIIDStore> IIDStore, std::shared_ptr<RUDInstallationsIIDTokenStore> IIDTokenStore,
      std::shared_ptr<RUDInstallationsBackoffControllerProtocol> backoffController);
  RUDInstallationsIDController(const RUDInstallationsIDController&) = delete;
  RUDInstallationsIDController& operator=(const RUDInstallationsIDController&) = delete;
  ~RUDInstallationsIDController();

  static std::string keychainServiceWithAppID(const std::string&) { return kRUDInstallationsKeychainService; }

  // The stored or a new record (perhaps not yet registered). Once it is
  // there, registration and a token are fetched in the background.
  ItemPromise getInstallationItem();
  // A registered record whose token stays valid for at least an hour.
  ItemPromise getAuthTokenForcingRefresh(bool forceRefresh);
  // Deletes the installation at the service (when registered) and locally.
  std::shared_ptr<RPMPromise<void>> deleteInstallation();

  bool isDefaultApp() const;
  const std::string& appID() const { return appID_; }
  const std::string& appName() const { return appName_; }

 private:
  RUDInstallationsIDController(std::string appID, std::string appName,
                               std::shared_ptr<RUDInstallationsStore> installationsStore,
                               std::shared_ptr<RUDInstallationsAPIService> APIService,
                               std::shared_ptr<RUDInstallationsIIDStore> IIDStore,
                               std::shared_ptr<RUDInstallationsIIDTokenStore> IIDTokenStore,
                               std::shared_ptr<RUDInstallationsBackoffControllerProtocol> backoffController);
  void makeCaches();

  ItemPromise createGetInstallationItemPromise();
  ItemPromise getStoredInstallation();
  ItemPromise createAndSaveFID();
  ItemPromise saveInstallation(const RUDInstallationsItem& installation);
  ItemPromise migrateOrGenerateInstallation();
  RUDInstallationsItem createInstallationWithFID(const std::string& FID,
                                                 const std::optional<std::string>& IIDDefaultToken) const;
  ItemPromise registerInstallationIfNeeded(const RUDInstallationsItem& installation);
  static bool doesRegistrationErrorRequireConfigChange(const foundation::Error& error);
  // restartsLeft bounds starting over with a new FID within one request.
  ItemPromise installationWithValidAuthTokenForcingRefresh(bool forceRefresh, int restartsLeft);
  ItemPromise refreshAuthTokenForInstallation(const RUDInstallationsItem& installation);
  PromiseResult<RUDInstallationsItem> regenerateFIDOnRefreshTokenErrorIfNeeded(const foundation::Error& error,
                                                                               int restartsLeft);
  std::shared_ptr<RPMPromise<void>> createDeleteInstallationPromise();
  std::shared_ptr<RPMPromise<void>> deleteInstallationLocally(const RUDInstallationsItem& installation);
  ItemPromise sendDeleteInstallationRequestIfNeeded(const RUDInstallationsItem& installation);
  std::shared_ptr<RPMPromise<void>> deleteExistingIIDIfNeeded();
  ItemPromise mostRecentInstallationOperation();
  void updateBackoffWithSuccess(bool success, const std::optional<foundation::Error>& APIError);
  void postFIDDidChangeNotification();

  std::string appID_;
  std::string appName_;
  std::shared_ptr<RUDInstallationsStore> installationsStore_;
  std::shared_ptr<RUDInstallationsIIDStore> IIDStore_;
  std::shared_ptr<RUDInstallationsIIDTokenStore> IIDTokenStore_;
  std::shared_ptr<RUDInstallationsAPIService> APIService_;
  std::shared_ptr<RUDInstallationsBackoffControllerProtocol> backoffController_;
  std::unique_ptr<RUDInstallationsSingleOperationPromiseCache<RUDInstallationsItem>> getInstallationPromiseCache_;
  std::unique_ptr<RUDInstallationsSingleOperationPromiseCache<RUDInstallationsItem>> authTokenPromiseCache_;
  std::unique_ptr<RUDInstallationsSingleOperationPromiseCache<RUDInstallationsItem>>
      authTokenForcingRefreshPromiseCache_;
  std::unique_ptr<RUDInstallationsSingleOperationPromiseCache<void>> deleteInstallationPromiseCache_;
};

}  // namespace tessera
