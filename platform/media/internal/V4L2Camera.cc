/*
 * Films from a Linux webcam through V4L2 and turns its frames into sample buffers. start()
 * negotiates a format, maps the driver's buffers and launches a thread, whose run() loop waits,
 * dequeues, converts to I420 through libv4lconvert, requeues, copies to the bi-planar layout,
 * adjusts the range and delivers. Device calls go through V4L2Io, including those the converter
 * makes. mutex_ covers the stop flag and the photo hand-off, in which captureStill() posts a
 * request and the capture thread answers it from a frame it delivers. The Stream must outlive that
 * thread, so stop() joins before releasing it.
 */
#include "platform/media/internal/V4L2Camera.h"

#include <dirent.h>
#include <fcntl.h>
#include <libv4l-plugin.h>
#include <libv4lconvert.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>

#include "platform/base/Thread.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/MediaClock.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/PixelConversion.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/internal/MediaLog.h"

namespace tessera::media {
namespace {

// The number asked of the driver, which may grant another; openStream() accepts whatever it grants
// from two up.
constexpr int kBufferCount = 4;
// Bounds one wait for a frame, and with it the time a silent camera can keep run() from noticing
// stop().
constexpr int kPollMilliseconds = 100;

class SystemV4L2Io : public V4L2Io {
 public:
  int open(const std::string& path) override { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void* argument) override {
    int r;
    do {
      // A signal can interrupt the call before it has done its work, so it is simply issued again.
      r = ::ioctl(fd, request, argument);
    } while (r == -1 && errno == EINTR);
    return r;
  }
  void* mmap(size_t length, int fd, off_t offset) override {
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  }
  int munmap(void* address, size_t length) override { return ::munmap(address, length); }
  // Returns 1 when a frame can be dequeued, 0 on timeout and -1 with errno set on failure.
  int waitReadable(int fd, int timeoutMilliseconds) override {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMilliseconds);
    // An error or hang-up with nothing left to read is reported as a vanished device. If POLLIN is
    // set as well, the caller gets to dequeue first and meets the error later.
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLIN)) {
      errno = ENODEV;
      return -1;
    }
    return r > 0 ? 1 : r;
  }
  // Lists the nodes named "video" plus a number, and nothing when the directory cannot be opened.
  // Sorting by the parsed number puts video2 before video10, which sorting by name would not.
  std::vector<std::string> listDevices(const std::string& directory) override {
    std::vector<std::pair<long, std::string>> found;
    if (DIR* dir = ::opendir(directory.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, "video", 5) != 0 || name[5] == '\0') continue;
        char* end = nullptr;
        long n = std::strtol(name + 5, &end, 10);
        // Rejects names with anything after the number, such as video0a.
        if (*end != '\0') continue;
        found.emplace_back(n, directory + "/" + name);
      }
      ::closedir(dir);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& f : found) paths.push_back(f.second);
    return paths;
  }
};

// libv4lconvert asks the device about its formats through these; they forward
// to our V4L2Io so that a scripted device works end to end.
int opsIoctl(void* priv, int fd, unsigned long request, void* argument) {
  return static_cast<V4L2Io*>(priv)->ioctl(fd, request, argument);
}
// Frames reach the converter from mapped buffers, so its read and write hooks just refuse.
ssize_t opsRead(void*, int, void*, size_t) {
  errno = EINVAL;
  return -1;
}
ssize_t opsWrite(void*, int, const void*, size_t) {
  errno = EINVAL;
  return -1;
}
// Leaves the descriptor open, because Stream or probeSize() owns it and closes it.
void opsClose(void*) {}

// Built once and kept for the life of the process, so a converter can hold on to the pointer.
const libv4l_dev_ops* convertOps() {
  static const libv4l_dev_ops ops = [] {
    libv4l_dev_ops o{};
    o.close = opsClose;
    o.ioctl = opsIoctl;
    o.read = opsRead;
    o.write = opsWrite;
    return o;
  }();
  return &ops;
}

std::string errnoText(int e) { return std::strerror(e); }

// Errors that mean the device itself is gone or broken. run() uses this to tell such a loss from a
// refusal to take back a single buffer.
bool isLossErrno(int e) { return e == ENODEV || e == EIO || e == ENXIO || e == EBADF || e == EPIPE; }

