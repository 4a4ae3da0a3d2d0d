// Shader-text helper of the square-cell pixellate filters (pixellate,
// polka dot, halftone, pixellate position). They share the cell arithmetic:
// cells fractionalWidthOfPixel wide and fractionalWidthOfPixel / aspectRatio
// tall in texture units, so they come out square on a non-square image, each
// coloured from the sample at its centre. Only what they do with that sample
// differs, so each filter gives that part alone.
//
// Thread-safety: a plain function over text; call it from any thread.
#pragma once

#include <string>

namespace tessera {

// A highp fragment shader with the uniforms "fractionalWidthOfPixel" and
// "aspectRatio". `declarations` (further uniforms) come before main; main
// defines `samplePos` (the centre of the pixel's cell) and the function
// `aspectCorrected(p)` is available, which stretches y about the image's
// middle so that distances come out in width units; then `body` runs, which
// sets gl_FragColor.
std::string pixellateFragmentShaderText(const char* declarations, const char* body);

}  // namespace tessera
