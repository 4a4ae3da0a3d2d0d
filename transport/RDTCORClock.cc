/*
 * Reads the wall clock, time zone, boot time and uptime into one set of fields, as they are now or
 * with the wall time moved ahead, and decides which of two sets is later. The boot time settles
 * first whether two wall times may be compared at all. Archiving writes the four fields under
 * fixed keys, and the factory handed to the archiver rebuilds a clock from the same keys.
 */
#include "transport/RDTCORClock.h"

#include <functional>
#include <limits>
#include <mutex>

#include "platform/foundation/Date.h"
#include "platform/system/Device.h"
#include "platform/system/Process.h"

namespace tessera {
namespace {

// Encoding and decoding share these keys, and existing archives hold them, so a renamed key would
// no longer find its stored value.
constexpr const char* kTimeMillisKey = "RDTCORClockTimeMillis";
constexpr const char* kTimezoneOffsetKey = "RDTCORClockTimezoneOffsetSeconds";
constexpr const char* kKernelBootTimeKey = "RDTCORClockKernelBootTime";
constexpr const char* kUptimeKey = "RDTCORClockUptime";

constexpr int64_t kNanosecondsPerSecond = 1000000000LL;

}  // namespace

// The boot time is the kernel's whole-second value, which holds still within
// a boot, so snapshots of one boot compare equal on it; the uptime is read
// from the same kernel clock it is derived from.
RDTCORClock::RDTCORClock() {
  // The cast drops the fraction before multiplying, so 1700000000.7 s becomes exactly
  // 1700000000000000000 ns.
  kernelBootTimeNanoseconds_ =
      static_cast<int64_t>(system::bootTime().timeIntervalSince1970()) * kNanosecondsPerSecond;
  uptimeNanoseconds_ = static_cast<int64_t>(system::systemUptime() * static_cast<double>(kNanosecondsPerSecond));
  timeMillis_ = static_cast<int64_t>(foundation::Date::now().timeIntervalSince1970() * 1000.0);
  timezoneOffsetSeconds_ = system::timeZoneOffsetSeconds();
}

RDTCORClock::RDTCORClock(int64_t timeMillis, int64_t timezoneOffsetSeconds, int64_t kernelBootTimeNanoseconds,
                         int64_t uptimeNanoseconds)
    : timeMillis_(timeMillis),
      timezoneOffsetSeconds_(timezoneOffsetSeconds),
      kernelBootTimeNanoseconds_(kernelBootTimeNanoseconds),
      uptimeNanoseconds_(uptimeNanoseconds) {}

std::shared_ptr<RDTCORClock> RDTCORClock::snapshot() { return std::make_shared<RDTCORClock>(); }

std::shared_ptr<RDTCORClock> RDTCORClock::clockSnapshotInTheFuture(uint64_t millisInTheFuture) {
  RDTCORClock now;
  // A server may ask for any wait; the sum must not overflow.
  uint64_t room = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - now.timeMillis_);
  // Comparing as unsigned first keeps the cast below in range: at timeMillis 1000, a wait of the
  // maximum minus 1000 or more saturates, and a wait of 500 gives 1500.
  int64_t ahead = millisInTheFuture >= room ? std::numeric_limits<int64_t>::max()
                                            : now.timeMillis_ + static_cast<int64_t>(millisInTheFuture);
  // Keeping the current boot time lets isAfter compare this clock by wall time with others of this
  // boot.
  return std::make_shared<RDTCORClock>(ahead, now.timezoneOffsetSeconds_, now.kernelBootTimeNanoseconds_,
                                       now.uptimeNanoseconds_);
}

bool RDTCORClock::isAfter(const RDTCORClock& other) const {
  if (kernelBootTimeNanoseconds_ == other.kernelBootTimeNanoseconds_) {
    // Added in 128 bits: a saturated future time plus an offset must not wrap.
    __int128 mine = static_cast<__int128>(timeMillis_) + timezoneOffsetSeconds_;
    __int128 theirs = static_cast<__int128>(other.timeMillis_) + other.timezoneOffsetSeconds_;
    return mine > theirs;
  }
  // Across boots the wall times are ignored, so a clock from a later boot wins even if its
  // timeMillis is smaller.
  return kernelBootTimeNanoseconds_ > other.kernelBootTimeNanoseconds_;
}

size_t RDTCORClock::hash() const {
  std::hash<int64_t> h;
  return h(timeMillis_) ^ h(timezoneOffsetSeconds_) ^ h(kernelBootTimeNanoseconds_) ^ h(uptimeNanoseconds_);
}

void RDTCORClock::encodeWithCoder(foundation::KeyedArchiver& coder) const {
  coder.encodeInt64(timeMillis_, kTimeMillisKey);
  coder.encodeInt64(timezoneOffsetSeconds_, kTimezoneOffsetKey);
  coder.encodeInt64(kernelBootTimeNanoseconds_, kKernelBootTimeKey);
  coder.encodeInt64(uptimeNanoseconds_, kUptimeKey);
}

void RDTCORClock::registerArchivableClass() {
  static std::once_flag once;
  // Repeated or concurrent calls register the factory once; later callers return with it in place.
  std::call_once(once, [] {
    foundation::registerArchivableClass(kClassName, [](foundation::KeyedUnarchiver& coder) {
      return std::make_shared<RDTCORClock>(coder.decodeInt64(kTimeMillisKey), coder.decodeInt64(kTimezoneOffsetKey),
                                           coder.decodeInt64(kKernelBootTimeKey), coder.decodeInt64(kUptimeKey));
    });
  });
}

}  // namespace tessera
