// PXImageMosaicFilter: rebuilds the image from tiles. The image is cut into
// cells displayTileSize large (texture units); each cell is drawn with one
// tile of a tile-set image, chosen by the darkness of the cell's corner
// sample (luminance weights 0.299, 0.587, 0.114): white takes tile 0 at the
// top left, and darker cells take tiles further along the rows, up to the
// last tile for black. With colorOn the tile is tinted by the cell's colour.
//
// The tile set is input 0 and the image input 1: set the tile set before
// attaching the image source. The output has the image's size (turned by
// its rotation); the tile set's own size does not matter.
//
// Thread-safety: as PXImageTwoInputFilter; the setters may be called from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImagePicture;

class PXImageMosaicFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  // Cells (0.025, 0.025), tiles (0.125, 0.125) of the tile set, 64 tiles,
  // tinting on; no tile set.
  static std::shared_ptr<PXImageMosaicFilter> create();

  // The name of a bundle image ("squares.png"): loads it, makes a smoothly
  // scaled picture of it, adds this filter as the picture's target at the
  // next free input and pushes it once. A name the bundle lacks, or an image
  // that does not decode, is logged and gives an empty tile set.
  const std::string& tileSet() const { return tileSet_; }
  void setTileSet(const std::string& newValue);
  // One tile's size within the tile-set image; each component is clamped to
  // 0.0 .. 1.0.
  ui::Size inputTileSize() const { return inputTileSize_; }
  void setInputTileSize(ui::Size newValue);
  // One cell's size in the output; each component is clamped to 0.0 .. 1.0.
  ui::Size displayTileSize() const { return displayTileSize_; }
  void setDisplayTileSize(ui::Size newValue);
  // How many tiles the tile set holds.
  float numTiles() const { return numTiles_; }
  void setNumTiles(float newValue);
  bool colorOn() const { return colorOn_; }
  void setColorOn(bool newValue);

  // The output follows the image (input 1); input 0's size only matters
  // when it is zero (the tile set went away).
  void setInputSize(ui::Size newSize, int64_t textureIndex) override;

 protected:
  virtual void init();

  int32_t inputTileSizeUniform_ = -1;
  int32_t numTilesUniform_ = -1;
  int32_t displayTileSizeUniform_ = -1;
  int32_t colorOnUniform_ = -1;
  std::shared_ptr<PXImagePicture> pic_;
  bool colorOn_ = false;
  float numTiles_ = 0.0f;
  std::string tileSet_;
  ui::Size inputTileSize_;
  ui::Size displayTileSize_;
};

}  // namespace tessera
