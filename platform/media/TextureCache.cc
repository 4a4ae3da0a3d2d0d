/*
 * Uploads planes of pixel buffers into GL textures and recycles the textures by shape. A request
 * checks the plane against the wanted size, packs its rows tight if needed, then refills an idle
 * texture of the same shape or makes a new one. The CacheTexture handed out holds the cache weakly
 * and returns its GL name on destruction, which puts it on the idle list for a later request. The
 * idle list and the packing buffer are shared by all requests without a lock.
 */
#include "platform/media/TextureCache.h"

#include <GLES2/gl2ext.h>

#include <cstring>

#include "platform/media/PixelBuffer.h"
#include "platform/media/internal/MediaLog.h"

namespace tessera::media {
namespace {

constexpr size_t kMaximumIdleTextures = 8;

// Returns 0 for a format the cache does not take, which the caller turns into an error.
int bytesPerTexel(GLenum format) {
  switch (format) {
    case GL_LUMINANCE:
    case GL_ALPHA:
      return 1;
    case GL_LUMINANCE_ALPHA:
      return 2;
    case GL_RGBA:
    case GL_BGRA_EXT:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

CacheTexture::~CacheTexture() {
  // lock() also fails once the cache's own destructor has begun, so a texture is never added to a
  // dying idle list.
  if (auto cache = cache_.lock()) {
    cache->giveBack(shape_, name_);
  } else {
    // The cache went first; the texture dies with the context as callers
    // release textures on the context's thread.
    glDeleteTextures(1, &name_);
  }
}

std::shared_ptr<TextureCache> TextureCache::create() { return std::shared_ptr<TextureCache>(new TextureCache()); }

TextureCache::~TextureCache() { flush(); }

void TextureCache::flush() {
  for (const Idle& idle : idle_) glDeleteTextures(1, &idle.name);
  idle_.clear();
}

// The list runs from the longest idle to the latest returned, so when it is full the front one is
// deleted to make room.
void TextureCache::giveBack(const CacheTexture::Shape& shape, GLuint name) {
  if (idle_.size() >= kMaximumIdleTextures) {
    glDeleteTextures(1, &idle_.front().name);
    idle_.erase(idle_.begin());
  }
  idle_.push_back(Idle{shape, name});
}

int TextureCache::createTextureFromImage(const std::shared_ptr<PixelBuffer>& buffer, GLenum target,
                                         GLint internalFormat, GLsizei width, GLsizei height, GLenum format,
                                         GLenum type, size_t planeIndex, std::shared_ptr<CacheTexture>* texture) {
  // Done before the search below: if the caller passes in the only reference to its previous
  // texture, that one goes idle now and can be refilled by this very call.
  if (texture) texture->reset();
  if (!buffer || !texture || target != GL_TEXTURE_2D || width <= 0 || height <= 0) {
    return kTextureCacheErrorInvalidArgument;
  }
  const int texel = bytesPerTexel(format);
  if (texel == 0 || type != GL_UNSIGNED_BYTE) return kTextureCacheErrorUnsupportedFormat;

  const uint8_t* base;
  size_t stride;
  int planeWidth, planeHeight;
  if (buffer->isPlanar()) {
    if (planeIndex >= buffer->planeCount()) return kTextureCacheErrorInvalidArgument;
    base = buffer->baseAddressOfPlane(planeIndex);
    stride = buffer->bytesPerRowOfPlane(planeIndex);
    // planeWidth counts bytes, not texels: a CbCr pair takes two, so a chroma plane 320 pairs wide
    // holds 640 bytes, just enough for 320 GL_LUMINANCE_ALPHA texels.
    planeWidth = buffer->widthOfPlane(planeIndex) * (planeIndex == 0 ? 1 : 2);
    planeHeight = buffer->heightOfPlane(planeIndex);
  } else {
    if (planeIndex != 0) return kTextureCacheErrorInvalidArgument;
    base = buffer->baseAddress();
    stride = buffer->bytesPerRow();
    planeWidth = buffer->width() * 4;
    planeHeight = buffer->height();
  }
  const size_t rowBytes = static_cast<size_t>(width) * texel;
  if (rowBytes > static_cast<size_t>(planeWidth) || height > planeHeight) return kTextureCacheErrorPlaneTooSmall;

  // OpenGL ES wants the internal format to match the format; BGRA data goes
  // into a BGRA texture, which samples as RGBA all the same.
  const GLint internal = format == GL_BGRA_EXT ? GL_BGRA_EXT : static_cast<GLint>(format);
  (void)internalFormat;
  const CacheTexture::Shape shape{target, internal, width, height, format, type};

  // Rows padded beyond the texture's width are packed tight first.
  const uint8_t* pixels = base;
  // Also taken when the texture is narrower than the plane. repack_ is a member so that its
  // storage is reused from frame to frame.
  if (stride != rowBytes) {
    repack_.resize(rowBytes * static_cast<size_t>(height));
    for (GLsizei y = 0; y < height; ++y) std::memcpy(repack_.data() + rowBytes * y, base + stride * y, rowBytes);
    pixels = repack_.data();
  }

  GLuint name = 0;
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    // The whole shape must match, because glTexSubImage2D refills existing storage and cannot
    // change its size or format.
    if (it->shape == shape) {
      name = it->name;
      idle_.erase(it);
      break;
    }
  }
  // Rows are tight now and may have any length. With the default alignment of 4, a 350-byte row
  // would be read as if it took 352 bytes.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Clears errors left by earlier GL calls, so that the check after the upload reports only this
  // one's.
  while (glGetError() != GL_NO_ERROR) {
  }
  if (name != 0) {
    glBindTexture(target, name);
    glTexSubImage2D(target, 0, 0, 0, width, height, format, type, pixels);
  } else {
    glGenTextures(1, &name);
    glBindTexture(target, name);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(target, 0, internal, width, height, 0, format, type, pixels);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  if (GLenum error = glGetError(); error != GL_NO_ERROR) {
    mediaLog("Texture cache: upload of a %dx%d plane failed with GL error 0x%x", width, height, error);
    // Deleted rather than made idle, so a texture whose upload failed is never refilled.
    glDeleteTextures(1, &name);
    return kTextureCacheErrorGL;
  }
  texture->reset(new CacheTexture(weak_from_this(), shape, name));
  return kTextureCacheSuccess;
}

}  // namespace tessera::media
