// APMRandomSource: the engine's one source of uniform random integers, for
// the decisions that must be fair but not predictable (which sampled events
// are kept).
//
// Every method is virtual so a test can replace the default source with a
// scripted one and know each roll in advance.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace tessera {

class APMRandomSource {
 public:
  APMRandomSource() = default;
  virtual ~APMRandomSource() = default;
  APMRandomSource(const APMRandomSource&) = delete;
  APMRandomSource& operator=(const APMRandomSource&) = delete;

  // The source the whole process uses.
  static std::shared_ptr<APMRandomSource> defaultSource();
  // Replaces the default source (a test's script); nullptr restores the
  // plain one. Returns the previous source.
  static std::shared_ptr<APMRandomSource> setDefaultSourceForTesting(std::shared_ptr<APMRandomSource> source);

  // A uniform integer in [0, upperBound); 0 when upperBound is 0.
  virtual uint32_t uniform(uint32_t upperBound);
};

}  // namespace tessera
