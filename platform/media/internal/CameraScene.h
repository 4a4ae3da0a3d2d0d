// CameraScene: the picture the built-in cameras film. A moving, coloured test
// scene (scrolling colour bands, a patch of one- and two-pixel detail, a
// bouncing disc, a spinning square and triangle, a clock bar along its top
// edge, and a face-sized blob with eyes) drawn straight into pixel buffers at
// any size, as bi-planar YUV (video or full range) or BGRA.
//
// The scene is a portrait picture filmed the way a phone's camera films it:
// the sensor is mounted sideways, so a landscape buffer holds the upright
// scene turned a quarter counter-clockwise (the scene's top edge along the
// buffer's left edge). The camera's portrait rotation (a quarter clockwise)
// turns it upright again; for the front camera the mirrored rotation gives
// the upright mirror image a front camera shows its user. Buffers of any
// shape get the same treatment: the scene is laid out for the buffer's sides
// swapped, then turned.
//
// The scene stays upright in the world while the device turns
// (ui::Device::orientation(), read at every frame): held landscape, the
// camera films a landscape scene that lies sideways in the portrait frame,
// turned against the device as a real camera sees it. The back camera looks
// the way the user does, so the device turned left shows the scene a quarter
// clockwise; the front camera looks back at the user and sees the opposite
// turn. Held face up, face down or in an unknown way, it films as in
// portrait.
//
// Drawing is integer span filling over precomputed rows plus one blocked
// quarter turn, so a 1280x720 frame costs a few milliseconds. One scene may
// be drawn from several threads: a mutex guards its cached tables.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/ThreadAnnotations.h"

namespace tessera::media {

class PixelBuffer;

class CameraScene {
 public:
  // The back scene is a room with shapes; the front scene puts the face in the
  // middle, as a front camera would see its user.
  enum class Variant { kBack, kFront };

  explicit CameraScene(Variant variant);
  ~CameraScene();
  CameraScene(const CameraScene&) = delete;
  CameraScene& operator=(const CameraScene&) = delete;

  // Draws the scene as it looks `seconds` after the camera started into
  // `buffer` (any format; YUV buffers are tagged with the BT.601 matrix).
  void render(double seconds, PixelBuffer& buffer);

 private:
  struct Rows;
  // Draws the upright scene and turns it into `sensor` (bi-planar YUV) by
  // `quarterTurns` quarter turns counter-clockwise (0-3).
  void renderTurned(double seconds, PixelBuffer& sensor, int quarterTurns) REQUIRES(mutex_);
  // How many quarter turns counter-clockwise the upright scene takes on its
  // way into the sensor, for the way the device is held now.
  int sensorQuarterTurns() const;
  // Draws the upright scene into `buffer` (bi-planar YUV).
  void renderYUV(double seconds, PixelBuffer& buffer) REQUIRES(mutex_);

  Variant variant_;
  base::Mutex mutex_;
  std::unique_ptr<Rows> rows_ GUARDED_BY(mutex_);            // cached per size and range
  std::shared_ptr<PixelBuffer> upright_ GUARDED_BY(mutex_);  // the scene before the sensor's quarter turn
  std::shared_ptr<PixelBuffer> scratch_ GUARDED_BY(mutex_);  // YUV frame converted for BGRA requests
};

}  // namespace tessera::media
