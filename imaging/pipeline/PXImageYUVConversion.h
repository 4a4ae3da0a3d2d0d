// PXImageYUVConversion: what the movie reader and the video camera share to
// turn a bi-planar YUV frame into RGB: the set-up of the conversion program,
// and the upload of the frame's two planes (a luminance and a chrominance
// texture), so both link, bind and upload the same way.
//
// Thread-safety: runs on the processing queue, like the sources that call it.
#pragma once

#include <cstdint>
#include <memory>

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

}  // namespace tessera
