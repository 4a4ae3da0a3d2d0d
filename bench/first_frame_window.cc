// The least a program must do to put a first frame on screen, as the cold
// start's baseline: open a window (drawn offscreen, as the benchmark's
// application draws its own), make the OpenGL ES 2 context with the same
// attributes, clear the frame to a colour, present it and wait until the
// GL has finished it. It links SDL and the GL libraries alone, so a start
// pays their loading and nothing else.
//
// Prints the milliseconds from its main() to the presented frame, one line,
// as bench_cold_start reads it; exits non-zero (with the reason on stderr)
// when there is no window or context, or the frame did not take the colour.
#include <GLES2/gl2.h>
#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main() {
  const auto entered = std::chrono::steady_clock::now();
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  SDL_SetHint(SDL_HINT_VIDEO_X11_FORCE_EGL, "1");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "first_frame_window: no video: %s\n", SDL_GetError());
    return 1;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  // The camera's portrait frame.
  SDL_Window* window = SDL_CreateWindow("first frame", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 720, 1280,
                                        SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
  SDL_GLContext context = window != nullptr ? SDL_GL_CreateContext(window) : nullptr;
  if (context == nullptr) {
    std::fprintf(stderr, "first_frame_window: no window or GL context: %s\n", SDL_GetError());
    return 1;
  }
  glViewport(0, 0, 720, 1280);
  glClearColor(0.2f, 0.6f, 0.4f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // The frame is read where it was drawn (a presented buffer cannot be read
  // back in GL ES 2): one pixel, which also waits for the clear.
  unsigned char pixel[4] = {};
  glReadPixels(360, 640, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  SDL_GL_SwapWindow(window);
  glFinish();
  const double milliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - entered).count();
  std::printf("%.3f\n", milliseconds);
  std::fflush(stdout);
  const bool drawn = pixel[1] > pixel[0] && pixel[1] > pixel[2];
  SDL_GL_DeleteContext(context);
  SDL_DestroyWindow(window);
  SDL_Quit();
  if (!drawn) {
    std::fprintf(stderr, "first_frame_window: the frame is not drawn (%d %d %d)\n", pixel[0], pixel[1], pixel[2]);
    return 1;
  }
  return 0;
}
