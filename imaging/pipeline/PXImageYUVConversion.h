// PXImageYUVConversion: what the movie reader and the video camera share to
// turn a bi-planar YUV frame into RGB: the set-up of the conversion program,
// and the upload of the frame's two planes (a luminance and a chrominance
// texture), so both link, bind and upload the same way.
//
// Thread-safety: runs on the processing queue, like the sources that call it.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/GPUTypes.h"

namespace tessera {

class GLProgram;

namespace media {
class CacheTexture;
class PixelBuffer;
}  // namespace media

// Where the conversion program takes its inputs; filled in by
// prepareYUVConversionProgram().
struct PXImageYUVConversionLocations {
  int32_t& positionAttribute;
  int32_t& textureCoordinateAttribute;
  int32_t& luminanceTextureUniform;
  int32_t& chrominanceTextureUniform;
  int32_t& matrixUniform;
};

// Makes the image-processing context current, fetches the program for the
// default vertex shader and `fragmentShaderText` from the context's cache,
// links it the first time, looks up its inputs into `locations`, makes it the
// active program and enables both vertex attributes. On a link failure logs
// the three logs, leaves `program` empty and `locations` untouched, and
// returns false.
bool prepareYUVConversionProgram(const char* fragmentShaderText, std::shared_ptr<GLProgram>& program,
                                 const PXImageYUVConversionLocations& locations);

// The frame's two planes as textures of the pipeline's texture cache, bound
// on the units the conversion program reads (4 and 5) and clamped at the
// edges: plane 0 as GL_LUMINANCE at the frame's full size into `luminance`,
// plane 1 as GL_LUMINANCE_ALPHA at `chrominanceWidth` x `chrominanceHeight`
// into `chrominance`. A plane the cache cannot map is logged and left empty.
// `nearestLuminance` samples the luminance with nearest filtering, for a
// conversion that reads it only at texel centres. The textures go back to
// the cache when released.
// REQUIRES: on the processing queue, the image-processing context current.
void uploadYUVPlanes(const std::shared_ptr<media::PixelBuffer>& frame, int chrominanceWidth, int chrominanceHeight,
                     bool nearestLuminance, std::shared_ptr<media::CacheTexture>& luminance,
                     std::shared_ptr<media::CacheTexture>& chrominance);

// A camera frame handed on as its two planes, unconverted: textures bound
// nowhere in particular, valid until the target's newFrameReadyAtTime()
// returns. Reading at `rotation`'s texture coordinates turns the frame
// upright, as the conversion pass does; the luminance samples nearest (it
// is meant to be read at texel centres) and the chrominance linearly.
struct PXImageYUVFrame {
  uint32_t luminanceTexture = 0;
  uint32_t chrominanceTexture = 0;
  // Column-major 3x3, applied to (Y - luminanceOffset, Cb - 0.5, Cr - 0.5).
  const float* conversionMatrix = nullptr;
  float luminanceOffset = 0.0f;  // 16/255 for video range, 0 for full range
  GPUTextureRotation rotation = GPUTextureRotationNone;
};

// A target that can take a camera's frames as planes and convert them to
// RGB only where it reads them. A camera whose every target accepts planes
// skips its full-frame conversion pass; otherwise every target gets the
// converted framebuffer as usual. REQUIRES: on the processing queue.
class PXImageYUVPlanesInput {
 public:
  virtual ~PXImageYUVPlanesInput() = default;
  // Whether the next frame may come as planes.
  virtual bool acceptsYUVPlanes() const = 0;
  // The next frame, as planes, in place of an input framebuffer; the input
  // size and rotation are set as for a converted frame (the upright size,
  // no rotation).
  virtual void setInputYUVFrame(const PXImageYUVFrame& frame) = 0;
};

}  // namespace tessera
