#include "platform/gl/Context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/base/Environment.h"
#include "platform/gl/DriverLock.h"
#include "platform/gl/GLES.h"

namespace tessera::gl {
namespace {

// The process-wide EGL display. It is initialised once and never terminated:
// terminating unloads Mesa's driver, and allocations the driver made stay
// behind with no owner (LeakSanitizer then reports them with frames from an
// unloaded library).
struct Display {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLConfig config = nullptr;  // null: contexts are made without a config
  std::string error;
};

std::string eglErrorText(const char* what) {
  char text[96];
  std::snprintf(text, sizeof text, "%s failed (EGL error 0x%04x)", what, static_cast<unsigned>(eglGetError()));
  return text;
}

// Loads the software driver with RTLD_NODELETE before EGL looks for it, so
// that no later unload can drop it while its allocations are alive. Every
// Mesa driver name is a link to one file, so this one load covers whichever
// name the loader asks for.
void pinSoftwareDriver() {
  std::vector<std::string> folders;
  if (const std::optional<std::string> paths = base::environmentVariable("LIBGL_DRIVERS_PATH")) {
    std::string_view rest(*paths);
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      folders.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&eglGetProcAddress), &info) != 0 && info.dli_fname != nullptr) {
    std::string library(info.dli_fname);
    size_t slash = library.rfind('/');
    if (slash != std::string::npos) folders.push_back(library.substr(0, slash) + "/dri");
  }
  folders.emplace_back("/usr/lib/x86_64-linux-gnu/dri");
  folders.emplace_back("/usr/lib/aarch64-linux-gnu/dri");
  folders.emplace_back("/usr/lib/dri");
  for (const std::string& folder : folders) {
    std::string path = folder + "/swrast_dri.so";
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL) != nullptr) return;
  }
}

Display* makeSurfacelessDisplay() {
  auto* d = new Display;
  pinSoftwareDriver();
  auto getPlatformDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (getPlatformDisplay == nullptr) {
    d->error = "EGL has no eglGetPlatformDisplayEXT";
    return d;
  }
  EGLDisplay dpy = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (dpy == EGL_NO_DISPLAY) {
    d->error = eglErrorText("eglGetPlatformDisplayEXT(surfaceless)");
    return d;
  }
  EGLint major = 0, minor = 0;
  if (!eglInitialize(dpy, &major, &minor)) {
    d->error = eglErrorText("eglInitialize");
    return d;
  }
  const EGLint attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
                               EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
  EGLint count = 0;
  EGLConfig config = nullptr;
  if (eglChooseConfig(dpy, attributes, &config, 1, &count) && count > 0) {
    d->config = config;
  } else {
    const char* extensions = eglQueryString(dpy, EGL_EXTENSIONS);
    if (extensions == nullptr || std::strstr(extensions, "EGL_KHR_no_config_context") == nullptr) {
      d->error = "EGL offers no ES 2 configuration";
      return d;
    }
  }
  d->display = dpy;
  return d;
}

// The display is chosen once: the first context (or adoptDisplay()) fixes
// it for the life of the process.
std::mutex displayMutex;
std::atomic<Display*> chosenDisplay{nullptr};

Display& display() {
  if (Display* d = chosenDisplay.load(std::memory_order_acquire)) return *d;
  std::lock_guard<std::mutex> lock(displayMutex);
  if (chosenDisplay.load(std::memory_order_relaxed) == nullptr) {
    chosenDisplay.store(makeSurfacelessDisplay(), std::memory_order_release);
  }
  return *chosenDisplay.load(std::memory_order_relaxed);
}

// The calling thread's current context as we made it. Checked against EGL's
// own answer, since other code (a window toolkit) may switch contexts too.
thread_local std::weak_ptr<Context> tlsCurrent;

}  // namespace

bool adoptDisplay(void* eglDisplay, void* eglConfig, std::string* error) {
  std::lock_guard<std::mutex> lock(displayMutex);
  if (Display* d = chosenDisplay.load(std::memory_order_relaxed)) {
    if (d->display == static_cast<EGLDisplay>(eglDisplay) && d->config == eglConfig) return true;
    if (error) *error = "contexts already live on another EGL display";
    return false;
  }
  auto* d = new Display;
  d->display = static_cast<EGLDisplay>(eglDisplay);
  d->config = static_cast<EGLConfig>(eglConfig);
  chosenDisplay.store(d, std::memory_order_release);
  return true;
}

std::shared_ptr<ShareGroup> ShareGroup::create() { return std::shared_ptr<ShareGroup>(new ShareGroup); }

void* ShareGroup::anyMemberLocked() const { return members_.empty() ? nullptr : members_.front(); }

Context::Context(std::shared_ptr<ShareGroup> group, void* handle) : group_(std::move(group)), handle_(handle) {}

