/*
 * Checks movie files and rewrites what an interrupted recording left into a regular movie, copying
 * the samples without re-encoding them. A walk over the top-level boxes finds how much of the file
 * is usable, and the demuxer is then given only that prefix, so a cut-off tail looks like a plain
 * end of file. One packet loop serves both entry points: it counts frames, measures the span,
 * keeps two groups of pictures for a trial decode, and passes each packet to a callback that
 * either ignores it or muxes it. The rewritten movie goes to a scratch file beside the
 * destination, is synchronized, and only then is moved to its final name. The output class also
 * has a staged mode, which gathers bytes in memory and appends them to the file at each commit.
 */
#include "platform/media/MovieRepair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/media/AssetWriter.h"
#include "platform/media/internal/AVError.h"
#include "platform/media/internal/MovieFiles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace tessera::media {

using foundation::Error;

namespace internal {

// The log level is shared by the whole process, so it is changed once at most, and only downwards:
// a host that already chose a quieter level keeps it.
void quietLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  });
}

// ---- output through the file manager ----

MovieFileOutput::MovieFileOutput(std::unique_ptr<foundation::FileWriter> file, bool staged)
    : file_(std::move(file)), staged_(staged) {
  const int size = staged ? 64 * 1024 : kDirectBufferSize;
  auto* buffer = static_cast<unsigned char*>(av_malloc(size));
  // A failed allocation leaves context_ null. The constructor cannot report it, so commit() turns
  // it into an error and remuxIntoScratch tests context() before muxing.
  if (!buffer) return;
  context_ = avio_alloc_context(buffer, size, 1, this, nullptr, &MovieFileOutput::writePacket,
                                staged ? nullptr : &MovieFileOutput::seek);
  if (!context_) {
    av_free(buffer);
    return;
  }
  // A fragmented movie is written front to back; the regular layout goes
  // back to its sizes once the samples are in.
  context_->seekable = staged ? 0 : AVIO_SEEKABLE_NORMAL;
}

// The buffer is freed through the context, because the library may have replaced the one the
// constructor allocated, and avio_context_free does not release it. Nothing is flushed here: bytes
// still buffered are lost unless commit() ran first.
MovieFileOutput::~MovieFileOutput() {
  if (context_) {
    av_freep(&context_->buffer);
    avio_context_free(&context_);
  }
}

int MovieFileOutput::writePacket(void* opaque, uint8_t* bytes, int size) {
  auto* self = static_cast<MovieFileOutput*>(opaque);
  // A failure is sticky: once one write has failed, later calls are refused, so failure_ keeps the
  // first cause and nothing is written after a gap.
  if (self->failure_) return AVERROR(EIO);
  if (self->staged_) {
    // Staged bytes reach only memory here; commit() appends them to the file as one block.
    self->staging_.insert(self->staging_.end(), bytes, bytes + size);
    return size;
  }
  Error error;
  if (!self->file_->write(self->position_, bytes, static_cast<size_t>(size), &error)) {
    self->failure_ = error;
    const std::shared_ptr<const Error>& cause = error.underlyingError();
    // A positive code on the underlying error is passed on as an errno, so that FFmpeg reports the
    // real cause; without one it becomes EIO.
    return cause && cause->code() > 0 ? AVERROR(static_cast<int>(cause->code())) : AVERROR(EIO);
  }
  self->position_ += static_cast<uint64_t>(size);
  // length_ is a high-water mark. If 1000 bytes are written and the muxer seeks back to 40 to
  // patch 8 of them, position_ becomes 48 while length_ stays 1000.
  if (self->position_ > self->length_) self->length_ = self->position_;
  return size;
}

namespace {

// An AVIO seek over a file of `length` bytes read or written at *position.
int64_t seekWithin(uint64_t* position, uint64_t length, int64_t offset, int whence) {
  // AVSEEK_FORCE is a flag bit that may be combined with the mode, so it has to be cleared before
  // the comparisons below.
  whence &= ~AVSEEK_FORCE;
  // A size query answers without moving the position.
  if (whence == AVSEEK_SIZE) return static_cast<int64_t>(length);
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
  const int64_t base = whence == SEEK_CUR   ? static_cast<int64_t>(*position)
                       : whence == SEEK_END ? static_cast<int64_t>(length)
                                            : 0;
  // A target before the start is refused and leaves the position as it was; one past the end is
  // allowed. With a length of 100, SEEK_END and -8 give 92.
  if (base + offset < 0) return AVERROR(EINVAL);
  *position = static_cast<uint64_t>(base + offset);
  return static_cast<int64_t>(*position);
}

}  // namespace

