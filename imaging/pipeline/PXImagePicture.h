// PXImagePicture: a still image as a pipeline source. The image is uploaded
// once, when the picture is made, into a texture that stays with the picture
// for its whole life; each processImage() hands that one texture to the
// targets with the indefinite frame time, so two-input filters keep it as a
// still and redraw against it whenever their other input moves. It feeds the
// colour-lookup stages their lookup image, and runs a single picture through
// a filter chain.
//
// The upload takes the image's pixels as stored: its scale and orientation
// are not applied, and straight alpha stays straight. A picture that has to
// be stretched is redrawn, which premultiplies its alpha as drawing does. An image larger than a texture can hold is scaled down
// (keeping its aspect) once, at creation; targets are told the scaled size.
// With smooth scaling the texture gets power-of-two sides and mipmaps, so a
// large picture shrinks without aliasing, while targets are still told the
// picture's own size. A picture made from no image (a missing file, data that
// does not decode) is 0 x 0.
//
// Thread-safety: creation and sub-image replacement upload synchronously on
// the processing queue and may be called from any thread. Pushes run
// asynchronously on the processing queue; processImage() and its variants may
// be called from any thread and never block. At most one push is in flight:
// a request made while one is pending is refused. Completions run on the
// processing queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "imaging/pipeline/PXImageOutput.h"

namespace tessera {

namespace dispatch {
class Semaphore;
}
namespace foundation {
class Url;
}

class PXImagePicture : public PXImageOutput {
 public:
  explicit PXImagePicture(ConstructionKey key);
  using PXImageOutput::addTarget;

  // The file's bytes, decoded; a file that cannot be read or decoded gives a
  // 0 x 0 picture (logged).
  static std::shared_ptr<PXImagePicture> createWithURL(const foundation::Url& url);
  // Encoded PNG or JPEG bytes; undecodable data gives a 0 x 0 picture (logged).
  static std::shared_ptr<PXImagePicture> createWithData(const std::vector<uint8_t>& imageData);
  // A decoded image, without or with smooth scaling. The platform image and
  // the bitmap are one type here; both names stay, as callers know them.
  static std::shared_ptr<PXImagePicture> createWithImage(const ui::Image& image);
  static std::shared_ptr<PXImagePicture> createWithImage(const ui::Image& image, bool smoothlyScaleOutput);
  static std::shared_ptr<PXImagePicture> createWithCGImage(const ui::Image& image);
  static std::shared_ptr<PXImagePicture> createWithCGImage(const ui::Image& image, bool smoothlyScaleOutput);

  // Hands the texture back to the framebuffer pool.
  ~PXImagePicture() override;

  // processImageWithCompletionHandler() without a completion.
  void processImage();
  // Schedules a push of the picture to every target (input size, the
  // picture's framebuffer, then a new frame at the indefinite time, each at
  // the target's index) and returns true; the completion, if any, runs on
  // the processing queue once every target has been sent the frame. Returns
  // false, doing nothing, while an earlier push has not run yet.
  bool processImageWithCompletionHandler(std::function<void()> completion);
  // Arms `finalFilterInChain` for capture, pushes, and hands its drawn frame
  // (oriented as the device is held) to `block` on the processing queue.
  // Returns false, and never calls `block`, when the push is refused.
  bool processImageUpToFilter(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                              std::function<void(const ui::Image&)> block);

  // The size announced to targets: the image's, or the size it was scaled
  // down to so that it fits a texture.
  ui::Size outputImageSize() const { return pixelSizeOfImage_; }
  // Whether a push has been asked for since the targets were last cleared.
  bool hasProcessedImage() const { return hasProcessedImage_; }

  // Adds the target as every source does (it gets the framebuffer at once);
  // once the picture has been pushed, the new target is also sent the size
  // and a new frame, so a target added late still gets the picture.
  void addTarget(const std::shared_ptr<PXImageInput>& newTarget, int64_t textureLocation) override;
  // Removes the targets; the next target added gets no frame until the next
  // push.
  void removeAllTargets() override;

  // Writes the image's pixels into the texture, over the whole image or the
  // rectangle given in texture pixels (truncated to whole pixels). Nothing is
  // pushed: call processImage() afterwards. A rectangle whose size is not
  // the image's, or that does not lie inside the texture, is refused (logged).
  void replaceTextureWithSubimage(const ui::Image& subimage);
  void replaceTextureWithSubCGImage(const ui::Image& subimageSource);
  void replaceTextureWithSubimage(const ui::Image& subimage, ui::Rect subRect);
  void replaceTextureWithSubCGImage(const ui::Image& subimageSource, ui::Rect subRect);

 protected:
  // The designated set-up: sizes, gate, upload.
  virtual void initWithCGImage(const ui::Image& newImageSource, bool smoothlyScaleOutput);

 private:
  ui::Size pixelSizeOfImage_;
  std::atomic<bool> hasProcessedImage_{false};
  // The push gate: one permit while no push is in flight.
  std::unique_ptr<dispatch::Semaphore> imageUpdateSemaphore_;
};

}  // namespace tessera
