// Shader-text helpers of the filters that weigh nine samples on a line: the
// positional, motion and zoom blurs (with the fixed weights below) and the
// Lanczos resampler (with its own). The vertex shader hands the fragment
// shader the nine coordinates `blurCoordinates[0..8]`, the centre at index 4
// and index 4 + k at k steps along the line; the fragment side sums the
// samples with one weight per distance from the centre.
//
// Thread-safety: plain functions over text; call them from any thread.
#pragma once

#include <array>
#include <functional>
#include <string>

namespace tessera {

// Weight of the samples 0, 1, 2, 3 and 4 steps from the centre.
using NineTapWeights = std::array<float, 5>;

// 0.18 at the centre, then 0.15, 0.12, 0.09 and 0.05 on each side: the
// kernel of the positional, motion and zoom blurs (it sums to 1.0).
inline constexpr NineTapWeights kNineTapBlurWeights = {0.18f, 0.15f, 0.12f, 0.09f, 0.05f};

// A vertex shader passing `textureCoordinate` and `blurCoordinates[i]` =
// the input coordinate + (i - 4) x the step. `stepDeclarations` declares
// the uniforms the step is made of; `stepExpression` is a vec2 made of them.
std::string nineTapVertexShaderText(const std::string& stepDeclarations, const std::string& stepExpression);

// A GLSL expression: the sum over k = -4 .. 4 of sampleAt(k) x the weight
// of |k|.
std::string nineTapWeightedSumText(const NineTapWeights& weights, const std::function<std::string(int k)>& sampleAt);

// sampleAt() for the coordinates of nineTapVertexShaderText().
std::string nineTapVaryingSample(int k);

}  // namespace tessera
