// CameraWrapper: the live camera and the camera's fixed filter chain
// (camera -> smooth toon and cell shape, drawn by one filter that evaluates
// the toon only where the cells sample it), the settings turned into filter
// parameters (and stored as the user's settings), and photos and recordings
// taken from the filtered image into the photo library.
//
// The cell-shape filter is the wrapper's output(): views and colour-mode
// filters attach to it. The filtered output is the stage photos and
// recordings come from: the colour-mode stage the screen chose, else the
// output itself.
//
// A new wrapper starts with the chain's starting values (front camera, cell
// width 0.05, triangles, 20 colour levels over a blur of 6 pixels); the
// screen then applies the stored settings through the setters.
//
// Thread-safety: main thread only. Frames run on the pipeline's processing
// queue and the movie writer's queue; every completion runs on the main
// queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/media/AffineTransform.h"
#include "platform/ui/Image.h"

namespace tessera {

namespace dispatch {
class Queue;
}

class PXImageMovieWriter;
class PXImageOutput;
class PXImageSmoothToonFilter;
class PXImageToonCellsFilter;
class PXImageTrianglesFilter;
class PXImageVideoCamera;

class CameraWrapper : public std::enable_shared_from_this<CameraWrapper> {
 public:
  // The image read back from the library; or the null image, with the
  // library's error when the library refused the photo (none when the camera
  // gave no picture or the saved photo could not be read back).
  using PhotoCompletionBlock =
      std::function<void(const ui::Image& image, const std::optional<foundation::Error>& error)>;
  // The saved movie's address, or none with the error.
  using VideoCompletionBlock =
      std::function<void(const std::optional<foundation::Url>& assetURL, const std::optional<foundation::Error>& error)>;

  // Builds the chain and starts the front camera.
  static std::shared_ptr<CameraWrapper> create();
  ~CameraWrapper();
  CameraWrapper(const CameraWrapper&) = delete;
  CameraWrapper& operator=(const CameraWrapper&) = delete;

  // The number of cameras of this machine.
  static uint64_t cameraCount();

  // Replaces the camera with a running one at the other position, hands it
  // the old camera's targets in their order, and stores the camera mode
  // (2 for the back camera, else 1).
  void flipCamera();

  // The cell-shape filter.
  std::shared_ptr<PXImageTrianglesFilter> output() const;
  // The colour-mode stage set last, or the output when none is.
  std::shared_ptr<PXImageOutput> filteredOutput() const;
  // The stage photos and the next recording come from; null means the
  // output. A recording under way goes on from the stage it started on.
  void setFilteredOutput(std::shared_ptr<PXImageOutput> stage);
  // The stage the recording under way reads from; null when none runs.
  std::shared_ptr<PXImageOutput> recordingSource() const { return recordingSource_; }

  // 1 back, 2 front; 0 when no camera could be made.
  int64_t cameraPosition() const;

  // Cell width as a fraction of the image width, kept in 0.02-0.3; stored.
  // The getter answers what the filter uses (at least one input pixel).
  float pixelSizeFactor() const;
  void setPixelSizeFactor(float factor);
  // 0 triangles, 1 squares, 2 hexagons; anything else is taken as 0; stored.
  int64_t pixelShape() const;
  void setPixelShape(int64_t shape);
  // 0 (coarsest, 20.5 colour levels over a 0.5 pixel blur) to 1 (0.5 levels
  // over 7.5 pixels); clamped, stored. The getter answers the last value set.
  float colorPrecision() const;
  void setColorPrecision(float precision);

  // Takes the next frame of the filtered output (waiting at most 3 s, on
  // this thread), turns it upright for the way the device is held, saves it
  // to the photo library and reads it back. The completion gets the image
  // read back, or the null image (and the error, when there is one) when
  // capture, save or read-back failed: at once when capture failed, else
  // later on the main queue. It runs exactly once.
  void capturePhotoWithCompletionBlock(PhotoCompletionBlock completion);

