// The capture sources deliver on threads of their own, started the way the
// platform starts every thread: each has an alternate signal stack, so an
// overflow in a frame or buffer handler still reaches the crash handlers.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/base/Thread.h"
#include "platform/media/AudioCapture.h"
#include "platform/media/internal/SceneCameraSource.h"
#include "tests/common/Wait.h"

namespace tessera::media {
namespace {

// 1 when the calling thread runs with the platform's alternate signal stack
// (a sanitizer may give threads a smaller one of its own), 0 when not.
int alternateStackState() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return -1;
  return (current.ss_flags & SS_DISABLE) == 0 && current.ss_size == base::AlternateSignalStack::kSize ? 1 : 0;
}

TEST(CaptureThreadTest, TheSourcesDeliverOnThreadsWithAnAlternateSignalStack) {
  std::atomic<int> camera{-2}, audio{-2};
  SceneCameraSource scene(CameraScene::Variant::kBack);
  VideoStreamSettings settings;
  settings.size = {64, 48};
  settings.frameDuration = MediaTime::make(1, 60);
  std::string reason;
  ASSERT_TRUE(scene.start(
      settings, [&](const std::shared_ptr<SampleBuffer>&) { camera = alternateStackState(); }, nullptr, &reason))
      << reason;
  ToneAudioSource tone;
  ASSERT_TRUE(tone.start([&](const std::shared_ptr<SampleBuffer>&) { audio = alternateStackState(); }, nullptr,
                         &reason))
      << reason;
  EXPECT_TRUE(test::waitUntil([&] { return camera.load() != -2 && audio.load() != -2; })) << "both delivered";
  scene.stop();
  tone.stop();
  EXPECT_EQ(camera.load(), 1) << "the scene camera's thread";
  EXPECT_EQ(audio.load(), 1) << "the audio capture thread";
}

}  // namespace
}  // namespace tessera::media
