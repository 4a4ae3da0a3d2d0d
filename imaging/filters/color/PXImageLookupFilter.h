// PXImageLookupFilter: recolours an image through a lookup image that holds
// a whole colour transform. Input 0 is the image to recolour; input 1 is the
// lookup image: 512 x 512 pixels in 8 x 8 tiles of 64 x 64, tile n (counted
// along rows from the top left) standing for blue n / 63, and inside a tile
// red running left to right and green top to bottom. Each colour is looked up
// in the two tiles around its blue level, interpolated within and between
// them. Alpha comes from input 0.
//
// The lookup image is usually a still picture (PXImagePicture) pushed once;
// the filter keeps it and recolours every later frame of input 0 with it.
//
// Thread-safety: as PXImageTwoInputFilter; setIntensity() may be called from
// any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageLookupFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  // Intensity 1.
  static std::shared_ptr<PXImageLookupFilter> create();

  // The recolouring shader, for passes that apply the same lookup to other
  // texels: inputImageTexture at textureCoordinate, the lookup image as
  // inputImageTexture2, and the intensity uniform.
  static const char* fragmentShaderText();

  // 0 keeps the input colour, 1 takes the looked-up colour; between, a mix.
  double intensity() const { return intensity_; }
  void setIntensity(double newValue);

  // The image is read once per pixel at the pixel's own position; the
  // lookup image, read between its texels, keeps its linear filtering.
  bool samplesInputAtTexelCentres() const override { return true; }

 protected:
  virtual void init();

  int32_t intensityUniform_ = -1;
  double intensity_ = 0.0;
};

}  // namespace tessera
