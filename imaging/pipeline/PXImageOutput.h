// PXImageOutput: the base of every pipeline source (camera, movie, still
// picture, raw data) and of every filter. It keeps the ordered list of
// targets, each with the input index at which it receives this source's
// frames, and the framebuffer the source produced last.
//
// The frame cycle every source follows: fetch an output framebuffer from
// the pool (one lock) and render into it; for each target in order (except
// the one to ignore) send the input size and the framebuffer, which the
// target locks; unlock the source's own hold; then send each target the
// new-frame call. When the last target has drawn and unlocked, the
// framebuffer goes back to the pool.
//
// Objects of this family are made through their classes' create functions
// and live in std::shared_ptr from the start: work queued for them holds
// them alive. A class deriving from it inherits the constructor
// (`using Base::Base;`) and makes its objects with allocate<T>(), then runs
// its own set-up on the new object.
//
// Thread-safety: addTarget(), removeTarget() and removeAllTargets() may be
// called from any thread; they change the lists synchronously on the
// processing queue, so a frame being passed on never sees a half-changed
// list. The frame cycle runs on the processing queue. Properties are meant
// to be set while setting the graph up, or on the processing queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "imaging/pipeline/GPUTypes.h"
#include "platform/media/MediaTime.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"

namespace tessera {

class PXImageFramebuffer;
class PXImageInput;

class PXImageOutput : public std::enable_shared_from_this<PXImageOutput> {
 protected:
  // Only allocate<T>() can make one: constructors take it, so no object of
  // the family is made outside a shared_ptr.
  class ConstructionKey {
    friend class PXImageOutput;
    ConstructionKey() = default;
  };
  template <class T>
  static std::shared_ptr<T> allocate() {
    return std::make_shared<T>(ConstructionKey());
  }

 public:
  using FrameProcessingCompletionBlock = std::function<void(PXImageOutput& output, const media::MediaTime& frameTime)>;

  explicit PXImageOutput(ConstructionKey);
  // Removes all targets (each is told its input size is zero).
  virtual ~PXImageOutput();
  PXImageOutput(const PXImageOutput&) = delete;
  PXImageOutput& operator=(const PXImageOutput&) = delete;

  // setInputFramebuffer() on the target with framebufferForOutput().
  virtual void setInputFramebufferForTarget(const std::shared_ptr<PXImageInput>& target, int64_t inputTextureIndex);
  // The framebuffer handed to targets, and forgetting it between frames.
  virtual std::shared_ptr<PXImageFramebuffer> framebufferForOutput();
  virtual void removeOutputFramebuffer();
  // Hands the current output framebuffer to every target at its index.
  void notifyTargetsAboutNewOutputTexture();

  // A copy of the target list, in the order added.
  virtual std::vector<std::shared_ptr<PXImageInput>> targets();
  // Adds the target at its nextAvailableTextureIndex(); a target that asks
  // to be ignored becomes targetToIgnoreForUpdates(). Classes overriding the
  // two-argument form bring this one back with `using PXImageOutput::addTarget;`.
  void addTarget(const std::shared_ptr<PXImageInput>& newTarget);
  // Adds the target at that index, handing it the current output framebuffer
  // at once (none before the first frame). A target already present keeps
  // its first index.
  virtual void addTarget(const std::shared_ptr<PXImageInput>& newTarget, int64_t textureLocation);
  // Tells the target its input is gone (zero size, rotation 0,
  // endProcessing()) and drops it. A target not in the list is sent nothing.
  virtual void removeTarget(const std::shared_ptr<PXImageInput>& targetToRemove);
  // Tells every target its input size is zero and rotation 0 (no
  // endProcessing()) and drops them all.
  virtual void removeAllTargets();

  // Fixed or aspect-bounded output sizes; nothing here (filters).
  virtual void forceProcessingAtSize(ui::Size frameSize);
  virtual void forceProcessingAtSizeRespectingAspectRatio(ui::Size frameSize);

  // Capture of the next rendered frame; nothing here (filters, groups).
  virtual void useNextFrameForImageCapture();
  // The captured frame (premultiplied RGBA, top row first), or the null
  // image when no frame arrived in time.
  virtual ui::Image newCGImageFromCurrentlyProcessedOutput();
  // newCGImageFromCurrentlyProcessedOutput() at scale 1.0 with the given
  // orientation; the null image when no frame arrived in time.
  ui::Image imageFromCurrentFramebufferWithOrientation(ui::ImageOrientation imageOrientation);
  // The same, oriented as the device is held: portrait Up, upside down
  // Down, landscape left Left, landscape right Right, anything else (face
  // up, face down, unknown) Up.
  ui::Image imageFromCurrentFramebuffer();

  virtual bool providesMonochromeOutput() const { return false; }

  // Options of the framebuffers this source fetches. Setting them also
  // applies the new wrap modes to the current output texture.
  const GPUTextureOptions& outputTextureOptions() const { return outputTextureOptions_; }
  virtual void setOutputTextureOptions(const GPUTextureOptions& outputTextureOptions);

  bool shouldSmoothlyScaleOutput() const { return shouldSmoothlyScaleOutput_; }
  void setShouldSmoothlyScaleOutput(bool value) { shouldSmoothlyScaleOutput_ = value; }
  // True: when added as a target, its source skips it during frame updates.
  virtual bool shouldIgnoreUpdatesToThisTarget() const { return shouldIgnoreUpdatesToThisTarget_; }
  void setShouldIgnoreUpdatesToThisTarget(bool value) { shouldIgnoreUpdatesToThisTarget_ = value; }
  // Consulted by the video camera only.
  virtual bool enabled() const { return enabled_; }
  void setEnabled(bool value) { enabled_ = value; }
  // The target skipped when frames are passed on (held weakly).
  std::shared_ptr<PXImageInput> targetToIgnoreForUpdates() const { return targetToIgnoreForUpdates_.lock(); }
  virtual void setTargetToIgnoreForUpdates(const std::shared_ptr<PXImageInput>& target);
  // Called for every processed frame before it is passed on.
  virtual FrameProcessingCompletionBlock frameProcessingCompletionBlock() const;
  virtual void setFrameProcessingCompletionBlock(FrameProcessingCompletionBlock block);

 protected:
  // Whether the target list holds `target`. REQUIRES: on the processing queue.
  bool containsTarget(const std::shared_ptr<PXImageInput>& target) const;

  std::shared_ptr<PXImageFramebuffer> outputFramebuffer_;
  std::vector<std::shared_ptr<PXImageInput>> targets_;
  std::vector<int64_t> targetTextureIndices_;
  ui::Size inputTextureSize_;
  ui::Size cachedMaximumOutputSize_;
  ui::Size forcedMaximumSize_;
  bool overrideInputSize_ = false;
  bool allTargetsWantMonochromeData_ = true;
  std::atomic<bool> usingNextFrameForImageCapture_{false};
  bool shouldSmoothlyScaleOutput_ = false;
  bool shouldIgnoreUpdatesToThisTarget_ = false;
  bool enabled_ = true;
  std::weak_ptr<PXImageInput> targetToIgnoreForUpdates_;
  FrameProcessingCompletionBlock frameProcessingCompletionBlock_;
  GPUTextureOptions outputTextureOptions_;
};

}  // namespace tessera
