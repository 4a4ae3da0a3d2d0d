/*
 * Collects SDK properties by name and turns them, together with facts about the app and device,
 * into the request message for an experiment fetch. Registration only stores a shared pointer;
 * messages are made when request() runs, so each request reflects the properties as they are then.
 */
#include "measurement/experiments/APMEExperimentRequestBuilder.h"

#include <algorithm>
#include <cctype>

#include "measurement/experiments/APMEManager.h"
#include "measurement/experiments/APMEMonitor.h"
#include "platform/system/Bundle.h"
#include "platform/system/Device.h"
#include "support/utilities/RULAppEnvironmentUtil.h"

namespace tessera {

using foundation::Value;
using measurement::APMPBAppProperty;
using measurement::APMPBClientProperty;
using measurement::APMPBExperimentRequest;

const std::shared_ptr<APMEExperimentRequestBuilder>& APMEExperimentRequestBuilder::sharedInstance() {
  // The pointer is allocated once and never deleted, so the builder is not destroyed at process
  // exit while another thread may still use it. Initialisation of a function static is
  // thread-safe.
  static auto* instance =
      new std::shared_ptr<APMEExperimentRequestBuilder>(std::make_shared<APMEExperimentRequestBuilder>());
  return *instance;
}

void APMEExperimentRequestBuilder::addSDKProperty(const std::shared_ptr<APMESDKProperty>& property) {
  if (!property) {
    APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 880000, "Cannot add an empty SDK property.");
    return;
  }
  // The name is read at registration and becomes the key.
  properties_.setObject(property, property->name());
}

std::unique_ptr<APMPBAppProperty> APMEExperimentRequestBuilder::appPropertyProto() const {
  std::unique_ptr<APMPBAppProperty> message = APMPBAppProperty::createWithMessageInfo(nullptr);
  if (!message) return nullptr;
  measurement::NANOSetString(message.get(), 0, Value("ios"));
  measurement::NANOSetString(message.get(), 1, Value(RULAppEnvironmentUtil::systemVersion()));
  measurement::NANOSetString(message.get(), 2, Value(RULAppEnvironmentUtil::deviceModel()));
  std::vector<std::string> languages = system::preferredLanguages();
  // With no preferred language slot 3 stays unset, and front() is not called on an empty list.
  if (!languages.empty()) {
    std::string language = languages.front();
    std::transform(language.begin(), language.end(), language.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    measurement::NANOSetString(message.get(), 3, Value(language));
  }
  measurement::NANOSetString(message.get(), 4, Value(system::Bundle::main()->bundleIdentifier()));
  measurement::NANOSetBool(message.get(), 5, RULAppEnvironmentUtil::isFromAppStore());
  measurement::NANOSetInt64(message.get(), 6, APMEManager::version());
  return message;
}

std::unique_ptr<APMPBExperimentRequest> APMEExperimentRequestBuilder::request() const {
  std::unique_ptr<APMPBExperimentRequest> message = APMPBExperimentRequest::createWithMessageInfo(nullptr);
  if (!message) return nullptr;
  // Owns the client messages until the function returns, so they are alive while the array is set.
  std::vector<std::unique_ptr<APMPBClientProperty>> clients;
  for (const auto& [name, property] : properties_.dictionary()) {
    // A property that yields no message is left out and does not fail the request.
    if (auto client = property->proto()) clients.push_back(std::move(client));
  }
  if (!clients.empty()) measurement::NANOSetArray(message.get(), 1, clients);
  // Likewise, a request without an app property is still returned.
  if (auto app = appPropertyProto()) measurement::NANOSetMessage(message.get(), 0, app.get());
  return message;
}

}  // namespace tessera
