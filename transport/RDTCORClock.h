// RDTCORClock: a snapshot of the device's clocks taken when an event is sent:
// wall time in milliseconds since 1970, the time zone's offset, the kernel's
// boot time and the time since boot. Snapshots order events even when the
// wall clock is changed: within one boot they compare by local time, across
// boots by boot time.
//
// Immutable after creation; safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/KeyedArchiver.h"

namespace tessera {

class RDTCORClock final : public foundation::Archivable {
 public:
  static constexpr const char* kClassName = "RDTCORClock";

  // A snapshot of now.
  RDTCORClock();
  // A snapshot with the given fields (archive decoding, tests).
  RDTCORClock(int64_t timeMillis, int64_t timezoneOffsetSeconds, int64_t kernelBootTimeNanoseconds,
              int64_t uptimeNanoseconds);

  static std::shared_ptr<RDTCORClock> snapshot();
  // Now, with timeMillis moved the given number of milliseconds ahead
  // (saturating at the largest time a clock can hold).
  static std::shared_ptr<RDTCORClock> clockSnapshotInTheFuture(uint64_t millisInTheFuture);

  int64_t timeMillis() const { return timeMillis_; }
  int64_t timezoneOffsetSeconds() const { return timezoneOffsetSeconds_; }
  int64_t kernelBootTimeNanoseconds() const { return kernelBootTimeNanoseconds_; }
  int64_t uptimeNanoseconds() const { return uptimeNanoseconds_; }
  int64_t kernelBootTime() const { return kernelBootTimeNanoseconds_; }
  int64_t uptime() const { return uptimeNanoseconds_; }
  int64_t uptimeMilliseconds() const { return uptimeNanoseconds_ / 1000000; }

  // Same boot: local wall time (timeMillis + offset) is later. Other boots:
  // the later boot. Equal snapshots are not after each other.
  bool isAfter(const RDTCORClock& other) const;

  // Exclusive-or of the four fields' hashes; equal when the hashes are.
  size_t hash() const;
  bool isEqual(const RDTCORClock& other) const { return hash() == other.hash(); }

  std::string archiveClassName() const override { return kClassName; }
  void encodeWithCoder(foundation::KeyedArchiver& coder) const override;
  // Makes the class known to the archiver (once per process).
  static void registerArchivableClass();

 private:
  int64_t timeMillis_;
  int64_t timezoneOffsetSeconds_;
  int64_t kernelBootTimeNanoseconds_;
  int64_t uptimeNanoseconds_;
};

}  // namespace tessera