// One physical device may have several nodes. When the driver fills device_caps, that describes
// the opened node, while capabilities describes the device as a whole.
uint32_t captureCapabilities(const v4l2_capability& cap) {
  return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

// Maps a video-range plane in place onto full range.
void expandRange(uint8_t* row, size_t count, const uint8_t* table) {
  for (size_t i = 0; i < count; ++i) row[i] = table[row[i]];
}

// Lookup tables from video range (luma 16-235, chroma 16-240) to 0-255, computed once so that each
// sample costs one lookup. Luma 16 becomes 0, 126 becomes 128 and 235 becomes 255.
struct FullRangeTables {
  uint8_t luma[256], chroma[256];
  FullRangeTables() {
    for (int i = 0; i < 256; ++i) {
      int y = static_cast<int>(std::lround((i - 16) * 255.0 / 219.0));
      // Chroma is scaled around its neutral value 128, which stays 128. At the top end 240 gives
      // 127.5, rounded to 128, plus 128 = 256, so the clamp below is needed even for input within
      // the range.
      int c = static_cast<int>(std::lround((i - 128) * 255.0 / 224.0)) + 128;
      luma[i] = static_cast<uint8_t>(std::clamp(y, 0, 255));
      chroma[i] = static_cast<uint8_t>(std::clamp(c, 0, 255));
    }
  }
};

}  // namespace

std::shared_ptr<V4L2Io> V4L2Io::system() {
  static std::shared_ptr<V4L2Io> io = std::make_shared<SystemV4L2Io>();
  return io;
}

// Opens each node in turn to ask what it can do, and closes it again before deciding. Nodes that
// cannot be opened are passed over without an error.
std::vector<V4L2CameraInfo> findV4L2Cameras(V4L2Io& io, const std::string& directory) {
  std::vector<V4L2CameraInfo> cameras;
  for (const std::string& path : io.listDevices(directory)) {
    int fd = io.open(path);
    if (fd < 0) continue;
    v4l2_capability cap{};
    bool usable = false;
    if (io.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
      uint32_t caps = captureCapabilities(cap);
      v4l2_fmtdesc format{};
      format.index = 0;
      format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // Streaming is required because openStream() works with mapped buffers. Asking for the
      // format at index 0 weeds out nodes that claim capture but offer no format.
      usable = (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING) &&
               io.ioctl(fd, VIDIOC_ENUM_FMT, &format) == 0;
    }
    io.close(fd);
    if (!usable) continue;
    V4L2CameraInfo info;
    info.path = path;
    // The length is bounded by the field's size, so a name that fills it without a terminating
    // zero is not read past its end.
    info.name.assign(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
    info.busInfo.assign(reinterpret_cast<const char*>(cap.bus_info),
                        strnlen(reinterpret_cast<const char*>(cap.bus_info), sizeof cap.bus_info));
    cameras.push_back(info);
  }
  return cameras;
}

// Everything one open stream holds. openStream() fills it step by step, and the destructor
// releases whatever had been acquired, so a half-built Stream can simply be dropped.
struct V4L2CameraSource::Stream {
  V4L2Io* io = nullptr;
  int fd = -1;
  v4lconvert_data* convert = nullptr;
  // What the camera is set to deliver; destination is the I420 picture the converter makes of it.
  v4l2_format source{};
  v4l2_format destination{};
  struct Mapping {
    void* start = nullptr;
    size_t length = 0;
  };
  std::vector<Mapping> buffers;
  bool streamOn = false;
  VideoStreamSettings settings;
  std::vector<uint8_t> i420;
  std::shared_ptr<PixelBufferPool> pool;
  std::shared_ptr<PixelBufferPool> bgraPool;
  // I420 frames go to pool buffers first; bgraPool is set only when the stream was asked for BGRA,
  // and then takes the converted copy.
  std::shared_ptr<PixelBuffer> yuvScratch;

  // The order matters: streaming stops before the buffers are unmapped, and the mappings go before
  // the driver is asked to free its buffers with a count of 0. The converter uses the descriptor,
  // so it is destroyed before the close.
  ~Stream() {
    if (streamOn) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      io->ioctl(fd, VIDIOC_STREAMOFF, &type);
    }
    for (auto& b : buffers) {
      // Entries that were never mapped, after a failure partway through openStream(), still hold
      // null and are skipped.
      if (b.start != nullptr && b.start != MAP_FAILED) io->munmap(b.start, b.length);
    }
    if (!buffers.empty()) {
      v4l2_requestbuffers request{};
      request.count = 0;
      request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      request.memory = V4L2_MEMORY_MMAP;
      io->ioctl(fd, VIDIOC_REQBUFS, &request);
    }
    if (convert) v4lconvert_destroy(convert);
    if (fd >= 0) io->close(fd);
  }
};

