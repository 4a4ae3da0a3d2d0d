#include "platform/media/internal/CameraScene.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "platform/media/PixelBuffer.h"
#include "platform/media/PixelConversion.h"
#include "platform/ui/Device.h"

namespace tessera::media {
namespace {

constexpr int kBandPeriod = 512;   // luma band period in pixels
constexpr int kHuePeriod = 360;    // chroma band period in chroma samples
constexpr double kPi = 3.14159265358979323846;

struct Rgb {
  int r, g, b;
};

struct Span {
  int x0, x1;  // [x0, x1)
};

double triangleWave(double t) {  // 0..1..0 over one unit
  double f = t - std::floor(t);
  return f < 0.5 ? 2 * f : 2 - 2 * f;
}

// Where a convex polygon (given by its corners in order) covers row y.
bool polygonSpan(const double* xs, const double* ys, int n, double y, Span* span) {
  double lo = 1e30, hi = -1e30;
  for (int i = 0; i < n; ++i) {
    double x0 = xs[i], y0 = ys[i], x1 = xs[(i + 1) % n], y1 = ys[(i + 1) % n];
    if ((y < std::min(y0, y1)) || (y > std::max(y0, y1)) || y0 == y1) continue;
    double x = x0 + (y - y0) * (x1 - x0) / (y1 - y0);
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  if (lo > hi) return false;
  span->x0 = static_cast<int>(std::lround(lo));
  span->x1 = static_cast<int>(std::lround(hi));
  return span->x1 > span->x0;
}

// Turns one plane by `quarterTurns` quarter turns counter-clockwise (0-3)
// into `dst`, whose sides are the source's swapped for odd turns:
//   1: dst(x, y) = src(srcWidth - 1 - y, x)
//   2: dst(x, y) = src(srcWidth - 1 - x, srcHeight - 1 - y)
//   3: dst(x, y) = src(y, srcHeight - 1 - x)
// Along a destination row the source sample moves by a fixed step, so each
// row is a start and a stride. Worked in square tiles so that both sides stay
// in the cache. A sample is kBytes bytes (luma one, a chroma pair two), copied
// bytewise as chroma pairs need not be aligned; a size known to the compiler
// makes each copy a move, not a call per sample.
template <int kBytes>
void turnPlane(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int dstWidth, int dstHeight,
               int quarterTurns) {
  constexpr int kTile = 32;
  const bool odd = (quarterTurns & 1) != 0;
  const ptrdiff_t srcWidth = odd ? dstHeight : dstWidth;
  const ptrdiff_t srcHeight = odd ? dstWidth : dstHeight;
  const ptrdiff_t stride = static_cast<ptrdiff_t>(srcStride);
  // The source offset of dst(0, y) is rowStart + y * rowStep; each step to
  // the right adds step.
  ptrdiff_t rowStart = 0, rowStep = stride, step = kBytes;
  switch (quarterTurns) {
    case 1: rowStart = (srcWidth - 1) * kBytes, rowStep = -kBytes, step = stride; break;
    case 2: rowStart = (srcHeight - 1) * stride + (srcWidth - 1) * kBytes, rowStep = -stride, step = -kBytes; break;
    case 3: rowStart = (srcHeight - 1) * stride, rowStep = kBytes, step = -stride; break;
    default: break;
  }
  for (int ty = 0; ty < dstHeight; ty += kTile) {
    const int yEnd = std::min(dstHeight, ty + kTile);
    for (int tx = 0; tx < dstWidth; tx += kTile) {
      const int xEnd = std::min(dstWidth, tx + kTile);
      for (int y = ty; y < yEnd; ++y) {
        uint8_t* out = dst + dstStride * y + static_cast<size_t>(tx) * kBytes;
        const uint8_t* in = src + (rowStart + y * rowStep + tx * step);
        for (int x = tx; x < xEnd; ++x, out += kBytes, in += step) {
          for (int b = 0; b < kBytes; ++b) out[b] = in[b];
        }
      }
    }
  }
}

bool ellipseSpan(double cx, double cy, double rx, double ry, double y, Span* span) {
  double dy = (y - cy) / ry;
  if (dy <= -1.0 || dy >= 1.0) return false;
  double half = rx * std::sqrt(1.0 - dy * dy);
  span->x0 = static_cast<int>(std::lround(cx - half));
  span->x1 = static_cast<int>(std::lround(cx + half));
  return span->x1 > span->x0;
}

}  // namespace

// Precomputed rows for one frame size and range: the luma band pattern and
// the interleaved CbCr hue pattern, each long enough to copy a whole row from
// any phase.
struct CameraScene::Rows {
  int width = 0;
  int height = 0;
  bool fullRange = false;
  std::vector<uint8_t> luma;    // width + kBandPeriod
  std::vector<uint8_t> chroma;  // 2 * (chroma width + kHuePeriod)
};

CameraScene::CameraScene(Variant variant) : variant_(variant) {}
CameraScene::~CameraScene() = default;

int CameraScene::sensorQuarterTurns() const {
  // The sideways sensor adds one quarter turn counter-clockwise to the turn
  // the world takes in the device's portrait frame.
  int worldTurn = 0;
  switch (ui::Device::currentDevice()->orientation()) {
    case ui::DeviceOrientation::PortraitUpsideDown: worldTurn = 2; break;
    case ui::DeviceOrientation::LandscapeLeft: worldTurn = variant_ == Variant::kBack ? 3 : 1; break;
    case ui::DeviceOrientation::LandscapeRight: worldTurn = variant_ == Variant::kBack ? 1 : 3; break;
    default: break;
  }
  return (1 + worldTurn) % 4;
}

void CameraScene::render(double seconds, PixelBuffer& buffer) {
  const int quarterTurns = sensorQuarterTurns();
  base::MutexLock lock(mutex_);
  if (isBiPlanarYUV(buffer.pixelFormat())) {
    renderTurned(seconds, buffer, quarterTurns);
    return;
  }
  if (!scratch_ || scratch_->width() != buffer.width() || scratch_->height() != buffer.height()) {
    scratch_ = PixelBuffer::create(PixelFormat::kYUV420BiPlanarFullRange, buffer.width(), buffer.height());
    if (!scratch_) return;
  }
  renderTurned(seconds, *scratch_, quarterTurns);
  convertYUVToBGRA(*scratch_, buffer);
}

void CameraScene::renderTurned(double seconds, PixelBuffer& sensor, int quarterTurns) {
  if (quarterTurns == 0) {
    renderYUV(seconds, sensor);
  } else {
    const bool odd = (quarterTurns & 1) != 0;
    const int width = odd ? sensor.height() : sensor.width(), height = odd ? sensor.width() : sensor.height();
    if (!upright_ || upright_->width() != width || upright_->height() != height ||
        upright_->pixelFormat() != sensor.pixelFormat()) {
      upright_ = PixelBuffer::create(sensor.pixelFormat(), width, height);
      if (!upright_) return;
    }
    renderYUV(seconds, *upright_);
    turnPlane<1>(upright_->baseAddressOfPlane(0), upright_->bytesPerRowOfPlane(0), sensor.baseAddressOfPlane(0),
                 sensor.bytesPerRowOfPlane(0), sensor.widthOfPlane(0), sensor.heightOfPlane(0), quarterTurns);
    turnPlane<2>(upright_->baseAddressOfPlane(1), upright_->bytesPerRowOfPlane(1), sensor.baseAddressOfPlane(1),
                 sensor.bytesPerRowOfPlane(1), sensor.widthOfPlane(1), sensor.heightOfPlane(1), quarterTurns);
  }
  sensor.setAttachment(kYCbCrMatrixAttachment, kYCbCrMatrixITU_R_601_4);
}

void CameraScene::renderYUV(double seconds, PixelBuffer& buffer) {
  const int w = buffer.width(), h = buffer.height();
  const bool full = buffer.pixelFormat() == PixelFormat::kYUV420BiPlanarFullRange;
  const int cw = buffer.widthOfPlane(1), ch = buffer.heightOfPlane(1);

  if (!rows_ || rows_->width != w || rows_->height != h || rows_->fullRange != full) {
    rows_ = std::make_unique<Rows>();
    rows_->width = w;
    rows_->height = h;
    rows_->fullRange = full;
    rows_->luma.resize(static_cast<size_t>(w) + kBandPeriod);
    for (size_t i = 0; i < rows_->luma.size(); ++i) {
      // Soft bands between dark grey and light grey, so the shapes stand out.
      double level = 60.0 + 130.0 * triangleWave(static_cast<double>(i % kBandPeriod) / kBandPeriod);
      rows_->luma[i] = rgbToYCbCr(static_cast<int>(level), static_cast<int>(level), static_cast<int>(level), full).y;
    }
    rows_->chroma.resize(2 * (static_cast<size_t>(cw) + kHuePeriod));
    for (size_t i = 0; i < rows_->chroma.size() / 2; ++i) {
      double angle = 2.0 * kPi * static_cast<double>(i % kHuePeriod) / kHuePeriod;
      double scale = full ? 1.0 : 224.0 / 255.0;
      rows_->chroma[2 * i] = static_cast<uint8_t>(std::lround(128.0 + 56.0 * scale * std::cos(angle)));
      rows_->chroma[2 * i + 1] = static_cast<uint8_t>(std::lround(128.0 + 56.0 * scale * std::sin(angle)));
    }
  }

  uint8_t* yPlane = buffer.baseAddressOfPlane(0);
  uint8_t* cPlane = buffer.baseAddressOfPlane(1);
  const size_t yStride = buffer.bytesPerRowOfPlane(0), cStride = buffer.bytesPerRowOfPlane(1);

  // Background: luma bands drift right and down, hue bands drift the other way.
  const int lumaShift = static_cast<int>(seconds * 90.0) % kBandPeriod;
  for (int y = 0; y < h; ++y) {
    int phase = (kBandPeriod - lumaShift + y / 2) % kBandPeriod;
    std::memcpy(yPlane + yStride * y, rows_->luma.data() + phase, static_cast<size_t>(w));
  }
  const int hueShift = static_cast<int>(seconds * 40.0) % kHuePeriod;
  for (int y = 0; y < ch; ++y) {
    int phase = (hueShift + y) % kHuePeriod;
    std::memcpy(cPlane + cStride * y, rows_->chroma.data() + 2 * phase, 2 * static_cast<size_t>(cw));
  }

  auto fill = [&](int y, Span span, const YCbCr& c) {
    if (y < 0 || y >= h) return;
    int x0 = std::max(0, span.x0), x1 = std::min(w, span.x1);
    if (x1 <= x0) return;
    std::memset(yPlane + yStride * y + x0, c.y, static_cast<size_t>(x1 - x0));
    if ((y & 1) == 0 && y / 2 < ch) {
      uint8_t* row = cPlane + cStride * (y / 2);
      for (int cx = x0 / 2; cx < (x1 + 1) / 2 && cx < cw; ++cx) {
        row[2 * cx] = c.cb;
        row[2 * cx + 1] = c.cr;
      }
    }
  };
  auto color = [&](Rgb c) { return rgbToYCbCr(c.r, c.g, c.b, full); };
  auto fillEllipse = [&](double cx, double cy, double rx, double ry, const YCbCr& c) {
    int top = std::max(0, static_cast<int>(cy - ry)), bottom = std::min(h - 1, static_cast<int>(cy + ry) + 1);
    for (int y = top; y <= bottom; ++y) {
      Span s;
      if (ellipseSpan(cx, cy, rx, ry, y + 0.5, &s)) fill(y, s, c);
    }
  };
  auto fillPolygon = [&](const double* xs, const double* ys, int n, const YCbCr& c) {
    double top = *std::min_element(ys, ys + n), bottom = *std::max_element(ys, ys + n);
    for (int y = std::max(0, static_cast<int>(top)); y <= std::min(h - 1, static_cast<int>(bottom)); ++y) {
      Span s;
      if (polygonSpan(xs, ys, n, y + 0.5, &s)) fill(y, s, c);
    }
  };

  // Positions are fractions of the width and height, sizes fractions of the
  // short side, so the scene keeps its proportions in any frame shape.
  const double W = w, H = h, S = std::min(W, H), t = seconds;
  const bool front = variant_ == Variant::kFront;

  // Fine detail: a one-pixel checkerboard beside two-pixel stripes, crawling by
  // a pixel every few frames so that it shimmers under any later scaling.
  {
    int px = static_cast<int>(W * 0.05), py = static_cast<int>(H * 0.56);
    int pw = std::max(4, static_cast<int>(S * 0.30)), ph = std::max(4, static_cast<int>(S * 0.32));
    int crawl = static_cast<int>(t * 10.0);
    const YCbCr dark = color({25, 25, 25}), light = color({230, 230, 230});
    for (int y = py; y < std::min(h, py + ph); ++y) {
      uint8_t* row = yPlane + yStride * y;
      for (int x = px; x < std::min(w, px + pw); ++x) {
        bool on = x < px + pw / 2 ? (((x + y + crawl) & 1) != 0) : ((((x + crawl) >> 1) & 1) != 0);
        row[x] = on ? light.y : dark.y;
      }
      if ((y & 1) == 0 && y / 2 < ch) {
        uint8_t* c = cPlane + cStride * (y / 2);
        for (int cx = px / 2; cx < std::min(cw, (px + pw) / 2); ++cx) c[2 * cx] = c[2 * cx + 1] = 128;
      }
    }
  }

  // A green square spinning while it bounces along the bottom.
  {
    double cx = W * (0.15 + 0.7 * triangleWave(0.12 * t)), cy = H * 0.80, r = S * 0.11, a = 1.1 * t;
    double xs[4], ys[4];
    for (int i = 0; i < 4; ++i) {
      xs[i] = cx + r * std::cos(a + i * kPi / 2);
      ys[i] = cy + r * std::sin(a + i * kPi / 2);
    }
    fillPolygon(xs, ys, 4, color({40, 190, 60}));
  }

  // A blue triangle turning the other way near the top left.
  {
    double cx = W * 0.18, cy = H * 0.25, r = S * 0.13, a = -0.7 * t;
    double xs[3], ys[3];
    for (int i = 0; i < 3; ++i) {
      xs[i] = cx + r * std::cos(a + i * 2 * kPi / 3);
      ys[i] = cy + r * std::sin(a + i * 2 * kPi / 3);
    }
    fillPolygon(xs, ys, 3, color({40, 70, 220}));
  }

  // A yellow bar at the top that grows over each two seconds: a visible clock.
  {
    Span s{0, static_cast<int>(W * (std::fmod(t, 2.0) / 2.0))};
    const YCbCr yellow = color({240, 210, 40});
    for (int y = 0; y < std::max(2, static_cast<int>(S / 36)); ++y) fill(y, s, yellow);
  }

  // The face: skin, hair, two eyes, a mouth; swaying gently.
  {
    double cx = W * ((front ? 0.50 : 0.74) + 0.04 * std::sin(0.6 * t));
    double cy = H * (front ? 0.50 : 0.42) + S * 0.01 * std::sin(1.3 * t);
    double ry = S * (front ? 0.30 : 0.19), rx = ry * 0.75;
    fillEllipse(cx, cy - ry * 0.15, rx * 1.08, ry * 0.95, color({70, 45, 30}));  // hair behind
    fillEllipse(cx, cy, rx, ry, color({226, 176, 142}));                          // skin
    const YCbCr eye = color({30, 30, 40});
    double blink = std::fmod(t, 4.0) < 0.15 ? 0.15 : 1.0;
    fillEllipse(cx - rx * 0.38, cy - ry * 0.18, rx * 0.14, ry * 0.08 * blink, eye);
    fillEllipse(cx + rx * 0.38, cy - ry * 0.18, rx * 0.14, ry * 0.08 * blink, eye);
    double mouth = 0.05 + 0.04 * (0.5 + 0.5 * std::sin(2.0 * t));
    fillEllipse(cx, cy + ry * 0.45, rx * 0.35, ry * mouth, color({170, 40, 50}));
  }

  // A red disc on a figure-of-eight path, drawn last so that it passes in
  // front of the face and is always in view.
  fillEllipse(W * (0.45 + 0.30 * std::sin(0.9 * t)), H * (0.30 + 0.14 * std::sin(1.8 * t)), S * 0.11, S * 0.11,
              color({220, 30, 40}));
}

}  // namespace tessera::media