int64_t MovieFileOutput::seek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<MovieFileOutput*>(opaque);
  return seekWithin(&self->position_, self->length_, offset, whence);
}

bool MovieFileOutput::commit(Error* error) {
  if (!context_) return foundation::setError(error, Error::withDescription(kAssetWriterErrorDomain,
                                                                           kAssetWriterFileWriteError,
                                                                           "Out of memory for the movie file"));
  // The flush runs writePacket, which can set failure_ or add to staging_, so both are looked at
  // only afterwards.
  avio_flush(context_);
  if (!failure_ && staged_ && !staging_.empty()) {
    Error failed;
    // The staged bytes go in as a single write at the current end. length_ moves and staging_ is
    // emptied only when that succeeds; a failure is remembered, and later commits report it again.
    if (file_->write(length_, staging_.data(), staging_.size(), &failed)) {
      length_ += staging_.size();
      staging_.clear();
    } else {
      failure_ = failed;
    }
  }
  if (failure_) return foundation::setError(error, *failure_);
  return true;
}

bool MovieFileOutput::synchronize(Error* error) {
  // Committing first matters: bytes still in the AVIO buffer or in staging_ would otherwise not be
  // covered by the sync.
  if (!commit(error)) return false;
  Error failed;
  if (!file_->synchronize(&failed)) {
    failure_ = failed;
    return foundation::setError(error, failed);
  }
  return true;
}

// ---- the layout of what is on disk ----

namespace {

// Each byte is widened to 32 bits before its shift; as a plain int, a first byte of 0x80 or more
// would be shifted into the sign bit. Bytes 00 00 01 08 give 264.
uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// A file opened to read without following a link or waiting on a FIFO; -1
// when it is no regular file.
int openRegularFile(const std::string& path, uint64_t* size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  // The check is made on the open descriptor, not on the path, so it describes the very file that
  // will be read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  *size = static_cast<uint64_t>(info.st_size);
  // The caller owns the descriptor and has to close it.
  return fd;
}

}  // namespace

// Walks the top-level boxes and records the end of the longest usable prefix. Example: moov ends
// at 1000, a moof and its mdat end at 5000, the next moof ends at 5300 and its mdat is cut off.
// The walk stops there with one fragment and a usableLength of 5000, which leaves out the orphaned
// moof too. A file that cannot be opened returns with readable still false.
MovieLayout readMovieLayout(const std::string& path) {
  MovieLayout layout;
  uint64_t size = 0;
  const int fd = openRegularFile(path, &size);
  if (fd < 0) return layout;
  layout.readable = true;
  bool header = false;      // the movie header (moov) is whole
  bool fragmentOpen = false;  // a fragment header waits for its data
  uint64_t at = 0;
  while (at + 8 <= size) {
    uint8_t head[16];
    // Sixteen bytes are requested to have a 64-bit size at hand, but eight are enough for an
    // ordinary box; near the end of the file fewer than sixteen may come back.
    if (::pread(fd, head, 16, static_cast<off_t>(at)) < 8) break;
    uint64_t boxSize = bigEndian32(head);
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    // A 32-bit size of 1 means that the real size follows the type as 64 bits.
    if (boxSize == 1) {
      if (at + 16 > size) break;
      boxSize = (uint64_t{bigEndian32(head + 8)} << 32) | bigEndian32(head + 12);
    } else if (boxSize == 0) {
      boxSize = size - at;  // to the end of the file
    }
    // The size counts the box's own header, so anything below 8 is invalid and could not be
    // stepped over properly. Comparing with size - at, not adding boxSize to at, keeps a huge
    // 64-bit size from overflowing.
    if (boxSize < 8 || boxSize > size - at) break;  // cut off (or not a box at all)
    at += boxSize;
    if (type == "moov") {
      header = true;
    } else if (type == "moof") {
      layout.fragmented = true;
      fragmentOpen = true;
    } else if (type == "mdat" && fragmentOpen) {
      // A fragment counts only when its data box is whole as well, and clearing the flag ties one
      // mdat to one moof.
      fragmentOpen = false;
      ++layout.fragments;
      if (header) layout.usableLength = at;
    } else if (type == "mdat" && !layout.fragmented && header) {
      // This is the regular layout with its header in front: the usable part grows to the end of
      // the data.
      layout.usableLength = at;
    }
    // With the header at the end of a regular movie, this takes in the data before it. In a
    // fragmented file the moov ahead of the first moof makes the prefix up to its own end usable,
    // and whole fragments then extend it.
    if (type == "moov" && !layout.fragmented) layout.usableLength = at;
  }
  ::close(fd);
  // Without a moov nothing describes the tracks, so no part of the file can be used.
  if (!header) layout.usableLength = 0;
  // A regular movie is whole only with its header and every sample's data:
  // one whose data box is cut off lost the samples it points into.
  if (!layout.fragmented && layout.usableLength > 0 && at < size) layout.usableLength = 0;
  return layout;
}

