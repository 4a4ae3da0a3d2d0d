/*
 * Exercises GL contexts: creating them, making them current on a thread, sharing objects within a
 * group and putting back the previous one. GL calls act on the context that is current on the
 * calling thread, so a test sets one before it touches GL objects and clears it before another
 * thread may take it. The drawing helper builds a program, draws into a texture and returns one
 * pixel, which shows that the current context really renders.
 */
#include "platform/gl/Context.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/gl/GLES.h"

namespace tessera::gl {
namespace {

// Needs a current context. A failed compile is recorded as a test failure but does not stop the
// caller, which still gets the shader's name and goes on to link it.
GLuint compile(GLenum type, const char* text) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  EXPECT_EQ(ok, GL_TRUE);
  return shader;
}

// Draws a full-screen quad of one colour into a 4x4 framebuffer object and
// reads back the pixel at (1, 2).
std::array<uint8_t, 4> drawAndReadBack() {
  GLuint program = glCreateProgram();
  glAttachShader(program, compile(GL_VERTEX_SHADER, "attribute vec4 position; void main() { gl_Position = position; }"));
  glAttachShader(program, compile(GL_FRAGMENT_SHADER,
                                  "precision mediump float; void main() { gl_FragColor = vec4(1.0, 0.5, 0.0, 1.0); }"));
  // A binding takes effect at the next link, so it has to come before glLinkProgram. The vertex
  // setup further down relies on position being attribute 0.
  glBindAttribLocation(program, 0, "position");
  glLinkProgram(program);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  EXPECT_EQ(linked, GL_TRUE);

  GLuint texture = 0, framebuffer = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  // The null pointer reserves storage without filling it, so the colour read back later can come
  // from the draw alone.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  glViewport(0, 0, 4, 4);
  glUseProgram(program);
  // Four corners in strip order make two triangles that cover the viewport. With no buffer bound,
  // GL reads this array from client memory during the draw call, so it must stay alive until then.
  const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
  glEnableVertexAttribArray(0);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  std::array<uint8_t, 4> pixel{};
  glReadPixels(1, 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteTextures(1, &texture);
  glDeleteProgram(program);
  return pixel;
}

TEST(ContextTest, DrawsAndReadsBackWithoutADisplay) {
  std::string error;
  auto context = Context::create(nullptr, &error);
  ASSERT_NE(context, nullptr) << error;
  EXPECT_FALSE(context->renderer().empty());
  EXPECT_FALSE(context->isCurrent());  // creating leaves the thread as it was
  ASSERT_TRUE(context->setCurrent());
  EXPECT_EQ(Context::current(), context);

  auto pixel = drawAndReadBack();
  EXPECT_EQ(pixel[0], 255);
  // Green is 0.5 * 255 = 127.5, which a driver may store as 127 or 128.
  EXPECT_NEAR(pixel[1], 128, 1);
  EXPECT_EQ(pixel[2], 0);
  EXPECT_EQ(pixel[3], 255);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  Context::clearCurrent();
  EXPECT_EQ(Context::current(), nullptr);
  EXPECT_FALSE(context->isCurrent());
}

TEST(ContextTest, ObjectsAreSharedWithinAGroupOnly) {
  auto first = Context::create();
  ASSERT_NE(first, nullptr);
  auto sharing = Context::createSharing(*first);
  auto stranger = Context::create();
  ASSERT_NE(sharing, nullptr);
  ASSERT_NE(stranger, nullptr);
  EXPECT_EQ(sharing->shareGroup(), first->shareGroup());
  EXPECT_NE(stranger->shareGroup(), first->shareGroup());

  ASSERT_TRUE(first->setCurrent());
  GLuint texture = 0;
  glGenTextures(1, &texture);
  // A generated name becomes a texture at its first bind, and without that glIsTexture would
  // answer false even in this context. The glFinish after it completes the work before another
  // context looks the name up.
  glBindTexture(GL_TEXTURE_2D, texture);
  glFinish();

  ASSERT_TRUE(sharing->setCurrent());
  EXPECT_TRUE(glIsTexture(texture));
  ASSERT_TRUE(stranger->setCurrent());
  EXPECT_FALSE(glIsTexture(texture));

  // The group outlives its first member: a context made after it is gone
  // still joins the objects of the remaining one.
  Context::clearCurrent();
  first.reset();
  auto late = Context::createSharing(*sharing);
  ASSERT_NE(late, nullptr);
  ASSERT_TRUE(late->setCurrent());
  EXPECT_TRUE(glIsTexture(texture));
  Context::clearCurrent();
}

TEST(ContextTest, AContextIsCurrentOnOneThreadAtATime) {
  auto context = Context::create();
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(context->setCurrent());

  // Both flags start at the value that fails the checks below, so a thread that never stored its
  // result cannot pass.
  bool tookIt = true;
  bool tookItAfterRelease = false;
  std::thread([&] { tookIt = context->setCurrent(); }).join();
  // The refused attempt must leave this thread's hold as it was. Once the hold is cleared, the
  // same context can be taken, and drawn with, on another thread.
  Context::clearCurrent();
  std::thread([&] {
    tookItAfterRelease = context->setCurrent();
    auto pixel = drawAndReadBack();
    EXPECT_EQ(pixel[0], 255);
    Context::clearCurrent();
  }).join();
  EXPECT_FALSE(tookIt);
  EXPECT_TRUE(tookItAfterRelease);
}

TEST(ContextTest, RestorerPutsBackWhateverWasCurrent) {
  auto window = Context::create();
  auto worker = Context::create();
  ASSERT_NE(window, nullptr);
  ASSERT_NE(worker, nullptr);
  // The second round starts with no context current: the restorer has to bring back that empty
  // state too, not leave worker in place.
  for (const std::shared_ptr<Context>& before : {window, std::shared_ptr<Context>()}) {
    if (before) {
      ASSERT_TRUE(before->setCurrent());
    } else {
      Context::clearCurrent();
    }
    {
      // It remembers the current context here and puts it back at the closing brace, which is why
      // the checks follow the block.
      CurrentContextRestorer restore;
      ASSERT_TRUE(worker->setCurrent());
      EXPECT_EQ(Context::current(), worker);
    }
    EXPECT_EQ(Context::current(), before);
    EXPECT_FALSE(worker->isCurrent());
  }
}

}  // namespace
}  // namespace tessera::gl