std::shared_ptr<Context> Context::create(std::shared_ptr<ShareGroup> group, std::string* error) {
  Display& d = display();
  if (d.display == EGL_NO_DISPLAY) {
    if (error) *error = d.error;
    return nullptr;
  }
  if (!group) group = ShareGroup::create();
  DriverLock driver;
  eglBindAPI(EGL_OPENGL_ES_API);
  const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext handle;
  {
    // Creation and registration happen under the group's lock so that a
    // member being destroyed at the same time is never used as the share
    // partner.
    base::MutexLock lock(group->mutex_);
    auto share = static_cast<EGLContext>(group->anyMemberLocked());
    handle = eglCreateContext(d.display, d.config != nullptr ? d.config : EGL_NO_CONFIG_KHR,
                              share != nullptr ? share : EGL_NO_CONTEXT, attributes);
    if (handle == EGL_NO_CONTEXT) {
      if (error) *error = eglErrorText("eglCreateContext");
      return nullptr;
    }
    group->members_.push_back(handle);
  }
  std::shared_ptr<Context> context(new Context(group, handle));

  // Read the renderer once, in the new context, and give the thread back the
  // context it had.
  CurrentContextRestorer restore;
  if (!eglMakeCurrent(d.display, EGL_NO_SURFACE, EGL_NO_SURFACE, handle)) {
    if (error) *error = eglErrorText("eglMakeCurrent");
    return nullptr;
  }
  if (const GLubyte* renderer = glGetString(GL_RENDERER)) context->renderer_ = reinterpret_cast<const char*>(renderer);
  return context;
}

std::shared_ptr<Context> Context::createSharing(const Context& other, std::string* error) {
  return create(other.group_, error);
}

Context::~Context() {
  Display& d = display();
  // Letting a context go finishes its queued work; destroying it frees it.
  DriverLock driver;
  if (eglGetCurrentContext() == static_cast<EGLContext>(handle_)) {
    eglMakeCurrent(d.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  base::MutexLock lock(group_->mutex_);
  auto& members = group_->members_;
  members.erase(std::remove(members.begin(), members.end(), handle_), members.end());
  // A context still current on another thread is destroyed by EGL when that
  // thread lets it go.
  eglDestroyContext(d.display, static_cast<EGLContext>(handle_));
}

bool Context::setCurrent(std::string* error) {
  // Current with a window's surface counts as not yet current: the surface
  // is left.
  if (eglGetCurrentContext() == static_cast<EGLContext>(handle_) && eglGetCurrentSurface(EGL_DRAW) == EGL_NO_SURFACE) {
    tlsCurrent = weak_from_this();
    return true;
  }
  eglBindAPI(EGL_OPENGL_ES_API);
  if (!eglMakeCurrent(display().display, EGL_NO_SURFACE, EGL_NO_SURFACE, static_cast<EGLContext>(handle_))) {
    if (error) *error = eglErrorText("eglMakeCurrent");
    return false;
  }
  tlsCurrent = weak_from_this();
  return true;
}

bool Context::setCurrentWithSurface(void* surface, std::string* error) {
  auto drawSurface = static_cast<EGLSurface>(surface);
  if (eglGetCurrentContext() == static_cast<EGLContext>(handle_) && eglGetCurrentSurface(EGL_DRAW) == drawSurface) {
    tlsCurrent = weak_from_this();
    return true;
  }
  eglBindAPI(EGL_OPENGL_ES_API);
  if (!eglMakeCurrent(display().display, drawSurface, drawSurface, static_cast<EGLContext>(handle_))) {
    if (error) *error = eglErrorText("eglMakeCurrent(window surface)");
    return false;
  }
  tlsCurrent = weak_from_this();
  return true;
}

bool Context::isCurrent() const { return eglGetCurrentContext() == static_cast<EGLContext>(handle_); }

std::shared_ptr<Context> Context::current() {
  std::shared_ptr<Context> context = tlsCurrent.lock();
  if (context && context->isCurrent()) return context;
  return nullptr;
}

void Context::clearCurrent() {
  tlsCurrent.reset();
  if (eglGetCurrentContext() == EGL_NO_CONTEXT) return;
  Display& d = display();
  if (d.display != EGL_NO_DISPLAY) eglMakeCurrent(d.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

CurrentContextRestorer::CurrentContextRestorer()
    : display_(eglGetCurrentDisplay()),
      draw_(eglGetCurrentSurface(EGL_DRAW)),
      read_(eglGetCurrentSurface(EGL_READ)),
      context_(eglGetCurrentContext()),
      ours_(tlsCurrent) {}

CurrentContextRestorer::~CurrentContextRestorer() {
  if (eglGetCurrentContext() == static_cast<EGLContext>(context_)) return;
  if (context_ == EGL_NO_CONTEXT) {
    Context::clearCurrent();
    return;
  }
  eglMakeCurrent(static_cast<EGLDisplay>(display_), static_cast<EGLSurface>(draw_), static_cast<EGLSurface>(read_),
                 static_cast<EGLContext>(context_));
  tlsCurrent = ours_;
}

}  // namespace tessera::gl
