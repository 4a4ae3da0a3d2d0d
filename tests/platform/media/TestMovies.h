// Test helper: writes small real movies with the asset writer (H.264, and
// AAC when asked): every frame one solid colour that differs from frame to
// frame, the sound a sine tone. Header-only so the media and pipeline tests
// share it.
#pragma once

#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numbers>
#include <string>

#include "platform/media/AssetWriter.h"
#include "platform/media/AssetWriterInput.h"
#include "platform/media/AssetWriterInputPixelBufferAdaptor.h"
#include "platform/media/AssetWriterSettings.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

namespace tessera::test {

// The defaults give 12 / 30 = 0.4 seconds of picture. framesPerSecond is a divisor below and the
// timescale of each frame's time, so it must not be zero.
struct TestMovie {
  int width = 64;
  int height = 48;
  int frames = 12;
  int framesPerSecond = 30;
  bool audio = false;
  double toneAmplitude = 0.25;  // of full scale
};

// The colour (R, G, B) of a frame: neighbours differ clearly.
inline std::array<uint8_t, 3> testMovieColor(int frame) {
  // Frame 0 is (40, 200, 60) and frame 1 is (77, 177, 113). The remainders keep red in 40..219,
  // green in 51..200 and blue in 60..209, so the casts lose nothing.
  return {static_cast<uint8_t>(40 + (frame * 37) % 180), static_cast<uint8_t>(200 - (frame * 23) % 150),
          static_cast<uint8_t>(60 + (frame * 53) % 150)};
}

// Writes the movie; false with *failure set when anything goes wrong.
inline bool writeTestMovie(const std::string& path, const TestMovie& movie, std::string* failure = nullptr) {
  using namespace media;
  // Gives back false so that each error exit is a single return; a caller that passed no string
  // just gets the false.
  auto fail = [&](const std::string& why) {
    if (failure) *failure = why;
    return false;
  };
  foundation::Error error;
  auto writer = AssetWriter::create(path, kFileTypeMovie, &error);
  if (!writer) return fail(error.description());
  auto video = AssetWriterInput::create(
      MediaType::kVideo, foundation::Value::dictionary({{kVideoCodecKey, kVideoCodecH264},
                                                        {kVideoWidthKey, movie.width},
                                                        {kVideoHeightKey, movie.height}}));
  auto adaptor = AssetWriterInputPixelBufferAdaptor::create(video, foundation::Value());
  writer->addInput(video);
  std::shared_ptr<AssetWriterInput> audio;
  if (movie.audio) {
    audio = AssetWriterInput::create(MediaType::kAudio, foundation::Value());
    writer->addInput(audio);
  }
  if (!writer->startWriting()) return fail(writer->error() ? writer->error()->description() : "cannot start");
  writer->startSessionAtSourceTime(MediaTime::zero());

  // Widened to 64 bits before the multiplication. With the defaults this is 12 * 44100 / 30 =
  // 17640 samples.
  const int64_t totalSamples = static_cast<int64_t>(movie.frames) * 44100 / movie.framesPerSecond;
  int64_t samplesWritten = 0;
  for (int frame = 0; frame < movie.frames; ++frame) {
    auto buffer = PixelBuffer::create(PixelFormat::kBGRA32, movie.width, movie.height);
    const auto rgb = testMovieColor(frame);
    for (int y = 0; y < movie.height; ++y) {
      // Rows are found through bytesPerRow, since a row may be longer than width * 4 bytes.
      uint8_t* row = buffer->baseAddress() + buffer->bytesPerRow() * static_cast<size_t>(y);
      for (int x = 0; x < movie.width; ++x) {
        // The pixel format stores blue first, so the R, G, B colour goes in reversed.
        row[x * 4 + 0] = rgb[2];
        row[x * 4 + 1] = rgb[1];
        row[x * 4 + 2] = rgb[0];
        row[x * 4 + 3] = 255;
      }
    }
    video->waitUntilReadyForMoreMediaData(10.0);
    if (!adaptor->appendPixelBuffer(buffer, MediaTime::make(frame, movie.framesPerSecond))) {
      return fail("frame " + std::to_string(frame) + " not appended");
    }
    // Sound keeps pace with the picture. At 30 frames a second 1470 samples are due after frame 0,
    // so two chunks of 1024 go out; after frame 1, 2940 are due and one more chunk suffices.
    const int64_t due = std::min(totalSamples, static_cast<int64_t>(frame + 1) * 44100 / movie.framesPerSecond);
    while (audio && samplesWritten < due) {
      // The last chunk is cut to what remains: 17640 samples are 17 chunks of 1024 and one of 232.
      const int count = static_cast<int>(std::min<int64_t>(1024, totalSamples - samplesWritten));
      auto sample = SampleBuffer::createAudio(AudioFormat{}, count, MediaTime::make(samplesWritten, 44100));
      auto* data = reinterpret_cast<int16_t*>(sample->bufferData(0));
      for (int i = 0; i < count; ++i) {
        // The phase counts from the start of the movie, not of the chunk, so the sine runs on
        // without a jump between chunks.
        data[i] = static_cast<int16_t>(32767 * movie.toneAmplitude *
                                       std::sin(2 * std::numbers::pi * 440 * (samplesWritten + i) / 44100.0));
      }
      audio->waitUntilReadyForMoreMediaData(10.0);
      if (!audio->appendSampleBuffer(sample)) return fail("sound not appended");
      samplesWritten += count;
    }
  }
  // finishWriting reports through a callback that uses these locals by reference, so the function
  // must not return before it has run. Notifying under the lock keeps the waiter from leaving, and
  // destroying them, too early.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  writer->finishWriting([&] {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    finished.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  finished.wait(lock, [&] { return done; });
  // The callback says only that writing has ended; the status tells whether it succeeded.
  if (writer->status() != AssetWriterStatus::Completed) {
    return fail(writer->error() ? writer->error()->description() : "not completed");
  }
  return true;
}

}  // namespace tessera::test
