// TextureCache: maps the planes of pixel buffers to GL textures, so a camera
// frame can be drawn from. Each request uploads the plane (a Y plane as
// GL_LUMINANCE, a CbCr plane as GL_LUMINANCE_ALPHA, a BGRA image as BGRA);
// textures given back are kept and refilled for the next frame of the same
// shape instead of being made anew.
//
// Thread-safety: not thread-safe. Use a cache, and release its textures, on
// one thread with a GL context of the cache's share group current (in the
// pipeline: the shared context queue).
#pragma once

#include <GLES2/gl2.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace tessera::media {

class PixelBuffer;
class TextureCache;

// Error codes of createTextureFromImage.
enum TextureCacheError : int {
  kTextureCacheSuccess = 0,
  kTextureCacheErrorInvalidArgument = -6661,
  kTextureCacheErrorUnsupportedFormat = -6662,
  kTextureCacheErrorPlaneTooSmall = -6663,
  kTextureCacheErrorGL = -6664,
};

// One texture holding a plane. Its name stays valid while the object lives;
// releasing it hands the texture back to the cache.
class CacheTexture {
 public:
  ~CacheTexture();
  CacheTexture(const CacheTexture&) = delete;
  CacheTexture& operator=(const CacheTexture&) = delete;

  GLenum target() const { return target_; }
  GLuint name() const { return name_; }

 private:
  friend class TextureCache;
  struct Shape {
    GLenum target;
    GLint internalFormat;
    GLsizei width, height;
    GLenum format, type;
    bool operator==(const Shape&) const = default;
  };
  CacheTexture(std::weak_ptr<TextureCache> cache, Shape shape, GLuint name)
      : cache_(std::move(cache)), shape_(shape), target_(shape.target), name_(name) {}
  std::weak_ptr<TextureCache> cache_;
  Shape shape_;
  GLenum target_;
  GLuint name_;
};

class TextureCache : public std::enable_shared_from_this<TextureCache> {
 public:
  static std::shared_ptr<TextureCache> create();
  // Deletes the idle textures. REQUIRES: a context of the share group current.
  ~TextureCache();
  TextureCache(const TextureCache&) = delete;
  TextureCache& operator=(const TextureCache&) = delete;

  // Uploads `planeIndex` of the buffer (0 for a packed BGRA buffer) into a 2D
  // texture of width x height texels, binding it on the active texture unit.
  // Formats: GL_LUMINANCE, GL_LUMINANCE_ALPHA, GL_ALPHA, GL_RGBA and
  // GL_BGRA_EXT with GL_UNSIGNED_BYTE. Returns kTextureCacheSuccess and the
  // texture in *texture, or one of the error codes with *texture left null.
  int createTextureFromImage(const std::shared_ptr<PixelBuffer>& buffer, GLenum target, GLint internalFormat,
                             GLsizei width, GLsizei height, GLenum format, GLenum type, size_t planeIndex,
                             std::shared_ptr<CacheTexture>* texture);

  // Deletes the textures no one holds.
  void flush();
  size_t idleTextureCount() const { return idle_.size(); }

 private:
  friend class CacheTexture;
  TextureCache() = default;
  void giveBack(const CacheTexture::Shape& shape, GLuint name);

  struct Idle {
    CacheTexture::Shape shape;
    GLuint name;
  };
  std::vector<Idle> idle_;
  std::vector<unsigned char> repack_;
};

}  // namespace tessera::media
