// APMESDKProperty: the identity an SDK registers with the experiment client
// and sends with every fetch: its name and version, an optional app ID,
// diversion key and custom properties. Without a diversion key the engine's
// app instance ID stands in for it in the fetch request, and the SDK's
// activated experiment IDs go into the measurement bundles.
//
// The request builder keeps the registered property itself, so a change made
// to it shows in the next request.
//
// Thread-safety: every method may be called from any thread (the owner sets,
// the experiment worker queue reads); fields are kept under a lock. Not
// copyable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "measurement/messages/APMPBMessages.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

class APMESDKProperty {
 public:
  // An empty name is accepted here and refused at registration.
  static std::shared_ptr<APMESDKProperty> initWithName(std::string name);
  APMESDKProperty(const APMESDKProperty&) = delete;
  APMESDKProperty& operator=(const APMESDKProperty&) = delete;

  const std::string& name() const { return name_; }
  int64_t version() const;
  void setVersion(int64_t version);
  std::optional<std::string> appID() const;
  void setAppID(std::optional<std::string> appID);
  std::optional<std::string> diversionKey() const;
  void setDiversionKey(std::optional<std::string> diversionKey);
  std::optional<std::map<std::string, std::string>> customProperties() const;
  void setCustomProperties(std::optional<std::map<std::string, std::string>> customProperties);

  // The client property of the fetch request: slot 0 the name, slot 1 the
  // lower-case hexadecimal MD5 of "<key>-<name>" (the key being the
  // diversion key, else the engine's app instance ID), slot 2 the version,
  // slot 3 the app ID and slot 4 the custom properties (each only when
  // there is one). nullptr, with monitor line 860001, when no key can be
  // had.
  std::unique_ptr<measurement::APMPBClientProperty> proto() const;

 private:
  explicit APMESDKProperty(std::string name) : name_(std::move(name)) {}

  const std::string name_;
  mutable base::Mutex mutex_;
  int64_t version_ GUARDED_BY(mutex_) = 0;
  std::optional<std::string> appID_ GUARDED_BY(mutex_);
  std::optional<std::string> diversionKey_ GUARDED_BY(mutex_);
  std::optional<std::map<std::string, std::string>> customProperties_ GUARDED_BY(mutex_);
};

}  // namespace tessera