V4L2CameraSource::V4L2CameraSource(std::shared_ptr<V4L2Io> io, std::string path)
    : io_(std::move(io)), path_(std::move(path)) {}

V4L2CameraSource::~V4L2CameraSource() { stop(); }

// Asks which size the camera and converter would settle on for the wanted one, without setting the
// device. Works on a descriptor of its own, so it does not touch stream_.
bool V4L2CameraSource::probeSize(VideoSize wanted, VideoSize* got) const {
  int fd = io_->open(path_);
  if (fd < 0) return false;
  bool ok = false;
  if (v4lconvert_data* convert = v4lconvert_create_with_dev_ops(fd, io_.get(), convertOps())) {
    v4l2_format destination{};
    destination.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    destination.fmt.pix.width = static_cast<uint32_t>(wanted.width);
    destination.fmt.pix.height = static_cast<uint32_t>(wanted.height);
    destination.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
    destination.fmt.pix.field = V4L2_FIELD_NONE;
    v4l2_format source{};
    if (v4lconvert_try_format(convert, &destination, &source) == 0) {
      got->width = static_cast<int>(destination.fmt.pix.width);
      got->height = static_cast<int>(destination.fmt.pix.height);
      ok = got->width > 0 && got->height > 0;
    }
    v4lconvert_destroy(convert);
  }
  io_->close(fd);
  return ok;
}

// Probes the device the first time a preset is asked for and answers from presetCache_ afterwards,
// refusals included. probeMutex_ is held throughout, so two callers cannot probe at once. Video
// and photo get the same size, as photos are taken from the stream.
bool V4L2CameraSource::sizesForPreset(const std::string& preset, VideoSize* video, VideoSize* still) const {
  base::MutexLock lock(probeMutex_);
  auto cached = presetCache_.find(preset);
  if (cached == presetCache_.end()) {
    bool supported = false;
    VideoSize size;
    if (preset == kCaptureSessionPreset640x480 || preset == kCaptureSessionPreset1280x720) {
      VideoSize wanted = preset == kCaptureSessionPreset640x480 ? VideoSize{640, 480} : VideoSize{1280, 720};
      // The negotiation may answer with a nearby size; a preset that names its size counts as
      // supported only on an exact match.
      supported = probeSize(wanted, &size) && size.width == wanted.width && size.height == wanted.height;
    } else if (preset == kCaptureSessionPresetPhoto) {
      // Asks for a very large picture and accepts whatever size the negotiation comes back with.
      supported = probeSize(VideoSize{8192, 8192}, &size);
    }
    cached = presetCache_.emplace(preset, std::make_pair(supported, size)).first;
  }
  if (!cached->second.first) return false;
  if (video) *video = cached->second.second;
  if (still) *still = cached->second.second;
  return true;
}

MediaTime V4L2CameraSource::defaultFrameDuration() const { return MediaTime::make(1, 30); }

