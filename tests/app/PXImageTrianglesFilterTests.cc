// The cell-shape filter on the real GL context, against the cell of every
// pixel computed on the CPU with the same grid maths: each pixel shows the
// colour of its own cell's sample point, every cell has exactly one colour,
// and the cells tile the frame without gaps or seams. The CPU grid maths is
// itself held to the geometry of the tiling (true triangles and hexagons at
// any aspect ratio, cells of equal area).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/PXImageTrianglesFilter.h"
#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "imaging/pipeline/PXImageContext.h"

namespace tessera {
namespace {

using test::ReferenceImage;

// Texture filtering rounds its weights; a blend of two block colours may
// differ from the exact one by a level or two.
constexpr int kColorTolerance = 3;

// Blocks of one random colour each, so that neighbouring cells almost always
// sample different colours and a pixel painted from the wrong cell shows.
ReferenceImage colorBlocks(int width, int height, int block) {
  ReferenceImage image(width, height);
  for (int by = 0; by * block < height; ++by) {
    for (int bx = 0; bx * block < width; ++bx) {
      uint32_t h = static_cast<uint32_t>(bx) * 73856093u ^ static_cast<uint32_t>(by) * 19349663u;
      h = (h ^ (h >> 13)) * 0x5bd1e995u;
      h ^= h >> 15;
      image.fill(bx * block, by * block, std::min(width, (bx + 1) * block), std::min(height, (by + 1) * block),
                 static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16), 255);
    }
  }
  return image;
}

// The grid and cell maths of the filter, in single precision. A cell is
// named by its sample point in grid units; the sample point in texture
// units is that times the grid rectangle.
struct Grid {
  int shape;
  float dx, dy;
};

Grid gridFor(int shape, float w, float aspect) {
  if (shape == 1) return Grid{shape, w, w / aspect};
  return Grid{shape, 0.5f * w, 0.866025403784439f * w / aspect};
}

using Cell = std::pair<float, float>;

Cell cellAt(const Grid& g, float tx, float ty) {
  const float cx = std::floor(tx / g.dx), cy = std::floor(ty / g.dy);
  if (g.shape == 1) return {cx + 0.5f, cy + 0.5f};
  const float fx = (tx - cx * g.dx) / g.dx, fy = (ty - cy * g.dy) / g.dy;
  const bool diagonal = fx < fy;
  const bool antiDiagonal = (1.0f - fx) - fy > 0.0f;
  const int column = static_cast<int>(cx), row = static_cast<int>(cy);
  if (g.shape == 0) {
    const bool left = (column + row) % 2 == 0 ? diagonal : antiDiagonal;
    return {cx + (left ? 0.0f : 1.0f), cy + 0.5f};
  }
  const int i = column % 6, j = row % 2;
  std::pair<float, float> p;
  if (i == 0) {
    p = {0, 1};
  } else if (i == 1) {
    p = j == 0 ? (diagonal ? std::pair<float, float>{0, 1} : std::pair<float, float>{3, 0})
               : (antiDiagonal ? std::pair<float, float>{0, 1} : std::pair<float, float>{3, 2});
  } else if (i == 2 || i == 3) {
    p = j == 0 ? std::pair<float, float>{3, 0} : std::pair<float, float>{3, 2};
  } else if (i == 4) {
    p = j == 0 ? (antiDiagonal ? std::pair<float, float>{3, 0} : std::pair<float, float>{6, 1})
               : (fx > fy ? std::pair<float, float>{6, 1} : std::pair<float, float>{3, 2});
  } else {
    p = {6, 1};
  }
  return {cx - static_cast<float>(i) + p.first, cy - static_cast<float>(j) + p.second};
}

// Whether the pixel centre (px, py) (pixels) lies in the same cell as its
// cell's sample point, by the geometry of the tiling rather than the grid
// maths: triangles are the regions between the lines y = k h,
// x/s - y/h = 2k and x/s + y/h = 2k (s half a side, h the height);
// hexagons are the points nearer their centre than any other centre. Points
// within `margin` of a border count as inside.
bool insideOwnCell(const Grid& g, int width, int height, float px, float py, const Cell& cell, double margin) {
  const double s = static_cast<double>(g.dx) * width, h = static_cast<double>(g.dy) * height;
  const double sx = cell.first * s, sy = cell.second * h;
  if (g.shape == 0) {
    auto lines = [&](double x, double y) {
      return std::array<double, 3>{y / h, (x / s - y / h) / 2.0, (x / s + y / h) / 2.0};
    };
    const auto here = lines(px, py), there = lines(sx, sy);
    for (int k = 0; k < 3; ++k) {
      const double scale = k == 0 ? h : std::min(s, h);
      const bool nearBorder = std::abs(here[k] - std::round(here[k])) * scale < margin;
      if (!nearBorder && std::floor(here[k]) != std::floor(there[k])) return false;
    }
    return true;
  }
  if (g.shape == 2) {
    const double own = std::hypot(px - sx, py - sy);
    const int bi = static_cast<int>(std::floor(px / (6 * s))), bj = static_cast<int>(std::floor(py / (2 * h)));
    for (int i = bi - 1; i <= bi + 1; ++i) {
      for (int j = bj - 1; j <= bj + 1; ++j) {
        for (const auto& [cx, cy] : {std::pair{6.0 * i * s, (2.0 * j + 1) * h}, std::pair{(6.0 * i + 3) * s, 2.0 * j * h}}) {
          if (std::hypot(px - cx, py - cy) < own - margin) return false;
        }
      }
    }
  }
  return true;
}

// The input under a texture position with linear filtering and clamped
// edges, as the GPU samples it.
std::array<float, 4> sampleLinear(const ReferenceImage& image, float sx, float sy) {
  const float u = sx * image.width - 0.5f, v = sy * image.height - 0.5f;
  const int x0 = static_cast<int>(std::floor(u)), y0 = static_cast<int>(std::floor(v));
  const float fx = u - x0, fy = v - y0;
  auto texel = [&](int x, int y) {
    return image.at(std::clamp(x, 0, image.width - 1), std::clamp(y, 0, image.height - 1));
  };
  std::array<float, 4> out{};
  for (int c = 0; c < 4; ++c) {
    const float top = texel(x0, y0)[c] * (1 - fx) + texel(x0 + 1, y0)[c] * fx;
    const float bottom = texel(x0, y0 + 1)[c] * (1 - fx) + texel(x0 + 1, y0 + 1)[c] * fx;
    out[c] = top * (1 - fy) + bottom * fy;
  }
  return out;
}

bool colorMatches(const uint8_t* pixel, const std::array<float, 4>& expected) {
  for (int c = 0; c < 4; ++c) {
    if (std::abs(pixel[c] - expected[c]) > kColorTolerance) return false;
  }
  return true;
}

std::shared_ptr<PXImageTrianglesFilter> makeFilter(double width, int64_t shape) {
  auto filter = PXImageTrianglesFilter::create();
  filter->setFractionalWidthOfAPixel(width);
  filter->setShapeMode(shape);
  return filter;
}

struct CellCase {
  int shape;
  double width;  // cell width, fraction of the image width
  int imageWidth, imageHeight;
};

std::string describe(const CellCase& c) {
  return "shape " + std::to_string(c.shape) + ", width " + std::to_string(c.width) + ", " +
         std::to_string(c.imageWidth) + "x" + std::to_string(c.imageHeight);
}

// Every shape at two cell widths and two aspect ratios (a portrait frame of
// the camera's proportions and a landscape one).
std::vector<CellCase> cellCases() {
  std::vector<CellCase> cases;
  for (int shape : {0, 1, 2}) {
    for (double width : {0.05, 0.13}) {
      cases.push_back({shape, width, 180, 320});
      cases.push_back({shape, width, 320, 240});
    }
  }
  return cases;
}

TEST(PXImageTrianglesFilterTest, EveryPixelShowsItsOwnCellsSamplePointAndCellsHaveOneColor) {
  for (const CellCase& c : cellCases()) {
    SCOPED_TRACE(describe(c));
    const ReferenceImage input = colorBlocks(c.imageWidth, c.imageHeight, 5);
    auto filter = makeFilter(c.width, c.shape);
    const ReferenceImage output = test::renderThrough(filter, input);
    ASSERT_EQ(output.width, c.imageWidth);
    ASSERT_EQ(output.height, c.imageHeight);
    const float aspect = static_cast<float>(c.imageHeight) / static_cast<float>(c.imageWidth);
    EXPECT_FLOAT_EQ(static_cast<float>(filter->aspectRatio()), aspect);
    const Grid grid = gridFor(c.shape, static_cast<float>(c.width), aspect);

    struct CellPixels {
      std::array<uint8_t, 4> color{};
      int count = 0;
      int minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
      bool oneColor = true;
    };
    std::map<Cell, CellPixels> cells;
    int wrongCell = 0, ambiguous = 0, misshapen = 0;
    // A pixel within a hundredth of a pixel of a cut may fall either way
    // on the GPU; it must still show one of the cells it touches.
    const float ex = 0.01f / c.imageWidth, ey = 0.01f / c.imageHeight;
    for (int y = 0; y < c.imageHeight; ++y) {
      for (int x = 0; x < c.imageWidth; ++x) {
        const float tx = (x + 0.5f) / c.imageWidth, ty = (y + 0.5f) / c.imageHeight;
        const Cell cell = cellAt(grid, tx, ty);
        std::vector<Cell> candidates{cell};
        for (float ox : {-ex, 0.0f, ex}) {
          for (float oy : {-ey, 0.0f, ey}) {
            const Cell near = cellAt(grid, tx + ox, ty + oy);
            if (std::find(candidates.begin(), candidates.end(), near) == candidates.end()) candidates.push_back(near);
          }
        }
        const uint8_t* pixel = output.at(x, y);
        bool matched = false;
        for (const Cell& candidate : candidates) {
          matched = matched || colorMatches(pixel, sampleLinear(input, candidate.first * grid.dx,
                                                                candidate.second * grid.dy));
        }
        if (!matched && ++wrongCell <= 5) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") is not painted from its cell's sample point";
        }
        if (candidates.size() > 1) {
          ++ambiguous;
          continue;
        }
        if (!insideOwnCell(grid, c.imageWidth, c.imageHeight, x + 0.5f, y + 0.5f, cell, 0.01) && ++misshapen <= 5) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") lies outside the shape of its cell";
        }
        CellPixels& entry = cells[cell];
        const std::array<uint8_t, 4> color{pixel[0], pixel[1], pixel[2], pixel[3]};
        if (entry.count == 0) entry.color = color;
        entry.oneColor = entry.oneColor && entry.color == color;
        ++entry.count;
        entry.minX = std::min(entry.minX, x), entry.maxX = std::max(entry.maxX, x);
        entry.minY = std::min(entry.minY, y), entry.maxY = std::max(entry.maxY, y);
      }
    }
    EXPECT_EQ(wrongCell, 0);
    EXPECT_EQ(misshapen, 0);
    EXPECT_LT(ambiguous, c.imageWidth * c.imageHeight / 50) << "too many pixels on a cut to judge";

