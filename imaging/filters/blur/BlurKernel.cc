/*
 * Turns blur weights into GLSL ES text. Weights are either printed as they are by the standard
 * builders, one fetch per texel, or first arranged as a centre and symmetric pairs in a
 * BlurKernel, which the optimized builders print. The vertex and fragment text of one program must
 * come from the same radius or kernel: both size the blurCoordinates array from it and rely on the
 * same order of taps. No state is shared between calls.
 */
#include "imaging/filters/blur/BlurKernel.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace tessera {
namespace {

// Appends printf-formatted text; the generators print every number with "%f"
// so that the literals in the shader are exactly the single-precision values.
void appendFormat(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendFormat(std::string& text, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // A negative length is a formatting error; nothing is appended then.
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof line) {
    text.append(line, static_cast<size_t>(length));
    return;
  }
  // vsnprintf returned the full length although it cut the text short, so the second pass knows
  // its size. The extra byte holds the terminator, which the resize below drops again.
  std::string longer(static_cast<size_t>(length) + 1, '\0');
  // The first vsnprintf used up the argument list, so it has to be started afresh.
  va_start(args, format);
  vsnprintf(longer.data(), longer.size(), format, args);
  va_end(args);
  longer.resize(static_cast<size_t>(length));
  text += longer;
}

// Leaves main() open after declaring singleStepOffset; the caller adds one assignment per varying
// and the closing brace.
void appendVertexHeader(std::string& text, unsigned long varyings) {
  appendFormat(text,
               "attribute vec4 position;\n"
               "attribute vec4 inputTextureCoordinate;\n"
               "\n"
               "uniform float texelWidthOffset;\n"
               "uniform float texelHeightOffset;\n"
               "\n"
               "varying vec2 blurCoordinates[%lu];\n"
               "\n"
               "void main()\n"
               "{\n"
               "gl_Position = position;\n"
               "\n"
               "vec2 singleStepOffset = vec2(texelWidthOffset, texelHeightOffset);\n",
               varyings);
}

}  // namespace

std::vector<float> BlurKernel::gaussianWeights(unsigned radius, double sigma) {
  std::vector<float> weights(static_cast<size_t>(radius) + 1, 0.0f);
  // Written as a negation so that a NaN sigma also takes this branch.
  if (!(sigma > 0.0) || !std::isfinite(sigma)) {
    // exp(-i^2 / 2s^2) / sqrt(2 pi s^2) has no value at s = 0 and would print
    // "nan" into the shader; its limit puts every bit of weight on the centre.
    weights[0] = 1.0f;
    return weights;
  }
  const double twoPi = 6.283185307179586;
  float sum = 0.0f;
  for (unsigned i = 0; i <= radius; ++i) {
    double x = static_cast<double>(i);
    weights[i] = static_cast<float>((1.0 / std::sqrt(twoPi * sigma * sigma)) *
                                    std::exp(-(x * x) / (2.0 * sigma * sigma)));
    // Only one side is stored, so each weight but the centre counts twice.
    sum += (i == 0) ? weights[i] : 2.0f * weights[i];
  }
  // Cutting the curve off at the radius loses some weight, which would darken the image. For
  // radius 1 and sigma 1 the raw weights 0.399 and 0.242 sum to 0.883 and become 0.452 and 0.274.
  for (float& weight : weights) weight /= sum;
  return weights;
}

// Merges taps by placing one linearly filtered fetch between two texels, nearer the heavier one.
// Weights 0.4, 0.2, 0.1 give one pair of weight 0.3 at offset (0.2 x 1 + 0.1 x 2) / 0.3 = 1.333,
// where filtering mixes two thirds of texel 1 with one third of texel 2.
BlurKernel BlurKernel::fromWeights(const std::vector<float>& weights) {
  BlurKernel kernel;
  // The default kernel has a centre weight of 1 and no pairs, which amounts to a copy.
  if (weights.empty()) return kernel;
  kernel.centreWeight = weights[0];
  const size_t radius = weights.size() - 1;
  // Half the radius rounded up: radius 5 gives three pairs, the last with a single tap.
  const size_t pairs = radius / 2 + radius % 2;
  for (size_t k = 0; k < pairs; ++k) {
    const size_t first = 2 * k + 1;
    const size_t second = 2 * k + 2;
    const float a = weights[first];
    // An odd radius leaves the last tap alone: its partner lies outside the
    // kernel and weighs nothing.
    const float b = second <= radius ? weights[second] : 0.0f;
    const float weight = a + b;
    float offset;
    if (weight > 0.0f) {
      offset = (a * static_cast<float>(first) + b * static_cast<float>(second)) / weight;
    } else {
      // Weights that underflowed to zero: the fetch contributes nothing, and the
      // offset must still be a number the shader compiler accepts.
      offset = static_cast<float>(first) + (second <= radius ? 0.5f : 0.0f);
    }
    kernel.pairOffsets.push_back(offset);
    kernel.pairWeights.push_back(weight);
  }
  return kernel;
}