// ---- input: the usable part of a file ----

namespace {

// Presents the first `length` bytes of the descriptor as if they were the whole file. The position
// is kept here and handed to pread, so the descriptor's own offset plays no part.
struct BoundedInput {
  int fd = -1;
  uint64_t length = 0;
  uint64_t position = 0;

  static int read(void* opaque, uint8_t* bytes, int size) {
    auto* self = static_cast<BoundedInput*>(opaque);
    // FFmpeg expects AVERROR_EOF at the end, not a count of zero.
    if (self->position >= self->length) return AVERROR_EOF;
    const uint64_t left = self->length - self->position;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(size)));
    ssize_t got;
    do {
      got = ::pread(self->fd, bytes, want, static_cast<off_t>(self->position));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(errno);
    // The file ended before the length measured earlier, so it was shortened in the meantime; this
    // is treated as an ordinary end.
    if (got == 0) return AVERROR_EOF;
    self->position += static_cast<uint64_t>(got);
    return static_cast<int>(got);
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<BoundedInput*>(opaque);
    return seekWithin(&self->position, self->length, offset, whence);
  }
};

// The container of the usable part of a file, opened and its streams read;
// what is wrong in a few words otherwise.
class OpenMovie {
 public:
  // Every early return sets why_, which is what ok() tests, and the destructor releases whatever
  // had been created by then.
  explicit OpenMovie(const std::string& path) {
    layout_ = readMovieLayout(path);
    if (!layout_.readable) {
      why_ = "cannot be read";
      return;
    }
    if (layout_.usableLength == 0) {
      why_ = layout_.fragmented ? "holds no complete second of a movie" : "holds no movie";
      return;
    }
    uint64_t size = 0;
    input_.fd = openRegularFile(path, &size);
    if (input_.fd < 0) {
      why_ = "cannot be read";
      return;
    }
    // The layout was read through another descriptor, so the smaller length is used in case the
    // file shrank in between.
    input_.length = std::min(size, layout_.usableLength);
    constexpr int kBufferSize = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    io_ = buffer ? avio_alloc_context(buffer, kBufferSize, 0, &input_, &BoundedInput::read, nullptr,
                                      &BoundedInput::seek)
                 : nullptr;
    format_ = avformat_alloc_context();
    if (!io_ || !format_) {
      // The buffer belongs to the context only once that exists; until then it has to be freed
      // here.
      if (!io_) av_free(buffer);
      why_ = "cannot be read: out of memory";
      return;
    }
    format_->pb = io_;
    // Tells FFmpeg that the I/O context is the caller's, so closing the input leaves io_ for the
    // destructor to free.
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    const AVInputFormat* mov = av_find_input_format("mov");
    if (avformat_open_input(&format_, nullptr, mov, nullptr) < 0) {
      why_ = "the header is damaged";
      return;  // avformat_open_input freed the context
    }
    if (avformat_find_stream_info(format_, nullptr) < 0) {
      why_ = "the header is damaged";
      return;
    }
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVCodecParameters* parameters = format_->streams[i]->codecpar;
      // The first H.264 stream is the one whose frames are counted and decoded; further video
      // streams are not.
      if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && parameters->codec_id == AV_CODEC_ID_H264 && video_ < 0) {
        video_ = static_cast<int>(i);
      }
    }
    if (video_ < 0) why_ = "holds no H.264 pictures";
  }
  // The order follows the dependencies: the demuxer reads through io_, and io_ reads from the
  // descriptor.
  ~OpenMovie() {
    if (format_) avformat_close_input(&format_);
    if (io_) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    if (input_.fd >= 0) ::close(input_.fd);
  }
  // A copy would free the same contexts twice, and io_ holds the address of this object's own
  // input_.
  OpenMovie(const OpenMovie&) = delete;
  OpenMovie& operator=(const OpenMovie&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  AVFormatContext* format() const { return format_; }
  int video() const { return video_; }
  const MovieLayout& layout() const { return layout_; }
  // The major brand of the file type box ("qt  " for the movie container).
  bool isQuickTime() const {
    AVDictionaryEntry* brand = av_dict_get(format_->metadata, "major_brand", nullptr, 0);
    return brand && std::strncmp(brand->value, "qt", 2) == 0;
  }

 private:
  MovieLayout layout_;
  BoundedInput input_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  int video_ = -1;
  std::string why_;
};

