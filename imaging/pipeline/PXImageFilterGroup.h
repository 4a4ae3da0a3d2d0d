// PXImageFilterGroup: a small graph of filters that acts as one filter. Its
// input goes to the initial filters, and its targets are attached to the
// terminal filter, whose output is the group's output. A concrete group
// creates its members, wires them to each other with addTarget(), registers
// each with addFilter(), and names the initial filters and the terminal
// filter. The group itself never draws and holds no framebuffer.
//
// Thread-safety: the members and the wiring are set while the group is made.
// The PXImageInput side runs on the processing queue, as for any target; the
// target-list and capture calls go to the terminal filter and may be called
// from the threads that filter allows.
#pragma once

#include <memory>
#include <vector>

#include "imaging/pipeline/PXImageInput.h"
#include "imaging/pipeline/PXImageOutput.h"

namespace tessera {

class PXImageFilterGroup : public PXImageOutput, public PXImageInput {
 public:
  using PXImageOutput::PXImageOutput;

  // An empty group, for wiring by hand.
  static std::shared_ptr<PXImageFilterGroup> create();

  // Membership. addFilter() keeps the member alive; it connects nothing.
  void addFilter(const std::shared_ptr<PXImageOutput>& newFilter);
  // The member at that position (order added); null when out of range.
  std::shared_ptr<PXImageOutput> filterAtIndex(size_t filterIndex) const;
  size_t filterCount() const { return filters_.size(); }

  // The member whose output is the group's output.
  const std::shared_ptr<PXImageOutput>& terminalFilter() const { return terminalFilter_; }
  void setTerminalFilter(std::shared_ptr<PXImageOutput> newTerminalFilter) {
    terminalFilter_ = std::move(newTerminalFilter);
  }
  // The members that receive the group's input.
  const std::vector<std::shared_ptr<PXImageInput>>& initialFilters() const { return initialFilters_; }
  void setInitialFilters(std::vector<std::shared_ptr<PXImageInput>> newInitialFilters) {
    initialFilters_ = std::move(newInitialFilters);
  }
  // An initial filter that is sent no new-frame calls.
  const std::shared_ptr<PXImageInput>& inputFilterToIgnoreForUpdates() const { return inputFilterToIgnoreForUpdates_; }
  void setInputFilterToIgnoreForUpdates(std::shared_ptr<PXImageInput> filter) {
    inputFilterToIgnoreForUpdates_ = std::move(filter);
  }

  // Output side: the terminal filter's (nothing, or empty, before one is set).
  // Adding a target through the group goes to the terminal filter, which also
  // records a target that asks to be ignored, where its frame updates look.
  void addTarget(const std::shared_ptr<PXImageInput>& newTarget);
  void addTarget(const std::shared_ptr<PXImageInput>& newTarget, int64_t textureLocation) override;
  void removeTarget(const std::shared_ptr<PXImageInput>& targetToRemove) override;
  void removeAllTargets() override;
  std::vector<std::shared_ptr<PXImageInput>> targets() override;
  void setTargetToIgnoreForUpdates(const std::shared_ptr<PXImageInput>& target) override;
  FrameProcessingCompletionBlock frameProcessingCompletionBlock() const override;
  void setFrameProcessingCompletionBlock(FrameProcessingCompletionBlock block) override;
  void useNextFrameForImageCapture() override;
  ui::Image newCGImageFromCurrentlyProcessedOutput() override;

  // Every member, not only the initial ones, is fixed to the size.
  void forceProcessingAtSize(ui::Size frameSize) override;
  void forceProcessingAtSizeRespectingAspectRatio(ui::Size frameSize) override;

  // Input side: passed to every initial filter with the same arguments
  // (new-frame calls skip inputFilterToIgnoreForUpdates()).
  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t textureIndex) override;
  void setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer,
                           int64_t textureIndex) override;
  int64_t nextAvailableTextureIndex() const override { return 0; }
  void setInputSize(ui::Size newSize, int64_t textureIndex) override;
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;
  ui::Size maximumOutputSize() const override { return ui::Size{}; }
  // The first call reaches every initial filter; later calls do nothing.
  void endProcessing() override;
  bool shouldIgnoreUpdatesToThisTarget() const override { return PXImageOutput::shouldIgnoreUpdatesToThisTarget(); }
  bool enabled() const override { return PXImageOutput::enabled(); }
  // True when every initial filter wants monochrome input (or there is none).
  bool wantsMonochromeInput() const override;
  void setCurrentlyReceivingMonochromeInput(bool newValue) override;

 protected:
  std::vector<std::shared_ptr<PXImageOutput>> filters_;
  bool isEndProcessing_ = false;
  std::shared_ptr<PXImageOutput> terminalFilter_;
  std::vector<std::shared_ptr<PXImageInput>> initialFilters_;
  std::shared_ptr<PXImageInput> inputFilterToIgnoreForUpdates_;
};

}  // namespace tessera
