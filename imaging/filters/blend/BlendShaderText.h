// Shader-text helpers of the blend filters. Every blend reads the base colour
// from input 0 and the overlay from input 1 and writes one colour; only the
// formula differs from blend to blend. So each blend gives its formula alone,
// and these helpers wrap it in the one set of declarations and reads that all
// of them share.
//
// Thread-safety: plain functions over text; call them from any thread.
#pragma once

#include <string>

namespace tessera {

// A fragment shader whose floats default to `precision` ("lowp", "mediump",
// "highp"). `declarations` (uniforms, functions) come before main; main
// reads `base` (input 0 at `textureCoordinate`) and `overlay` (input 1 at
// `textureCoordinate2`), then runs `body`, which sets gl_FragColor.
std::string blendFragmentShaderText(const char* precision, const char* declarations, const char* body);

// A blend whose red, green and blue follow one formula each: `channelFunction`
// defines `float blendChannel(float b, float ba, float o, float oa)` over the
// base's channel and alpha and the overlay's; `alpha` is the output alpha as
// an expression of `base` and `overlay`.
std::string channelBlendFragmentShaderText(const char* precision, const char* channelFunction, const char* alpha);

// The functions of the non-separable blends, in highp: Lum (weights 0.3,
// 0.59, 0.11), ClipColor, SetLum, Sat, Mid and SetSat, as `lum`, `clipcolor`,
// `setlum`, `sat`, `mid` and `setsat`.
extern const char* const nonSeparableBlendFunctionsText;

}  // namespace tessera
