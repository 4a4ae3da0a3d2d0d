// The camera application's whole live chain, off screen: the video camera fed
// 1280 x 720 frames of the built-in scene (bi-planar YUV, turned to portrait
// and mirrored as the front camera is), the smooth toon stage at the
// settings of a first launch (colour precision 0: blur radius 0.5,
// 20.5 levels, edge threshold 1) and the cell-shape filter (triangles),
// drawn by the camera's one filter that evaluates the toon and the palette
// at the cells' sample points only, as the palette colour mode draws it,
// rendered at 720 x 1280. Frames per second at three cell
// widths (the smallest, the default and the largest the camera allows),
// each frame finished on the GPU (glFinish), against, in the same run:
// - the same chain computed on the CPU with OpenCV from the same frames:
//   YUV to RGBA, turn and mirror, Gaussian blur of the same sigma and size,
//   Sobel edges of the red channel, posterising, the cell sampling (a remap
//   through maps made once per cell width) and the palette (a 64-level table
//   made once from the same palette image);
// - the chain's own algorithm on the CPU (CpuCellsChain): the sample points
//   alone converted, blurred, tooned and recoloured, then the frame filled
//   in runs of one colour, both stages threaded: the fair baseline, since
//   OpenCV's chain works on all 921,600 pixels where ours works at a few
//   hundred sample points.
// Rounds of each are short and rotated many times (each side going first in
// turn), so that a load that comes and goes on a shared machine weighs on
// all alike. Once, outside the timing, the outputs are compared: the chain
// must draw what both CPU chains draw, within rounding.
//
// No bare-draw floor is compared: the chain draws one full-size pass,
// so a floor of bare copies either stands for passes it does not draw or
// leaves out its sample reads; one bare 720 x 1280 copy (a textured quad
// into a framebuffer object) is only the unit the stages are counted in.
//
// Where the time goes is measured stage by stage, each stage timed as its
// own run (the camera alone into a sink, converting as it does for any
// target that reads RGB; the camera into a target that takes its planes; the
// cells filter fed a stored 720 x 1280 frame), never as a difference of two
// runs.
//
// Prints `ratio camera_chain_vs_cpu_chain = X` (chain time per frame over
// the CPU chain's) and `ratio camera_chain_vs_opencv = X` (over OpenCV's),
// both at the default cell width, then the raw figures.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "app/PXImageToonCellsFilter.h"
#include "bench/support/BareDraw.h"
#include "imaging/filters/blur/BlurKernel.h"
#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"
#include "imaging/filters/color/LookupImage.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImagePicture.h"
#include "imaging/pipeline/PXImageVideoCamera.h"
#include "imaging/pipeline/PXImageYUVConversion.h"
#include "platform/gl/GLES.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/internal/CameraScene.h"
#include "platform/system/Bundle.h"
#include "platform/ui/Image.h"

