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

// What audience evaluation asks of either kind of filter.
class APMAudienceFilter {
 public:
  virtual ~APMAudienceFilter() = default;
  virtual int32_t audienceID() const = 0;
  virtual int32_t filterID() const = 0;
  // Results are cleared when a new session starts.
  virtual bool isSessionScoped() const = 0;
  virtual bool isDynamic() const = 0;
  virtual bool isSequence() const = 0;
};

// A filter on the occurrences of one internal event name; data holds the
// encoded event filter message.
class APMEventFilter final : public APMAudienceFilter {
 public:
  APMEventFilter(int32_t audienceID, int32_t filterID, std::string eventName, foundation::Value::Data data,
                 bool sessionScoped, bool dynamic, bool sequence)
      : sessionScoped_(sessionScoped), dynamic_(dynamic), sequence_(sequence), audienceID_(audienceID),
        filterID_(filterID), eventName_(std::move(eventName)), data_(std::move(data)) {}

  int32_t audienceID() const override { return audienceID_; }
  int32_t filterID() const override { return filterID_; }
  bool isSessionScoped() const override { return sessionScoped_; }
  bool isDynamic() const override { return dynamic_; }
  bool isSequence() const override { return sequence_; }
  const std::string& eventName() const { return eventName_; }
  const foundation::Value::Data& data() const { return data_; }

 private:
  bool sessionScoped_;
  bool dynamic_;
  bool sequence_;
  int32_t audienceID_;
  int32_t filterID_;
  std::string eventName_;
  foundation::Value::Data data_;
};

// A filter on one internal user-property name; data holds the encoded
// property filter message.
class APMPropertyFilter final : public APMAudienceFilter {
 public:
  APMPropertyFilter(int32_t audienceID, int32_t filterID, std::string propertyName, foundation::Value::Data data,
                    bool sessionScoped, bool dynamic, bool sequence)
      : sessionScoped_(sessionScoped), dynamic_(dynamic), sequence_(sequence), audienceID_(audienceID),
        filterID_(filterID), propertyName_(std::move(propertyName)), data_(std::move(data)) {}

  int32_t audienceID() const override { return audienceID_; }
  int32_t filterID() const override { return filterID_; }
  bool isSessionScoped() const override { return sessionScoped_; }
  bool isDynamic() const override { return dynamic_; }
  bool isSequence() const override { return sequence_; }
  const std::string& propertyName() const { return propertyName_; }
  const foundation::Value::Data& data() const { return data_; }

 private:
  bool sessionScoped_;
  bool dynamic_;
  bool sequence_;
  int32_t audienceID_;
  int32_t filterID_;
  std::string propertyName_;
  foundation::Value::Data data_;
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
