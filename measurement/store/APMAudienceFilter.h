// The audience records of the measurement database: an audience's event
// filter and property filter (each keyed by audience and filter ID, holding
// the encoded filter message and the name it applies to) and an audience's
// filter results (the encoded result data now and as of the last bundle).
//
// Thread-safety: immutable values once made; safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace tessera {

// What audience evaluation asks of either kind of filter: the keys, the
// flags, the name it applies to and the encoded filter message.
class APMAudienceFilter {
 public:
  virtual ~APMAudienceFilter() = default;
  int32_t audienceID() const { return audienceID_; }
  int32_t filterID() const { return filterID_; }
  // Results are cleared when a new session starts.
  bool isSessionScoped() const { return sessionScoped_; }
  bool isDynamic() const { return dynamic_; }
  bool isSequence() const { return sequence_; }
  const foundation::Value::Data& data() const { return data_; }

 protected:
  APMAudienceFilter(int32_t audienceID, int32_t filterID, std::string name, foundation::Value::Data data,
                    bool sessionScoped, bool dynamic, bool sequence)
      : sessionScoped_(sessionScoped), dynamic_(dynamic), sequence_(sequence), audienceID_(audienceID),
        filterID_(filterID), name_(std::move(name)), data_(std::move(data)) {}
  const std::string& name() const { return name_; }

 private:
  bool sessionScoped_;
  bool dynamic_;
  bool sequence_;
  int32_t audienceID_;
  int32_t filterID_;
  std::string name_;
  foundation::Value::Data data_;
};

// A filter on the occurrences of one internal event name; data holds the
// encoded event filter message.
class APMEventFilter final : public APMAudienceFilter {
 public:
  APMEventFilter(int32_t audienceID, int32_t filterID, std::string eventName, foundation::Value::Data data,
                 bool sessionScoped, bool dynamic, bool sequence)
      : APMAudienceFilter(audienceID, filterID, std::move(eventName), std::move(data), sessionScoped, dynamic,
                          sequence) {}
  const std::string& eventName() const { return name(); }
};

// A filter on one internal user-property name; data holds the encoded
// property filter message.
class APMPropertyFilter final : public APMAudienceFilter {
 public:
  APMPropertyFilter(int32_t audienceID, int32_t filterID, std::string propertyName, foundation::Value::Data data,
                    bool sessionScoped, bool dynamic, bool sequence)
      : APMAudienceFilter(audienceID, filterID, std::move(propertyName), std::move(data), sessionScoped, dynamic,
                          sequence) {}
  const std::string& propertyName() const { return name(); }
};

// An audience's results: the encoded result data now, and as of the last
// bundle (nullopt when there is none).
class APMFilterResult {
 public:
  APMFilterResult(int32_t audienceID, foundation::Value::Data currentResults,
                  std::optional<foundation::Value::Data> previousResults)
      : audienceID_(audienceID), currentResults_(std::move(currentResults)),
        previousResults_(std::move(previousResults)) {}

  int32_t audienceID() const { return audienceID_; }
  const foundation::Value::Data& currentResults() const { return currentResults_; }
  const std::optional<foundation::Value::Data>& previousResults() const { return previousResults_; }

 private:
  int32_t audienceID_;
  foundation::Value::Data currentResults_;
  std::optional<foundation::Value::Data> previousResults_;
};

}  // namespace tessera