    // One colour per cell, to the bit; and whole cells all have the area of
    // their shape (a sample point given to the wrong part of the grid would
    // leave one cell double and another empty).
    const double rectangleArea = grid.dx * c.imageWidth * grid.dy * c.imageHeight;
    const double cellArea = rectangleArea * (c.shape == 2 ? 6.0 : 1.0);
    int split = 0, interior = 0;
    for (const auto& [cell, entry] : cells) {
      if (!entry.oneColor) ++split;
      if (entry.minX == 0 || entry.minY == 0 || entry.maxX == c.imageWidth - 1 || entry.maxY == c.imageHeight - 1) {
        continue;
      }
      ++interior;
      EXPECT_GT(entry.count, 0.8 * cellArea) << "cell (" << cell.first << ", " << cell.second << ")";
      EXPECT_LT(entry.count, 1.2 * cellArea) << "cell (" << cell.first << ", " << cell.second << ")";
    }
    EXPECT_EQ(split, 0) << "cells painted with more than one colour";
    EXPECT_GT(interior, 4);
  }
}

TEST(PXImageTrianglesFilterTest, SquaresOnAPortraitCameraFrameAreTwentyAcrossAndTakeTheirCentreColor) {
  // 36 x 36 cells on 720 x 1280; 12-pixel blocks put every cell centre
  // (36 i + 18) well inside one block, so its colour is exact.
  const ReferenceImage input = colorBlocks(720, 1280, 12);
  auto filter = makeFilter(0.05, PXImageTrianglesFilter::kShapeSquares);
  const ReferenceImage output = test::renderThrough(filter, input);
  ASSERT_EQ(output.width, 720);
  int mismatches = 0;
  for (int y = 0; y < 1280; ++y) {
    for (int x = 0; x < 720; ++x) {
      // The last, partial row of cells still has its centre (1278) inside.
      const uint8_t* expected = input.at(36 * (x / 36) + 18, 36 * (y / 36) + 18);
      if (!std::equal(expected, expected + 4, output.at(x, y))) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(PXImageTrianglesFilterTest, RotatedInputKeepsSquareCellsInTheOutput) {
  // A 160 x 90 input turned a quarter: the output is 90 x 160, and cells of
  // a tenth of the input width are 16 x 16 output pixels, not stretched.
  const ReferenceImage input = test::noiseImage(160, 90, 7);
  auto filter = makeFilter(0.1, PXImageTrianglesFilter::kShapeSquares);
  performSyncOnProcessingQueue([&] { filter->setInputRotation(GPUTextureRotationLeft, 0); });
  const ReferenceImage output = test::renderThrough(filter, input);
  ASSERT_EQ(output.width, 90);
  ASSERT_EQ(output.height, 160);
  EXPECT_DOUBLE_EQ(filter->aspectRatio(), 90.0 / 160.0);
  auto same = [&](int x0, int y0, int x1, int y1) {
    return std::equal(output.at(x0, y0), output.at(x0, y0) + 4, output.at(x1, y1));
  };
  int wrongEdges = 0;
  for (int i = 1; i < 89; ++i) {
    // Colour changes exactly every 16 pixels along both axes.
    const bool edgeX = i % 16 == 0;
    if (same(i - 1, 40, i, 40) == edgeX) ++wrongEdges;
    if (same(40, i - 1, 40, i) == (i % 16 == 0)) ++wrongEdges;
  }
  EXPECT_EQ(wrongEdges, 0);
}

TEST(PXImageTrianglesFilterTest, PropertiesStartAtTheirDefaultsAndAreKeptInRange) {
  auto filter = PXImageTrianglesFilter::create();
  EXPECT_DOUBLE_EQ(filter->fractionalWidthOfAPixel(), 0.05);
  EXPECT_EQ(filter->shapeMode(), 0);
  EXPECT_EQ(filter->aspectRatio(), 0.0);

  struct ShapeCase {
    int64_t given, stored;
  };
  for (const ShapeCase& c : std::vector<ShapeCase>{{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {5, 2}, {INT64_MIN, 0}}) {
    filter->setShapeMode(c.given);
    EXPECT_EQ(filter->shapeMode(), c.stored) << "given " << c.given;
  }

  // No cell narrower than one pixel: 1/2048 before any input, then one pixel
  // of the input width.
  filter->setFractionalWidthOfAPixel(0.001);
  EXPECT_DOUBLE_EQ(filter->fractionalWidthOfAPixel(), 0.001);
  filter->setFractionalWidthOfAPixel(0.0001);
  EXPECT_DOUBLE_EQ(filter->fractionalWidthOfAPixel(), 0.00048828125);
  auto source = test::PixelSource::create(ReferenceImage(720, 16));
  source->addTarget(filter);
  source->push();
  filter->setFractionalWidthOfAPixel(0.001);
  EXPECT_NEAR(filter->fractionalWidthOfAPixel(), 1.0 / 720.0, 1e-15);
  filter->setFractionalWidthOfAPixel(0.3);
  EXPECT_DOUBLE_EQ(filter->fractionalWidthOfAPixel(), 0.3);
}

TEST(PXImageTrianglesFilterTest, AspectRatioFollowsSizeAndRotationAndIgnoresZeroSizes) {
  auto filter = PXImageTrianglesFilter::create();
  // A rotation before any size leaves the ratio alone rather than 0/0.
  performSyncOnProcessingQueue([&] { filter->setInputRotation(GPUTextureRotationRight, 0); });
  EXPECT_EQ(filter->aspectRatio(), 0.0);

  // The ratio is always taken in the input texture's axes: a 1280 x 720
  // camera frame gives 720/1280 whatever the rotation, though rotations 1,
  // 2, 5 and 6 make the stored size 720 x 1280.
  for (int rotation = 0; rotation < 8; ++rotation) {
    performSyncOnProcessingQueue([&] {
      filter->setInputRotation(static_cast<GPUTextureRotation>(rotation), 0);
      filter->setInputSize(ui::Size{1280, 720}, 0);
    });
    EXPECT_DOUBLE_EQ(filter->aspectRatio(), 720.0 / 1280.0) << "rotation " << rotation;
  }

  performSyncOnProcessingQueue([&] { filter->setInputRotation(GPUTextureRotationNone, 0); });
  performSyncOnProcessingQueue([&] { filter->setInputSize(ui::Size{720, 1280}, 0); });
  EXPECT_DOUBLE_EQ(filter->aspectRatio(), 1280.0 / 720.0);
  // The source going away (zero size, rotation 0) keeps the last ratio.
  performSyncOnProcessingQueue([&] {
    filter->setInputSize(ui::Size{}, 0);
    filter->setInputRotation(GPUTextureRotationNone, 0);
  });
  EXPECT_DOUBLE_EQ(filter->aspectRatio(), 1280.0 / 720.0);
  EXPECT_FALSE(std::isnan(filter->aspectRatio()));

  filter->forceProcessingAtSize(ui::Size{400, 100});
  EXPECT_DOUBLE_EQ(filter->aspectRatio(), 0.25);
}

}  // namespace
}  // namespace tessera
