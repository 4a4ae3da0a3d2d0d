/*
 * Produces timestamped PCM buffers from two interchangeable sources, one synthesising a sine on
 * its own thread, the other copying what SDL's audio callback receives. In both, start() first
 * stops any earlier run, and the destructor calls stop(), so delivery ends before the members are
 * destroyed. mutex_ guards the handover between start and stop; neither delivery path holds it
 * while calling the handler.
 */
#include "platform/media/AudioCapture.h"

#include <SDL2/SDL.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/base/Thread.h"
#include "platform/media/MediaClock.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/internal/MediaLog.h"

namespace tessera::media {
namespace {

constexpr double kTonePi = 3.14159265358979323846;

AudioFormat captureFormat() {
  return AudioFormat{static_cast<double>(kAudioCaptureSampleRate), 1, AudioSampleFormat::kInt16, true};
}

// SDL is initialised on the first call only; the result is kept, so a failure is not retried
// later.
bool sdlAudioReady() {
  static const bool ready = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
  return ready;
}

}  // namespace

// ---- tone ----

ToneAudioSource::~ToneAudioSource() { stop(); }

bool ToneAudioSource::start(BufferHandler onBuffer, LostHandler, std::string*) {
  // Joins any previous thread before stopping_ is cleared; otherwise the old loop could miss its
  // stop request and keep running.
  stop();
  base::MutexLock lock(mutex_);
  stopping_ = false;
  thread_ = base::Thread("audio capture", [this, onBuffer = std::move(onBuffer)] { run(onBuffer); });
  return true;
}

void ToneAudioSource::stop() {
  base::Thread thread;
  {
    base::MutexLock lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  // Joined after mutex_ is released, because run() needs that lock to wake and see stopping_.
  if (thread.joinable()) thread.join();
}

void ToneAudioSource::run(BufferHandler onBuffer) {
  const auto startClock = std::chrono::steady_clock::now();
  const MediaTime startTime = captureTimeNow();
  // This running total drives the deadline, timestamp and sine phase, so rounding never
  // accumulates and the wave continues smoothly across buffers. The first buffer is due after 1024
  // / 44100 s, about 23.2 ms, but stamped startTime. After a delay, overdue buffers go out without
  // waiting until the loop catches up.
  int64_t framesSent = 0;
  for (;;) {
    // Each buffer goes out once its last sample would have been recorded.
    const auto due = startClock + std::chrono::nanoseconds((framesSent + kAudioCaptureFramesPerBuffer) *
                                                           int64_t{1000000000} / kAudioCaptureSampleRate);
    {
      base::MutexLock lock(mutex_);
      lock.waitUntil(wake_, due, [this] {
        mutex_.assertHeld();  // the wait runs its predicate locked
        return stopping_;
      });
      if (stopping_) return;
    }
    auto sample = SampleBuffer::createAudio(
        captureFormat(), kAudioCaptureFramesPerBuffer,
        startTime.add(MediaTime::make(framesSent, kAudioCaptureSampleRate)));
    auto* pcm = reinterpret_cast<int16_t*>(sample->bufferData(0));
    for (int i = 0; i < kAudioCaptureFramesPerBuffer; ++i) {
      double phase = 2.0 * kTonePi * 440.0 * static_cast<double>(framesSent + i) / kAudioCaptureSampleRate;
      pcm[i] = static_cast<int16_t>(std::lround(3000.0 * std::sin(phase)));
    }
    framesSent += kAudioCaptureFramesPerBuffer;
    if (onBuffer) onBuffer(sample);
  }
}

// ---- SDL ----

struct SDLAudioCaptureSource::Callback {
  BufferHandler onBuffer;
  static void deliver(void* user, Uint8* stream, int length) {
    auto* self = static_cast<Callback*>(user);
    // `length` is in bytes and a mono 16-bit frame takes two: 2048 bytes are 1024 frames, stamped
    // about 23.2 ms before now.
    const int64_t frames = length / 2;
    if (frames <= 0) return;
    // The buffer has just been filled: its first sample was heard `frames` ago.
    MediaTime when = captureTimeNow().subtract(MediaTime::make(frames, kAudioCaptureSampleRate));
    auto sample = SampleBuffer::createAudio(captureFormat(), frames, when);
    if (!sample) return;
    std::memcpy(sample->bufferData(0), stream, static_cast<size_t>(frames) * 2);
    if (self->onBuffer) self->onBuffer(sample);
  }
};

SDLAudioCaptureSource::SDLAudioCaptureSource(std::string deviceName) : deviceName_(std::move(deviceName)) {}

SDLAudioCaptureSource::~SDLAudioCaptureSource() { stop(); }

std::string SDLAudioCaptureSource::firstCaptureDeviceName(bool* available) {
  *available = false;
  if (!sdlAudioReady()) return "";
  int count = SDL_GetNumAudioDevices(1);
  if (count <= 0) return "";
  *available = true;
  // A device without a name still counts as available; start() opens the default device for an
  // empty name.
  const char* name = SDL_GetAudioDeviceName(0, 1);
  return name ? name : "";
}

bool SDLAudioCaptureSource::start(BufferHandler onBuffer, LostHandler, std::string* reason) {
  stop();
  if (!sdlAudioReady()) {
    if (reason) *reason = std::string("SDL audio is not available: ") + SDL_GetError();
    return false;
  }
  auto callback = std::make_unique<Callback>();
  callback->onBuffer = std::move(onBuffer);
  SDL_AudioSpec wanted{};
  wanted.freq = kAudioCaptureSampleRate;
  wanted.format = AUDIO_S16SYS;
  wanted.channels = 1;
  wanted.samples = kAudioCaptureFramesPerBuffer;
  wanted.callback = &Callback::deliver;
  // SDL keeps this raw pointer; moving the unique_ptr into callback_ later leaves the object's
  // address unchanged.
  wanted.userdata = callback.get();
  SDL_AudioSpec obtained{};
  // The final 0 allows no format changes, so SDL converts to the wanted format and deliver() can
  // assume mono 16-bit samples. The device opens paused, so nothing is delivered until callback_
  // is stored.
  SDL_AudioDeviceID device =
      SDL_OpenAudioDevice(deviceName_.empty() ? nullptr : deviceName_.c_str(), 1, &wanted, &obtained, 0);
  if (device == 0) {
    if (reason) *reason = std::string("cannot open the microphone: ") + SDL_GetError();
    return false;
  }
  base::MutexLock lock(mutex_);
  device_ = device;
  callback_ = std::move(callback);
  SDL_PauseAudioDevice(device_, 0);
  return true;
}

void SDLAudioCaptureSource::stop() {
  base::MutexLock lock(mutex_);
  if (device_ != 0) {
    // Closing waits for a running callback, so none runs after this.
    SDL_CloseAudioDevice(device_);
    device_ = 0;
  }
  // Freed only after the close, since deliver() uses it through the raw pointer.
  callback_.reset();
}

}  // namespace tessera::media
