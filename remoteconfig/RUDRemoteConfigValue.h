// RUDRemoteConfigValue: what every remote-configuration read returns: the
// value's bytes and where they came from (remote, the application's defaults,
// or static: neither, with empty bytes), with typed views.
// RUDRemoteConfigSettings: the two fetch settings an application may change.
//
// Value types; a value is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace tessera {

enum RUDConfigValueSource : int64_t {
  RUDRemoteConfigSourceRemote = 0,
  RUDRemoteConfigSourceDefault = 1,
  RUDRemoteConfigSourceStatic = 2,
};

class RUDRemoteConfigValue {
 public:
  // No bytes, static source.
  RUDRemoteConfigValue() = default;
  RUDRemoteConfigValue(foundation::Value::Data data, RUDConfigValueSource source)
      : data_(std::move(data)), source_(source) {}

  // The bytes as UTF-8 text; nullopt when they are not valid UTF-8.
  std::optional<std::string> stringValue() const;
  // The leading number of the text (0 when there is none).
  double numberValue() const;
  const foundation::Value::Data& dataValue() const { return data_; }
  // True when, after blanks, a sign and leading zeros, the text goes on with
  // Y, y, T, t or a digit 1-9.
  bool boolValue() const;
  // The bytes as a JSON array or object; nullopt (after a debug line) for
  // anything else.
  std::optional<foundation::Value> JSONValue() const;
  std::string debugDescription() const;

  RUDConfigValueSource source() const { return source_; }
  void setSource(RUDConfigValueSource source) { source_ = source; }

  friend bool operator==(const RUDRemoteConfigValue& a, const RUDRemoteConfigValue& b) {
    return a.data_ == b.data_ && a.source_ == b.source_;
  }

 private:
  foundation::Value::Data data_;
  RUDConfigValueSource source_ = RUDRemoteConfigSourceStatic;
};

class RUDRemoteConfigSettings {
 public:
  double minimumFetchInterval() const { return minimumFetchInterval_; }
  void setMinimumFetchInterval(double seconds) { minimumFetchInterval_ = seconds; }
  double fetchTimeout() const { return fetchTimeout_; }
  void setFetchTimeout(double seconds) { fetchTimeout_ = seconds; }

 private:
  double minimumFetchInterval_ = 43200;
  double fetchTimeout_ = 60;
};

}  // namespace tessera