// The span of the packets seen, over every stream, in seconds.
class Span {
 public:
  void add(const AVPacket* packet, AVRational timeBase) {
    // A packet without a presentation time cannot be placed, so it does not affect the span.
    if (packet->pts == AV_NOPTS_VALUE) return;
    const double start = static_cast<double>(packet->pts) * av_q2d(timeBase);
    // A missing or negative duration counts as zero. On a time base of 1/600, a pts of 1200 with a
    // duration of 300 covers 2.0 to 2.5 seconds.
    const double end = static_cast<double>(packet->pts + std::max<int64_t>(packet->duration, 0)) * av_q2d(timeBase);
    if (!seen_ || start < first_) first_ = start;
    if (!seen_ || end > last_) last_ = end;
    seen_ = true;
  }
  double seconds() const { return seen_ ? last_ - first_ : 0; }

 private:
  bool seen_ = false;
  double first_ = 0;
  double last_ = 0;
};

// Decodes the packets given (a keyframe first); true when a picture comes.
class PictureCheck {
 public:
  // A setup step that fails leaves codec_ or frame_ null, and decode() then reports no pictures,
  // so a missing decoder looks the same as pictures that do not decode.
  explicit PictureCheck(const AVCodecParameters* parameters) {
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder) return;
    codec_ = avcodec_alloc_context3(decoder);
    if (!codec_ || avcodec_parameters_to_context(codec_, parameters) < 0) return;
    codec_->thread_count = 1;
    if (avcodec_open2(codec_, decoder, nullptr) < 0) avcodec_free_context(&codec_);
    frame_ = av_frame_alloc();
  }
  ~PictureCheck() {
    avcodec_free_context(&codec_);
    av_frame_free(&frame_);
  }
  PictureCheck(const PictureCheck&) = delete;
  PictureCheck& operator=(const PictureCheck&) = delete;

  // Decodes every packet and drains the decoder; pictures that came out.
  int decode(const std::vector<AVPacket*>& packets) {
    if (!codec_ || !frame_) return 0;
    int pictures = 0;
    // Draining at the end of a call leaves the decoder refusing input; the flush resets it, so one
    // object can decode the first group and then the last.
    avcodec_flush_buffers(codec_);
    auto receive = [&] {
      while (avcodec_receive_frame(codec_, frame_) == 0) {
        ++pictures;
        av_frame_unref(frame_);
      }
    };
    for (AVPacket* packet : packets) {
      // A refused packet ends the attempt, and only the pictures already received count.
      if (avcodec_send_packet(codec_, packet) < 0) return pictures;
      receive();
    }
    // A null packet starts draining. Decoders may hold pictures back for reordering, so a short
    // group could otherwise seem to yield none.
    avcodec_send_packet(codec_, nullptr);
    receive();
    return pictures;
  }

 private:
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
};

void freePackets(std::vector<AVPacket*>& packets) {
  for (AVPacket*& packet : packets) av_packet_free(&packet);
  packets.clear();
}

// Reads every packet of the open movie; `each` sees each one (of any
// stream). Counts the frames and span; keeps the first and the last group
// of pictures (from a keyframe) to decode. False when a read fails before
// the end.
struct Reading {
  int videoFrames = 0;
  Span span;
  // Holds at most two packets, the first keyframe and the video packet after it; both groups own
  // clones, which the destructor frees.
  std::vector<AVPacket*> firstGroup;
  std::vector<AVPacket*> lastGroup;
  // Set only when the demuxer reports the end; a read error, or a callback that stops early,
  // leaves it false.
  bool readToEnd = false;
  ~Reading() {
    freePackets(firstGroup);
    freePackets(lastGroup);
  }
};

