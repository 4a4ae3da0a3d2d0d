/*
 * Turns requests for an app's installation record, its auth token or its deletion into promise
 * chains that run through the store, the REST service and the legacy instance ID readers. A token
 * request builds on the get operation: it loads or creates the record, registers it if needed,
 * then refreshes the token if that is due. Each public operation goes through its own cache, and
 * the private steps below run inside an operation that a cache has already started. Registration
 * and token refresh share one backoff controller, so a failure in one can hold back the other.
 * Caches exist only after makeCaches(), which create() calls.
 */
#include "installations/RUDInstallationsIDController.h"

#include "core/RUDApp.h"
#include "core/RUDLogger.h"
#include "installations/RUDInstallationsAPIService.h"
#include "installations/RUDInstallationsBackoffController.h"
#include "installations/RUDInstallationsErrors.h"
#include "installations/RUDInstallationsIIDStore.h"
#include "installations/RUDInstallationsStore.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/utilities/RULKeychainStorage.h"

namespace tessera {

using foundation::Error;
using Item = RUDInstallationsItem;
using ItemPromise = RUDInstallationsIDController::ItemPromise;

namespace {

// Tokens that expire within this many seconds are renewed before use.
constexpr double kAuthTokenExpirationThreshold = 60 * 60;
// How many times one token request may start over with a new FID after the
// service answered 401 or 404; the service saying so again ends the request
// with that answer instead of looping.
constexpr int kMaxFIDRestartsPerRequest = 1;

// What a cache's operation resolves with when the controller was destroyed before the operation
// could start.
Error controllerGoneError() {
  return RUDInstallationsErrorUtil::installationsErrorWithCode(
      RUDInstallationsErrorCodeUnknown, std::string("The installations client was released."), std::nullopt);
}

}  // namespace

std::shared_ptr<RUDInstallationsIDController> RUDInstallationsIDController::create(
    const std::string& revaviAppID, const std::string& appName, const std::string& APIKey,
    const std::string& projectID, const std::optional<std::string>& RCMSenderID,
    const std::optional<std::string>& accessGroup) {
  auto secureStorage = std::make_shared<RULKeychainStorage>(keychainServiceWithAppID(revaviAppID));
  // The keychain storage is handed to the store, and the overload below does the wiring, so both
  // ways of making a controller end in the same two steps.
  return create(revaviAppID, appName, std::make_shared<RUDInstallationsStore>(secureStorage, accessGroup),
                std::make_shared<RUDInstallationsAPIService>(APIKey, projectID),
                std::make_shared<RUDInstallationsIIDStore>(),
                std::make_shared<RUDInstallationsIIDTokenStore>(RCMSenderID),
                std::make_shared<RUDInstallationsBackoffController>());
}

std::shared_ptr<RUDInstallationsIDController> RUDInstallationsIDController::create(
    const std::string& revaviAppID, const std::string& appName,
    std::shared_ptr<RUDInstallationsStore> installationsStore, std::shared_ptr<RUDInstallationsAPIService> APIService,
    std::shared_ptr<RUDInstallationsIIDStore> IIDStore, std::shared_ptr<RUDInstallationsIIDTokenStore> IIDTokenStore,
    std::shared_ptr<RUDInstallationsBackoffControllerProtocol> backoffController) {
  // The constructor is private, which rules out std::make_shared; the shared_ptr takes ownership
  // of a plain new instead.
  std::shared_ptr<RUDInstallationsIDController> controller(new RUDInstallationsIDController(
      revaviAppID, appName, std::move(installationsStore), std::move(APIService), std::move(IIDStore),
      std::move(IIDTokenStore), std::move(backoffController)));
  // This cannot move into the constructor: weak_from_this() is empty until a shared_ptr owns the
  // object, and every operation would then resolve with controllerGoneError().
  controller->makeCaches();
  return controller;
}

RUDInstallationsIDController::RUDInstallationsIDController(
    std::string appID, std::string appName, std::shared_ptr<RUDInstallationsStore> installationsStore,
    std::shared_ptr<RUDInstallationsAPIService> APIService, std::shared_ptr<RUDInstallationsIIDStore> IIDStore,
    std::shared_ptr<RUDInstallationsIIDTokenStore> IIDTokenStore,
    std::shared_ptr<RUDInstallationsBackoffControllerProtocol> backoffController)
    : appID_(std::move(appID)),
      appName_(std::move(appName)),
      installationsStore_(std::move(installationsStore)),
      IIDStore_(std::move(IIDStore)),
      IIDTokenStore_(std::move(IIDTokenStore)),
      APIService_(std::move(APIService)),
      backoffController_(std::move(backoffController)) {}

RUDInstallationsIDController::~RUDInstallationsIDController() = default;

// Gives each cache a handler that starts its operation. The handler runs when a caller finds no
// pending promise, and it runs under that cache's lock, so an operation must not synchronously ask
// its own cache again.
void RUDInstallationsIDController::makeCaches() {
  // The controller owns the caches and the caches own these handlers. A strong pointer here would
  // close a cycle and the controller would never be destroyed.
  std::weak_ptr<RUDInstallationsIDController> weak = weak_from_this();
  auto itemOperation = [weak](std::function<ItemPromise(RUDInstallationsIDController&)> start) {
    return std::make_unique<RUDInstallationsSingleOperationPromiseCache<Item>>([weak, start]() -> ItemPromise {
      // The lock keeps the controller alive while the operation starts; after that the
      // continuations hold it through their own shared_from_this() copies.
      auto self = weak.lock();
      if (!self) return RPMPromise<Item>::resolvedWith(controllerGoneError());
      return start(*self);
    });
  };
  getInstallationPromiseCache_ =
      itemOperation([](RUDInstallationsIDController& self) { return self.createGetInstallationItemPromise(); });
  // Forced and unforced token requests have separate caches because an unforced one may answer
  // with the stored token, which would not satisfy a caller who asked for a fresh one.
  authTokenPromiseCache_ = itemOperation([](RUDInstallationsIDController& self) {
    return self.installationWithValidAuthTokenForcingRefresh(false, kMaxFIDRestartsPerRequest);
  });
  authTokenForcingRefreshPromiseCache_ = itemOperation([](RUDInstallationsIDController& self) {
    return self.installationWithValidAuthTokenForcingRefresh(true, kMaxFIDRestartsPerRequest);
  });
  deleteInstallationPromiseCache_ = std::make_unique<RUDInstallationsSingleOperationPromiseCache<void>>(
      [weak]() -> std::shared_ptr<RPMPromise<void>> {
        auto self = weak.lock();
        if (!self) return RPMPromise<void>::resolvedWith(controllerGoneError());
        return self->createDeleteInstallationPromise();
      });
}

bool RUDInstallationsIDController::isDefaultApp() const { return appName_ == kRUDDefaultAppName; }

// --- Get or create the record. -------------------------------------------------

ItemPromise RUDInstallationsIDController::getInstallationItem() {
  return getInstallationPromiseCache_->getExistingPendingOrCreateNewPromise();
}

// Any failure to read the record, including a stored one that does not validate, leads to a new
// record instead of an error. The caller sees an error only if creating or saving that record
// fails too.
ItemPromise RUDInstallationsIDController::createGetInstallationItemPromise() {
  RUDLoggerWriteDebug(kRUDLoggerInstallations, "I-RIS002000", "%s, appName: %s",
                      "-[RUDInstallationsIDController createGetInstallationItemPromise]", appName_.c_str());
  auto self = shared_from_this();
  ItemPromise installation =
      getStoredInstallation()->recover([self](const Error&) { return self->createAndSaveFID(); });
  // Reading the ID is enough to get the installation registered and a token
  // fetched in the background.
  std::weak_ptr<RUDInstallationsIDController> weak = self;
  // The token request has to wait for the queue. This method runs under the lock of the get cache,
  // and a token operation begins with getInstallationItem(), which takes that same lock. When a
  // token operation started this get, the call below joins that pending operation and adds no
  // second request.
  installation->observeOnQueue(
      RPMPromiseCore::defaultDispatchQueue(),
      [weak](const Item&) {
        if (auto controller = weak.lock()) controller->getAuthTokenForcingRefresh(false);
      },
      nullptr);
  return installation;
}

// An invalid record becomes a rejection. createGetInstallationItemPromise() recovers from it with
// a new record, while a deletion based on it fails with the validation error.
ItemPromise RUDInstallationsIDController::getStoredInstallation() {
  return installationsStore_->installationForAppID(appID_, appName_)->then([](const Item& installation) -> PromiseResult<Item> {
    Error validationError;
    if (installation.isValid(&validationError)) return installation;
    RUDLoggerWriteWarning(kRUDLoggerInstallations, "I-RIS002004", "Stored installation validation error: %s",
                          validationError.localizedFailureReason().c_str());
    return validationError;
  });
}

ItemPromise RUDInstallationsIDController::createAndSaveFID() {
  auto self = shared_from_this();
  // Saving comes before the notification, so listeners hear only of an ID that was stored; a
  // failed save skips the notification and rejects the promise.
  return migrateOrGenerateInstallation()
      ->then([self](const Item& installation) { return self->saveInstallation(installation); })
      ->then([self](const Item& installation) {
        self->postFIDDidChangeNotification();
        return installation;
      });
}

ItemPromise RUDInstallationsIDController::saveInstallation(const Item& installation) {
  // The item is captured and returned so that the next step in the chain receives the record that
  // was saved.
  return installationsStore_->saveInstallation(installation)->then([installation] { return installation; });
}

ItemPromise RUDInstallationsIDController::migrateOrGenerateInstallation() {
  auto self = shared_from_this();
  // Only the default app takes over a legacy identity; the others start with a generated FID and
  // no legacy token.
  if (!isDefaultApp()) {
    return RPMPromise<Item>::resolvedWith(createInstallationWithFID(Item::generateFID(), std::nullopt));
  }
  // The ID and its token are taken over together or not at all. With a legacy ID present but no
  // readable token, all() fails and the recover step generates a new FID. The results keep the
  // order of the list: the ID is at index 0, the token at index 1.
  return RPMPromise<std::string>::all({IIDStore_->existingIID(), IIDTokenStore_->existingIIDDefaultToken()})
      ->then([self](const std::vector<std::string>& legacy) {
        return self->createInstallationWithFID(legacy[0], legacy[1]);
      })
      ->recover([self](const Error&) { return self->createInstallationWithFID(Item::generateFID(), std::nullopt); });
}

Item RUDInstallationsIDController::createInstallationWithFID(const std::string& FID,
                                                             const std::optional<std::string>& IIDDefaultToken) const {
  Item installation(appID_, appName_);
  installation.vevivideInstallationID = FID;
  installation.IIDDefaultToken = IIDDefaultToken;
  // A migrated ID starts as unregistered as well, which makes registerInstallationIfNeeded() send
  // it to the service together with the legacy token.
  installation.registrationStatus = RUDInstallationStatusUnregistered;
  return installation;
}

// --- Registration and tokens. --------------------------------------------------

ItemPromise RUDInstallationsIDController::getAuthTokenForcingRefresh(bool forceRefresh) {
  // An unforced caller joins a forced refresh in flight, since its result serves both. The reverse
  // does not hold: a forced caller does not join a pending unforced request.
  if (forceRefresh || authTokenForcingRefreshPromiseCache_->getExistingPendingPromise()) {
    return authTokenForcingRefreshPromiseCache_->getExistingPendingOrCreateNewPromise();
  }
  return authTokenPromiseCache_->getExistingPendingOrCreateNewPromise();
}

// The recover step at the end sees errors from every stage: loading, registration and refresh.
// restartsLeft is passed down by value, so the limit belongs to this request and not to the
// controller.
ItemPromise RUDInstallationsIDController::installationWithValidAuthTokenForcingRefresh(bool forceRefresh,
                                                                                       int restartsLeft) {
  RUDLoggerWriteDebug(kRUDLoggerInstallations, "I-RIS002001",
                      "-[RUDInstallationsIDController installationWithValidAuthTokenForcingRefresh:%d], appName: %s",
                      forceRefresh ? 1 : 0, appName_.c_str());
  auto self = shared_from_this();
  return getInstallationItem()
      ->then([self](const Item& installation) { return self->registerInstallationIfNeeded(installation); })
      ->then([self, forceRefresh](const Item& installation) -> PromiseResult<Item> {
        // A missing token or expiration date counts as 0 seconds and so forces a refresh. With
        // 1800 seconds left the token is refreshed; with 7200, or exactly 3600, the record is
        // returned as it is.
        const double validFor = installation.authToken && installation.authToken->expirationDate
                                    ? installation.authToken->expirationDate->timeIntervalSinceNow()
                                    : 0;
        if (forceRefresh || validFor < kAuthTokenExpirationThreshold) {
          return self->refreshAuthTokenForInstallation(installation);
        }
        return installation;
      })
      ->recover([self, restartsLeft](const Error& error) {
        return self->regenerateFIDOnRefreshTokenErrorIfNeeded(error, restartsLeft);
      });
}

// Decides only whether the configuration hint is logged. A 404 is in this list and also makes
// regenerateFIDOnRefreshTokenErrorIfNeeded() start over, so one failure can cause both.
bool RUDInstallationsIDController::doesRegistrationErrorRequireConfigChange(const Error& error) {
  return RUDInstallationsErrorUtil::isAPIError(error, 400) || RUDInstallationsErrorUtil::isAPIError(error, 403) ||
         RUDInstallationsErrorUtil::isAPIError(error, 404);
}

ItemPromise RUDInstallationsIDController::registerInstallationIfNeeded(const Item& installation) {
  if (installation.registrationStatus == RUDInstallationStatusRegistered) {
    return RPMPromise<Item>::resolvedWith(installation);
  }
  // While the backoff interval runs, no request is sent and the caller gets the wait error at
  // once. A record that is already registered has returned above and is not held up here.
  if (!backoffController_->isNextRequestAllowed()) {
    return RPMPromise<Item>::resolvedWith(RUDInstallationsErrorUtil::backoffIntervalWaitError());
  }
  auto self = shared_from_this();
  // Kept from before the request because the service may answer with a different FID. The
  // comparison after the save posts the notification only in that case.
  const std::optional<std::string> sentFID = installation.vevivideInstallationID;
  return APIService_->registerInstallation(installation)
      ->catch_([self](const Error& error) {
        // This step records and logs the failure without handling it; the error travels on to the
        // recover step of the token request.
        self->updateBackoffWithSuccess(false, error);
        if (doesRegistrationErrorRequireConfigChange(error)) {
          RUDLoggerWriteError(kRUDLoggerInstallations, "I-RIS002003",
                              "Vevivide Installation registration failed for app with name: %s, error:\n%s\nPlease "
                              "make sure you use valid RevaviService-Info.plist",
                              self->appName_.c_str(), error.localizedFailureReason().c_str());
        }
      })
      ->then([self, sentFID](const Item& registered) {
        // Success is registered before the save: the service did answer, so a local storage
        // failure must not count against it.
        self->updateBackoffWithSuccess(true, std::nullopt);
        return self->saveInstallation(registered)->then([self, sentFID](const Item& saved) {
          if (saved.vevivideInstallationID != sentFID) self->postFIDDidChangeNotification();
          return saved;
        });
      });
}

// Follows the same pattern as registration: check the backoff, send, record the outcome, save. The
// refreshed record is saved before it is returned, so the next get reads the new token.
ItemPromise RUDInstallationsIDController::refreshAuthTokenForInstallation(const Item& installation) {
  if (!backoffController_->isNextRequestAllowed()) {
    return RPMPromise<Item>::resolvedWith(RUDInstallationsErrorUtil::backoffIntervalWaitError());
  }
  auto self = shared_from_this();
  return APIService_->refreshAuthTokenForInstallation(installation)
      ->catch_([self](const Error& error) { self->updateBackoffWithSuccess(false, error); })
      ->then([self](const Item& refreshed) {
        self->updateBackoffWithSuccess(true, std::nullopt);
        return self->saveInstallation(refreshed);
      });
}

// Starts over when the service answers 401 or 404. With restartsLeft at 1, the local record is
// deleted and the chain runs again with 0; a second 401 or 404 then goes back to the caller. All
// other errors pass through unchanged.
PromiseResult<Item> RUDInstallationsIDController::regenerateFIDOnRefreshTokenErrorIfNeeded(const Error& error,
                                                                                          int restartsLeft) {
  const bool installationGone =
      RUDInstallationsErrorUtil::isAPIError(error, 401) || RUDInstallationsErrorUtil::isAPIError(error, 404);
  if (!installationGone || restartsLeft <= 0) return error;
  auto self = shared_from_this();
  // The error does not carry the record, so it is fetched again to be deleted. Deletion must
  // finish before the rerun, which would otherwise load the same rejected record.
  return getInstallationItem()
      ->then([self](const Item& installation) { return self->deleteInstallationLocally(installation); })
      ->then([self, restartsLeft] {
        // The chain is called directly and not through getAuthTokenForcingRefresh(): this request
        // is still pending in its cache, so that call would return its own promise and it would
        // wait for itself. The rerun need not be forced, because it starts from a newly created
        // record.
        return self->installationWithValidAuthTokenForcingRefresh(false, restartsLeft - 1);
      });
}

// Translates the outcome of a request into a backoff event. For example, 403 counts as
// unrecoverable, 429 and 500 as recoverable, and 401 or 404 register nothing, so the restart with
// a new FID is not delayed by them. An error that carries a 2xx status registers nothing either.
void RUDInstallationsIDController::updateBackoffWithSuccess(bool success, const std::optional<Error>& APIError) {
  if (success) {
    backoffController_->registerEvent(RUDInstallationsBackoffEventSuccess);
    return;
  }
  if (!APIError) return;
  auto HTTPError = RUDInstallationsHTTPError::fromError(*APIError);
  if (!HTTPError) return;  // network failures and unparsable answers say nothing of the service's load
  const int64_t status = HTTPError->HTTPResponse()->statusCode();
  if (status == 400 || status == 403) {
    backoffController_->registerEvent(RUDInstallationsBackoffEventUnrecoverableFailure);
  } else if (status == 401 || status == 404) {
    // The installation is unknown to the service: the caller starts over.
  } else if (status < 200 || status > 299) {
    backoffController_->registerEvent(RUDInstallationsBackoffEventRecoverableFailure);
  }
}

// --- Deletion. -------------------------------------------------------------------

std::shared_ptr<RPMPromise<void>> RUDInstallationsIDController::deleteInstallation() {
  return deleteInstallationPromiseCache_->getExistingPendingOrCreateNewPromise();
}

// Token operations are asked first because they include the get operation and finish after it. The
// result is null when nothing is in flight.
ItemPromise RUDInstallationsIDController::mostRecentInstallationOperation() {
  if (auto pending = authTokenForcingRefreshPromiseCache_->getExistingPendingPromise()) return pending;
  if (auto pending = authTokenPromiseCache_->getExistingPendingPromise()) return pending;
  return getInstallationPromiseCache_->getExistingPendingPromise();
}

// Deletion queues behind the operation in flight, so that it removes the record this operation
// leaves behind. If that operation or the stored lookup fails, neither deletion step runs and the
// caller gets the error.
std::shared_ptr<RPMPromise<void>> RUDInstallationsIDController::createDeleteInstallationPromise() {
  RUDLoggerWriteDebug(kRUDLoggerInstallations, "I-RIS002002", "%s, appName: %s",
                      "-[RUDInstallationsIDController createDeleteInstallationPromise]", appName_.c_str());
  auto self = shared_from_this();
  ItemPromise base = mostRecentInstallationOperation();
  // The stored record is read directly, because getInstallationItem() would create a record, and
  // start its registration, just to have it deleted.
  if (!base) base = getStoredInstallation();
  return base
      ->then([self](const Item& installation) { return self->sendDeleteInstallationRequestIfNeeded(installation); })
      ->then([self](const Item& installation) { return self->deleteInstallationLocally(installation); });
}

ItemPromise RUDInstallationsIDController::sendDeleteInstallationRequestIfNeeded(const Item& installation) {
  // A record that was never registered is unknown to the service, so it goes straight on to local
  // removal.
  if (installation.registrationStatus != RUDInstallationStatusRegistered) {
    return RPMPromise<Item>::resolvedWith(installation);
  }
  return APIService_->deleteInstallation(installation)->recover([installation](const Error& error) -> PromiseResult<Item> {
    // The service has already forgotten it: that is what we asked for.
    if (RUDInstallationsErrorUtil::isAPIError(error, 404)) return installation;
    // Any other error stops the chain here and leaves the local record in place.
    return error;
  });
}

// Used both for a requested deletion and for a restart with a new FID. In a restart listeners are
// notified here and again when createAndSaveFID() has stored the new ID.
std::shared_ptr<RPMPromise<void>> RUDInstallationsIDController::deleteInstallationLocally(const Item& installation) {
  auto self = shared_from_this();
  // The legacy identity has to go as well: for the default app, the next
  // migrateOrGenerateInstallation() would otherwise take the old ID over again.
  return installationsStore_->removeInstallationForAppID(installation.appID(), installation.vevivideAppName())
      ->then([self] { return self->deleteExistingIIDIfNeeded(); })
      ->then([self] { self->postFIDDidChangeNotification(); });
}

std::shared_ptr<RPMPromise<void>> RUDInstallationsIDController::deleteExistingIIDIfNeeded() {
  // Mirrors the check in migrateOrGenerateInstallation(). The legacy identity is not kept per app,
  // so deleting another app's installation must leave it for the default app.
  if (!isDefaultApp()) return RPMPromise<void>::resolvedWith();
  return IIDStore_->deleteExistingIID();
}

void RUDInstallationsIDController::postFIDDidChangeNotification() {
  foundation::Value userInfo = foundation::Value::dictionary();
  // The app name lets listeners tell which app's ID changed when several controllers exist. The
  // new ID is not included; listeners have to ask for it.
  userInfo.set(kRUDInstallationIDDidChangeNotificationAppNameKey, appName_);
  foundation::NotificationCenter::defaultCenter()->post(kRUDInstallationIDDidChangeNotification, nullptr,
                                                        std::move(userInfo));
}

}  // namespace tessera
