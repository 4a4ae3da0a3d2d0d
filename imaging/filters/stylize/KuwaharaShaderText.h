// Shader-text helper of the Kuwahara filters. Both gather four overlapping
// quadrants of samples around the pixel, a fixed step of (1/768, 1/1024)
// apart whatever the image size, and output the mean of the quadrant with
// the least colour variance; they differ only in how they gather.
//
// Thread-safety: a plain function over text; call it from any thread.
#pragma once

#include <string>

namespace tessera {

// A highp fragment shader. `declarations` come before main; main declares
// the sums m0..m3 and sums of squares s0..s3 (vec3, zero) and the sample
// step `src_size`, runs `gathering`, which adds the samples of quadrant k
// to mk and their squares to sk, and finally compares quadrants 0 to 3 in
// that order, each with `count` (a float expression) samples: a quadrant
// whose variance (summed over red, green and blue) is strictly below the
// least so far gives the output (its mean, alpha 1).
std::string kuwaharaFragmentShaderText(const char* declarations, const std::string& gathering, const char* count);

}  // namespace tessera
