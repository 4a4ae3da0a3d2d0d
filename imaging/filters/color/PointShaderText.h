// Shader-text helper of the point adjustments: filters that change each pixel
// from its own colour (and at most its position). They all read the input
// at the pixel and write one colour; only the formula differs, so each gives
// its formula alone and this helper wraps it in the declarations and the
// read they share.
//
// Thread-safety: a plain function over text; call it from any thread.
#pragma once

#include <string>

namespace tessera {

// A fragment shader whose floats default to `precision` ("lowp", "mediump",
// "highp"). `declarations` (uniforms, constants, functions) come before
// main; main reads `textureColor` (the input at `textureCoordinate`), then
// runs `body`, which sets gl_FragColor.
std::string pointFragmentShaderText(const char* precision, const char* declarations, const char* body);

}  // namespace tessera
