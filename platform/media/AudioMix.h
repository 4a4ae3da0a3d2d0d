// AudioMix: the volume of each audio track when the tracks of a Composition
// are mixed into one sound. A track without parameters plays at full volume.
//
// Thread-safety: set it up, then hand it to a reader, which takes a copy
// when reading starts. Not for use by two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tessera::media {

struct AudioMixInputParameters {
  int32_t trackID = 0;
  float volume = 1.0f;  // a factor on every sample
};

class AudioMix {
 public:
  static std::shared_ptr<AudioMix> create() { return std::make_shared<AudioMix>(); }

  const std::vector<AudioMixInputParameters>& inputParameters() const { return inputParameters_; }
  void setInputParameters(std::vector<AudioMixInputParameters> parameters) { inputParameters_ = std::move(parameters); }
  // The volume of a track: its parameters', or 1.
  float volumeOfTrack(int32_t trackID) const {
    for (const AudioMixInputParameters& parameters : inputParameters_) {
      if (parameters.trackID == trackID) return parameters.volume;
    }
    return 1.0f;
  }

 private:
  std::vector<AudioMixInputParameters> inputParameters_;
};

}  // namespace tessera::media
