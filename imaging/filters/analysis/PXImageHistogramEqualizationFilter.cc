/*
 * Wires a loop from GPU to CPU and back inside a filter group. The histogram member draws into a
 * raw output, whose block reads one row, turns it into a lookup and pushes that through a raw
 * input to the second input of the equalising filter. That filter also takes the frame itself and
 * gives the group's output. Every step keeps the B, G, R, A byte order, so the shader's channels
 * match the counted ones.
 */
#include "imaging/filters/analysis/PXImageHistogramEqualizationFilter.h"

#include <array>
#include <string>

#include "imaging/filters/analysis/PXImageHistogramFilter.h"
#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageRawDataInput.h"
#include "imaging/pipeline/PXImageRawDataOutput.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "imaging/pipeline/PXImageTwoInputFilter.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

constexpr int kHistogramLevels = 256;

// The frame at input 0, the lookup at input 1, read at (level, 0).
std::string equalizationShaderText(int32_t histogramType) {
  const char* body;
  switch (histogramType) {
    case PXImageHistogramRed:
      body = PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4(texture2D(inputImageTexture2, vec2(base.r, 0.0)).r, base.g, base.b, base.a););
      break;
    case PXImageHistogramGreen:
      body = PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4(base.r, texture2D(inputImageTexture2, vec2(base.g, 0.0)).g, base.b, base.a););
      break;
    case PXImageHistogramBlue:
      body = PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4(base.r, base.g, texture2D(inputImageTexture2, vec2(base.b, 0.0)).b, base.a););
      break;
    case PXImageHistogramLuminance:
      // The luminance histogram writes equal counts to red, green and blue, so reading red alone
      // is enough. A move from 0.4 to 0.6 adds 0.2 to each channel, and a blue of 0.9 is clamped
      // to 1.0.
      body = PXIMAGE_SHADER_TEXT(
          lowp float luminance = dot(base.rgb, vec3(0.2125, 0.7154, 0.0721));
          lowp float newLuminance = texture2D(inputImageTexture2, vec2(luminance, 0.0)).r;
          gl_FragColor = vec4(clamp(base.rgb + (newLuminance - luminance), 0.0, 1.0), base.a););
      break;
    default:
      body = PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4(texture2D(inputImageTexture2, vec2(base.r, 0.0)).r,
                              texture2D(inputImageTexture2, vec2(base.g, 0.0)).g,
                              texture2D(inputImageTexture2, vec2(base.b, 0.0)).b, base.a););
      break;
  }
  return blendFragmentShaderText("lowp", "", body);
}

}  // namespace

void histogramEqualizationLookup(const uint8_t* histogramRow, uint8_t* lookup) {
  // Byte c of each texel: 0 blue, 1 green, 2 red.
  for (int channel = 0; channel < 3; ++channel) {
    std::array<uint32_t, kHistogramLevels> cumulative{};
    // A channel sums to at most 256 x 255 = 65280, and that times 255 still fits in 32 bits.
    uint32_t sum = 0;
    for (int level = 0; level < kHistogramLevels; ++level) {
      sum += histogramRow[level * 4 + channel];
      cumulative[level] = sum;
    }
    const uint32_t total = cumulative[kHistogramLevels - 1];
    for (int level = 0; level < kHistogramLevels; ++level) {
      // With 10 counts at level 50 and 30 at level 200, level 50 maps to 10 x 255 / 40 = 63 and
      // level 200 to 255. Level 0 always maps to 0. A channel without counts, such as green in a
      // red histogram, becomes all zeros instead of dividing by zero.
      const uint32_t value = total == 0 ? 0 : ((cumulative[level] - cumulative[0]) * 255u) / total;
      lookup[level * 4 + channel] = static_cast<uint8_t>(value);
    }
  }
  for (int level = 0; level < kHistogramLevels; ++level) lookup[level * 4 + 3] = 255;
}

std::shared_ptr<PXImageHistogramEqualizationFilter> PXImageHistogramEqualizationFilter::create() {
  return createWithHistogramType(PXImageHistogramRGB);
}

