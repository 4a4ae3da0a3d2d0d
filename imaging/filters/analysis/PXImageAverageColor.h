// PXImageAverageColor: measures a frame's average colour on the GPU and hands
// it to the CPU. Each frame is reduced by repeated 4 x 4 averaging (each
// stage a quarter of the previous one's width and height) until a few dozen
// pixels remain; only those are read back and averaged on the CPU. The
// result goes to colorAverageProcessingFinishedBlock with the frame's time.
// An input too small for one stage is read back whole.
//
// The last stage's framebuffer is the output passed to targets; the
// measurement itself is the point of the filter. The input's rotation is
// ignored (an average does not depend on it).
//
// Thread-safety: frames, read-back and the closure run on the processing
// queue; the closure must not block it. The closure may be set from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imaging/pipeline/PXImageFilter.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

class PXImageAverageColor : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;
  // Red, green, blue, alpha in 0-1, and the frame time.
  using ColorAverageProcessingFinishedBlock =
      std::function<void(double red, double green, double blue, double alpha, const media::MediaTime& frameTime)>;

  static std::shared_ptr<PXImageAverageColor> create();

  ColorAverageProcessingFinishedBlock colorAverageProcessingFinishedBlock() const;
  void setColorAverageProcessingFinishedBlock(ColorAverageProcessingFinishedBlock block);

  // Reads the last stage back and reports its average. Called for every
  // frame once it is reduced. REQUIRES: on the processing queue.
  void extractAverageColorAtFrameTime(const media::MediaTime& frameTime);

  // Always stores rotation 0.
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;
  // The reduction. REQUIRES: on the processing queue.
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;

  // The size of the last stage drawn. REQUIRES: on the processing queue.
  ui::Size finalStageSize() const { return finalStageSize_; }

 protected:
  // The reduction with `fragmentShaderString` at every stage; the read-back
  // runs from the frame-processing completion.
  void initWithFragmentShaderFromString(const std::string& fragmentShaderString) override;
  virtual void init();
  // Reads the last stage's pixels (R, G, B, A bytes) into rawImagePixels_;
  // returns how many there are (0 when there is no output).
  // REQUIRES: on the processing queue.
  size_t readFinalStage();

  int32_t texelWidthUniform_ = -1;
  int32_t texelHeightUniform_ = -1;
  std::vector<uint8_t> rawImagePixels_;
  ui::Size finalStageSize_{1.0, 1.0};
  mutable base::Mutex blockMutex_;
  ColorAverageProcessingFinishedBlock colorAverageProcessingFinishedBlock_ GUARDED_BY(blockMutex_);
};

// The vertex shader of the reduction: four coordinates around each pixel,
// (+-"texelWidth", +-"texelHeight") from its centre.
extern const char* const averageColorVertexShaderText;

}  // namespace tessera