  // Attaches a new 720 x 1280 movie writer on "Documents/Movie.m4v" to the
  // filtered output; 0.5 s later the camera's audio joins and recording
  // starts, turned for the way the device is held at that moment. The last
  // recording's movie stays at that path until the new one is complete (or
  // is set aside first, see the stop).
  // The start, like the stop's detaching and finishing, runs on a queue of
  // its own: the main thread never waits for the microphone or the encoder.
  // REQUIRES: no recording under way.
  void startVideo();
  // Detaches the writer from the stage it was attached to, drops the audio,
  // finishes the movie and, once the file is complete, copies it into the
  // photo library; the completion gets the saved movie's address, or none
  // and the error. A recording that wrote no movie (a stop before the
  // delayed start or before the first frame reached the writer, a folder
  // that cannot be written, a full disk) hands nothing to the library: the
  // completion gets the writer's error (code
  // media::kAssetWriterInvalidStateError when no picture was recorded, even
  // with sound) and the previous movie stays in Documents. A complete movie
  // stays in Documents until the next recording replaces it; its clip has a
  // second name there before it takes "Movie.m4v", until the library has it
  // (UnsavedClips.h), so a save that does not land (a full disk, a quit, a
  // kill) is made by the next launch. A "Movie.m4v" the library is not known
  // to hold is set aside under a second name before the next recording.
  void stopVideoWithCompletionBlock(VideoCompletionBlock completion);
  // For a quit that cannot wait any longer for the recording stopped last:
  // its movie is not handed to the library unless that has begun, and the
  // stop's completion then gets an error. Returns whether the library had
  // begun taking it (it then lands there whole, or not at all).
  bool abandonLibrarySave();
  // Whether the stop's completion of the recording stopped last has run
  // (true when none was stopped).
  bool lastSaveAnswered() const;
  // Where the finished clip of the recording stopped last waits while the
  // library does not have it: its second name, or "Documents/Movie.m4v"
  // when that could not be made; none once the library has it, or before
  // the movie is finished.
  std::optional<std::string> lastClipWaitsAt() const;

  // For a quit that cannot wait for the whole of the recording stopped last:
  // its movie ends at what was encoded so far, and is finished and saved as
  // the stop said, sooner.
  void cutRecordingShort();

  // How a picture of the camera is to be turned for the device's physical
  // orientation: the back camera Up, Down, Left, Right for portrait, upside
  // down, landscape left, landscape right; other cameras the mirrored forms;
  // face up, face down and unknown Up.
  ui::ImageOrientation getCurrentUIImageOrientation() const;
  // The display matrix of a movie recorded in that orientation: a rotation
  // (0, pi, -pi/2, pi/2), with a horizontal flip for the two first mirrored
  // forms and a vertical flip for the two last.
  static media::AffineTransform getTransformForUIImageOrientation(ui::ImageOrientation orientation);

  // The parts of the chain, for the screen and for checks. The smooth toon
  // filter holds the toon settings the chain draws with; the cell-shape
  // filter draws its look, so it takes no frames itself.
  std::shared_ptr<PXImageVideoCamera> videoCamera() const { return videoCamera_; }
  std::shared_ptr<PXImageSmoothToonFilter> smoothToonFilter() const { return smoothToonFilter_; }
  // The writer of the current or last recording, and its file.
  std::shared_ptr<PXImageMovieWriter> movieWriter() const { return movieWriter_; }
  const std::optional<foundation::Url>& movieURL() const { return movieURL_; }

 private:
  struct Key {};

 public:
  explicit CameraWrapper(Key);

 private:
  static std::shared_ptr<PXImageVideoCamera> makeCamera(int64_t position);
  // The toon settings, on the settings' filter and on the chain.
  void setToon(double blurRadius, double quantizationLevels);
  // The delayed start of a recording, unless it was stopped or replaced.
  void beginRecording(const std::shared_ptr<PXImageMovieWriter>& writer);

  std::shared_ptr<PXImageVideoCamera> videoCamera_;
  std::shared_ptr<PXImageToonCellsFilter> pixellate_;
  std::shared_ptr<PXImageSmoothToonFilter> smoothToonFilter_;
  std::shared_ptr<PXImageMovieWriter> movieWriter_;
  std::optional<foundation::Url> movieURL_;
  std::shared_ptr<PXImageOutput> filteredOutput_;
  float precisionValue_ = 0.0f;
  // The stage the current writer is attached to, and whether its recording
  // is still wanted (false once stopped).
  std::shared_ptr<PXImageOutput> recordingSource_;
  bool recordingWanted_ = false;
  // What the current writer reported failing, filled from its queues.
  struct RecordingFailure;
  std::shared_ptr<RecordingFailure> recordingFailure_;
  // Whether the last stopped recording's movie went to the library, or was
  // given up before it did. Main thread.
  struct LibrarySave {
    bool begun = false;
    bool abandoned = false;
    // The stop's completion ran.
    bool answered = false;
    // Where the finished clip waits while the library does not have it.
    std::optional<std::string> waitsAt;
  };
  std::shared_ptr<LibrarySave> librarySave_;
  // The second name the current recording's movie takes as it is finished,
  // and whether it was made (set on the writer's queue).
  struct SecondName {
    std::string path;
    std::atomic<bool> made{false};
  };
  std::shared_ptr<SecondName> secondName_;
  // Takes the last stopped recording's finished movie on to the library,
  // once: after the finish, or after a cut that completed the movie first.
  // Runs on any thread.
  std::function<void()> movieDone_;
  // Starts and ends recordings (the camera's microphone, the writer's start
  // and finish) off the main thread, one after the other.
  std::shared_ptr<dispatch::Queue> recordingQueue_;
};

}  // namespace tessera
