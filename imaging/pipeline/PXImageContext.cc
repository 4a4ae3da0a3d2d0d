#include "imaging/pipeline/PXImageContext.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>
#include <vector>

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageLog.h"
#include "platform/dispatch/Queue.h"
#include "platform/gl/Context.h"
#include "platform/gl/DriverLock.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

constexpr const char* kContextQueueLabel = "zoz.harrowfield.PXImage.openGLESContextQueue";

// Runs a block that was dispatched onto a context queue, then leaves the
// thread holding the GL context it held before (usually none): the next
// block of the queue may run on another thread, which can only take the
// context once this one has let it go, and a caller's own context (a
// window's) must survive a synchronous call.
// The block runs holding the driver lock, as all GL work does.
void runDispatched(const PXImageBlock& block) {
  gl::DriverLock driver;
  gl::CurrentContextRestorer restore;
  block();
}

// Reads a GL integer once per process, on the shared queue. No lock is held
// while the queue runs, so a first request from a block on the queue and one
// from elsewhere cannot wait on each other; at worst both read it.
int32_t deviceInteger(std::atomic<int32_t>& cache, GLenum name) {
  int32_t value = cache.load(std::memory_order_acquire);
  if (value >= 0) return value;
  GLint read = 0;
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    glGetIntegerv(name, &read);
  });
  cache.store(read, std::memory_order_release);
  return read;
}

const std::vector<std::string>& deviceExtensions() {
  static std::mutex mutex;
  static std::vector<std::string>* extensions = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (extensions != nullptr) return *extensions;
  }
  std::string text;
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    if (const GLubyte* names = glGetString(GL_EXTENSIONS)) text = reinterpret_cast<const char*>(names);
  });
  auto* list = new std::vector<std::string>;
  std::istringstream words(text);
  for (std::string word; std::getline(words, word, ' ');) list->push_back(word);
  std::lock_guard<std::mutex> lock(mutex);
  if (extensions == nullptr) {
    extensions = list;
  } else {
    delete list;
  }
  return *extensions;
}

}  // namespace

PXImageContext::PXImageContext() : contextQueue_(dispatch::Queue::createSerial(kContextQueueLabel)) {}

std::shared_ptr<PXImageContext> PXImageContext::create() {
  return std::shared_ptr<PXImageContext>(new PXImageContext);
}

PXImageContext::~PXImageContext() {
  // The programs' GL names can only be deleted with this context current.
  gl::DriverLock driver;
  gl::CurrentContextRestorer restore;
  if (context_ && context_->setCurrent()) {
    shaderProgramCache_.clear();
    currentShaderProgram_.reset();
  }
}

const std::shared_ptr<PXImageContext>& PXImageContext::sharedImageProcessingContext() {
  // Never destroyed: frames may still be in flight while the process exits.
  static auto* shared = new std::shared_ptr<PXImageContext>(new PXImageContext);
  return *shared;
}

const std::shared_ptr<dispatch::Queue>& PXImageContext::sharedContextQueue() {
  return sharedImageProcessingContext()->contextQueue();
}

std::shared_ptr<PXImageFramebufferCache> PXImageContext::sharedFramebufferCache() {
  return sharedImageProcessingContext()->framebufferCache();
}

void PXImageContext::useImageProcessingContext() { sharedImageProcessingContext()->useAsCurrentContext(); }

void PXImageContext::setActiveShaderProgram(const std::shared_ptr<GLProgram>& program) {
  sharedImageProcessingContext()->setContextShaderProgram(program);
}

int32_t PXImageContext::maximumTextureSizeForThisDevice() {
  static std::atomic<int32_t> cache{-1};
  return deviceInteger(cache, GL_MAX_TEXTURE_SIZE);
}

int32_t PXImageContext::maximumTextureUnitsForThisDevice() {
  static std::atomic<int32_t> cache{-1};
  return deviceInteger(cache, GL_MAX_TEXTURE_IMAGE_UNITS);
}

int32_t PXImageContext::maximumVaryingVectorsForThisDevice() {
  static std::atomic<int32_t> cache{-1};
  return deviceInteger(cache, GL_MAX_VARYING_VECTORS);
}