// Reads every packet of the open movie, in file order, each with its
// duration (the demuxer leaves a fragment's pictures without one: the next
// picture's time tells it, and the track's end the last one's); `each` sees
// each packet and answers whether to go on. Counts the frames and the span,
// and keeps the first and the last group of pictures (from a keyframe) for
// a decode.
template <typename Each>
void readPackets(OpenMovie& movie, Reading& reading, Each&& each) {
  AVFormatContext* format = movie.format();
  // One packet per stream is held back, because its duration may only be known when the next
  // packet of that stream arrives.
  std::vector<AVPacket*> held(format->nb_streams, nullptr);
  std::vector<int64_t> shortest(format->nb_streams, 0);
  bool goOn = true;
  // Takes ownership of the packet and frees it at the end.
  auto hand = [&](AVPacket* packet) {
    AVStream* stream = format->streams[packet->stream_index];
    // Remembers the stream's shortest positive duration, the last resort for its final packet.
    if (packet->duration > 0 &&
        (shortest[packet->stream_index] == 0 || packet->duration < shortest[packet->stream_index])) {
      shortest[packet->stream_index] = packet->duration;
    }
    // The span and the clones below must be taken before the callback runs, since the callback may
    // rescale the timestamps, change the stream index and give the data away.
    reading.span.add(packet, stream->time_base);
    if (packet->stream_index == movie.video()) {
      ++reading.videoFrames;
      const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      // An empty group waits for a keyframe; after that one more packet is accepted, whatever its
      // kind.
      if (reading.firstGroup.empty() ? key : reading.firstGroup.size() < 2) {
        reading.firstGroup.push_back(av_packet_clone(packet));
      }
      // Each keyframe starts the group afresh, so at the end it holds the last keyframe and all
      // video packets after it.
      if (key) freePackets(reading.lastGroup);
      reading.lastGroup.push_back(av_packet_clone(packet));
    }
    // After a refusal the callback is not called again, but packets still held are counted and
    // freed.
    if (goOn) goOn = each(packet, stream);
    av_packet_free(&packet);
  };
  AVPacket* packet = av_packet_alloc();
  while (packet && goOn) {
    const int result = av_read_frame(format, packet);
    if (result == AVERROR_EOF) reading.readToEnd = true;
    if (result < 0) break;
    AVPacket*& before = held[packet->stream_index];
    if (before) {
      if (before->duration <= 0 && packet->dts != AV_NOPTS_VALUE && before->dts != AV_NOPTS_VALUE) {
        // Decode times are used because they rise in file order, while presentation times can jump
        // back with reordered pictures. Times of 3000 and 3040 give 40.
        before->duration = packet->dts - before->dts;
      }
      hand(before);
    }
    // hand() has just freed the packet this slot pointed to, so the slot has to be refilled before
    // anything else reads it.
    before = av_packet_clone(packet);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  for (AVPacket* last : held) {
    if (!last) continue;
    if (last->duration <= 0) {
      AVStream* stream = format->streams[last->stream_index];
      const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
      const int64_t end = stream->duration > 0 ? start + stream->duration : AV_NOPTS_VALUE;
      // The last packet lasts until the end of its track: with a start of 0, a track duration of
      // 90000 and a dts of 87000 it gets 3000. If that end is unknown or not later, the shortest
      // duration seen is used, which may be zero.
      last->duration = end != AV_NOPTS_VALUE && last->dts != AV_NOPTS_VALUE && end > last->dts
                           ? end - last->dts
                           : shortest[last->stream_index];
    }
    hand(last);
  }
}

// Whether the pictures read decode: the first and the last group.
std::string picturesFault(OpenMovie& movie, const Reading& reading) {
  if (reading.videoFrames == 0) return "holds no pictures";
  PictureCheck check(movie.format()->streams[movie.video()]->codecpar);
  // Both ends have to yield at least one picture; the groups between them are not decoded.
  if (check.decode(reading.firstGroup) == 0 || check.decode(reading.lastGroup) == 0) {
    return "its pictures do not decode";
  }
  return {};
}

std::string randomLetters(size_t count) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string letters(count, 'x');
  // The array's size includes its terminating null, so one is subtracted to keep that out of the
  // names.
  for (char& c : letters) c = kLetters[random() % (sizeof kLetters - 1)];
  return letters;
}

