// RUDInstallations: the public face of installation identity, one instance
// per configured app, made eagerly by the app's component container (library
// "rud-install"). It checks the app's options at creation (misuse raises
// RUDException named "zoz.vevivide.installations") and offers the
// installation ID (FID), the auth token (optionally forcing a refresh) and
// deletion of the installation.
//
// Thread safety: any thread may call; each completion is called exactly once,
// on the main queue, with an error of "zoz.vevivide.installations" on
// failure.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/RUDComponent.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"

namespace tessera {

class RUDApp;
class RUDOptions;
class RUDInstallationsIDController;

// The component key of the installations library; it adds no operation.
class RUDInstallationsInstanceProvider : public virtual RUDComponentInstance {
 public:
  static constexpr const char* kProtocolName = "RUDInstallationsInstanceProvider";
};

// An auth token and when it stops being valid. Immutable.
class RUDInstallationsAuthTokenResult {
 public:
  RUDInstallationsAuthTokenResult(std::string authToken, foundation::Date expirationDate)
      : authToken_(std::move(authToken)), expirationDate_(expirationDate) {}
  const std::string& authToken() const { return authToken_; }
  foundation::Date expirationDate() const { return expirationDate_; }

 private:
  std::string authToken_;
  foundation::Date expirationDate_;
};

using RUDInstallationsIDHandler =
    std::function<void(const std::optional<std::string>& identifier, const std::optional<foundation::Error>& error)>;
using RUDInstallationsTokenHandler = std::function<void(const std::optional<RUDInstallationsAuthTokenResult>& result,
                                                        const std::optional<foundation::Error>& error)>;
using RUDInstallationsDeleteHandler = std::function<void(const std::optional<foundation::Error>& error)>;

class RUDInstallations final : public RUDInstallationsInstanceProvider {
 public:
  // The library as it registers with the core.
  static const RUDLibrary& library();
  // Registers the library under "rud-install" (before main()).
  static void load();
  static std::vector<std::shared_ptr<RUDComponent>> componentsToRegister();

  // The default app's instance. Raises RUDException when no default app is
  // configured.
  static std::shared_ptr<RUDInstallations> installations();
  // The instance of the app's container (the same one on every call).
  static std::shared_ptr<RUDInstallations> installationsWithApp(RUDApp& app);

  // Raise RUDException("zoz.vevivide.installations") for incomplete options
  // or a malformed API key.
  explicit RUDInstallations(RUDApp& app);
  RUDInstallations(const RUDOptions& appOptions, const std::string& appName);
  RUDInstallations(const RUDOptions& appOptions, const std::string& appName,
                   std::shared_ptr<RUDInstallationsIDController> installationsIDController, bool prefetchAuthToken);
  RUDInstallations(const RUDInstallations&) = delete;
  RUDInstallations& operator=(const RUDInstallations&) = delete;
  ~RUDInstallations() override;

  void installationIDWithCompletion(RUDInstallationsIDHandler completion);
  void authTokenWithCompletion(RUDInstallationsTokenHandler completion);
  void authTokenForcingRefresh(bool forceRefresh, RUDInstallationsTokenHandler completion);
  void deleteWithCompletion(RUDInstallationsDeleteHandler completion);

  // The option checks made at creation.
  static void validateAppOptions(const RUDOptions& appOptions, const std::string& appName);
  // The messages for a malformed API key, in order; empty when it is sound.
  static std::vector<std::string> validateAPIKey(const std::optional<std::string>& APIKey);
  static void assertCompatibleIIDVersion();
  static bool isIIDVersionCompatible();

  const std::shared_ptr<RUDOptions>& appOptions() const { return appOptions_; }
  const std::string& appName() const { return appName_; }
  const std::shared_ptr<RUDInstallationsIDController>& installationsIDController() const {
    return installationsIDController_;
  }

 private:
  std::shared_ptr<RUDOptions> appOptions_;
  std::string appName_;
  std::shared_ptr<RUDInstallationsIDController> installationsIDController_;
};

}  // namespace tessera
