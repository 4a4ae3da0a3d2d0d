/*
 * Checks an app's options, then answers requests for the installation ID, a token or deletion by
 * passing them to the ID controller. The container builds the instance through the block in
 * componentsToRegister(), and installations() and installationsWithApp() fetch it from there.
 * Construction checks the options and the legacy class before any field is set, and raises an
 * exception on a misfit. Afterwards the request methods share one pattern: the controller returns
 * a promise, and one of two handlers on the main queue turns its outcome into the caller's
 * completion.
 */
#include "installations/RUDInstallations.h"

#include "core/RUDApp.h"
#include "core/RUDException.h"
#include "core/RUDOptions.h"
#include "installations/RUDInstallationsErrors.h"
#include "installations/RUDInstallationsIDController.h"
#include "installations/RUDInstallationsItem.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/CharacterSet.h"
#include "platform/runtime/Runtime.h"

namespace tessera {

using foundation::Error;

namespace {

// Counted in code points, not bytes, by validateAPIKey().
constexpr size_t kAPIKeyLength = 39;

// The separator goes in only once there is text before it, so "a" and "b" give "a, b" and a single
// part stands alone.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

// The code points of UTF-8 text; a byte that starts no valid sequence counts
// as one code point of its own (U+FFFD), so malformed keys are still refused.
std::vector<char32_t> codePoints(const std::string& text) {
  // Walks the bytes once; `i` stands at the start of a sequence at the top of each round.
  std::vector<char32_t> points;
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xC3 shifted right by 5 is 6, so two bytes. A
    // stray continuation byte such as 0xA9 matches no pattern and gets 0.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    char32_t point = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    // The bound check keeps the loop below from reading past the end when the text stops in
    // mid-sequence.
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      // Each continuation byte adds six bits. For 0xC3 0xA9 the lead leaves 3, and 3 shifted left
      // by 6, joined with 0x29, gives 0xE9.
      point = (point << 6) | (next & 0x3F);
    }
    if (!valid) {
      points.push_back(0xFFFD);
      // Steps over the lead byte only, so the bytes after it are looked at again: 0xC3 0x41 gives
      // U+FFFD and then `A`.
      ++i;
      continue;
    }
    points.push_back(point);
    i += length;
  }
  return points;
}

void raise(const std::string& reason) { throw RUDException(kRUDInstallationsExceptionName, reason); }

// Used only after validateAppOptions() has passed, so for the three options read through it the
// empty fallback is not reached.
std::string optionOrEmpty(const std::optional<std::string>& value) { return value.value_or(""); }

}  // namespace

// Built on the first call rather than as a global, so load(), which runs before main(), does not
// depend on the order in which globals are initialised.
const RUDLibrary& RUDInstallations::library() {
  static const RUDLibrary* const library = new RUDLibrary{"RUDInstallations", &componentsToRegister, nullptr};
  return *library;
}

void RUDInstallations::load() { RUDApp::registerInternalLibrary(library(), "rud-install"); }

// The creation block runs when the container wants the instance, not at registration.
std::vector<std::shared_ptr<RUDComponent>> RUDInstallations::componentsToRegister() {
  return {RUDComponent::componentWithProtocol(
      RUDProtocolOf<RUDInstallationsInstanceProvider>(), RUDInstantiationTimingAlwaysEager, {},
      [](RUDComponentContainer& container, bool* isCacheable) -> std::shared_ptr<RUDComponentInstance> {
        std::shared_ptr<RUDApp> app = container.app();
        // Without an app there is nothing to build from; `isCacheable` is left as it was, so the
        // null result is not marked for keeping.
        if (!app) return nullptr;
        *isCacheable = true;
        // The constructor checks the options, so a misconfigured app raises RUDException out of
        // this block.
        return std::make_shared<RUDInstallations>(*app);
      })};
}

