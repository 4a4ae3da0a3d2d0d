// PXImageHistogramEqualizationFilter: spreads a frame's levels over the
// whole range. A histogram of each frame is read back, turned on the CPU
// into a 256-entry lookup (each level goes to its cumulative share of the
// pixels, scaled to 0-255), uploaded, and applied to the same frame by a
// two-input filter: per channel for the red, green, blue and RGB types; for
// the luminance type every channel moves by the luminance's change. Alpha is
// kept. Until the first histogram the lookup is the identity.
//
// Thread-safety: as PXImageFilterGroup. The histogram, the lookup step and
// the equalising draw run on the processing queue, in that order, for each
// frame; setDownsamplingFactor() may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImageHistogramFilter;
class PXImageRawDataInput;
class PXImageRawDataOutput;
class PXImageTwoInputFilter;

class PXImageHistogramEqualizationFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  // RGB.
  static std::shared_ptr<PXImageHistogramEqualizationFilter> create();
  // A type outside 0-4 equalises as RGB.
  static std::shared_ptr<PXImageHistogramEqualizationFilter> createWithHistogramType(int32_t histogramType);

  const std::shared_ptr<PXImageHistogramFilter>& histogramFilter() const { return histogramFilter_; }
  const std::shared_ptr<PXImageRawDataOutput>& rawDataOutputFilter() const { return rawDataOutputFilter_; }
  const std::shared_ptr<PXImageRawDataInput>& rawDataInputFilter() const { return rawDataInputFilter_; }

  // One pixel in this many is counted (16 at first); passed on to the
  // histogram when it changes.
  uint64_t downsamplingFactor() const { return downsamplingFactor_; }
  void setDownsamplingFactor(uint64_t newValue);

 protected:
  virtual void initWithHistogramType(int32_t histogramType);

  std::shared_ptr<PXImageHistogramFilter> histogramFilter_;
  std::shared_ptr<PXImageRawDataOutput> rawDataOutputFilter_;
  std::shared_ptr<PXImageRawDataInput> rawDataInputFilter_;
  uint64_t downsamplingFactor_ = 0;
};

// The lookup of a histogram row: `histogramRow` holds 256 texels of B, G, R,
// A bytes (counts per level); `lookup` receives 256 texels of B, G, R, A
// bytes, each channel mapped through its cumulative counts and alpha 255.
void histogramEqualizationLookup(const uint8_t* histogramRow, uint8_t* lookup);

}  // namespace tessera
