// PXImageYUVConversion: the set-up of the program that turns a bi-planar YUV
// frame (a luminance and a chrominance texture) into RGB, shared by the movie
// reader and the video camera so both link and bind it the same way.
//
// Thread-safety: runs on the processing queue, like the sources that call it.
#pragma once

#include <cstdint>
#include <memory>

namespace tessera {

class GLProgram;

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

}  // namespace tessera
