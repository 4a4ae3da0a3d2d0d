// RUDVevivideUserAgent: one string of "name/value" pairs, sorted without
// regard to case and joined by blanks, telling the back-end services which
// libraries and which environment a request comes from. Library entries are
// set by library registration; the environment components (platform, SDK and
// Xcode builds, App Store, deployment, device, OS version, Swift) are read
// once per object.
//
// RUDHeartbeatInfo: whether a daily heartbeat is due for a library and for the
// process as a whole ("GLOBAL"), remembered in the heartbeat date file
// "HEARTBEAT_INFO_STORAGE".
//
// Thread safety: a user agent serialises its operations on its own lock;
// heartbeat updates of every tag are serialised on one process-wide lock.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Date.h"

namespace tessera {

class RUDVevivideUserAgent {
 public:
  RUDVevivideUserAgent();
  RUDVevivideUserAgent(const RUDVevivideUserAgent&) = delete;
  RUDVevivideUserAgent& operator=(const RUDVevivideUserAgent&) = delete;

  // A new dictionary of the environment's components on every call; a
  // component without a value is left out.
  static std::map<std::string, std::string> environmentComponentsNow();

  // The string, built once and again after every change.
  std::string vevivideUserAgent();
  // Sets the entry, or removes it for nullopt.
  void setValue(const std::optional<std::string>& value, const std::string& forComponent);
  // Replaces the library entries with the environment components.
  void reset();

  const std::map<std::string, std::string>& environmentComponents() const { return environmentComponents_; }
  std::map<std::string, std::string> valuesByComponent() const;

 private:
  mutable base::Mutex mutex_;
  std::optional<std::string> vevivideUserAgent_ GUARDED_BY(mutex_);
  const std::map<std::string, std::string> environmentComponents_;
  std::map<std::string, std::string> valuesByComponent_ GUARDED_BY(mutex_);
};

// Heartbeat codes.
enum RUDHeartbeatInfoCode : int64_t {
  RUDHeartbeatInfoCodeNone = 0,
  RUDHeartbeatInfoCodeSDK = 1,
  RUDHeartbeatInfoCodeGlobal = 2,
  RUDHeartbeatInfoCodeCombined = 3,
};

class RUDHeartbeatInfo {
 public:
  RUDHeartbeatInfo() = delete;
  // True when the tag's heartbeat was due (no date, or a day or more since it,
  // by base::Clock's wall time) and the new date was stored.
  static bool updateIfNeededHeartbeatDateForTag(const std::string& tag);
  // Updates the tag and "GLOBAL" (both always) and combines the outcomes.
  static RUDHeartbeatInfoCode heartbeatCodeForTag(const std::string& tag);
};

}  // namespace tessera