namespace tessera {
namespace {

constexpr int kCameraWidth = 1280;
constexpr int kCameraHeight = 720;
constexpr int kWidth = 720;  // the chain's output, portrait
constexpr int kHeight = 1280;
constexpr int kSceneFrames = 16;
constexpr int kFramesPerRound = 4;
constexpr int kRounds = 25;
// The cell widths: the camera's smallest, its first-launch default, its largest.
constexpr double kCellWidths[3] = {0.02, 0.08, 0.3};
constexpr int kDefaultWidthIndex = 1;
// The smooth toon stage at colour precision 0, as a first launch applies it.
constexpr double kBlurRadius = 0.5;
constexpr double kQuantizationLevels = 20.5;
constexpr double kThreshold = 1.0;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using bench::median;

// A camera whose frames the bench hands in itself, one at a time, each
// finished on the GPU before the next.
class BenchCamera : public PXImageVideoCamera {
 public:
  using PXImageVideoCamera::PXImageVideoCamera;
  static std::shared_ptr<BenchCamera> make() {
    auto camera = allocate<BenchCamera>();
    const int64_t position = isFrontFacingCameraPresent() ? media::kCaptureDevicePositionFront
                                                          : media::kCaptureDevicePositionBack;
    if (!camera->initWithSessionPreset(media::kCaptureSessionPreset1280x720, position)) return nullptr;
    camera->setOutputImageOrientation(kInterfaceOrientationPortrait);
    camera->setHorizontallyMirrorFrontFacingCamera(true);
    camera->setHorizontallyMirrorRearFacingCamera(false);
    return camera;
  }
  void pushFinished(const std::shared_ptr<media::SampleBuffer>& sample) {
    performSyncOnProcessingQueue([&] {
      processVideoSampleBuffer(sample);
      glFinish();
    });
  }
};

// The cell grid of the triangles shape, as the filter computes it, giving
// the sample position (in pixels of the output) of every pixel.
cv::Point2f triangleSamplePoint(double cellWidth, int x, int y) {
  const float w = static_cast<float>(cellWidth);
  const float aspect = static_cast<float>(kHeight) / kWidth;
  const float dx = 0.5f * w, dy = 0.866025403784439f * w / aspect;
  const float tx = (x + 0.5f) / kWidth, ty = (y + 0.5f) / kHeight;
  const float cx = std::floor(tx / dx), cy = std::floor(ty / dy);
  const float fx = (tx - cx * dx) / dx, fy = (ty - cy * dy) / dy;
  const bool even = (static_cast<int>(cx) + static_cast<int>(cy)) % 2 == 0;
  const bool left = even ? fx < fy : (1.0f - fx) - fy > 0.0f;
  const float sx = (cx + (left ? 0.0f : 1.0f)) * dx, sy = (cy + 0.5f) * dy;
  return {sx * kWidth - 0.5f, sy * kHeight - 0.5f};
}

// The palette as a 64-level table (the lookup image's tile texels), and the
// 8-bit value to level map: what both CPU chains recolour with.
struct PaletteTable {
  explicit PaletteTable(const ui::Image& palette) {
    for (int v = 0; v < 256; ++v) level[v] = static_cast<uint8_t>(std::lround(v * 63.0 / 255.0));
    table.resize(64 * 64 * 64);
    for (int b = 0; b < 64; ++b) {
      for (int g = 0; g < 64; ++g) {
        for (int r = 0; r < 64; ++r) {
          const auto p = palette.isNull() ? std::array<uint8_t, 4>{uint8_t(r * 4), uint8_t(g * 4), uint8_t(b * 4), 255}
                                          : palette.pixelAt((b % 8) * 64 + r, (b / 8) * 64 + g);
          table[(b * 64 + g) * 64 + r] = cv::Vec4b(p[0], p[1], p[2], 255);
        }
      }
    }
  }
  cv::Vec4b operator()(uint8_t r, uint8_t g, uint8_t b) const {
    return table[(level[b] * 64 + level[g]) * 64 + level[r]];
  }
  std::array<uint8_t, 256> level{};
  std::vector<cv::Vec4b> table;
};

// The chain's own algorithm on the CPU, as a competent engineer would write
// it there: the blur and the toon evaluated at the cells' sample points
// only (YUV converted on the sample blocks, the blur separable with the
// same taps and edge clamping, the toon's Sobel and posterising on the 2 x 2
// texels around each point, which it mixes bilinearly), the palette on each
// point's colour, then every row of the frame filled in runs of one colour
// from spans worked out once per cell width. Both stages run on OpenCV's
// thread pool.
class CpuCellsChain {
 public:
  CpuCellsChain(const PaletteTable& palette, unsigned blurSampleRadius, double sigma) : palette_(palette) {
    weights_ = BlurKernel::gaussianWeights(blurSampleRadius, sigma);
    if (blurSampleRadius < 1) weights_ = {1.0f};
  }