std::shared_ptr<RUDInstallations> RUDInstallations::installations() {
  std::shared_ptr<RUDApp> app = RUDApp::defaultAppIfConfigured();
  if (!app) {
    // raise() throws, so the dereference of `app` below is reached only with an app present.
    raise(
        "The default VevivideApp instance must be configured before the defaultVevivideApp instance can be "
        "initialized. One way to ensure that is to call `[RUDApp configure];` (`VevivideApp.configure()` in Swift) in "
        "the App Delegate's `application:didFinishLaunchingWithOptions:` (`application(_:didFinishLaunchingWithOptions:)` "
        "in Swift).");
  }
  return installationsWithApp(*app);
}

// Gives null when the container returns no instance, or one of another class, so a caller should
// check before use.
std::shared_ptr<RUDInstallations> RUDInstallations::installationsWithApp(RUDApp& app) {
  return std::dynamic_pointer_cast<RUDInstallations>(
      RUDComponentType::instanceForProtocol<RUDInstallationsInstanceProvider>(app.container()));
}

RUDInstallations::RUDInstallations(RUDApp& app) : RUDInstallations(*app.options(), app.name()) {}

// The comma operator puts the option check ahead of the controller's creation: with bad options
// the exception leaves before a controller exists. No token is fetched in advance on this path.
RUDInstallations::RUDInstallations(const RUDOptions& appOptions, const std::string& appName)
    : RUDInstallations(appOptions, appName,
                       (validateAppOptions(appOptions, appName),
                        RUDInstallationsIDController::create(
                            optionOrEmpty(appOptions.revaviAppID()), appName, optionOrEmpty(appOptions.APIKey()),
                            optionOrEmpty(appOptions.projectID()), appOptions.RCMSenderID(), appOptions.appGroupID())),
                       false) {}

RUDInstallations::RUDInstallations(const RUDOptions& appOptions, const std::string& appName,
                                   std::shared_ptr<RUDInstallationsIDController> installationsIDController,
                                   bool prefetchAuthToken) {
  // Checked again here because this constructor is public too and can be called with a ready-made
  // controller, without passing through the one above.
  validateAppOptions(appOptions, appName);
  assertCompatibleIIDVersion();
  // Keeps its own copy of the options instead of a reference to the caller's object.
  appOptions_ = appOptions.copy();
  appName_ = appName;
  installationsIDController_ = std::move(installationsIDController);
  // Must stay last, since the call goes through installationsIDController_. The result is dropped;
  // the request is made only for its effect on the controller.
  if (prefetchAuthToken) authTokenWithCompletion([](const auto&, const auto&) {});
}

RUDInstallations::~RUDInstallations() = default;

// Works in two stages. Missing values are gathered first, so one exception names them all: without
// a key and a project ID, the text lists both, separated by a comma. The sender ID and the app
// group ID are not checked.
void RUDInstallations::validateAppOptions(const RUDOptions& appOptions, const std::string& appName) {
  std::vector<std::string> missing;
  auto empty = [](const std::optional<std::string>& value) { return !value || value->empty(); };
  if (appName.empty()) missing.push_back("`VevivideApp.name`");
  if (empty(appOptions.APIKey())) missing.push_back("`VevivideOptions.APIKey`");
  if (empty(appOptions.revaviAppID())) missing.push_back("`VevivideOptions.revaviAppID`");
  if (empty(appOptions.projectID())) missing.push_back("`VevivideOptions.projectID`");
  if (!missing.empty()) {
    raise(std::string(kRUDLoggerInstallations) + "[I-RIS008000] Could not configure Vevivide Installations due to "
          "invalid VevivideApp options. The following parameters are nil or empty: " + joined(missing) +
          ". If you use RevaviServices-Info.plist please download the most recent version from the Vevivide Console. "
          "If you configure Vevivide in code, please make sure you specify all required parameters.");
  }
  // Reached only with a non-empty key, so these messages are about its form and not its absence.
  std::vector<std::string> problems = validateAPIKey(appOptions.APIKey());
  if (!problems.empty()) {
    raise(std::string(kRUDLoggerInstallations) + "[I-RIS008000] Could not configure Vevivide Installations due to "
          "invalid VevivideApp options. `VevivideOptions.APIKey` doesn't match the expected format: " +
          joined(problems) +
          ". If you use RevaviServices-Info.plist please download the most recent version from the Vevivide Console. "
          "If you configure Vevivide in code, please make sure you specify all required parameters.");
  }
}

