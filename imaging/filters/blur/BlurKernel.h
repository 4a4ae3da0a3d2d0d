// BlurKernel: the weights and sampling offsets of a separable blur, and the
// GLSL ES text that applies them.
//
// The blur filters print their kernels into shader text as literals instead of
// reading them from uniforms, so that the GPU runs straight-line code with no
// loops. This file holds the one text builder that the Gaussian, single-component
// and box blurs share; each filter only decides its weights. Pure CPU work: no
// GL state is touched, so every function may be called from any thread.
#pragma once

#include <string>
#include <vector>

namespace tessera {

// How a generated blur fetches its samples.
enum class BlurSampling {
  kColour,   // blurs all four channels
  kRedOnly,  // blurs the red channel and writes opaque gray
};

// One side of a symmetric kernel, with each two neighbouring taps merged into a
// single linearly filtered fetch: the centre tap, then pair k at +-offsets[k]
// texels, each side weighted pairWeights[k].
struct BlurKernel {
  // Pairs up to this many get their own interpolated coordinate; the rest are
  // offset in the fragment shader, which keeps a shader within 15 varyings.
  static constexpr unsigned kMaximumVaryingPairs = 7;

  float centreWeight = 1.0f;
  std::vector<float> pairOffsets;
  std::vector<float> pairWeights;

  // Gaussian weights w0..wR (R + 1 numbers) for sample radius R and sigma s,
  // normalised so that w0 + 2 * (w1 + .. + wR) is one. A sigma that is not a
  // positive number gives the limit of a vanishing sigma: all weight at w0.
  static std::vector<float> gaussianWeights(unsigned radius, double sigma);

  // The pairs of taps (1, 2), (3, 4), ... of `weights` (w0..wR). For an odd R the
  // last pair has no partner and becomes a single tap at its own offset.
  static BlurKernel fromWeights(const std::vector<float>& weights);

  // Equal weights 1 / (2R + 1) over 2R + 1 taps, pairs at 2k + 1.5 texels.
  static BlurKernel box(unsigned radius);

  // The taps of `weights` (w0..wR) unmerged: tap k at +-k texels, weighted
  // wk. Where every tap lands on a texel centre, these read with nearest
  // filtering exactly the texels the merged pairs mix with linear filtering,
  // at about half the cost per read on a software rasteriser, for the same
  // result within rounding.
  static BlurKernel texelTaps(const std::vector<float>& weights);

  unsigned pairCount() const { return static_cast<unsigned>(pairOffsets.size()); }
  // Pairs that get their own varying: min(pairCount, kMaximumVaryingPairs).
  unsigned varyingPairCount() const;
};

// The sample radius that covers a Gaussian of sigma `blurRadius` (a whole
// number) down to about one 256th of its peak, made even. 0 when blurRadius < 1
// and when the formula has no real root (blur radii above 102).
unsigned blurSampleRadiusForSigma(double blurRadius);

// One tap per texel: 2R + 1 varyings, weights w|i-R|.
// REQUIRES: radius >= 1 and weights.size() == radius + 1.
std::string standardBlurVertexShaderText(unsigned radius);
std::string standardBlurFragmentShaderText(const std::vector<float>& weights);

// Paired taps (see BlurKernel).
std::string optimizedBlurVertexShaderText(const BlurKernel& kernel);
std::string optimizedBlurFragmentShaderText(const BlurKernel& kernel, BlurSampling sampling);

}  // namespace tessera