std::shared_ptr<PXImageHistogramEqualizationFilter> PXImageHistogramEqualizationFilter::createWithHistogramType(
    int32_t histogramType) {
  auto group = allocate<PXImageHistogramEqualizationFilter>();
  group->initWithHistogramType(histogramType);
  return group;
}

void PXImageHistogramEqualizationFilter::initWithHistogramType(int32_t histogramType) {
  histogramFilter_ = PXImageHistogramFilter::createWithHistogramType(histogramType);
  addFilter(histogramFilter_);
  // Matches the histogram's 256 x 3 output, so a column is still a level when read back.
  rawDataOutputFilter_ = PXImageRawDataOutput::create(ui::Size{kHistogramLevels, 3}, true);

  std::array<uint8_t, kHistogramLevels * 4> identity{};
  for (int level = 0; level < kHistogramLevels; ++level) {
    for (int channel = 0; channel < 3; ++channel) identity[level * 4 + channel] = static_cast<uint8_t>(level);
    identity[level * 4 + 3] = 255;
  }
  rawDataInputFilter_ =
      PXImageRawDataInput::create(identity.data(), ui::Size{kHistogramLevels, 1}, GL_BGRA_EXT, GL_UNSIGNED_BYTE);

  // Asks the histogram for its type instead of using the argument: an unknown value such as 9 has
  // become RGB there, and shader and counts must agree.
  auto equalizationFilter = PXImageTwoInputFilter::createWithFragmentShaderFromString(
      equalizationShaderText(histogramFilter_->histogramType()));
  addFilter(equalizationFilter);

  // The output holds the block, so the block holds both ends weakly.
  std::weak_ptr<PXImageRawDataOutput> weakOutput = rawDataOutputFilter_;
  std::weak_ptr<PXImageRawDataInput> weakInput = rawDataInputFilter_;
  rawDataOutputFilter_->setNewFrameAvailableBlock([weakOutput, weakInput] {
    std::shared_ptr<PXImageRawDataOutput> output = weakOutput.lock();
    std::shared_ptr<PXImageRawDataInput> input = weakInput.lock();
    if (!output || !input) return;
    output->lockFramebufferForReading();
    const uint8_t* bytes = output->rawBytesForImage();
    const uint64_t bytesPerRow = output->bytesPerRowInOutput();
    std::array<uint8_t, kHistogramLevels * 4> lookup{};
    // A full row is 256 x 4 = 1024 bytes; a shorter one would be read past its end.
    const bool haveRow = bytes != nullptr && bytesPerRow >= kHistogramLevels * 4;
    // Skips one row to reach the middle of the three, where the histogram draws its points.
    if (haveRow) histogramEqualizationLookup(bytes + bytesPerRow, lookup.data());
    output->unlockFramebufferAfterReading();
    // The lookup is a local copy, so the upload can follow the unlock. Without a row, nothing is
    // uploaded or sent on.
    if (!haveRow) return;
    input->uploadBytes(lookup.data());
    input->processData();
  });

  histogramFilter_->addTarget(rawDataOutputFilter_);
  rawDataInputFilter_->addTarget(equalizationFilter, 1);
  // The histogram must come first: its pass triggers the block that refreshes the lookup before
  // the equalising filter gets the frame.
  setInitialFilters({histogramFilter_, equalizationFilter});
  setTerminalFilter(equalizationFilter);
  // Differs from the field's initial 0, so the setter's early return does not keep it from the
  // histogram, which must already exist.
  setDownsamplingFactor(16);
}

void PXImageHistogramEqualizationFilter::setDownsamplingFactor(uint64_t newValue) {
  if (newValue == downsamplingFactor_) return;
  downsamplingFactor_ = newValue;
  histogramFilter_->setDownsamplingFactor(newValue);
}

PXIMAGE_REGISTER_FILTER(PXImageHistogramEqualizationFilter,
                        {"setDownsamplingFactor:", &PXImageHistogramEqualizationFilter::setDownsamplingFactor});

}  // namespace tessera
