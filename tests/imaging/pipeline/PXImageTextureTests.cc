// Texture input and output: an application's texture pushed into the graph,
// and frames handed to a delegate and held until it is done with them.
#include <gtest/gtest.h>

#include <vector>

#include "tests/imaging/pipeline/PipelineTestSupport.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageTextureInput.h"
#include "imaging/pipeline/PXImageTextureOutput.h"
#include "platform/dispatch/Queue.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

using test::TestImageSource;
using test::TestSink;

// Fills the application's texture with one colour (on the processing queue,
// as the application would draw in the shared context's share group).
void fillTexture(GLuint texture, int width, int height, std::array<uint8_t, 4> rgba) {
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    std::vector<uint8_t> pixels;
    for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
  });
}

TEST(PXImageTextureInputTest, PushesTheApplicationsTextureWithItsCurrentContent) {
  GLuint texture = 0;
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  });
  fillTexture(texture, 3, 2, {255, 0, 0, 255});

  auto input = PXImageTextureInput::create(texture, ui::Size{3, 2});
  auto sink = std::make_shared<TestSink>();
  input->addTarget(sink);
  input->processTextureWithFrameTime(media::MediaTime::make(1, 30));
  performSyncOnProcessingQueue([] {});
  ASSERT_EQ(sink->frames, 1);
  EXPECT_EQ(sink->lastSize, (ui::Size{3, 2}));
  EXPECT_EQ(sink->lastTime, media::MediaTime::make(1, 30));
  EXPECT_EQ(test::at(sink->lastFrame, 2, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));

  fillTexture(texture, 3, 2, {0, 0, 255, 255});
  input->processTextureWithFrameTime(media::MediaTime::make(2, 30));
  performSyncOnProcessingQueue([] {});
  ASSERT_EQ(sink->frames, 2);
  EXPECT_EQ(test::at(sink->lastFrame, 0, 0), (std::array<uint8_t, 4>{0, 0, 255, 255}));

  // The texture is still the application's: the pushes did not take it.
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    EXPECT_TRUE(glIsTexture(texture));
    glDeleteTextures(1, &texture);
  });
}

class RecordingDelegate : public PXImageTextureOutputDelegate {
 public:
  void newFrameReadyFromTextureOutput(const std::shared_ptr<PXImageTextureOutput>& output) override {
    onQueue.push_back(PXImageContext::sharedContextQueue()->isCurrent());
    textures.push_back(output->texture());
    if (releaseAtOnce) output->doneWithTexture();
  }
  bool releaseAtOnce = false;
  std::vector<bool> onQueue;
  std::vector<uint32_t> textures;
};

TEST(PXImageTextureOutputTest, HoldsEachFrameUntilTheDelegateIsDoneWithIt) {
  auto source = TestImageSource::create(test::solidImage(2, 2, {1, 2, 3, 255}));
  auto output = PXImageTextureOutput::create();
  auto delegate = std::make_shared<RecordingDelegate>();
  output->setDelegate(delegate);
  source->addTarget(output);

  source->push();
  auto first = source->lastFramebuffer();
  source->push();
  auto second = source->lastFramebuffer();
  ASSERT_EQ(delegate->textures.size(), 2u);
  EXPECT_EQ(delegate->onQueue, (std::vector<bool>{true, true}));
  EXPECT_EQ(delegate->textures[1], second->texture());
  EXPECT_EQ(output->texture(), second->texture());
  // Neither frame went back to the pool: the delegate has not said it is done.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->framebufferReferenceCount(), 1u);
  EXPECT_EQ(second->framebufferReferenceCount(), 1u);

  output->doneWithTexture();
  output->doneWithTexture();  // once per frame; a repeat changes nothing
  performSyncOnProcessingQueue([] {});
  EXPECT_EQ(second->framebufferReferenceCount(), 0u);
  EXPECT_EQ(first->framebufferReferenceCount(), 1u);

  delegate->releaseAtOnce = true;
  source->push();
  performSyncOnProcessingQueue([] {});
  EXPECT_EQ(source->lastFramebuffer()->framebufferReferenceCount(), 0u);
  first->unlock();
}

}  // namespace
}  // namespace tessera
