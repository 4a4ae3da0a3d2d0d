// PXImageLowPassFilter: a running average over frames, which smooths noise
// and leaves trails behind moving things. Each frame is mixed with an
// earlier output fed back through a PXImageBuffer: from the third frame on,
// out(t) = mix(in(t), out(t - 2), filterStrength). Higher strengths keep
// more of the past. A steady input is reached again after a few frames.
//
// Thread-safety: as PXImageFilterGroup; the setter may be called from any
// thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImageBuffer;
class PXImageDissolveBlendFilter;

class PXImageLowPassFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  // Strength 0.5.
  static std::shared_ptr<PXImageLowPassFilter> create();
  // Breaks the loop between the two members, so both can go.
  ~PXImageLowPassFilter() override;

  const std::shared_ptr<PXImageBuffer>& bufferFilter() const { return bufferFilter_; }
  const std::shared_ptr<PXImageDissolveBlendFilter>& dissolveBlendFilter() const { return dissolveBlendFilter_; }

  // The weight of the fed-back output (the dissolve member's mix).
  double filterStrength() const;
  void setFilterStrength(double newValue);

  // Adds the target to the output; and, when the output's targets were
  // cleared, puts the buffer back among them so the loop keeps running.
  void addTarget(const std::shared_ptr<PXImageInput>& newTarget);
  void addTarget(const std::shared_ptr<PXImageInput>& newTarget, int64_t textureLocation) override;

 protected:
  virtual void init();

  std::shared_ptr<PXImageBuffer> bufferFilter_;
  std::shared_ptr<PXImageDissolveBlendFilter> dissolveBlendFilter_;
};

}  // namespace tessera
