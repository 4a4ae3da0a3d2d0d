// PXImageInput: what every pipeline target implements (filters, filter
// groups, the on-screen view, the movie writer, raw-data and texture
// outputs). A source hands each of its targets, in target order and at the
// target's input index, first the input size (and rotation, where it has
// one), then the framebuffer, then the new-frame call with the frame time.
// A target that keeps a framebuffer it receives locks it and unlocks it
// exactly once after use.
//
// Thread-safety: every method is called on the processing queue, by the
// upstream source, except where a method's comment says otherwise.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/GPUTypes.h"
#include "platform/media/MediaTime.h"
#include "platform/ui/Geometry.h"

namespace tessera {

class PXImageFramebuffer;

class PXImageInput {
 public:
  virtual ~PXImageInput() = default;

  // A new frame is available at that input: draw and pass it on.
  virtual void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t atIndex) = 0;
  // The framebuffer the next frame at that input reads (null when the
  // source has none yet). A target that keeps it must lock it.
  virtual void setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer,
                                   int64_t atIndex) = 0;
  // The input index the next added source should use. Asked on the thread
  // that adds the source.
  virtual int64_t nextAvailableTextureIndex() const = 0;
  // The size of the frames at that input; a zero size means the source went
  // away.
  virtual void setInputSize(ui::Size newSize, int64_t atIndex) = 0;
  virtual void setInputRotation(GPUTextureRotation newInputRotation, int64_t atIndex) = 0;
  // The largest size the target wants; zero for no limit.
  virtual ui::Size maximumOutputSize() const = 0;
  // The source has no more frames.
  virtual void endProcessing() = 0;
  // Asked on the thread that adds the target: true keeps the source from
  // sending it frames.
  virtual bool shouldIgnoreUpdatesToThisTarget() const = 0;
  virtual bool enabled() const = 0;
  virtual bool wantsMonochromeInput() const = 0;
  virtual void setCurrentlyReceivingMonochromeInput(bool newValue) = 0;
};

}  // namespace tessera
