// PXImageToonCellsFilter: the camera's live chain in one filter: the smooth
// toon look (a Gaussian blur, then the toon's posterising and outlines) cut
// into cells, as PXImageSmoothToonFilter followed by PXImageTrianglesFilter
// would draw it, at a fraction of the cost.
//
// The cell-shape filter paints each cell with the one colour of its input at
// the cell's sample point, so of the toon image only the texels around those
// points are ever seen. This filter evaluates the blur and the toon there
// alone, on small textures that hold, per sample point, the block of texels
// each stage needs (the rows and columns of the blur, the 3x3 neighbourhood
// of the toon, the 2 x 2 texels the sample point lies between), with the same
// taps, clamping and filtering as the full-size passes, then draws the cells
// in one full-size pass from one texel per sample point. Frames come out as
// the two filters' would, bar the rounding of a few blur taps: a level or so
// on a few per cent of the cells.
//
// The cells themselves are drawn as flat-coloured geometry: two triangles
// per rectangle of the cell grid, cut along the diagonal the cell shader
// cuts it, each coloured in its vertex shader from its sample point's
// texel. One draw covers the frame with no texture read per pixel; on a
// software rasteriser a flat fill costs about half a textured one. Where
// vertex shaders cannot read textures, or the grid is too fine for
// geometry, the base's full-size cell shader draws them.
//
// Fed by a camera as YUV planes (PXImageYUVPlanesInput), the filter turns
// YUV into RGB in its first sample pass, on the sample blocks alone, as the
// camera's conversion pass would have at those texels: the camera then
// draws no full-frame conversion. The blur passes take one tap per texel,
// at texel centres, so that every texel they read is one the conversion
// would have written.
//
// The cell width, shape and aspect ratio are the base class's; the aspect
// ratio follows the output (the upright image), as it did behind the smooth
// toon stage, which turns its input upright.
//
// With a palette, each sample point's colour goes through the palette's
// lookup (as PXImageLookupFilter recolours, at full intensity) before the
// cells are drawn: as the lookup filter drawn behind the cells would make
// it, since every pixel of a cell is its sample point's colour, but on one
// texel per cell instead of the whole frame. A filter can take its cell and
// toon settings from another at every frame, so that a palette form fed by
// the same camera draws what the plain one does, recoloured.
//
// Thread-safety: as PXImageTrianglesFilter; the toon setters, setPalette()
// and followSettingsOf() may be called from any thread and take effect at
// the next frame.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/PXImageTrianglesFilter.h"
#include "imaging/pipeline/PXImageYUVConversion.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

class GLProgram;
class PXImagePicture;

class PXImageToonCellsFilter : public PXImageTrianglesFilter, public PXImageYUVPlanesInput {
 public:
  using PXImageTrianglesFilter::PXImageTrianglesFilter;

  // The smooth toon filter's defaults (blur radius 2, threshold 0.2, 10
  // levels) and the cell-shape filter's (width 0.05, triangles).
  static std::shared_ptr<PXImageToonCellsFilter> create();

  // As PXImageSmoothToonFilter: the blur's radius in pixels (rounded to a
  // whole number; below 1 no blur), the edge threshold and the number of
  // levels each colour channel is posterised to.
  double blurRadiusInPixels() const { return blurRadiusInPixels_; }
  void setBlurRadiusInPixels(double newValue);
  double threshold() const { return threshold_; }
  void setThreshold(double newValue);
  double quantizationLevels() const { return quantizationLevels_; }
  void setQuantizationLevels(double newValue);

  // The lookup image that recolours the cells (512 x 512, as
  // PXImageLookupFilter takes it); null for none. The filter keeps it.
  void setPalette(std::shared_ptr<PXImagePicture> lookupImage);
  // Cell width, shape, blur radius, threshold and levels are copied from
  // `source` before each frame; null stops following. Kept weakly.
  void followSettingsOf(const std::shared_ptr<PXImageToonCellsFilter>& source);

  // The base's behaviour, with the aspect ratio of the upright output.
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;
  void setInputSize(ui::Size newSize, int64_t textureIndex) override;
  void forceProcessingAtSize(ui::Size frameSize) override;

  // Runs the passes on the sample points, then the full-size draw of the
  // cells from their texture. REQUIRES: on the processing queue.
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;

  // Planes are taken unless the filter is forced to a size of its own.
  bool acceptsYUVPlanes() const override;
  void setInputYUVFrame(const PXImageYUVFrame& frame) override;

 protected:
  void init();

 private:
  // The small passes' programs for the current blur radius, built when it
  // changes. REQUIRES: on the processing queue.
  void prepareSamplePrograms();
  std::shared_ptr<GLProgram> linkProgram(const std::string& fragmentShaderText);
  void uprightAspectRatio();
  // The settings of the followed filter, if any. REQUIRES: on the
  // processing queue.
  void takeFollowedSettings();
  // Draws the cells as geometry from the sample texture into the output;
  // false (nothing drawn) where geometry cannot stand in for the cell
  // shader. REQUIRES: on the processing queue.
  bool drawCellGeometry(const std::shared_ptr<PXImageFramebuffer>& samples, int blocksX, int blocksY);

  std::atomic<double> blurRadiusInPixels_{0.0};
  std::atomic<double> threshold_{0.0};
  std::atomic<double> quantizationLevels_{0.0};
  double programsBlurRadius_ = -1.0;
  // Vertical blur, horizontal blur, toon, sample.
  std::shared_ptr<GLProgram> verticalBlurProgram_;
  std::shared_ptr<GLProgram> horizontalBlurProgram_;
  std::shared_ptr<GLProgram> toonProgram_;
  std::shared_ptr<GLProgram> sampleProgram_;
  std::shared_ptr<GLProgram> paletteProgram_;
  // The vertical blur reading YUV planes; the flat-coloured cells.
  std::shared_ptr<GLProgram> verticalYUVBlurProgram_;
  std::shared_ptr<GLProgram> cellGeometryProgram_;
  // Whether vertex shaders here can read textures (-1: not asked yet).
  int vertexTextureUnits_ = -1;
  // The cells' triangles (x, y, then the sample texel's coordinates, per
  // vertex) for the grid they were built for.
  std::vector<float> cellVertices_;
  std::vector<float> directCellVertices_;  // cellVertices_ placed in the window, for a direct frame
  struct Grid {
    float width = 0.0f, aspect = 0.0f;
    int shape = -1, blocksX = 0, blocksY = 0;
    bool operator==(const Grid& other) const {
      return width == other.width && aspect == other.aspect && shape == other.shape && blocksX == other.blocksX &&
             blocksY == other.blocksY;
    }
  };
  Grid cellGrid_;
  // The camera frame of the coming draw, when it came as planes.
  bool hasYUVFrame_ = false;
  PXImageYUVFrame yuvFrame_;
  // Set from any thread, read on the processing queue.
  base::Mutex settingsMutex_;
  std::shared_ptr<PXImagePicture> palette_ GUARDED_BY(settingsMutex_);
  std::weak_ptr<PXImageToonCellsFilter> settingsSource_ GUARDED_BY(settingsMutex_);
  int blurMargin_ = 0;
};

}  // namespace tessera
