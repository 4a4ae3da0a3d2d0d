// APMEMonitor: the experiment client's way to the engine's monitor. Every
// log line of the experiment client (codes 800000-880000) goes through the
// one instance that APMEManager::monitor() hands out, which passes each call
// on unchanged to the APMMonitor it was made with.
//
// Thread-safety: every method may be called from any thread (the monitor's
// own contract). Not copyable.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "measurement/base/APMMonitor.h"

namespace tessera {

class APMEMonitor {
 public:
  explicit APMEMonitor(std::shared_ptr<APMMonitor> monitor) : monitor_(std::move(monitor)) {}
  APMEMonitor(const APMEMonitor&) = delete;
  APMEMonitor& operator=(const APMEMonitor&) = delete;

  // Reports message at level under code with its contexts.
  template <class... Contexts>
  void log(int64_t level, int64_t code, std::string_view message, Contexts&&... contexts) {
    monitor_->log(level, code, message, std::forward<Contexts>(contexts)...);
  }
  void logWithLevel(int64_t level, int64_t code, std::string_view message, std::vector<APMLogContext> contexts = {}) {
    monitor_->logWithLevel(level, code, message, std::move(contexts));
  }
  // Whether a report at level would print or be sampled now: callers whose
  // contexts are costly to describe (snapshots) ask first.
  bool wouldReport(int64_t level) const { return monitor_->wouldReport(level); }
  void clearMonitoringData() { monitor_->clearMonitoringData(); }
  const std::shared_ptr<APMMonitor>& monitor() const { return monitor_; }

 private:
  std::shared_ptr<APMMonitor> monitor_;
};

}  // namespace tessera