  void setCellWidth(double cellWidth) {
    const float w = static_cast<float>(cellWidth);
    const float aspect = static_cast<float>(kHeight) / kWidth;
    const float dx = 0.5f * w, dy = 0.866025403784439f * w / aspect;
    blocksX_ = static_cast<int>(std::floor(1.0 / dx)) + 4;
    blocksY_ = static_cast<int>(std::floor(1.0 / dy)) + 4;
    points_.clear();
    for (int by = 0; by < blocksY_; ++by) {
      for (int bx = 0; bx < blocksX_; ++bx) {
        points_.push_back({bx * dx * kWidth, (by + 0.5f) * dy * kHeight});
      }
    }
    colours_.assign(points_.size(), cv::Vec4b());
    // Each row as runs of one block: the cell shader's grid per pixel.
    spans_.assign(kHeight, {});
    for (int y = 0; y < kHeight; ++y) {
      int previous = -1;
      for (int x = 0; x < kWidth; ++x) {
        const int block = triangleBlock(dx, dy, x, y);
        if (block != previous) spans_[y].push_back({x, block});
        previous = block;
      }
    }
  }

  void process(const media::PixelBuffer& frame) {
    const uint8_t* luma = frame.baseAddressOfPlane(0);
    const uint8_t* chroma = frame.baseAddressOfPlane(1);
    const size_t lumaRow = frame.bytesPerRowOfPlane(0), chromaRow = frame.bytesPerRowOfPlane(1);
    cv::parallel_for_(cv::Range(0, static_cast<int>(points_.size())), [&](const cv::Range& range) {
      for (int i = range.start; i < range.end; ++i) {
        colours_[i] = samplePoint(points_[i], luma, lumaRow, chroma, chromaRow);
      }
    });
    output_.create(kHeight, kWidth, CV_8UC4);
    cv::parallel_for_(cv::Range(0, kHeight), [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        cv::Vec4b* out = output_.ptr<cv::Vec4b>(y);
        const std::vector<Span>& row = spans_[y];
        for (size_t k = 0; k < row.size(); ++k) {
          const int end = k + 1 < row.size() ? row[k + 1].x : kWidth;
          std::fill(out + row[k].x, out + end, colours_[row[k].block]);
        }
      }
    });
  }

  const cv::Mat& output() const { return output_; }

 private:
  struct Span {
    int x, block;
  };

  // The lattice block of pixel (x, y): the cell shader's triangles.
  int triangleBlock(float dx, float dy, int x, int y) const {
    const float tx = (x + 0.5f) / kWidth, ty = (y + 0.5f) / kHeight;
    const float cx = std::floor(tx / dx), cy = std::floor(ty / dy);
    const float fx = (tx - cx * dx) / dx, fy = (ty - cy * dy) / dy;
    const bool even = (static_cast<int>(cx) + static_cast<int>(cy)) % 2 == 0;
    const bool left = even ? fx < fy : (1.0f - fx) - fy > 0.0f;
    return static_cast<int>(cy) * blocksX_ + static_cast<int>(cx) + (left ? 0 : 1);
  }

  // The upright frame's RGB at texel (x, y) (clamped): the front camera
  // turned and mirrored is a transpose; chrominance mixed bilinearly at the
  // luminance texel's centre, as the conversion samples it.
  std::array<float, 3> rgbAt(int x, int y, const uint8_t* luma, size_t lumaRow, const uint8_t* chroma,
                             size_t chromaRow) const {
    x = std::clamp(x, 0, kWidth - 1), y = std::clamp(y, 0, kHeight - 1);
    const int cx = y, cy = x;  // camera column and row
    const float Y = luma[cy * lumaRow + cx] / 255.0f;
    const float u = cx * 0.5f - 0.25f, v = cy * 0.5f - 0.25f;
    const int u0 = static_cast<int>(std::floor(u)), v0 = static_cast<int>(std::floor(v));
    const float fu = u - u0, fv = v - v0;
    float cb = 0, cr = 0;
    for (int j = 0; j < 2; ++j) {
      for (int i = 0; i < 2; ++i) {
        const int ci = std::clamp(u0 + i, 0, kCameraWidth / 2 - 1), cj = std::clamp(v0 + j, 0, kCameraHeight / 2 - 1);
        const float weight = (i ? fu : 1 - fu) * (j ? fv : 1 - fv);
        cb += weight * chroma[cj * chromaRow + ci * 2];
        cr += weight * chroma[cj * chromaRow + ci * 2 + 1];
      }
    }
    cb = cb / 255.0f - 0.5f, cr = cr / 255.0f - 0.5f;
    const float* m = colorConversionMatrix601FullRange;
    return {std::clamp(m[0] * Y + m[3] * cb + m[6] * cr, 0.0f, 1.0f),
            std::clamp(m[1] * Y + m[4] * cb + m[7] * cr, 0.0f, 1.0f),
            std::clamp(m[2] * Y + m[5] * cb + m[8] * cr, 0.0f, 1.0f)};
  }

