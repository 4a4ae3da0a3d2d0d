/*
 * Keeps an ordered list of filters between one source and one target, and links them by making
 * each element the target of the one before. Editing methods change the list under the lock,
 * release it, and then call refreshFilters(), which rebuilds the links from a copy. The factories
 * end in the same call, so a new pipeline is returned already wired. The image getters ask the
 * last filter in the list.
 */
#include "imaging/pipeline/PXImageFilterPipeline.h"

#include <algorithm>
#include <optional>

#include "imaging/pipeline/PXImageFilterConfiguration.h"
#include "imaging/pipeline/PXImageInput.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImageOutput.h"
#include "platform/foundation/PropertyList.h"

namespace tessera {

PXImageFilterPipeline::PXImageFilterPipeline(Key, std::shared_ptr<PXImageOutput> input,
                                             std::shared_ptr<PXImageInput> output)
    : input_(std::move(input)), output_(std::move(output)) {}

std::shared_ptr<PXImageFilterPipeline> PXImageFilterPipeline::createWithOrderedFilters(
    FilterList filters, std::shared_ptr<PXImageOutput> input, std::shared_ptr<PXImageInput> output) {
  // The constructor is public so that make_shared can call it; the private Key type keeps other
  // code on the factories.
  auto pipeline = std::make_shared<PXImageFilterPipeline>(Key(), std::move(input), std::move(output));
  {
    base::MutexLock lock(pipeline->mutex_);
    pipeline->filters_ = std::move(filters);
  }
  pipeline->refreshFilters();
  return pipeline;
}

std::shared_ptr<PXImageFilterPipeline> PXImageFilterPipeline::createWithConfiguration(
    const foundation::Value& configuration, std::shared_ptr<PXImageOutput> input,
    std::shared_ptr<PXImageInput> output) {
  // The whole configuration is checked before the first filter is made, so
  // a failure leaves no half-built chain behind.
  std::optional<PXImageFilterConfiguration> parsed = PXImageFilterConfiguration::parse(configuration);
  std::optional<FilterList> filters;
  if (parsed) filters = parsed->makeFilters();
  // Covers both a configuration that did not parse and filters that could not be made. It tests
  // for a missing list, so a list that is present but empty still builds a pipeline.
  if (!filters) {
    pxImageLog("Sorry, a parsing error occurred.");
    return nullptr;
  }
  return createWithOrderedFilters(std::move(*filters), std::move(input), std::move(output));
}

std::shared_ptr<PXImageFilterPipeline> PXImageFilterPipeline::createWithConfigurationFile(
    const foundation::Url& configurationURL, std::shared_ptr<PXImageOutput> input,
    std::shared_ptr<PXImageInput> output) {
  std::optional<foundation::Value> configuration = foundation::PropertyList::readFile(configurationURL.path());
  // An unreadable file becomes a default Value, so it fails through the same log-and-null path as
  // a bad dictionary.
  return createWithConfiguration(configuration.value_or(foundation::Value()), std::move(input), std::move(output));
}

void PXImageFilterPipeline::addFilter(std::shared_ptr<PXImageOutput> filter) {
  {
    base::MutexLock lock(mutex_);
    filters_.push_back(std::move(filter));
  }
  // Called after the inner scope has released the lock, because refreshFilters() takes the same
  // mutex itself. The other editing methods keep this order too.
  refreshFilters();
}

void PXImageFilterPipeline::addFilter(std::shared_ptr<PXImageOutput> filter, size_t atIndex) {
  {
    base::MutexLock lock(mutex_);
    // An index equal to the size is allowed and appends: with 3 filters, 3 inserts at the end and
    // 4 is refused. Refusal returns before the rewiring.
    if (atIndex > filters_.size()) {
      pxImageLog("Filter index %zu is beyond the chain of %zu filters; nothing inserted", atIndex, filters_.size());
      return;
    }
    filters_.insert(filters_.begin() + static_cast<ptrdiff_t>(atIndex), std::move(filter));
  }
  refreshFilters();
}

void PXImageFilterPipeline::replaceFilterAtIndex(size_t index, std::shared_ptr<PXImageOutput> filter) {
  {
    base::MutexLock lock(mutex_);
    if (index >= filters_.size()) {
      pxImageLog("Filter index %zu is beyond the chain of %zu filters; nothing replaced", index, filters_.size());
      return;
    }
    filters_[index] = std::move(filter);
  }
  refreshFilters();
}

void PXImageFilterPipeline::removeFilter(const std::shared_ptr<PXImageOutput>& filter) {
  {
    base::MutexLock lock(mutex_);
    auto found = std::find(filters_.begin(), filters_.end(), filter);
    if (found != filters_.end()) filters_.erase(found);
  }
  refreshFilters();
}

void PXImageFilterPipeline::removeFilterAtIndex(size_t index) {
  {
    base::MutexLock lock(mutex_);
    if (index >= filters_.size()) {
      pxImageLog("Filter index %zu is beyond the chain of %zu filters; nothing removed", index, filters_.size());
      return;
    }
    filters_.erase(filters_.begin() + static_cast<ptrdiff_t>(index));
  }
  refreshFilters();
}

void PXImageFilterPipeline::removeAllFilters() {
  {
    base::MutexLock lock(mutex_);
    filters_.clear();
  }
  // With the list empty, the rewiring links the input straight to the output.
  refreshFilters();
}

void PXImageFilterPipeline::replaceAllFilters(FilterList newFilters) {
  {
    base::MutexLock lock(mutex_);
    filters_ = std::move(newFilters);
  }
  refreshFilters();
}

// Works on copies so that the lock is not held during the target calls, which change lists on the
// processing queue; work there that needs this pipeline could otherwise block. With input S,
// filters A and B and output V, the loop links S to A and A to B, and the step after it links B to
// V.
void PXImageFilterPipeline::refreshFilters() {
  FilterList chain;
  std::shared_ptr<PXImageOutput> previous;
  std::shared_ptr<PXImageInput> output;
  {
    base::MutexLock lock(mutex_);
    chain = filters_;
    previous = input_;
    output = output_;
  }
  for (const std::shared_ptr<PXImageOutput>& filter : chain) {
    std::shared_ptr<PXImageInput> target = std::dynamic_pointer_cast<PXImageInput>(filter);
    // The cast also gives null for a null element. Since previous is left as it was, the
    // neighbours on either side are linked to each other.
    if (!target) {
      pxImageLog("A chain element that takes no input is left out of the chain");
      continue;
    }
    if (previous) {
      // Clearing has to come first, or the link just added would go as well. Without an input,
      // previous is null for the first filter, and wiring starts from that filter.
      previous->removeAllTargets();
      previous->addTarget(target);
    }
    previous = filter;
  }
  // Here previous is the last filter wired, or the input if none was. Its old targets go even when
  // there is no output to replace them.
  if (previous) {
    previous->removeAllTargets();
    if (output) previous->addTarget(output);
  }
}

std::shared_ptr<PXImageOutput> PXImageFilterPipeline::lastFilter() const {
  base::MutexLock lock(mutex_);
  return filters_.empty() ? nullptr : filters_.back();
}

ui::Image PXImageFilterPipeline::currentFilteredFrame() {
  // The returned pointer keeps the filter alive while the image is made outside the lock, even if
  // another thread removes it from the chain.
  std::shared_ptr<PXImageOutput> last = lastFilter();
  return last ? last->imageFromCurrentFramebuffer() : ui::Image();
}

ui::Image PXImageFilterPipeline::currentFilteredFrameWithOrientation(ui::ImageOrientation imageOrientation) {
  std::shared_ptr<PXImageOutput> last = lastFilter();
  return last ? last->imageFromCurrentFramebufferWithOrientation(imageOrientation) : ui::Image();
}

ui::Image PXImageFilterPipeline::newCGImageFromCurrentFilteredFrame() {
  std::shared_ptr<PXImageOutput> last = lastFilter();
  return last ? last->newCGImageFromCurrentlyProcessedOutput() : ui::Image();
}

PXImageFilterPipeline::FilterList PXImageFilterPipeline::filters() const {
  base::MutexLock lock(mutex_);
  return filters_;
}

void PXImageFilterPipeline::setFilters(FilterList filters) {
  base::MutexLock lock(mutex_);
  // The image getters use the new list at once, while the links stay as they were until an editing
  // call. After changing several properties, replaceAllFilters(filters()) rewires once with the
  // list unchanged.
  filters_ = std::move(filters);
}

std::shared_ptr<PXImageOutput> PXImageFilterPipeline::input() const {
  base::MutexLock lock(mutex_);
  return input_;
}

void PXImageFilterPipeline::setInput(std::shared_ptr<PXImageOutput> input) {
  base::MutexLock lock(mutex_);
  input_ = std::move(input);
}

std::shared_ptr<PXImageInput> PXImageFilterPipeline::output() const {
  base::MutexLock lock(mutex_);
  return output_;
}

void PXImageFilterPipeline::setOutput(std::shared_ptr<PXImageInput> output) {
  base::MutexLock lock(mutex_);
  output_ = std::move(output);
}

}  // namespace tessera
