// PXImageFilterPipeline: a linear chain source -> filter 1 -> ... -> filter n
// -> target, kept wired while filters are inserted, replaced or removed.
// The chain is given as filters, or described by a configuration dictionary
// (or a property-list file holding one) that names registered filter
// classes and the setters to call on each (see PXImageFilterConfiguration).
//
// Every rewiring drops any other targets the source or a filter of the
// chain had: each link in the chain is its element's only target.
//
// Filters are held as PXImageOutput; each must also be a PXImageInput (every
// PXImageFilter and PXImageFilterGroup is). An element that is not is
// logged and left out of the wiring.
//
// Thread-safety: every method may be called from any thread; the chain's
// properties are guarded by the pipeline's own lock, and the wiring goes
// through PXImageOutput's target calls, which change the lists on the
// processing queue. Two threads changing the chain at once each rewire it
// completely, the later one last.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Image.h"

namespace tessera {

class PXImageInput;
class PXImageOutput;

class PXImageFilterPipeline {
 public:
  using FilterList = std::vector<std::shared_ptr<PXImageOutput>>;

  // A chain of these filters from `input` to `output` (which may be null).
  static std::shared_ptr<PXImageFilterPipeline> createWithOrderedFilters(FilterList filters,
                                                                         std::shared_ptr<PXImageOutput> input,
                                                                         std::shared_ptr<PXImageInput> output);
  // A chain made from a configuration dictionary. On a configuration that
  // cannot be read, logs "Sorry, a parsing error occurred.", makes no
  // filter, wires nothing and returns null.
  static std::shared_ptr<PXImageFilterPipeline> createWithConfiguration(const foundation::Value& configuration,
                                                                        std::shared_ptr<PXImageOutput> input,
                                                                        std::shared_ptr<PXImageInput> output);
  // The same with the dictionary read from the property-list file at the
  // URL; a file that is missing or holds no property list fails the parse.
  static std::shared_ptr<PXImageFilterPipeline> createWithConfigurationFile(const foundation::Url& configurationURL,
                                                                            std::shared_ptr<PXImageOutput> input,
                                                                            std::shared_ptr<PXImageInput> output);

  PXImageFilterPipeline(const PXImageFilterPipeline&) = delete;
  PXImageFilterPipeline& operator=(const PXImageFilterPipeline&) = delete;

  // Changes of the chain; each rewires it afterwards. An index outside the
  // list (for insertion: beyond its end) is logged and changes nothing.
  void addFilter(std::shared_ptr<PXImageOutput> filter);
  void addFilter(std::shared_ptr<PXImageOutput> filter, size_t atIndex);
  void replaceFilterAtIndex(size_t index, std::shared_ptr<PXImageOutput> filter);
  // Removes the first occurrence; a filter not in the chain changes nothing
  // (the chain is still rewired).
  void removeFilter(const std::shared_ptr<PXImageOutput>& filter);
  void removeFilterAtIndex(size_t index);
  void removeAllFilters();
  void replaceAllFilters(FilterList newFilters);

  // The last filter's current frame (see PXImageOutput); the null image when
  // the chain is empty.
  ui::Image currentFilteredFrame();
  ui::Image currentFilteredFrameWithOrientation(ui::ImageOrientation imageOrientation);
  ui::Image newCGImageFromCurrentFilteredFrame();

  // Plain accessors: setting one does not rewire the chain.
  FilterList filters() const;
  void setFilters(FilterList filters);
  std::shared_ptr<PXImageOutput> input() const;
  void setInput(std::shared_ptr<PXImageOutput> input);
  std::shared_ptr<PXImageInput> output() const;
  void setOutput(std::shared_ptr<PXImageInput> output);

 private:
  class Key {
    friend class PXImageFilterPipeline;
    Key() = default;
  };

 public:
  PXImageFilterPipeline(Key, std::shared_ptr<PXImageOutput> input, std::shared_ptr<PXImageInput> output);

 private:
  // Wires input -> filters -> output, each link the only target of its source.
  void refreshFilters() EXCLUDES(mutex_);
  std::shared_ptr<PXImageOutput> lastFilter() const EXCLUDES(mutex_);

  mutable base::Mutex mutex_;
  FilterList filters_ GUARDED_BY(mutex_);
  std::shared_ptr<PXImageOutput> input_ GUARDED_BY(mutex_);
  std::shared_ptr<PXImageInput> output_ GUARDED_BY(mutex_);
};

}  // namespace tessera