  cv::Vec4b samplePoint(cv::Point2f point, const uint8_t* luma, size_t lumaRow, const uint8_t* chroma,
                        size_t chromaRow) const {
    const int radius = static_cast<int>(weights_.size()) - 1;
    const float ux = point.x - 0.5f, uy = point.y - 0.5f;
    const int firstX = std::clamp(static_cast<int>(std::floor(ux)), -1, kWidth - 1);
    const int firstY = std::clamp(static_cast<int>(std::floor(uy)), -1, kHeight - 1);
    // The blurred 4 x 4 block around the 2 x 2 toon texels, from the
    // vertical blur of the rows and columns it reaches, each texel of the
    // region converted once.
    constexpr int kBlock = 4;
    const int columns = kBlock + 2 * radius;  // <= 64: sample radii up to 30
    std::array<std::array<float, 3>, 64 * 64> region;
    for (int r = 0; r < columns; ++r) {
      for (int c = 0; c < columns; ++c) {
        region[r * 64 + c] = rgbAt(firstX - 1 - radius + c, firstY - 1 - radius + r, luma, lumaRow, chroma, chromaRow);
      }
    }
    std::array<std::array<float, 3>, kBlock * 64> vertical;
    for (int r = 0; r < kBlock; ++r) {
      const int y = std::clamp(firstY - 1 + r, 0, kHeight - 1);
      for (int c = 0; c < columns; ++c) {
        std::array<float, 3> sum{};
        for (int k = -radius; k <= radius; ++k) {
          const int row = std::clamp(y + k, 0, kHeight - 1) - (firstY - 1 - radius);
          const float weight = weights_[std::abs(k)];
          for (int ch = 0; ch < 3; ++ch) sum[ch] += weight * region[row * 64 + c][ch];
        }
        vertical[r * 64 + c] = sum;
      }
    }
    std::array<std::array<float, 3>, kBlock * kBlock> blurred;
    for (int r = 0; r < kBlock; ++r) {
      for (int c = 0; c < kBlock; ++c) {
        std::array<float, 3> sum{};
        const int x = std::clamp(firstX - 1 + c, 0, kWidth - 1);
        for (int k = -radius; k <= radius; ++k) {
          const int column = std::clamp(x + k, 0, kWidth - 1) - (firstX - 1 - radius);
          const float weight = weights_[std::abs(k)];
          for (int ch = 0; ch < 3; ++ch) sum[ch] += weight * vertical[r * 64 + column][ch];
        }
        blurred[r * kBlock + c] = sum;
      }
    }
    // The toon at the 2 x 2 texels (clamped), then mixed at the point.
    auto at = [&](int x, int y) -> const std::array<float, 3>& {
      x = std::clamp(x, 0, kWidth - 1), y = std::clamp(y, 0, kHeight - 1);
      return blurred[(y - (firstY - 1)) * kBlock + (x - (firstX - 1))];
    };
    std::array<float, 3> toon[2][2];
    for (int j = 0; j < 2; ++j) {
      for (int i = 0; i < 2; ++i) {
        const int x = std::clamp(firstX + i, 0, kWidth - 1), y = std::clamp(firstY + j, 0, kHeight - 1);
        auto red = [&](int ddx, int ddy) { return at(x + ddx, y + ddy)[0]; };
        const float h = -red(-1, -1) - 2 * red(0, -1) - red(1, -1) + red(-1, 1) + 2 * red(0, 1) + red(1, 1);
        const float v = -red(-1, 1) - 2 * red(-1, 0) - red(-1, -1) + red(1, 1) + 2 * red(1, 0) + red(1, -1);
        const bool edge = std::sqrt(h * h + v * v) >= kThreshold;
        const std::array<float, 3>& colour = at(x, y);
        for (int ch = 0; ch < 3; ++ch) {
          const float level = std::floor(colour[ch] * static_cast<float>(kQuantizationLevels) + 0.5f) /
                              static_cast<float>(kQuantizationLevels);
          toon[j][i][ch] = edge ? 0.0f : level;
        }
      }
    }
    const float fx = ux - std::floor(ux), fy = uy - std::floor(uy);
    uint8_t rgb[3];
    for (int ch = 0; ch < 3; ++ch) {
      const float top = toon[0][0][ch] * (1 - fx) + toon[0][1][ch] * fx;
      const float bottom = toon[1][0][ch] * (1 - fx) + toon[1][1][ch] * fx;
      rgb[ch] = static_cast<uint8_t>(std::lround(std::clamp(top * (1 - fy) + bottom * fy, 0.0f, 1.0f) * 255.0f));
    }
    return palette_(rgb[0], rgb[1], rgb[2]);
  }

