// PXImageContext: the OpenGL ES 2 context that all GPU work of the pipeline
// runs in, with the serial queue that owns it, the cache of compiled shader
// programs and the framebuffer cache. One shared instance serves the whole
// process; the movie writer makes a second one in the shared one's share
// group, so that textures are visible in both.
//
// The four queue functions at the end run a block on the shared queue (or on
// a given context's queue), synchronously or asynchronously, and run it
// inline when the caller is already on that queue. Every class that touches
// GL goes through them.
//
// A GL context can be current on one thread at a time, and the queue's
// blocks may run on different threads (a synchronous call runs on the
// caller's thread). So a block dispatched by these functions gives the
// context up again when it ends, and GL work belongs inside such blocks:
// a thread that makes the context current outside them keeps every other
// thread from using it until it lets go (gl::Context::clearCurrent()).
// Blocks run holding gl::DriverLock, which every thread's GL work takes: a
// synchronous call onto another context's queue lets it go while it waits.
//
// Thread-safety: the class methods and the queue functions may be called
// from any thread. Instance methods that touch GL or the program cache run on
// the instance's contextQueue().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/base/ThreadAnnotations.h"
#include "platform/ui/Geometry.h"

namespace tessera {

namespace dispatch {
class Queue;
}
namespace gl {
class Context;
class ShareGroup;
}  // namespace gl

class GLProgram;
class PXImageFramebufferCache;

class PXImageContext : public std::enable_shared_from_this<PXImageContext> {
 public:
  // A new context with its own queue; its GL context is made on first use.
  static std::shared_ptr<PXImageContext> create();

  // The process-wide instance, made once on first request.
  static const std::shared_ptr<PXImageContext>& sharedImageProcessingContext();
  static const std::shared_ptr<dispatch::Queue>& sharedContextQueue();
  static std::shared_ptr<PXImageFramebufferCache> sharedFramebufferCache();
  // Makes the shared context current on the calling thread.
  static void useImageProcessingContext();
  // setContextShaderProgram() on the shared instance.
  static void setActiveShaderProgram(const std::shared_ptr<GLProgram>& program);

  // Device limits and extensions, read from GL once per process (on the
  // shared queue) and then answered from memory.
  static int32_t maximumTextureSizeForThisDevice();
  static int32_t maximumTextureUnitsForThisDevice();
  static int32_t maximumVaryingVectorsForThisDevice();
  static bool deviceSupportsOpenGLESExtension(const std::string& extension);
  static bool deviceSupportsRedTextures();
  static bool deviceSupportsFramebufferReads();
  // The size scaled down, keeping its aspect, so that no side exceeds the
  // texture limit; unchanged when both sides are below it.
  static ui::Size sizeThatFitsWithinATextureForSize(ui::Size size);
  // Frames are uploaded and framebuffers backed through the texture cache.
  static bool supportsFastTextureUpload() { return true; }

  ~PXImageContext();
  PXImageContext(const PXImageContext&) = delete;
  PXImageContext& operator=(const PXImageContext&) = delete;

  // Makes the GL context current on the calling thread unless it already is.
  void useAsCurrentContext();
  // Makes the context current if needed, then the program, unless it is the
  // one made current last (the same program twice in a row costs nothing).
  void setContextShaderProgram(const std::shared_ptr<GLProgram>& program);
  // The cached program for the two texts; made (and its shaders compiled) on
  // a miss. Not linked here: callers link it while it is not initialized().
  // REQUIRES: on contextQueue().
  std::shared_ptr<GLProgram> programForVertexShaderString(const std::string& vertexShaderString,
                                                          const std::string& fragmentShaderString);

  // The share group to make the GL context in.
  // REQUIRES: called before the GL context is first used.
  void useSharegroup(std::shared_ptr<gl::ShareGroup> sharegroup);
  // The GL context, made on first access (null if the driver refuses one,
  // which is logged).
  std::shared_ptr<gl::Context> context();
  std::shared_ptr<PXImageFramebufferCache> framebufferCache();

  const std::shared_ptr<GLProgram>& currentShaderProgram() const { return currentShaderProgram_; }
  void setCurrentShaderProgram(std::shared_ptr<GLProgram> program) { currentShaderProgram_ = std::move(program); }
  const std::shared_ptr<dispatch::Queue>& contextQueue() const { return contextQueue_; }

 private:
  PXImageContext();
  std::shared_ptr<gl::Context> createContext() REQUIRES(lazyMutex_);

  std::unordered_map<std::string, std::shared_ptr<GLProgram>> shaderProgramCache_;
  std::shared_ptr<GLProgram> currentShaderProgram_;
  std::shared_ptr<dispatch::Queue> contextQueue_;

  base::Mutex lazyMutex_;  // guards the three lazily made members below
  std::shared_ptr<gl::ShareGroup> sharegroup_ GUARDED_BY(lazyMutex_);
  std::shared_ptr<gl::Context> context_ GUARDED_BY(lazyMutex_);
  std::shared_ptr<PXImageFramebufferCache> framebufferCache_ GUARDED_BY(lazyMutex_);
};

using PXImageBlock = std::function<void()>;

void performSyncOnProcessingQueue(const PXImageBlock& block);
void performAsyncOnProcessingQueue(PXImageBlock block);
void performSyncOnContextQueue(const std::shared_ptr<PXImageContext>& context, const PXImageBlock& block);
void performAsyncOnContextQueue(const std::shared_ptr<PXImageContext>& context, PXImageBlock block);

}  // namespace tessera