// Equal weights put each merged fetch midway between its two texels. Radius 4 gives a centre of
// 1/9 and pairs at 1.5 and 3.5 of 2/9 per side; radius 3 ends with a lone tap at 3 of weight 1/7.
BlurKernel BlurKernel::box(unsigned radius) {
  BlurKernel kernel;
  const float weight = 1.0f / static_cast<float>(2 * static_cast<unsigned long>(radius) + 1);
  kernel.centreWeight = weight;
  const unsigned pairs = radius / 2 + radius % 2;
  for (unsigned k = 0; k < pairs; ++k) {
    const bool full = 2 * k + 2 <= radius;
    kernel.pairOffsets.push_back(full ? static_cast<float>(2 * k) + 1.5f : static_cast<float>(2 * k + 1));
    kernel.pairWeights.push_back(full ? 2.0f * weight : weight);
  }
  return kernel;
}

// Each "pair" here is one texel on either side, so a radius above 7 already exceeds the varying
// limit, where merged pairs reach radius 14.
BlurKernel BlurKernel::texelTaps(const std::vector<float>& weights) {
  BlurKernel kernel;
  if (weights.empty()) return kernel;
  kernel.centreWeight = weights[0];
  for (size_t k = 1; k < weights.size(); ++k) {
    kernel.pairOffsets.push_back(static_cast<float>(k));
    kernel.pairWeights.push_back(weights[k]);
  }
  return kernel;
}

unsigned BlurKernel::varyingPairCount() const { return std::min(pairCount(), kMaximumVaryingPairs); }

unsigned blurSampleRadiusForSigma(double blurRadius) {
  // The negated test also turns NaN into radius 0.
  if (!(blurRadius >= 1.0)) return 0;
  const double twoPi = 6.283185307179586;
  // Solves for the distance at which the unnormalised Gaussian weight drops to 1/256. Sigma 2
  // gives sqrt(31.46) = 5.6, floored to 5 and then made even as 6.
  const double root = std::floor(
      std::sqrt(-2.0 * blurRadius * blurRadius * std::log(std::sqrt(twoPi * blurRadius * blurRadius) / 256.0)));
  // Past the point where the logarithm turns positive the root is undefined:
  // the blur degenerates to a copy rather than an out-of-range conversion.
  if (!(root >= 0.0) || root > 1.0e6) return 0;
  unsigned radius = static_cast<unsigned>(root);
  // An even radius lets fromWeights() pair every tap with a partner.
  return radius + radius % 2;
}

std::string standardBlurVertexShaderText(unsigned radius) {
  // Signed, so that the distances from the centre can be taken by subtraction.
  const long taps = 2 * static_cast<long>(radius) + 1;
  std::string text;
  appendVertexHeader(text, static_cast<unsigned long>(taps));
  for (long i = 0; i < taps; ++i) {
    const long r = static_cast<long>(radius);
    // Coordinates run from one end of the line to the other: for radius 2, index 0 is two steps
    // back, index 2 the centre and index 4 two steps ahead.
    if (i < r) {
      appendFormat(text, "blurCoordinates[%ld] = inputTextureCoordinate.xy - singleStepOffset * %f;\n", i,
                   static_cast<double>(r - i));
    } else if (i == r) {
      appendFormat(text, "blurCoordinates[%ld] = inputTextureCoordinate.xy;\n", i);
    } else {
      appendFormat(text, "blurCoordinates[%ld] = inputTextureCoordinate.xy + singleStepOffset * %f;\n", i,
                   static_cast<double>(i - r));
    }
  }
  text += "}\n";
  return text;
}