bool PXImageContext::deviceSupportsOpenGLESExtension(const std::string& extension) {
  const std::vector<std::string>& extensions = deviceExtensions();
  return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

bool PXImageContext::deviceSupportsRedTextures() {
  static const bool supported = deviceSupportsOpenGLESExtension("GL_EXT_texture_rg");
  return supported;
}

bool PXImageContext::deviceSupportsFramebufferReads() {
  static const bool supported = deviceSupportsOpenGLESExtension("GL_EXT_shader_framebuffer_fetch");
  return supported;
}

ui::Size PXImageContext::sizeThatFitsWithinATextureForSize(ui::Size size) {
  double maximum = maximumTextureSizeForThisDevice();
  if (size.width < maximum && size.height < maximum) return size;
  if (size.width > size.height) return ui::Size{maximum, size.height * maximum / size.width};
  return ui::Size{size.width * maximum / size.height, maximum};
}

void PXImageContext::useAsCurrentContext() {
  std::shared_ptr<gl::Context> glContext = context();
  if (!glContext || glContext->isCurrent()) return;
  std::string error;
  if (!glContext->setCurrent(&error)) pxImageLog("Cannot make the GL context current on this thread: %s", error.c_str());
}

void PXImageContext::setContextShaderProgram(const std::shared_ptr<GLProgram>& program) {
  useAsCurrentContext();
  if (program == currentShaderProgram_) return;
  currentShaderProgram_ = program;
  if (program) program->use();
}

std::shared_ptr<GLProgram> PXImageContext::programForVertexShaderString(const std::string& vertexShaderString,
                                                                        const std::string& fragmentShaderString) {
  std::string key = "V: " + vertexShaderString + " - F: " + fragmentShaderString;
  auto found = shaderProgramCache_.find(key);
  if (found != shaderProgramCache_.end()) return found->second;
  auto program = std::make_shared<GLProgram>(vertexShaderString, fragmentShaderString);
  shaderProgramCache_.emplace(std::move(key), program);
  return program;
}

void PXImageContext::useSharegroup(std::shared_ptr<gl::ShareGroup> sharegroup) {
  base::MutexLock lock(lazyMutex_);
  sharegroup_ = std::move(sharegroup);
}

std::shared_ptr<gl::Context> PXImageContext::createContext() {
  std::string error;
  std::shared_ptr<gl::Context> created = gl::Context::create(sharegroup_, &error);
  if (!created) pxImageLog("Cannot create the GL context: %s", error.c_str());
  return created;
}

std::shared_ptr<gl::Context> PXImageContext::context() {
  base::MutexLock lock(lazyMutex_);
  if (!context_) {
    context_ = createContext();
    if (context_) {
      gl::CurrentContextRestorer restore;
      if (context_->setCurrent()) glDisable(GL_DEPTH_TEST);
    }
  }
  return context_;
}

std::shared_ptr<PXImageFramebufferCache> PXImageContext::framebufferCache() {
  base::MutexLock lock(lazyMutex_);
  if (!framebufferCache_) framebufferCache_ = PXImageFramebufferCache::create();
  return framebufferCache_;
}

void performSyncOnProcessingQueue(const PXImageBlock& block) {
  performSyncOnContextQueue(PXImageContext::sharedImageProcessingContext(), block);
}

void performAsyncOnProcessingQueue(PXImageBlock block) {
  performAsyncOnContextQueue(PXImageContext::sharedImageProcessingContext(), std::move(block));
}

void performSyncOnContextQueue(const std::shared_ptr<PXImageContext>& context, const PXImageBlock& block) {
  const std::shared_ptr<dispatch::Queue>& queue = context->contextQueue();
  if (queue->isCurrent()) {
    // Taken again by a block of the queue; taken first by a block that came
    // onto the queue some other way.
    gl::DriverLock driver;
    block();
    return;
  }
  // The queue may be busy with a block that waits for the driver lock: a
  // caller holding it gives it up until its own block runs.
  gl::DriverLock::Released released;
  queue->sync([&block] { runDispatched(block); });
}

void performAsyncOnContextQueue(const std::shared_ptr<PXImageContext>& context, PXImageBlock block) {
  const std::shared_ptr<dispatch::Queue>& queue = context->contextQueue();
  if (queue->isCurrent()) {
    gl::DriverLock driver;
    block();
    return;
  }
  queue->async([block = std::move(block)]() mutable {
    gl::DriverLock driver;
    gl::CurrentContextRestorer restore;
    block();
    // What the block holds may be the last hold on pipeline objects whose
    // teardown draws; it goes here, while the context is still given back
    // afterwards, not after the queue has moved on.
    block = nullptr;
  });
}

}  // namespace tessera
