#include "platform/gl/Fence.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstring>

#include "platform/gl/GLES.h"

namespace tessera::gl {
namespace {

struct SyncFunctions {
  PFNEGLCREATESYNCKHRPROC create = nullptr;
  PFNEGLDESTROYSYNCKHRPROC destroy = nullptr;
  PFNEGLCLIENTWAITSYNCKHRPROC clientWait = nullptr;
};

// The fence entry points when `display` offers fences, else all null.
SyncFunctions syncFunctions(EGLDisplay display) {
  SyncFunctions functions;
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  if (extensions == nullptr || std::strstr(extensions, "EGL_KHR_fence_sync") == nullptr) return functions;
  functions.create = reinterpret_cast<PFNEGLCREATESYNCKHRPROC>(eglGetProcAddress("eglCreateSyncKHR"));
  functions.destroy = reinterpret_cast<PFNEGLDESTROYSYNCKHRPROC>(eglGetProcAddress("eglDestroySyncKHR"));
  functions.clientWait = reinterpret_cast<PFNEGLCLIENTWAITSYNCKHRPROC>(eglGetProcAddress("eglClientWaitSyncKHR"));
  if (!functions.create || !functions.destroy || !functions.clientWait) functions = SyncFunctions{};
  return functions;
}

// Every context of the process lives on one display: look it up once.
const SyncFunctions& functionsFor(EGLDisplay display) {
  static const SyncFunctions functions = syncFunctions(display);
  return functions;
}

}  // namespace

std::shared_ptr<Fence> Fence::insert() {
  EGLDisplay display = eglGetCurrentDisplay();
  const SyncFunctions& functions = display == EGL_NO_DISPLAY ? SyncFunctions{} : functionsFor(display);
  EGLSyncKHR sync = functions.create ? functions.create(display, EGL_SYNC_FENCE_KHR, nullptr) : EGL_NO_SYNC_KHR;
  if (sync == EGL_NO_SYNC_KHR) {
    glFinish();
    return nullptr;
  }
  // The fence signals only once the commands before it reach the driver.
  glFlush();
  return std::shared_ptr<Fence>(new Fence(display, sync));
}

Fence::~Fence() { functionsFor(static_cast<EGLDisplay>(display_)).destroy(display_, sync_); }

void Fence::wait() {
  functionsFor(static_cast<EGLDisplay>(display_)).clientWait(display_, sync_, 0, EGL_FOREVER_KHR);
}

}  // namespace tessera::gl
