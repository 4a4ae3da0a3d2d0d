// APMEExperimentRequestBuilder: the experiment fetch request of the process.
// It keeps the SDK property of every registered SDK (the property itself,
// so a later change shows in the next request) and builds, for each fetch,
// the request message: one client property per SDK that yields one, and an
// app property made afresh ("ios", the OS version, the hardware machine
// name, the first preferred language lower-cased, the bundle identifier,
// whether the app came from the store, the experiment client's version).
//
// Thread-safety: every method may be called from any thread (properties are
// added from the manager's queue and read on the experiment worker queue).
// Not copyable.
#pragma once

#include <memory>

#include "measurement/experiments/APMESDKProperty.h"
#include "measurement/messages/APMPBMessages.h"
#include "support/utilities/RULMutableDictionary.h"

namespace tessera {

class APMEExperimentRequestBuilder {
 public:
  static const std::shared_ptr<APMEExperimentRequestBuilder>& sharedInstance();

  APMEExperimentRequestBuilder() = default;
  APMEExperimentRequestBuilder(const APMEExperimentRequestBuilder&) = delete;
  APMEExperimentRequestBuilder& operator=(const APMEExperimentRequestBuilder&) = delete;

  // Keeps property under its name, replacing an earlier one; a null
  // property is refused (880000).
  void addSDKProperty(const std::shared_ptr<APMESDKProperty>& property);
  std::unique_ptr<measurement::APMPBAppProperty> appPropertyProto() const;
  // The request: the client properties in name order (the slot left empty
  // when none), then the app property.
  std::unique_ptr<measurement::APMPBExperimentRequest> request() const;

 private:
  RULMutableDictionary<std::shared_ptr<APMESDKProperty>> properties_;
};

}  // namespace tessera