std::string standardBlurFragmentShaderText(const std::vector<float>& weights) {
  // The radius is implied by the weight count and must equal the one given to the vertex builder.
  const long radius = static_cast<long>(weights.size()) - 1;
  const unsigned long taps = static_cast<unsigned long>(2 * radius + 1);
  std::string text;
  appendFormat(text,
               "uniform sampler2D inputImageTexture;\n"
               "\n"
               "varying highp vec2 blurCoordinates[%lu];\n"
               "\n"
               "void main()\n"
               "{\n"
               "lowp vec4 sum = vec4(0.0);\n",
               taps);
  for (unsigned long i = 0; i < taps; ++i) {
    // Folds both sides onto the one stored half: with three weights, indices 0 and 4 both read
    // weights[2].
    const long distance = static_cast<long>(i) - radius;
    appendFormat(text, "sum += texture2D(inputImageTexture, blurCoordinates[%lu]) * %f;\n", i,
                 static_cast<double>(weights[static_cast<size_t>(distance < 0 ? -distance : distance)]));
  }
  text += "gl_FragColor = sum;\n}\n";
  return text;
}

// Puts the centre at index 0 and pair k at 2k + 1 (ahead) and 2k + 2 (behind), the order the
// fragment builder reads. Pairs past the varying limit get no coordinate here.
std::string optimizedBlurVertexShaderText(const BlurKernel& kernel) {
  const unsigned long pairs = kernel.varyingPairCount();
  std::string text;
  appendVertexHeader(text, 2 * pairs + 1);
  text += "blurCoordinates[0] = inputTextureCoordinate.xy;\n";
  for (unsigned long k = 0; k < pairs; ++k) {
    const double offset = kernel.pairOffsets[k];
    appendFormat(text,
                 "blurCoordinates[%lu] = inputTextureCoordinate.xy + singleStepOffset * %f;\n"
                 "blurCoordinates[%lu] = inputTextureCoordinate.xy - singleStepOffset * %f;\n",
                 2 * k + 1, offset, 2 * k + 2, offset);
  }
  text += "}\n";
  return text;
}

std::string optimizedBlurFragmentShaderText(const BlurKernel& kernel, BlurSampling sampling) {
  const bool redOnly = sampling == BlurSampling::kRedOnly;
  const char* channel = redOnly ? ".r" : "";
  const unsigned long pairs = kernel.varyingPairCount();
  std::string text;
  // The step uniforms are also declared in the vertex shader, where floats default to highp; a
  // uniform used by both stages must have the same precision in each. The type of sum follows the
  // channel suffix, since a .r fetch yields a float.
  appendFormat(text,
               "uniform sampler2D inputImageTexture;\n"
               "uniform highp float texelWidthOffset;\n"
               "uniform highp float texelHeightOffset;\n"
               "\n"
               "varying highp vec2 blurCoordinates[%lu];\n"
               "\n"
               "void main()\n"
               "{\n"
               "%s",
               2 * pairs + 1, redOnly ? "lowp float sum = 0.0;\n" : "lowp vec4 sum = vec4(0.0);\n");
  appendFormat(text, "sum += texture2D(inputImageTexture, blurCoordinates[0])%s * %f;\n", channel,
               static_cast<double>(kernel.centreWeight));
  for (unsigned long k = 0; k < pairs; ++k) {
    const double weight = kernel.pairWeights[k];
    appendFormat(text, "sum += texture2D(inputImageTexture, blurCoordinates[%lu])%s * %f;\n", 2 * k + 1, channel,
                 weight);
    appendFormat(text, "sum += texture2D(inputImageTexture, blurCoordinates[%lu])%s * %f;\n", 2 * k + 2, channel,
                 weight);
  }
  // The remaining pairs have no varying and are offset from the centre coordinate instead. With 9
  // pairs, 0 to 6 use the 15 varyings and 7 and 8 are computed here. Without this block their
  // weight would be missing from the sum.
  if (kernel.pairCount() > BlurKernel::kMaximumVaryingPairs) {
    text += "highp vec2 singleStepOffset = vec2(texelWidthOffset, texelHeightOffset);\n";
    for (unsigned long k = BlurKernel::kMaximumVaryingPairs; k < kernel.pairCount(); ++k) {
      const double offset = kernel.pairOffsets[k];
      const double weight = kernel.pairWeights[k];
      appendFormat(text, "sum += texture2D(inputImageTexture, blurCoordinates[0] + singleStepOffset * %f)%s * %f;\n",
                   offset, channel, weight);
      appendFormat(text, "sum += texture2D(inputImageTexture, blurCoordinates[0] - singleStepOffset * %f)%s * %f;\n",
                   offset, channel, weight);
    }
  }
  text += redOnly ? "gl_FragColor = vec4(sum, sum, sum, 1.0);\n}\n" : "gl_FragColor = sum;\n}\n";
  return text;
}

}  // namespace tessera
