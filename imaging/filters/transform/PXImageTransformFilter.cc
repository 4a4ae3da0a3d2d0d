/*
 * The input is drawn as a quad whose corners pass through the caller's transform and then an
 * orthographic projection, both held as shader uniforms. The projection and the vertices chosen
 * for each frame both depend on the aspect-ratio and anchor flags, so they have to change
 * together. With the ratio kept, both use the output's height divided by its width, and the
 * projection is reloaded when the size is set up.
 */
#include "imaging/filters/transform/PXImageTransformFilter.h"

#include <algorithm>

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// GL reads matrices column by column, so the rows sent by convert3DTransform arrive as columns,
// which suits a transform with its translation in m41 to m43. The projection multiplies from the
// other side: each output component is the dot product of the position with one row of
// loadOrthoMatrix, so the offsets sit in each row's fourth element.
constexpr const char* kTransformVertexShaderText =
    PXIMAGE_SHADER_TEXT(attribute vec4 position; attribute vec4 inputTextureCoordinate; uniform mat4 transformMatrix;
                        uniform mat4 orthographicMatrix; varying vec2 textureCoordinate; void main() {
                          gl_Position = transformMatrix * vec4(position.xyz, 1.0) * orthographicMatrix;
                          textureCoordinate = inputTextureCoordinate.xy;
                        });

}  // namespace

std::shared_ptr<PXImageTransformFilter> PXImageTransformFilter::create() {
  auto filter = allocate<PXImageTransformFilter>();
  filter->init();
  return filter;
}

void PXImageTransformFilter::init() {
  initWithVertexShaderFromString(kTransformVertexShaderText, passthroughFragmentShaderText);
  transformMatrixUniform_ = uniformIndex("transformMatrix");
  orthographicMatrixUniform_ = uniformIndex("orthographicMatrix");
  // Needs the uniform locations looked up just above, so it stays last.
  setTransform3D(ui::Transform3D::identity());
}

void PXImageTransformFilter::convert3DTransform(const ui::Transform3D& t, GPUMatrix4x4& matrix) {
  auto f = [](double v) { return static_cast<float>(v); };
  matrix.one = GPUVector4{f(t.m11), f(t.m12), f(t.m13), f(t.m14)};
  matrix.two = GPUVector4{f(t.m21), f(t.m22), f(t.m23), f(t.m24)};
  matrix.three = GPUVector4{f(t.m31), f(t.m32), f(t.m33), f(t.m34)};
  matrix.four = GPUVector4{f(t.m41), f(t.m42), f(t.m43), f(t.m44)};
}

void PXImageTransformFilter::setTransform3D(const ui::Transform3D& newValue) {
  transform3D_ = newValue;
  GPUMatrix4x4 matrix;
  convert3DTransform(newValue, matrix);
  setMatrix4f(matrix, transformMatrixUniform_, filterProgram_);
}

void PXImageTransformFilter::setAffineTransform(const ui::AffineTransform& newValue) {
  setTransform3D(ui::Transform3D::makeAffineTransform(newValue));
}

void PXImageTransformFilter::loadOrthoMatrix(GPUMatrix4x4& matrix, float left, float right, float bottom, float top,
                                             float near, float far) const {
  const float r_l = right - left, t_b = top - bottom, f_n = far - near;
  float tx = -(right + left) / (right - left);
  float ty = -(top + bottom) / (top - bottom);
  const float tz = -(far + near) / (far - near);
  float scale = 2.0f;
  // The anchored quad spans 0 to 1 rather than -1 to 1, so it needs twice the scale and a shift of
  // -1. For left -1 and right 1 the factor is 4 / 2 = 2, taking x = 0 to -1 and x = 1 to 1. These
  // fixed offsets suit bounds symmetric about zero, as both callers pass.
  if (anchorTopLeft_) {
    scale = 4.0f;
    tx = -1.0f;
    ty = -1.0f;
  }
  matrix.one = GPUVector4{scale / r_l, 0.0f, 0.0f, tx};
  matrix.two = GPUVector4{0.0f, scale / t_b, 0.0f, ty};
  matrix.three = GPUVector4{0.0f, 0.0f, scale / f_n, tz};
  matrix.four = GPUVector4{0.0f, 0.0f, 0.0f, 1.0f};
}

void PXImageTransformFilter::setIgnoreAspectRatio(bool newValue) {
  ignoreAspectRatio_ = newValue;
  if (newValue) {
    loadOrthoMatrix(orthographicMatrix_, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f);
    setMatrix4f(orthographicMatrix_, orthographicMatrixUniform_, filterProgram_);
  } else {
    // Before there is a usable size this returns early and leaves the projection as it was.
    setupFilterForSize(sizeOfFBO());
  }
}

void PXImageTransformFilter::setAnchorTopLeft(bool newValue) {
  anchorTopLeft_ = newValue;
  // Setting the unchanged flag again reloads the projection, which now reads the new anchor, in
  // whichever aspect mode is on.
  setIgnoreAspectRatio(ignoreAspectRatio_);
}

void PXImageTransformFilter::setupFilterForSize(ui::Size filterFrameSize) {
  if (ignoreAspectRatio_) return;
  // No size yet: nothing to keep the proportions of.
  if (!(filterFrameSize.width > 0.0 && filterFrameSize.height > 0.0)) return;
  // For 640x480 the ratio is 0.75, so y is scaled by 2 / 1.5 and the quad's edge at 0.75 lands on
  // 1, the top of the output.
  const auto ratio = static_cast<float>(filterFrameSize.height / filterFrameSize.width);
  loadOrthoMatrix(orthographicMatrix_, -1.0f, 1.0f, -ratio, ratio, -1.0f, 1.0f);
  setMatrix4f(orthographicMatrix_, orthographicMatrixUniform_, filterProgram_);
}

void PXImageTransformFilter::newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t) {
  const ui::Size size = sizeOfFBO();
  // Must match the ratio used in setupFilterForSize, or the untransformed quad no longer fills the
  // output exactly. A zero width falls back to a square.
  const float n = size.width > 0.0 ? static_cast<float>(size.height) / static_cast<float>(size.width) : 1.0f;
  float vertices[8];
  if (!ignoreAspectRatio_) {
    if (!anchorTopLeft_) {
      const float v[8] = {-1.0f, -n, 1.0f, -n, -1.0f, n, 1.0f, n};
      std::copy(v, v + 8, vertices);
    } else {
      const float v[8] = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, n, 1.0f, n};
      std::copy(v, v + 8, vertices);
    }
  } else if (!anchorTopLeft_) {
    const float v[8] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
    std::copy(v, v + 8, vertices);
  } else {
    const float v[8] = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f};
    std::copy(v, v + 8, vertices);
  }
  // The input rotation acts through the texture coordinates alone, leaving the vertices to the
  // transform.
  renderToTextureWithVertices(vertices, textureCoordinatesForRotation(inputRotation_));
  informTargetsAboutNewFrameAtTime(frameTime);
}

PXIMAGE_REGISTER_FILTER(PXImageTransformFilter,
                        {"setIgnoreAspectRatio:", &PXImageTransformFilter::setIgnoreAspectRatio},
                        {"setAnchorTopLeft:", &PXImageTransformFilter::setAnchorTopLeft});

}  // namespace tessera