Error repairError(const std::string& description, const std::string& path) {
  return Error::withDescription(kAssetWriterErrorDomain, kAssetWriterFileWriteError, description + " (" + path + ")");
}

}  // namespace

const foundation::OwnNames& writerFileNames() {
  // Built on first use and never destroyed, so the reference remains valid even while the program
  // exits.
  static const auto* own = new foundation::OwnNames(foundation::OwnNames("the movie writer's files").parsedBy(
      [](std::string_view name) { return isAssetWriterTemporaryFileName(std::string(name)); }));
  return *own;
}

// ".<name>.tmp-", the fixed part of a scratch file's name beside path. Built
// by appending: GCC 12 reads "." + std::string(...) at -O3 as a copy that
// may overlap itself (-Wrestrict), which it never does.
static std::string scratchPrefixBeside(const std::string& path) {
  std::string prefix(1, '.');
  prefix.append(foundation::lastPathComponent(path));
  prefix.append(".tmp-");
  return prefix;
}

// Uses the same prefix function as createScratchBeside. The two must stay in step, because these
// are the names given to removeOwnFile when a scratch is cleaned up.
foundation::OwnNames scratchNamesBeside(const std::string& path) {
  return foundation::OwnNames("the movie's folder").shaped(scratchPrefixBeside(path), foundation::mkstempPart(), "");
}

std::unique_ptr<foundation::FileWriter> createScratchBeside(foundation::FileManager& files, const std::string& path,
                                                            Error* error) {
  // Staying in the destination's folder lets the finished scratch take its name by a move within
  // that folder. A bare file name has no folder part, hence the "." below.
  const std::string folder = foundation::deletingLastPathComponent(path);
  Error failed;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string candidate = foundation::appendingPathComponent(
        folder.empty() ? "." : folder, scratchPrefixBeside(path) + randomLetters(6));
    if (auto file = files.createFile(candidate, 0600, &failed)) return file;
    // Only a name collision is worth another random name; any other failure would recur, so it
    // ends the loop and is reported.
    if (failed.code() != foundation::kFileExistsError) break;
  }
  foundation::setError(error, failed);
  return nullptr;
}

