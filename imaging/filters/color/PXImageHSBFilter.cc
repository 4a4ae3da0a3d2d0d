/*
 * Builds hue, saturation and brightness changes as 4 x 4 matrices on the CPU and leaves the
 * drawing to the colour matrix filter it derives from. The helpers each multiply a matrix in place
 * by one elementary transform. The public calls fold their change into matrix_ and then send the
 * result through updateColorMatrix(), so the shader follows every call.
 */
#include "imaging/filters/color/PXImageHSBFilter.h"

#include <cmath>
#include <numbers>

#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {
namespace {

using Matrix = float[4][4];

void setIdentity(Matrix m) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) m[i][j] = i == j ? 1.0f : 0.0f;
  }
}

// m = m x t.
void multiply(Matrix m, const Matrix t) {
  // The product needs its own storage, because m is still being read while the entries are
  // computed.
  Matrix product;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      product[i][j] = m[i][0] * t[0][j] + m[i][1] * t[1][j] + m[i][2] * t[2][j] + m[i][3] * t[3][j];
    }
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) m[i][j] = product[i][j];
  }
}

void scale(Matrix m, float r, float g, float b) {
  const Matrix t = {{r, 0, 0, 0}, {0, g, 0, 0}, {0, 0, b, 0}, {0, 0, 0, 1}};
  multiply(m, t);
}

// rs and rc are the sine and cosine of the angle; they are passed in so that rotateHue() can use
// exact constants.
void rotateX(Matrix m, float rs, float rc) {
  const Matrix t = {{1, 0, 0, 0}, {0, rc, rs, 0}, {0, -rs, rc, 0}, {0, 0, 0, 1}};
  multiply(m, t);
}

void rotateY(Matrix m, float rs, float rc) {
  const Matrix t = {{rc, 0, -rs, 0}, {0, 1, 0, 0}, {rs, 0, rc, 0}, {0, 0, 0, 1}};
  multiply(m, t);
}

void rotateZ(Matrix m, float rs, float rc) {
  const Matrix t = {{rc, rs, 0, 0}, {-rs, rc, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  multiply(m, t);
}

void shearZ(Matrix m, float dx, float dy) {
  const Matrix t = {{1, 0, dx, 0}, {0, 1, dy, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  multiply(m, t);
}

// The luminance weights the hue rotation keeps and saturation greys towards.
constexpr float kRedWeight = 0.3f;
constexpr float kGreenWeight = 0.59f;
constexpr float kBlueWeight = 0.11f;

}  // namespace

std::shared_ptr<PXImageHSBFilter> PXImageHSBFilter::create() {
  auto filter = allocate<PXImageHSBFilter>();
  filter->init();
  return filter;
}

void PXImageHSBFilter::init() {
  // The base must run first: it finds the uniform index that reset() sends through. reset() then
  // replaces the all-zero initial matrix_ with the identity.
  PXImageColorMatrixFilter::init();
  reset();
}

void PXImageHSBFilter::reset() {
  setIdentity(matrix_);
  updateColorMatrix();
}

void PXImageHSBFilter::adjustBrightness(float b) {
  scale(matrix_, b, b, b);
  updateColorMatrix();
}

void PXImageHSBFilter::adjustSaturation(float s) {
  // Each output channel becomes s * channel + (1 - s) * luminance. With s = 0.5, pure red turns
  // into (0.65, 0.15, 0.15). Greys do not move, as each colour column sums to 1.
  const double u = 1.0 - static_cast<double>(s);
  const float rwgt = static_cast<float>(u * kRedWeight);
  const float gwgt = static_cast<float>(u * kGreenWeight);
  const float bwgt = static_cast<float>(u * kBlueWeight);
  const Matrix t = {{static_cast<float>(u * kRedWeight + s), rwgt, rwgt, 0},
                    {gwgt, static_cast<float>(u * kGreenWeight + s), gwgt, 0},
                    {bwgt, bwgt, static_cast<float>(u * kBlueWeight + s), 0},
                    {0, 0, 0, 1}};
  multiply(matrix_, t);
  updateColorMatrix();
}

// Turn the grey axis onto z, shear so that the luminance plane lies flat,
// rotate about z, then undo the shear and the turn: colours keep their
// luminance while their hue turns.
void PXImageHSBFilter::rotateHue(float h) {
  Matrix local;
  setIdentity(local);
  // A 45 degree turn about x takes (1, 1, 1) to (1, 0, 1.414); the turn about y then takes that to
  // (0, 0, 1.732), on the z axis.
  rotateX(local, 0.70710677f, 0.70710677f);
  rotateY(local, -0.57735026f, 0.8164966f);

  // These are the luminance weights in the turned space. After the shear, z equals luminance / lz,
  // which a rotation about z cannot change. The weights sum to 1, so lz is about 0.577 and the
  // division is sound.
  const float lx = kRedWeight * local[0][0] + kGreenWeight * local[1][0] + kBlueWeight * local[2][0] + local[3][0];
  const float ly = kRedWeight * local[0][1] + kGreenWeight * local[1][1] + kBlueWeight * local[2][1] + local[3][1];
  const float lz = kRedWeight * local[0][2] + kGreenWeight * local[1][2] + kBlueWeight * local[2][2] + local[3][2];
  const float zsx = lx / lz;
  const float zsy = ly / lz;
  shearZ(local, zsx, zsy);

  const double angle = static_cast<double>(h) * std::numbers::pi / 180.0;
  rotateZ(local, static_cast<float>(std::sin(angle)), static_cast<float>(std::cos(angle)));

  // The undoing steps run in reverse order with the shears and sines negated.
  shearZ(local, -zsx, -zsy);
  rotateY(local, 0.57735026f, 0.8164966f);
  rotateX(local, -0.70710677f, 0.70710677f);
  multiply(matrix_, local);
  updateColorMatrix();
}

void PXImageHSBFilter::updateColorMatrix() {
  GPUMatrix4x4 gpuMatrix;
  GPUVector4* rows[4] = {&gpuMatrix.one, &gpuMatrix.two, &gpuMatrix.three, &gpuMatrix.four};
  // Row i of the colour matrix is column i of matrix_, the weights for output channel i.
  for (int i = 0; i < 4; ++i) *rows[i] = GPUVector4{matrix_[0][i], matrix_[1][i], matrix_[2][i], matrix_[3][i]};
  setColorMatrix(gpuMatrix);
}

PXIMAGE_REGISTER_FILTER(PXImageHSBFilter, {"reset", &PXImageHSBFilter::reset},
                        {"rotateHue:", &PXImageHSBFilter::rotateHue},
                        {"adjustSaturation:", &PXImageHSBFilter::adjustSaturation},
                        {"adjustBrightness:", &PXImageHSBFilter::adjustBrightness},
                        {"setIntensity:", &PXImageHSBFilter::setIntensity});

}  // namespace tessera