// Collects the failed rules instead of stopping at the first. A missing key is treated as empty
// text and yields two messages, for the length and for the first letter; the character loop then
// has nothing to refuse.
std::vector<std::string> RUDInstallations::validateAPIKey(const std::optional<std::string>& APIKey) {
  std::vector<std::string> messages;
  const std::vector<char32_t> points = codePoints(APIKey.value_or(""));
  if (points.size() != kAPIKeyLength) {
    messages.push_back("API Key length must be " + std::to_string(kAPIKeyLength) + " characters");
  }
  if (points.empty() || points.front() != U'A') messages.push_back("API Key must start with `A`");
  for (char32_t point : points) {
    if (!foundation::isAlphanumericCharacter(point) && point != U'-' && point != U'_') {
      messages.push_back("API Key must contain only base64 url-safe characters characters");
      // One message covers the rule, however many characters break it.
      break;
    }
  }
  return messages;
}

// Looks the legacy class up by name at run time, so it need not be linked in. Its absence counts
// as compatible; when present, it must answer to "usesFIS".
bool RUDInstallations::isIIDVersionCompatible() {
  runtime::Class* legacy = runtime::lookUpClass("RUDInstanceID");
  return legacy == nullptr || legacy->respondsToSelector("usesFIS");
}

void RUDInstallations::assertCompatibleIIDVersion() {
  if (!isIIDVersionCompatible()) {
    raise(
        "VevivideInstallations will not work correctly with current version of Vevivide Instance ID. Please update "
        "your Vevivide Instance ID version.");
  }
}

// The handlers capture only the completion, not this object, so they can still run after the
// instance is gone. The completion gets either an ID or an error, and controller errors are first
// mapped to the public domain.
void RUDInstallations::installationIDWithCompletion(RUDInstallationsIDHandler completion) {
  installationsIDController_->getInstallationItem()->observeOnQueue(
      dispatch::Queue::main(),
      [completion](const RUDInstallationsItem& installation) {
        completion(installation.vevivideInstallationID, std::nullopt);
      },
      [completion](const Error& error) {
        completion(std::nullopt, RUDInstallationsErrorUtil::publicDomainErrorWithError(error));
      });
}

void RUDInstallations::authTokenWithCompletion(RUDInstallationsTokenHandler completion) {
  authTokenForcingRefresh(false, std::move(completion));
}

// authTokenWithCompletion() comes through here as well, with the flag false; the flag goes to the
// controller unchanged.
void RUDInstallations::authTokenForcingRefresh(bool forceRefresh, RUDInstallationsTokenHandler completion) {
  installationsIDController_->getAuthTokenForcingRefresh(forceRefresh)
      ->observeOnQueue(
          dispatch::Queue::main(),
          [completion](const RUDInstallationsItem& installation) {
            // An item without a token still ends as a success, carrying an empty string and a
            // default Date. The same defaults fill in a token that lacks only its text or its
            // expiry.
            const auto& token = installation.authToken;
            completion(RUDInstallationsAuthTokenResult(token ? token->token.value_or("") : std::string(),
                                                       token ? token->expirationDate.value_or(foundation::Date())
                                                             : foundation::Date()),
                       std::nullopt);
          },
          [completion](const Error& error) {
            completion(std::nullopt, RUDInstallationsErrorUtil::publicDomainErrorWithError(error));
          });
}

// A completion called with no error means the deletion went through; there is no other result to
// hand over.
void RUDInstallations::deleteWithCompletion(RUDInstallationsDeleteHandler completion) {
  installationsIDController_->deleteInstallation()->observeOnQueue(
      dispatch::Queue::main(), [completion] { completion(std::nullopt); },
      [completion](const Error& error) { completion(RUDInstallationsErrorUtil::publicDomainErrorWithError(error)); });
}

}  // namespace tessera