// Takes the device from closed to streaming and sets stream_ only when every step has succeeded.
// The caller must hold mutex_ and pass a non-null reason.
bool V4L2CameraSource::openStream(const VideoStreamSettings& settings, std::string* reason) {
  // Held locally until the end, so each early return below destroys it and undoes the steps taken
  // so far.
  auto stream = std::make_unique<Stream>();
  stream->io = io_.get();
  stream->settings = settings;
  stream->fd = io_->open(path_);
  if (stream->fd < 0) {
    int e = errno;
    *reason = "cannot open " + path_ + ": " + errnoText(e);
    if (e == ENOENT || e == ENODEV || e == ENXIO) connected_ = false;
    return false;
  }
  stream->convert = v4lconvert_create_with_dev_ops(stream->fd, io_.get(), convertOps());
  if (!stream->convert) {
    *reason = "the converter cannot work with " + path_;
    return false;
  }
  stream->destination.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  stream->destination.fmt.pix.width = static_cast<uint32_t>(settings.size.width);
  stream->destination.fmt.pix.height = static_cast<uint32_t>(settings.size.height);
  stream->destination.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
  stream->destination.fmt.pix.field = V4L2_FIELD_NONE;
  // Adjusts destination to a size that can be had and fills source with the camera format to
  // convert from. The device itself changes only with VIDIOC_S_FMT below.
  if (v4lconvert_try_format(stream->convert, &stream->destination, &stream->source) != 0) {
    *reason = std::string("no usable format: ") + v4lconvert_get_error_message(stream->convert);
    return false;
  }
  if (io_->ioctl(stream->fd, VIDIOC_S_FMT, &stream->source) != 0) {
    *reason = "cannot set the capture format: " + errnoText(errno);
    return false;
  }
  // From here on the negotiated size counts, which may differ from the one in settings.
  const int width = static_cast<int>(stream->destination.fmt.pix.width);
  const int height = static_cast<int>(stream->destination.fmt.pix.height);

  // Ask the camera for the frame rate; many cameras only take it while idle.
  MediaTime duration = settings.frameDuration.isNumeric() ? settings.frameDuration : defaultFrameDuration();
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The interval is a fraction of a second, so a duration of 1/30 passes as numerator 1 and
  // denominator 30.
  parm.parm.capture.timeperframe.numerator = static_cast<uint32_t>(std::max<int64_t>(1, duration.value));
  parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(duration.timescale);
  // The result is not checked: a camera that keeps a faster rate still works, as run() drops the
  // surplus frames.
  io_->ioctl(stream->fd, VIDIOC_S_PARM, &parm);

  v4l2_requestbuffers request{};
  request.count = kBufferCount;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  // The driver writes the granted count back into request. With fewer than two buffers it would
  // have none to fill while run() converts a frame.
  if (io_->ioctl(stream->fd, VIDIOC_REQBUFS, &request) != 0 || request.count < 2) {
    *reason = "the camera gives no streaming buffers";
    return false;
  }
  stream->buffers.resize(request.count);
  for (uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = i;
    if (io_->ioctl(stream->fd, VIDIOC_QUERYBUF, &buffer) != 0) {
      *reason = "cannot query a streaming buffer: " + errnoText(errno);
      return false;
    }
    void* start = io_->mmap(buffer.length, stream->fd, buffer.m.offset);
    if (start == MAP_FAILED) {
      *reason = "cannot map a streaming buffer: " + errnoText(errno);
      return false;
    }
    stream->buffers[i] = {start, buffer.length};
    // Buffers are queued before streaming starts, so the driver has somewhere to put the first
    // frames.
    if (io_->ioctl(stream->fd, VIDIOC_QBUF, &buffer) != 0) {
      *reason = "cannot queue a streaming buffer: " + errnoText(errno);
      return false;
    }
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (io_->ioctl(stream->fd, VIDIOC_STREAMON, &type) != 0) {
    *reason = "cannot start streaming: " + errnoText(errno);
    return false;
  }
  stream->streamOn = true;
  stream->i420.resize(stream->destination.fmt.pix.sizeimage);
  const bool bgra = settings.pixelFormat == PixelFormat::kBGRA32;
  // For BGRA the frame is first built as full-range YUV and converted from there, so two pools are
  // needed.
  stream->pool = PixelBufferPool::create(bgra ? PixelFormat::kYUV420BiPlanarFullRange : settings.pixelFormat, width, height);
  if (bgra) stream->bgraPool = PixelBufferPool::create(PixelFormat::kBGRA32, width, height);
  if (!stream->pool || (bgra && !stream->bgraPool)) {
    *reason = "unusable frame size";
    return false;
  }
  stream_ = std::move(stream);
  return true;
}

bool V4L2CameraSource::start(const VideoStreamSettings& settings, FrameHandler onFrame, LostHandler onLost,
                             std::string* reason) {
  // Releases any earlier stream before the device is opened again; it takes mutex_, so it has to
  // run before the lock below.
  stop();
  // openStream() writes its reason unconditionally, while the caller's pointer may be null.
  std::string why;
  base::MutexLock lock(mutex_);
  if (settings.frameDuration.isNumeric()) frameDurationNs_ = settings.frameDuration.convertScale(kHostTimeScale).value;
  if (!openStream(settings, &why)) {
    stream_.reset();
    if (reason) *reason = why;
    return false;
  }
  stopping_ = false;
  streaming_ = true;
  // run() begins by taking mutex_, so the new thread cannot get past that point until start() has
  // returned and the state set here is in place.
  thread_ = base::Thread("v4l2 capture",
                          [this, onFrame = std::move(onFrame), onLost = std::move(onLost)] { run(onFrame, onLost); });
  return true;
}

// Joins without holding mutex_, since run() takes it on each round and would otherwise never
// finish. The stream is released only after the join, because run() works on a bare pointer to it.
void V4L2CameraSource::stop() {
  base::Thread thread;
  {
    base::MutexLock lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
  base::MutexLock lock(mutex_);
  stream_.reset();
  streaming_ = false;
  // Wakes a captureStill() that is still waiting, which then sees streaming_ false and gives up.
  stillReady_.notify_all();
}

// Changes only the pace at which run() lets frames through, not the camera's own rate. A duration
// that is not numeric stores 0, which lets each converted frame pass.
void V4L2CameraSource::setFrameDuration(const MediaTime& frameDuration) {
  frameDurationNs_ = frameDuration.isNumeric() ? frameDuration.convertScale(kHostTimeScale).value : 0;
}

// The capture loop. It leaves by stopping_ with lost empty, or by a device error with lost holding
// the reason; only the second way reports a loss at the end.
void V4L2CameraSource::run(FrameHandler onFrame, LostHandler onLost) {
  Stream* stream;
  {
    base::MutexLock lock(mutex_);
    stream = stream_.get();
  }
  static const FullRangeTables kRange;
  // True for BGRA as well, whose intermediate YUV buffer is full range.
  const bool fullRange = stream->settings.pixelFormat != PixelFormat::kYUV420BiPlanarVideoRange;
  const int width = static_cast<int>(stream->destination.fmt.pix.width);
  const int height = static_cast<int>(stream->destination.fmt.pix.height);
  int64_t lastDeliveredNs = 0;
  bool conversionFailureLogged = false;
  std::string lost;

  for (;;) {
    {
      base::MutexLock lock(mutex_);
      if (stopping_) break;
    }
    int ready = io_->waitReadable(stream->fd, kPollMilliseconds);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      lost = errnoText(errno);
      break;
    }
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (io_->ioctl(stream->fd, VIDIOC_DQBUF, &buffer) != 0) {
      int e = errno;
      // The descriptor is non-blocking, so there may be no frame to take after all; the loop then
      // goes back to waiting.
      if (e == EAGAIN || e == EINTR) continue;
      lost = errnoText(e);
      break;
    }
    // Stamped before the conversion, so decoding time does not shift the frame's time.
    const MediaTime now = captureTimeNow();
    int converted = -1;
    // An index outside the mapped buffers leaves converted at -1, and the frame is skipped like a
    // damaged one.
    if (buffer.index < stream->buffers.size()) {
      const auto& mapping = stream->buffers[buffer.index];
      converted = v4lconvert_convert(stream->convert, &stream->source, &stream->destination,
                                     static_cast<unsigned char*>(mapping.start),
                                     static_cast<int>(std::min<size_t>(buffer.bytesused, mapping.length)),
                                     stream->i420.data(), static_cast<int>(stream->i420.size()));
    }
    // The buffer goes back only now, after the converter has read it, as the driver may overwrite
    // it once queued. This happens before any skip below, or the driver would run out of buffers.
    if (io_->ioctl(stream->fd, VIDIOC_QBUF, &buffer) != 0 && isLossErrno(errno)) {
      lost = errnoText(errno);
      break;
    }
    if (converted < 0) {
      // A damaged frame (a broken JPEG, say) is skipped; the next one usually decodes.
      if (!conversionFailureLogged) {
        mediaLog("Webcam %s: a frame could not be converted (%s); skipping such frames", path_.c_str(),
                 v4lconvert_get_error_message(stream->convert));
        conversionFailureLogged = true;
      }
      continue;
    }
    const int64_t frameNs = frameDurationNs_;
    // Thins out a camera that runs faster than asked. At 15 frames a second frameNs is about 66.7
    // ms and the limit 60 ms: from a 30-per-second camera the frame after 33 ms is dropped and the
    // one after 67 ms passes. The tenth of slack keeps frames that arrive slightly early.
    if (frameNs > 0 && lastDeliveredNs != 0 && now.value - lastDeliveredNs < frameNs * 9 / 10) continue;
    lastDeliveredNs = now.value;

    auto yuv = stream->pool->createPixelBuffer();
    copyI420ToBiPlanar(stream->i420.data(), static_cast<size_t>(converted), width, height, *yuv);
    if (fullRange) {
      for (int y = 0; y < height; ++y) expandRange(yuv->baseAddressOfPlane(0) + yuv->bytesPerRowOfPlane(0) * y, width, kRange.luma);
      for (int y = 0; y < yuv->heightOfPlane(1); ++y) {
        // The second plane interleaves both chroma samples, hence two bytes for each of its
        // pixels.
        expandRange(yuv->baseAddressOfPlane(1) + yuv->bytesPerRowOfPlane(1) * y, 2 * static_cast<size_t>(yuv->widthOfPlane(1)), kRange.chroma);
      }
    }
    yuv->setAttachment(kYCbCrMatrixAttachment, kYCbCrMatrixITU_R_601_4);
    std::shared_ptr<PixelBuffer> frame = yuv;
    if (stream->bgraPool) {
      frame = stream->bgraPool->createPixelBuffer();
      convertYUVToBGRA(*yuv, *frame);
    }

    {
      base::MutexLock lock(mutex_);
      // Serves a waiting captureStill() from this same frame, before the frame handler runs.
      if (stillWanted_) {
        std::shared_ptr<PixelBuffer> photo;
        if (stillFormat_ == PixelFormat::kBGRA32) {
          // The photo gets a buffer of its own, apart from the frame handed to onFrame.
          photo = PixelBuffer::create(PixelFormat::kBGRA32, width, height);
          if (photo) convertYUVToBGRA(*yuv, *photo);
        } else {
          // The photo keeps the stream's range: both buffers then share one layout.
          photo = PixelBuffer::create(yuv->pixelFormat(), width, height);
          if (photo) {
            std::memcpy(photo->baseAddress(), yuv->baseAddress(), std::min(photo->dataSize(), yuv->dataSize()));
            photo->setAttachment(kYCbCrMatrixAttachment, kYCbCrMatrixITU_R_601_4);
          }
        }
        still_ = photo ? SampleBuffer::createVideo(photo, now, MediaTime::make(1, 30)) : nullptr;
        stillWanted_ = false;
        // Advances even when no photo could be made, so the waiter wakes at once and finds still_
        // null instead of running into its timeout.
        ++stillGeneration_;
        stillReady_.notify_all();
      }
    }
    // Called without mutex_. With no pace set, the sample is given a nominal length of 1/30 s.
    if (onFrame) onFrame(SampleBuffer::createVideo(frame, now, MediaTime::make(frameNs > 0 ? frameNs : kHostTimeScale / 30, kHostTimeScale)));
  }

  if (!lost.empty()) {
    connected_ = false;
    mediaLog("Webcam %s stopped delivering frames: %s", path_.c_str(), lost.c_str());
    {
      base::MutexLock lock(mutex_);
      // Set before onLost is called, so a waiting photo request ends and new ones are refused. The
      // stream itself stays open until stop().
      streaming_ = false;
      stillReady_.notify_all();
    }
    if (onLost) onLost(lost);
  }
}

// Posts a request and sleeps until the capture thread answers it. The photo comes at the stream's
// size, whatever size is asked for.
std::shared_ptr<SampleBuffer> V4L2CameraSource::captureStill(VideoSize, PixelFormat format, std::string* reason) {
  base::MutexLock lock(mutex_);
  if (!streaming_) {
    if (reason) *reason = "the webcam is not streaming";
    return nullptr;
  }
  // Remembered before the wait: a changed number tells that this request was answered, which
  // still_ alone cannot, as it may hold an earlier photo.
  const uint64_t generation = stillGeneration_;
  stillWanted_ = true;
  stillFormat_ = format;
  // The wait releases mutex_, which run() needs in order to answer.
  bool done = lock.waitFor(stillReady_, std::chrono::seconds(2), [&] {
    mutex_.assertHeld();  // the wait runs its predicate locked
    return stillGeneration_ != generation || !streaming_;
  });
  // If the photo arrived just before the stream ended, the number has changed and the photo is
  // still returned. Otherwise the request is withdrawn, so a later frame does not answer it.
  if (!done || stillGeneration_ == generation) {
    stillWanted_ = false;
    if (reason) *reason = done ? "the webcam stopped" : "no frame from the webcam within two seconds";
    return nullptr;
  }
  auto photo = still_;
  if (!photo && reason) *reason = "cannot make a photo buffer";
  return photo;
}

}  // namespace tessera::media
