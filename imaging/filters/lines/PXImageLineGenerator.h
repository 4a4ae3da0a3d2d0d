// PXImageLineGenerator: draws lines given as (slope, intercept) pairs in
// normalised device coordinates (y = slope x + intercept; slope above 9000
// means the vertical line x = intercept) across its output, in lineColor on
// transparent black. Give it a size with forceProcessingAtSize(); frames
// arriving from a source are not drawn.
//
// Thread-safety: renderLinesFromArray() fills the coordinates on the
// calling thread before it enters the processing queue, so two callers must
// not draw at once. The setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageLineGenerator : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  static constexpr uint32_t kMaximumLines = 1024;

  // Width 1, green.
  static std::shared_ptr<PXImageLineGenerator> create();

  // Draws the first min(count, 1024) lines and informs the targets.
  void renderLinesFromArray(const float* lineSlopeAndIntercepts, uint32_t numberOfLines,
                            const media::MediaTime& frameTime);
  void renderToTextureWithVertices(const float*, const float*) override {}

  double lineWidth() const { return lineWidth_; }
  // Sets the context-wide GL line width (not kept per filter).
  void setLineWidth(double newValue);
  void setLineColorRed(float redComponent, float greenComponent, float blueComponent);

 protected:
  virtual void init();
  void initializeAttributes() override;

  int32_t lineWidthUniform_ = -1;
  int32_t lineColorUniform_ = -1;
  std::vector<float> lineCoordinates_;
  double lineWidth_ = 1.0;
};

}  // namespace tessera