  const PaletteTable& palette_;
  std::vector<float> weights_;
  int blocksX_ = 0, blocksY_ = 0;
  std::vector<cv::Point2f> points_;
  std::vector<cv::Vec4b> colours_;
  std::vector<std::vector<Span>> spans_;
  cv::Mat output_;
};

// The same chain on the CPU, the OpenCV way: every stage on every pixel.
class OpenCVChain {
 public:
  OpenCVChain(const PaletteTable& palette, unsigned blurSampleRadius, double sigma)
      : palette_(palette), blurSize_(static_cast<int>(2 * blurSampleRadius + 1)), sigma_(sigma) {
    quantize_ = cv::Mat(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v) {
      const double q = std::floor(v / 255.0 * kQuantizationLevels + 0.5) / kQuantizationLevels;
      quantize_.at<uint8_t>(v) = cv::saturate_cast<uint8_t>(q * 255.0);
    }
  }

  void setCellWidth(double cellWidth) {
    cv::Mat mapX(kHeight, kWidth, CV_32F), mapY(kHeight, kWidth, CV_32F);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const cv::Point2f p = triangleSamplePoint(cellWidth, x, y);
        mapX.at<float>(y, x) = p.x;
        mapY.at<float>(y, x) = p.y;
      }
    }
    cv::convertMaps(mapX, mapY, map1_, map2_, CV_16SC2);
  }

  void process(const media::PixelBuffer& frame) {
    const cv::Mat luma(kCameraHeight, kCameraWidth, CV_8U, frame.baseAddressOfPlane(0), frame.bytesPerRowOfPlane(0));
    const cv::Mat chroma(kCameraHeight / 2, kCameraWidth / 2, CV_8UC2, frame.baseAddressOfPlane(1),
                         frame.bytesPerRowOfPlane(1));
    cv::cvtColorTwoPlane(luma, chroma, rgba_, cv::COLOR_YUV2RGBA_NV12);
    // A quarter turn with the front camera's mirror is a transpose.
    cv::transpose(rgba_, upright_);
    if (blurSize_ > 1) {
      cv::GaussianBlur(upright_, blurred_, cv::Size(blurSize_, blurSize_), sigma_, sigma_, cv::BORDER_REPLICATE);
    } else {
      upright_.copyTo(blurred_);
    }
    cv::extractChannel(blurred_, red_, 0);
    cv::Sobel(red_, gx_, CV_32F, 1, 0, 3, 1.0 / 255.0, 0, cv::BORDER_REPLICATE);
    cv::Sobel(red_, gy_, CV_32F, 0, 1, 3, 1.0 / 255.0, 0, cv::BORDER_REPLICATE);
    cv::magnitude(gx_, gy_, magnitude_);
    cv::compare(magnitude_, kThreshold, edges_, cv::CMP_GE);
    cv::LUT(blurred_, quantize_, toon_);
    toon_.setTo(cv::Scalar(0, 0, 0, 255), edges_);
    cv::remap(toon_, cells_, map1_, map2_, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    output_.create(kHeight, kWidth, CV_8UC4);
    cv::parallel_for_(cv::Range(0, kHeight), [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        const cv::Vec4b* in = cells_.ptr<cv::Vec4b>(y);
        cv::Vec4b* out = output_.ptr<cv::Vec4b>(y);
        for (int x = 0; x < kWidth; ++x) out[x] = palette_(in[x][0], in[x][1], in[x][2]);
      }
    });
  }

  const cv::Mat& output() const { return output_; }

 private:
  const PaletteTable& palette_;
  int blurSize_;
  double sigma_;
  cv::Mat quantize_;
  cv::Mat map1_, map2_;
  cv::Mat rgba_, upright_, blurred_, red_, gx_, gy_, magnitude_, edges_, toon_, cells_, output_;
};

