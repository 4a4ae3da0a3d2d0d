// Shader texts of the separable dilation and erosion: an n-step pair samples
// the centre and n texels on each side along (texelWidthOffset,
// texelHeightOffset). Radius 0 and 1 give the one-step pair, 2 and 3 their
// own, 4 and above the four-step pair.
#pragma once

#include <string>

namespace tessera::morphology {

enum class Operation { kDilation, kErosion };

// The number of steps each side for a radius.
unsigned stepsForRadius(unsigned radius);
std::string vertexShaderText(unsigned steps);
// `perChannel` selects the RGBA form (component-wise, alpha included);
// otherwise the red channel as opaque grey.
std::string fragmentShaderText(unsigned steps, Operation operation, bool perChannel);

}  // namespace tessera::morphology
