/*
 * Maps the two planes of a YUV frame to GL textures and readies the shader program that turns them
 * into RGB. A caller runs prepareYUVConversionProgram() once to get the program and its input
 * locations, then uploadYUVPlanes() for a frame before drawing it. Both work through state of the
 * current GL context: the active program, the enabled attributes and the textures bound on units 4
 * and 5.
 */
#include "imaging/pipeline/PXImageYUVConversion.h"

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/TextureCache.h"

namespace tessera {

namespace {

// The texture cache frames are mapped through: made on first use on the
// processing queue and kept, like the context, for the life of the process,
// so textures the driver may still read from its last draws are never
// deleted under it when a camera or a movie goes.
media::TextureCache& yuvTextureCache() {
  // The heap-held pointer is never freed, so no destructor touches GL while the process exits.
  static auto* cache = new std::shared_ptr<media::TextureCache>(media::TextureCache::create());
  return **cache;
}

// Leaves `unit` active and the plane bound on it, which uploadYUVPlanes() relies on to set further
// parameters.
void mapPlane(const std::shared_ptr<media::PixelBuffer>& frame, GLenum unit, GLint format, int width, int height,
              size_t plane, std::shared_ptr<media::CacheTexture>& texture) {
  glActiveTexture(unit);
  // `format` goes in twice because OpenGL ES 2.0 wants the internal format and the pixel format to
  // be equal.
  const int err = yuvTextureCache().createTextureFromImage(frame, GL_TEXTURE_2D, format, width, height, format,
                                                           GL_UNSIGNED_BYTE, plane, &texture);
  if (err) pxImageLog("Error at CVOpenGLESTextureCacheCreateTextureFromImage %d", err);
  // Binding 0 after a failed mapping keeps the unit from still showing an earlier frame's plane.
  glBindTexture(GL_TEXTURE_2D, texture ? texture->name() : 0);
  // OpenGL ES 2.0 samples a texture whose sides are not powers of two only when both directions
  // clamp to the edge.
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

}  // namespace

bool prepareYUVConversionProgram(const char* fragmentShaderText, std::shared_ptr<GLProgram>& program,
                                 const PXImageYUVConversionLocations& locations) {
  // Comes first, as the GL calls below act on whichever context is current.
  PXImageContext::useImageProcessingContext();
  program = linkedProgram(PXImageContext::sharedImageProcessingContext()->programForVertexShaderString(
                              defaultVertexShaderText, fragmentShaderText),
                          addTexturedQuadAttributes);
  // `locations` refers to the caller's own fields, so leaving here keeps their earlier values.
  if (!program) return false;
  locations.positionAttribute = static_cast<int32_t>(program->attributeIndex("position"));
  locations.textureCoordinateAttribute = static_cast<int32_t>(program->attributeIndex("inputTextureCoordinate"));
  locations.luminanceTextureUniform = program->uniformIndex("luminanceTexture");
  locations.chrominanceTextureUniform = program->uniformIndex("chrominanceTexture");
  locations.matrixUniform = program->uniformIndex("colorConversionMatrix");
  PXImageContext::setActiveShaderProgram(program);
  // Enabled arrays belong to the context, not to the program, and stay on for later draws.
  glEnableVertexAttribArray(static_cast<GLuint>(locations.positionAttribute));
  glEnableVertexAttribArray(static_cast<GLuint>(locations.textureCoordinateAttribute));
  return true;
}

void uploadYUVPlanes(const std::shared_ptr<media::PixelBuffer>& frame, int chrominanceWidth, int chrominanceHeight,
                     bool nearestLuminance, std::shared_ptr<media::CacheTexture>& luminance,
                     std::shared_ptr<media::CacheTexture>& chrominance) {
  mapPlane(frame, GL_TEXTURE4, GL_LUMINANCE, frame->width(), frame->height(), 0, luminance);
  // Must come before the chrominance upload: glTexParameteri() acts on the texture bound to the
  // active unit, still the luminance on unit 4 here.
  if (nearestLuminance) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }
  // The shader reads the plane's first byte as luminance and its second as alpha. The caller picks
  // the size: for a 1920 x 1080 frame with chrominance halved both ways, 960 x 540.
  mapPlane(frame, GL_TEXTURE5, GL_LUMINANCE_ALPHA, chrominanceWidth, chrominanceHeight, 1, chrominance);
}

}  // namespace tessera