// A target that takes the camera's planes and draws nothing: the camera's
// own cost on the chain's path.
class PlanesProbe : public bench::FrameProbe, public PXImageYUVPlanesInput {
 public:
  bool acceptsYUVPlanes() const override { return true; }
  void setInputYUVFrame(const PXImageYUVFrame&) override {}
};

struct Figures {
  std::vector<double> chain, opencv, cpuChain, vsOpenCV, vsCpuChain;
};

// How far two frames of the same cells are apart: the share of pixels whose
// channels all lie within `levels`.
double shareWithin(const std::vector<uint8_t>& a, const cv::Mat& b, int levels) {
  size_t close = 0;
  const size_t pixels = static_cast<size_t>(kWidth) * kHeight;
  for (int y = 0; y < kHeight; ++y) {
    const uint8_t* row = b.ptr<uint8_t>(y);
    for (int x = 0; x < kWidth * 4; x += 4) {
      const uint8_t* p = &a[(static_cast<size_t>(y) * kWidth) * 4 + x];
      bool within = true;
      for (int c = 0; c < 3; ++c) within = within && std::abs(int(p[c]) - int(row[x + c])) <= levels;
      close += within;
    }
  }
  return static_cast<double>(close) / static_cast<double>(pixels);
}

int run() {
  auto camera = BenchCamera::make();
  if (!camera) {
    std::printf("no camera\n");
    return 1;
  }
  media::CameraScene scene(camera->cameraPosition() == media::kCaptureDevicePositionFront
                               ? media::CameraScene::Variant::kFront
                               : media::CameraScene::Variant::kBack);
  std::vector<std::shared_ptr<media::PixelBuffer>> frames;
  for (int i = 0; i < kSceneFrames; ++i) {
    frames.push_back(media::PixelBuffer::create(media::PixelFormat::kYUV420BiPlanarFullRange, kCameraWidth,
                                                kCameraHeight));
    scene.render(i / 30.0, *frames.back());
  }

  auto cells = PXImageToonCellsFilter::create();
  cells->setBlurRadiusInPixels(kBlurRadius);
  cells->setQuantizationLevels(kQuantizationLevels);
  cells->setThreshold(kThreshold);
  cells->setPalette(PXImagePicture::createWithImage(lookupImageNamed("lookup_olivetone.png")));
  auto sink = std::make_shared<bench::FrameProbe>();
  camera->addTarget(cells);
  cells->addTarget(sink);

  const double sigma = cells->blurRadiusInPixels();
  const std::string palettePath = system::Bundle::main()->pathForResource("lookup_olivetone", "png");
  const PaletteTable paletteTable(ui::Image::load(palettePath));
  OpenCVChain cpu(paletteTable, blurSampleRadiusForSigma(sigma), sigma);
  CpuCellsChain cpuCells(paletteTable, blurSampleRadiusForSigma(sigma), sigma);
  // The unit of the stages: one bare copy of a stored picture of noise, at
  // the chain's size.
  const bench::BareDraw bare(kWidth, kHeight, 1);
  const auto bareInput = bench::FrameSource::create(kWidth, kHeight, bench::noiseRGBA(kWidth, kHeight));
  auto bareRound = [&] { return bare.round(bareInput->texture(), kFramesPerRound); };

  int64_t frameNumber = 0;
  auto chainRound = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kFramesPerRound; ++i, ++frameNumber) {
      camera->pushFinished(media::SampleBuffer::createVideo(frames[frameNumber % kSceneFrames],
                                                            media::MediaTime::make(frameNumber, 30)));
    }
    return seconds(Clock::now() - start) / kFramesPerRound;
  };
  int64_t cpuFrame = 0;
  auto opencvRound = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kFramesPerRound; ++i) cpu.process(*frames[cpuFrame++ % kSceneFrames]);
    return seconds(Clock::now() - start) / kFramesPerRound;
  };
  int64_t cpuCellsFrame = 0;
  auto cpuCellsRound = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kFramesPerRound; ++i) cpuCells.process(*frames[cpuCellsFrame++ % kSceneFrames]);
    return seconds(Clock::now() - start) / kFramesPerRound;
  };

  bool checked = true;
  // Once, outside the timing: the three chains draw the same cells from the
  // same frame. The CPU chain runs the same algorithm, within rounding of
  // the GPU's 8-bit stages and of its palette table's nearest levels (the
  // GPU mixes neighbouring levels): about 95% of pixels within 4 levels.
  // OpenCV's one NV12 conversion is the video-range one, so its colours sit
  // a few levels off the full-range frames' everywhere: about three
  // quarters of its pixels within 8 levels.
  for (int w = 0; w < 3; ++w) {
    cells->setFractionalWidthOfAPixel(kCellWidths[w]);
    cpu.setCellWidth(kCellWidths[w]);
    cpuCells.setCellWidth(kCellWidths[w]);
    for (int i = 0; i < 2; ++i) {  // the first frame after a change sets sizes up
      camera->pushFinished(media::SampleBuffer::createVideo(frames[0], media::MediaTime::make(frameNumber++, 30)));
    }
    const std::vector<uint8_t> drawn = sink->readPixels();
    cpuCells.process(*frames[0]);
    cpu.process(*frames[0]);
    if (drawn.size() != static_cast<size_t>(kWidth) * kHeight * 4) {
      std::printf("the chain drew no 720x1280 frame\n");
      return 1;
    }
    const double sameAsCpu = shareWithin(drawn, cpuCells.output(), 4);
    const double sameAsOpenCV = shareWithin(drawn, cpu.output(), 8);
    std::printf("check at cell width %.2f: %.1f%% of pixels within 4 levels of the CPU chain, %.1f%% within 8 of "
                "OpenCV's\n",
                kCellWidths[w], sameAsCpu * 100.0, sameAsOpenCV * 100.0);
    checked = checked && sameAsCpu >= 0.90 && sameAsOpenCV >= 0.60;
  }
  if (!checked) {
    std::printf("the chains disagree: a side draws something else\n");
    return 1;
  }

  Figures figures[3];
  for (int w = 0; w < 3; ++w) {
    cells->setFractionalWidthOfAPixel(kCellWidths[w]);
    cpu.setCellWidth(kCellWidths[w]);
    cpuCells.setCellWidth(kCellWidths[w]);
    const std::array<std::function<double()>, 3> sides = {chainRound, opencvRound, cpuCellsRound};
    for (const auto& side : sides) side();  // warm up
    for (int round = 0; round < kRounds; ++round) {
      // Each side goes first in turn.
      std::array<double, 3> times{};
      for (size_t k = 0; k < sides.size(); ++k) {
        const size_t side = (k + static_cast<size_t>(round)) % sides.size();
        times[side] = sides[side]();
      }
      const double chain = times[0], opencv = times[1], cpuChain = times[2];
      Figures& f = figures[w];
      f.chain.push_back(chain), f.opencv.push_back(opencv), f.cpuChain.push_back(cpuChain);
      f.vsOpenCV.push_back(chain / opencv);
      f.vsCpuChain.push_back(chain / cpuChain);
    }
  }
  if (sink->frames() == 0 || sink->size().width != kWidth || sink->size().height != kHeight) {
    std::printf("the chain delivered %lld frames of %.0fx%.0f, not 720x1280\n", static_cast<long long>(sink->frames()),
                sink->size().width, sink->size().height);
    return 1;
  }

  // Where the time goes, at the default cell width: each stage timed as its
  // own run, in rounds alternated with the bare draws (stages in turn forward
  // and backward), counted in bare draws of the same round.
  cells->setFractionalWidthOfAPixel(kCellWidths[kDefaultWidthIndex]);
  camera->removeAllTargets();
  cells->removeAllTargets();
  auto stored = bench::FrameSource::create(kWidth, kHeight, bench::noiseRGBA(kWidth, kHeight));
  auto planesSink = std::make_shared<PlanesProbe>();
  int64_t storedFrame = 0;
  auto storedRound = [&] { return stored->round(kFramesPerRound, storedFrame); };
  struct Stage {
    const char* name;
    std::function<void()> wire;
    std::function<double()> round;
  };
  const std::vector<Stage> stages = {
      {"camera alone (plane upload, full-frame YUV conversion)", [&] { camera->addTarget(sink); }, chainRound},
      {"camera into a target that takes planes (plane upload)", [&] { camera->addTarget(planesSink); }, chainRound},
      {"cells from a stored RGB frame (blur, toon and palette at the sample points, then the cells)",
       [&] {
         stored->addTarget(cells);
         cells->addTarget(sink);
       },
       storedRound},
  };
  auto unwire = [&] {
    camera->removeAllTargets();
    stored->removeAllTargets();
    cells->removeAllTargets();
  };
  std::vector<std::vector<double>> stageDraws(stages.size()), stageSeconds(stages.size());
  std::vector<double> bareDrawTimes;
  for (int round = 0; round < kRounds; ++round) {
    const bool bareFirst = round % 2 == 1;
    double oneDraw = bareFirst ? bareRound() : 0.0;
    std::vector<double> times(stages.size());
    for (size_t i = 0; i < stages.size(); ++i) {
      const size_t k = round % 2 == 0 ? i : stages.size() - 1 - i;
      unwire();
      stages[k].wire();
      stages[k].round();  // the first frames after rewiring set sizes up
      times[k] = stages[k].round();
    }
    unwire();
    if (!bareFirst) oneDraw = bareRound();
    bareDrawTimes.push_back(oneDraw);
    for (size_t k = 0; k < stages.size(); ++k) {
      stageDraws[k].push_back(times[k] / oneDraw);
      stageSeconds[k].push_back(times[k]);
    }
  }

  const Figures& standard = figures[kDefaultWidthIndex];
  std::printf("ratio camera_chain_vs_cpu_chain = %.3f\n", median(standard.vsCpuChain));
  std::printf("ratio camera_chain_vs_opencv = %.3f\n", median(standard.vsOpenCV));
  std::printf("chain: camera 1280x720 (YUV) -> smooth toon (blur %.1f, %.1f levels, threshold %.1f) and triangles "
              "and palette at the sample points, out %dx%d\n",
              sigma, kQuantizationLevels, kThreshold, kWidth, kHeight);
  for (int w = 0; w < 3; ++w) {
    const Figures& f = figures[w];
    const double chain = median(f.chain), opencv = median(f.opencv);
    const double cpuChain = median(f.cpuChain);
    std::printf("cell width %.2f%s: chain %.2f ms/frame (%.1f fps); CPU chain %.2f ms (%.1f fps); "
                "OpenCV %.2f ms (%.1f fps); vs CPU chain %.2f, vs OpenCV %.2f\n",
                kCellWidths[w], w == kDefaultWidthIndex ? " (default)" : "", chain * 1e3, 1.0 / chain,
                cpuChain * 1e3, 1.0 / cpuChain, opencv * 1e3, 1.0 / opencv, median(f.vsCpuChain),
                median(f.vsOpenCV));
  }
  std::printf("stages at the default cell width, each its own run, in bare draws (one bare draw %.2f ms):",
              median(bareDrawTimes) * 1e3);
  for (size_t k = 0; k < stages.size(); ++k) {
    std::printf("%s %s %.2f (%.2f ms)", k ? ";" : "", stages[k].name, median(stageDraws[k]),
                median(stageSeconds[k]) * 1e3);
  }
  std::printf("\n");
  std::printf("OpenCV threads: %d; rounds: %d x %d frames per side, alternated; medians shown\n",
              cv::getNumThreads(), kRounds, kFramesPerRound);

  camera->removeAllTargets();
  performSyncOnProcessingQueue([] {});
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