// There are three outcomes: holdsMovie with *scratch set and the file left to the caller, why when
// the source is at fault, or error when writing failed. *scratch is untouched in the last two, and
// no scratch is handed over.
MovieRepair remuxIntoScratch(foundation::FileManager& files, const std::string& source, const std::string& beside,
                             std::string* scratch) {
  MovieRepair repair;
  OpenMovie movie(source);
  if (!movie.ok()) {
    repair.why = movie.why();
    return repair;
  }
  Error error;
  std::unique_ptr<foundation::FileWriter> file = createScratchBeside(files, beside, &error);
  if (!file) {
    repair.error = error;
    return repair;
  }
  // The path is copied first, because the writer is moved into the output on the next line.
  const std::string scratchPath = file->path();
  MovieFileOutput output(std::move(file), false);
  AVFormatContext* out = nullptr;
  avformat_alloc_output_context2(&out, nullptr, movie.isQuickTime() ? "mov" : "mp4", nullptr);
  // Maps source stream indexes to output ones; -1 marks a stream that is not copied, which is any
  // that is neither video nor audio.
  std::vector<int> streamMap(movie.format()->nb_streams, -1);
  bool ok = out && output.context();
  if (ok) {
    out->pb = output.context();
    out->flags |= AVFMT_FLAG_CUSTOM_IO;
    out->flush_packets = 0;  // a write a buffer-full, not one a sample
    av_dict_copy(&out->metadata, movie.format()->metadata, 0);
    // The brands are the muxer's to write.
    av_dict_set(&out->metadata, "major_brand", nullptr, 0);
    av_dict_set(&out->metadata, "minor_version", nullptr, 0);
    av_dict_set(&out->metadata, "compatible_brands", nullptr, 0);
  }
  for (unsigned i = 0; ok && i < movie.format()->nb_streams; ++i) {
    AVStream* in = movie.format()->streams[i];
    const AVMediaType type = in->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
    AVStream* copy = avformat_new_stream(out, nullptr);
    ok = copy && avcodec_parameters_copy(copy->codecpar, in->codecpar) >= 0;
    if (!ok) break;
    // The source's tag may not suit the output container; zero lets the muxer choose.
    copy->codecpar->codec_tag = 0;
    // This is only a request: writing the header may settle on another time base, which is why
    // each packet is rescaled below.
    copy->time_base = in->time_base;
    // Stream side data can carry things such as a display matrix, without which a rotated movie
    // would play unrotated.
    for (int s = 0; s < in->nb_side_data; ++s) {
      uint8_t* data = av_stream_new_side_data(copy, in->side_data[s].type, in->side_data[s].size);
      if (data) std::memcpy(data, in->side_data[s].data, in->side_data[s].size);
    }
    av_dict_copy(&copy->metadata, in->metadata, 0);
    streamMap[i] = copy->index;
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "use_metadata_tags", 0);
  // A setup step that failed is reported as out of memory, and everything that depends on a
  // written header is then skipped.
  int result = ok ? avformat_write_header(out, &options) : AVERROR(ENOMEM);
  av_dict_free(&options);
  Reading reading;
  if (result >= 0) {
    // Changes each packet in place for the output. `result` is captured by reference, so a failed
    // write both stops the reading and decides the outcome below.
    readPackets(movie, reading, [&](AVPacket* packet, AVStream* in) {
      const int target = streamMap[packet->stream_index];
      if (target < 0) return true;
      av_packet_rescale_ts(packet, in->time_base, out->streams[target]->time_base);
      packet->stream_index = target;
      packet->pos = -1;
      // The muxer takes over the packet's data and leaves it blank, so the free in readPackets
      // releases only the empty packet.
      result = av_interleaved_write_frame(out, packet);
      return result >= 0;
    });
  }
  // The trial decode comes before the trailer, so a source whose pictures fail is never completed
  // into a movie.
  const std::string fault = result >= 0 ? picturesFault(movie, reading) : std::string();
  if (result >= 0 && fault.empty()) result = av_write_trailer(out);
  if (out) avformat_free_context(out);
  // Synchronizing also flushes the AVIO buffer, so it has to follow the trailer. Freeing the muxer
  // first is fine, because `output` owns the I/O context.
  if (result >= 0 && fault.empty() && output.synchronize(&error)) {
    repair.holdsMovie = true;
    repair.seconds = reading.span.seconds();
    *scratch = scratchPath;
    return repair;
  }
  // The most telling cause wins: a fault in the source, then the file's own write error, and only
  // then FFmpeg's result code.
  if (!fault.empty()) {
    repair.why = fault;
  } else if (output.failure()) {
    repair.error = *output.failure();
  } else {
    repair.error = repairError("Could not write the movie: " + avErrorText(result), scratchPath);
  }
  // What was written is no movie: the scratch goes.
  foundation::removeOwnFile(files, scratchPath, scratchNamesBeside(beside));
  return repair;
}

}  // namespace internal

MovieCheck checkMovieFile(const std::string& path) {
  internal::quietLibraryLogs();
  MovieCheck check;
  internal::OpenMovie movie(path);
  if (!movie.ok()) {
    check.why = movie.why();
    return check;
  }
  internal::Reading reading;
  // Nothing is written here; the callback only keeps the loop going so that every packet is
  // counted.
  internal::readPackets(movie, reading, [](AVPacket*, AVStream*) { return true; });
  check.videoFrames = reading.videoFrames;
  check.seconds = reading.span.seconds();
  check.why = internal::picturesFault(movie, reading);
  // Damage to the samples is reported only when no picture fault was found. The frames and seconds
  // read so far are filled in either way.
  if (check.why.empty() && !reading.readToEnd) check.why = "its samples are damaged";
  check.isMovie = check.why.empty();
  return check;
}

MovieRepair finishInterruptedMovie(foundation::FileManager& files, const std::string& source,
                                   const std::string& destination) {
  internal::quietLibraryLogs();
  std::string scratch;
  MovieRepair repair = internal::remuxIntoScratch(files, source, destination, &scratch);
  // remuxIntoScratch has already removed its scratch in this case, so there is nothing to clean
  // up.
  if (!repair.holdsMovie) return repair;
  Error error;
  // The destination gets its name only now, after the data is synchronized. If the move fails, the
  // scratch is removed and the success fields are taken back, so that error alone describes the
  // result.
  if (!files.moveItem(scratch, destination, &error)) {
    foundation::removeOwnFile(files, scratch, internal::scratchNamesBeside(destination));
    repair.holdsMovie = false;
    repair.seconds = 0;
    repair.error = error;
  }
  return repair;
}

}  // namespace tessera::media
