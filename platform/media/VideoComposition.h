// VideoComposition: how the video tracks of a Composition are blended into
// one picture per frame: the picture's size and frame rate, and for each
// time range the tracks shown, from the top down, each with its opacity.
// Pictures are stretched to the render size; a time that no instruction
// covers, or where no listed track has a picture, comes out black.
//
// Thread-safety: set it up, then hand it to a reader, which takes a copy
// when reading starts. Not for use by two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/MediaTime.h"

namespace tessera::media {

struct VideoCompositionLayerInstruction {
  int32_t trackID = 0;
  float opacity = 1.0f;  // 0 (invisible) to 1 (hides what is below)
};

struct VideoCompositionInstruction {
  MediaTime start = MediaTime::zero();
  MediaTime duration = MediaTime::zero();
  std::vector<VideoCompositionLayerInstruction> layerInstructions;  // the first on top
};

class VideoComposition {
 public:
  static std::shared_ptr<VideoComposition> create() { return std::make_shared<VideoComposition>(); }

  // The picture's size in pixels, before the render scale.
  int renderWidth() const { return renderWidth_; }
  int renderHeight() const { return renderHeight_; }
  void setRenderSize(int width, int height) {
    renderWidth_ = width;
    renderHeight_ = height;
  }
  // Pictures are made at the render size times this scale.
  float renderScale() const { return renderScale_; }
  void setRenderScale(float scale) { renderScale_ = scale; }
  // The time from one picture to the next.
  const MediaTime& frameDuration() const { return frameDuration_; }
  void setFrameDuration(const MediaTime& duration) { frameDuration_ = duration; }
  const std::vector<VideoCompositionInstruction>& instructions() const { return instructions_; }
  void setInstructions(std::vector<VideoCompositionInstruction> instructions) { instructions_ = std::move(instructions); }

 private:
  int renderWidth_ = 0;
  int renderHeight_ = 0;
  float renderScale_ = 1.0f;
  MediaTime frameDuration_ = MediaTime::make(1, 30);
  std::vector<VideoCompositionInstruction> instructions_;
};

}  // namespace tessera::media
