/*
 * Builds and lists the cameras and microphones and keeps their objects, so that listing a device
 * again returns the same pointer while it is still there. A listing works on the process-wide
 * registry under its mutex: the built-in scenes and the audio device are made when first needed,
 * while webcams are matched against those known from the last listing. A device wraps one source,
 * video or audio, and passes questions about connection and presets on to it. A new minimum frame
 * duration, set between lockForConfiguration and unlockForConfiguration, goes straight to the
 * source.
 */
#include "platform/media/CaptureDevice.h"

#include <cstdlib>
#include <map>
#include <string_view>

#include "platform/base/Environment.h"
#include "platform/foundation/Error.h"
#include "platform/media/AudioCapture.h"
#include "platform/media/CaptureSource.h"
#include "platform/media/MediaError.h"
#include "platform/media/internal/MediaLog.h"
#include "platform/media/internal/SceneCameraSource.h"
#include "platform/media/internal/V4L2Camera.h"

namespace tessera::media {
namespace {

// Holds strong references; without them a device that no caller kept would be built anew at the
// next listing.
struct Registry {
  base::Mutex mutex;
  std::shared_ptr<CaptureDevice> backScene GUARDED_BY(mutex);
  std::shared_ptr<CaptureDevice> frontScene GUARDED_BY(mutex);
  std::shared_ptr<CaptureDevice> microphone GUARDED_BY(mutex);
  std::map<std::string, std::shared_ptr<CaptureDevice>> webcams GUARDED_BY(mutex);  // by path and bus
};

Registry& registry() {
  static Registry* r = new Registry();  // lives to the end of the process, past static destructors
  return *r;
}

}  // namespace

// The constructor is private, so the object comes from new and not make_shared. A device gets a
// video source or an audio source, not both, and the other methods tell cameras from microphones
// by which pointer is set.
std::shared_ptr<CaptureDevice> CaptureDevice::createVideoDevice(std::string uniqueID, std::string localizedName,
                                                                int64_t position,
                                                                std::shared_ptr<VideoCaptureSource> source) {
  if (!source) return nullptr;
  std::shared_ptr<CaptureDevice> device(new CaptureDevice());
  device->uniqueID_ = std::move(uniqueID);
  device->name_ = std::move(localizedName);
  device->type_ = MediaType::kVideo;
  device->position_ = position;
  device->videoSource_ = std::move(source);
  return device;
}

std::shared_ptr<CaptureDevice> CaptureDevice::createAudioDevice(std::string uniqueID, std::string localizedName,
                                                                std::shared_ptr<AudioCaptureSource> source) {
  if (!source) return nullptr;
  std::shared_ptr<CaptureDevice> device(new CaptureDevice());
  device->uniqueID_ = std::move(uniqueID);
  device->name_ = std::move(localizedName);
  device->type_ = MediaType::kAudio;
  device->position_ = kCaptureDevicePositionUnspecified;
  device->audioSource_ = std::move(source);
  return device;
}

std::vector<std::shared_ptr<CaptureDevice>> CaptureDevice::devicesWithMediaType(MediaType type) {
  Registry& r = registry();
  base::MutexLock lock(r.mutex);
  std::vector<std::shared_ptr<CaptureDevice>> devices;
  if (type == MediaType::kAudio) {
    // The choice between microphone and tone is made at the first audio listing and kept for later
    // ones.
    if (!r.microphone) {
      bool available = false;
      std::string name = SDLAudioCaptureSource::firstCaptureDeviceName(&available);
      if (available) {
        // A name of "USB" gives "Microphone (USB)", an empty one plain "Microphone".
        r.microphone = createAudioDevice("audio.capture", "Microphone" + (name.empty() ? "" : " (" + name + ")"),
                                         std::make_shared<SDLAudioCaptureSource>(name));
      } else {
        r.microphone = createAudioDevice("audio.tone", "Tone Generator", std::make_shared<ToneAudioSource>());
      }
    }
    devices.push_back(r.microphone);
    return devices;
  }

  if (!r.backScene) {
    r.backScene = createVideoDevice("camera.scene.back", "Back Camera", kCaptureDevicePositionBack,
                                    std::make_shared<SceneCameraSource>(CameraScene::Variant::kBack));
  }
  devices.push_back(r.backScene);

  // TESSERA_CAMERA=builtin keeps the webcams out, so that what the front
  // camera films does not depend on the machine (tests set it).
  const bool builtInOnly = base::environmentVariable("TESSERA_CAMERA") == "builtin";
  // Collects the webcams found this time. When it replaces r.webcams below, those not found drop
  // out of the registry, though callers who hold them keep them alive.
  std::map<std::string, std::shared_ptr<CaptureDevice>> present;
  for (const V4L2CameraInfo& info :
       builtInOnly ? std::vector<V4L2CameraInfo>() : findV4L2Cameras(*V4L2Io::system())) {
    // Both parts are in the key, so another bus at the same path counts as another webcam.
    const std::string key = info.path + "|" + info.busInfo;
    auto known = r.webcams.find(key);
    std::shared_ptr<CaptureDevice> device;
    // A webcam that was lost and plugged in again is a new device.
    if (known != r.webcams.end() && known->second->isConnected()) {
      device = known->second;
    } else {
      device = createVideoDevice("camera.v4l2." + key, info.name, kCaptureDevicePositionFront,
                                 std::make_shared<V4L2CameraSource>(V4L2Io::system(), info.path));
    }
    present[key] = device;
    devices.push_back(device);
  }
  r.webcams = std::move(present);

  // The scene is made once and kept, so the same object comes back when the last webcam goes away.
  if (r.webcams.empty()) {
    if (!r.frontScene) {
      r.frontScene = createVideoDevice("camera.scene.front", "Front Camera", kCaptureDevicePositionFront,
                                       std::make_shared<SceneCameraSource>(CameraScene::Variant::kFront));
    }
    devices.push_back(r.frontScene);
  }
  return devices;
}

std::shared_ptr<CaptureDevice> CaptureDevice::defaultDeviceWithMediaType(MediaType type) {
  auto devices = devicesWithMediaType(type);
  return devices.empty() ? nullptr : devices.front();
}

bool CaptureDevice::isConnected() const {
  // Needs no lock: the source pointers are set at creation and do not change.
  if (videoSource_) return videoSource_->isConnected();
  if (audioSource_) return audioSource_->isConnected();
  return false;
}

bool CaptureDevice::supportsSessionPreset(const std::string& preset) const {
  if (!videoSource_) return true;  // a microphone does not care
  return videoSource_->sizesForPreset(preset, nullptr, nullptr);
}

bool CaptureDevice::lockForConfiguration(foundation::Error* error) {
  if (!isConnected()) {
    return foundation::setError(error, foundation::Error::withDescription(
                                           kMediaErrorDomain, kMediaErrorDeviceNotAvailable,
                                           "The device \"" + name_ + "\" is not connected."));
  }
  base::MutexLock lock(mutex_);
  // A count, not an exclusive hold: two callers can be configuring at once, and the setters work
  // while it is above zero.
  ++locks_;
  return true;
}

void CaptureDevice::unlockForConfiguration() {
  base::MutexLock lock(mutex_);
  // Stops at zero. If it fell to -1, the next lock would bring it to 0 and the setters would
  // refuse a caller that holds the lock.
  if (locks_ > 0) --locks_;
}

MediaTime CaptureDevice::activeVideoMinFrameDuration() const {
  base::MutexLock lock(mutex_);
  return minFrameDuration_;
}

MediaTime CaptureDevice::activeVideoMaxFrameDuration() const {
  base::MutexLock lock(mutex_);
  return maxFrameDuration_;
}

void CaptureDevice::setActiveVideoMinFrameDuration(const MediaTime& duration) {
  {
    base::MutexLock lock(mutex_);
    if (locks_ == 0) {
      mediaLog("Capture device \"%s\": frame duration set without lockForConfiguration; ignored", name_.c_str());
      return;
    }
    // A zero, negative or non-numeric duration is stored as the invalid time, which means no
    // override.
    minFrameDuration_ = duration.isNumeric() && duration.value > 0 ? duration : MediaTime::invalid();
  }
  // Runs after the scope above has ended, because effectiveFrameDuration locks mutex_ itself.
  // After a reset it returns the source's default, so the source is told that.
  if (videoSource_) videoSource_->setFrameDuration(effectiveFrameDuration());
}

void CaptureDevice::setActiveVideoMaxFrameDuration(const MediaTime& duration) {
  base::MutexLock lock(mutex_);
  if (locks_ == 0) {
    mediaLog("Capture device \"%s\": frame duration set without lockForConfiguration; ignored", name_.c_str());
    return;
  }
  maxFrameDuration_ = duration.isNumeric() && duration.value > 0 ? duration : MediaTime::invalid();
}

MediaTime CaptureDevice::effectiveFrameDuration() const {
  base::MutexLock lock(mutex_);
  if (minFrameDuration_.isNumeric()) return minFrameDuration_;
  return videoSource_ ? videoSource_->defaultFrameDuration() : MediaTime::invalid();
}

}  // namespace tessera::media
