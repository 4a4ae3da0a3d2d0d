#include "platform/media/AssetWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/foundation/OwnFiles.h"

#include "platform/foundation/FileManager.h"

#include "platform/media/AssetWriterInput.h"
#include "platform/media/AssetWriterSettings.h"
#include "platform/media/internal/AVError.h"
#include "platform/media/internal/AssetWriterInternal.h"
#include "platform/media/internal/MediaLog.h"
#include "platform/media/internal/MovieFiles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace tessera::media {

using foundation::Error;
using foundation::Value;

namespace {

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The tkhd matrix layout: a, b, c, d and the translation in 16.16 fixed
// point, the projection column in 2.30; the track matrix is the transform
// itself, so a player turns the frames exactly as the transform says.
void storeDisplayMatrix(const AffineTransform& t, int32_t matrix[9]) {
  auto fixed16 = [](double v) { return static_cast<int32_t>(std::lround(v * 65536.0)); };
  matrix[0] = fixed16(t.a);
  matrix[1] = fixed16(t.b);
  matrix[2] = 0;
  matrix[3] = fixed16(t.c);
  matrix[4] = fixed16(t.d);
  matrix[5] = 0;
  matrix[6] = fixed16(t.tx);
  matrix[7] = fixed16(t.ty);
  matrix[8] = 1 << 30;
}

// The file error of an FFmpeg result, with the system's errno as the
// underlying error when the result carries one (AVERROR(errno) is -errno), so
// an owner can tell a full disk from a read-only one.
Error fileWriteError(const std::string& description, int result, const std::string& path) {
  Error error = assetWriterError(kAssetWriterFileWriteError, description + avErrorText(result), path);
  if (result < 0 && result > -4096) error.setUnderlyingError(Error(foundation::kPosixErrorDomain, -result));
  return error;
}

// A file manager's failure as the writer's: its description, and its
// underlying errno.
Error fileWriteErrorFrom(const std::string& description, const Error& cause, const std::string& path) {
  Error error = assetWriterError(kAssetWriterFileWriteError, description + cause.localizedDescription(), path);
  if (cause.underlyingError()) {
    error.setUnderlyingError(*cause.underlyingError());
  } else {
    error.setUnderlyingError(cause);
  }
  return error;
}

// The fragmenting is the writer's own: a fragment ends before each keyframe
// the video encoder is asked for about every fragment span. The header
// holds no samples (each fragment indexes its own); it waits for the first
// fragment, which tells where each track starts, and goes to disk with it,
// so the file reads as a movie from its first complete fragment on.
constexpr const char* kFragmentedMovieFlags = "frag_custom+empty_moov+delay_moov+default_base_moof";

// Six letters and digits, as mkstemp would pick them.
std::string randomSuffix() {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string suffix(6, 'x');
  for (char& c : suffix) c = kLetters[random() % (sizeof kLetters - 1)];
  return suffix;
}

}  // namespace

bool isAssetWriterTemporaryFileName(const std::string& name) {
  // ".Movie.m4v.Ab12Cd": a hidden movie name and six letters or digits.
  if (name.size() < 9 || name[0] != '.') return false;
  const size_t dot = name.rfind('.');
  if (dot == 0 || name.size() - dot != 7) return false;
  for (size_t i = dot + 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  const std::string movie = name.substr(1, dot - 1);
  for (const char* extension : {".m4v", ".mov", ".mp4"}) {
    if (movie.size() > 4 && movie.compare(movie.size() - 4, 4, extension) == 0) return true;
  }
  return false;
}

bool isAssetWriterTemporaryFileName(const std::string& name, const std::string& destinationName) {
  return isAssetWriterTemporaryFileName(name) && name.size() == destinationName.size() + 8 &&
         name.compare(1, destinationName.size(), destinationName) == 0;
}

Error assetWriterError(AssetWriterErrorCode code, const std::string& description, const std::string& path) {
  Value info = Value::dictionary({{foundation::kLocalizedDescriptionKey, description}});
  if (!path.empty()) info.set(foundation::kFilePathErrorKey, path);
  return Error(kAssetWriterErrorDomain, code, info);
}

// ---- Impl ----

AssetWriter::Impl::~Impl() {
  // Normally torn down on the queue already; this catches a writer dropped
  // before it ever started.
  teardownOnQueue();
}

MediaTime AssetWriter::Impl::sessionStartTime() const {
  base::MutexLock lock(mutex);
  return sessionStart;
}

void AssetWriter::Impl::notifyInputs() {
  std::vector<std::shared_ptr<AssetWriterInput>> all;
  {
    base::MutexLock lock(mutex);
    all = inputs;
  }
  for (auto& input : all) input->impl().notify();
}

bool AssetWriter::Impl::writePacket(AVPacket* packet, AVStream* target, AVCodecContext* codec, bool startsFragment) {
  if (!format || !isWriting()) {
    av_packet_unref(packet);
    return false;
  }
  // A failed fragment tears the encoders down, and with them the packet
  // when it is an encoder's own: it is not touched again.
  if (startsFragment && packetsWritten > 0 && !writeFragment()) return false;
  packet->stream_index = target->index;
  av_packet_rescale_ts(packet, codec->time_base, target->time_base);
  int result = av_interleaved_write_frame(format, packet);
  ++packetsWritten;
  if (result < 0) {
    failOnQueue(fileWriteError("Could not write the movie data: ", result, path));
    return false;
  }
  return true;
}

bool AssetWriter::Impl::writeFragment() {
  // Everything the interleaver holds belongs before the cut: the fragment
  // then ends with every track at about the same time.
  int result = av_interleaved_write_frame(format, nullptr);
  if (result >= 0) result = av_write_frame(format, nullptr);
  // The first cut writes the header alone (it waited to learn where each
  // track starts); the fragment follows it in the same piece.
  if (result >= 0 && fragmentsWritten == 0) result = av_write_frame(format, nullptr);
  Error failure;
  if (result < 0 && !output->failure()) {
    failOnQueue(fileWriteError("Could not write the movie data: ", result, path));
    return false;
  }
  if (result < 0 || !output->synchronize(&failure)) {
    failOnQueue(fileWriteErrorFrom("Could not write the movie data: ",
                                   output->failure() ? *output->failure() : failure, path));
    return false;
  }
  ++fragmentsWritten;
  return true;
}

void AssetWriter::Impl::failOnQueue(Error failure) {
  {
    base::MutexLock lock(mutex);
    if (!error) error = std::move(failure);
  }
  status.store(AssetWriterStatus::Failed);
  teardownOnQueue();
  notifyInputs();
}

void AssetWriter::Impl::teardownOnQueue() {
  std::vector<std::shared_ptr<AssetWriterInput>> all;
  {
    base::MutexLock lock(mutex);
    all = inputs;
  }
  for (auto& input : all) input->impl().closeEncoder();
  if (format) {
    avformat_free_context(format);  // its I/O is the output's
    format = nullptr;
  }
  output.reset();
  reservedFile.reset();
  if (!temporaryFileExists) return;
  temporaryFileExists = false;
  if (fragmentsWritten > 0) {
    // Recorded seconds are a movie: they stay for the next launch to finish.
    const std::string kept = "The recorded part of the movie (whole fragments: " + std::to_string(fragmentsWritten) +
                             ") stays in " + temporaryPath + " for the next launch to finish";
    mediaLog("%s.", kept.c_str());
    base::MutexLock lock(mutex);
    if (error) {
      Value info = error->userInfo();
      info.set(foundation::kLocalizedDescriptionKey, error->localizedDescription() + ". " + kept);
      Error updated(error->domain(), error->code(), info);
      if (error->underlyingError()) updated.setUnderlyingError(*error->underlyingError());
      error = updated;
    }
    return;
  }
  foundation::removeOwnFile(*files, temporaryPath, internal::writerFileNames());
}

void AssetWriter::Impl::runOnQueueAndWait(const std::function<void()>& block) {
  if (queue->isCurrent()) {
    block();
  } else {
    queue->sync(block);
  }
}

// ---- AssetWriter ----

std::shared_ptr<AssetWriter> AssetWriter::create(const std::string& path, const std::string& fileType,
                                                 Error* error) {
  internal::quietLibraryLogs();
  if (fileType != kFileTypeMovie && fileType != kFileTypeMPEG4) {
    return foundation::setError(
               error, assetWriterError(kAssetWriterUnsupportedFileTypeError,
                                       "Unsupported movie file type \"" + fileType + "\"", path)),
           nullptr;
  }
  if (path.empty() || path.back() == '/') {
    return foundation::setError(error, assetWriterError(kAssetWriterInvalidPathError,
                                                        "The movie path does not name a file", path)),
           nullptr;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return foundation::setError(error, assetWriterError(kAssetWriterInvalidPathError,
                                                        "The movie path names a folder", path)),
           nullptr;
  }
  // Reserving the temporary file now finds a missing or read-only folder
  // before anything is recorded. It goes through the file manager, the one
  // seam to the disk, so a test can make the folder refuse it, and every
  // piece of the movie is written through the writer it gives.
  auto files = foundation::FileManager::defaultManager();
  std::unique_ptr<foundation::FileWriter> reserved;
  foundation::Error cause;
  for (int attempt = 0; attempt < 8 && !reserved; ++attempt) {
    const std::string candidate = folderOf(path) + "/." + baseNameOf(path) + "." + randomSuffix();
    reserved = files->createFile(candidate, 0600, &cause);
    if (!reserved && cause.code() != foundation::kFileExistsError) break;
  }
  if (!reserved) {
    Error failure = assetWriterError(kAssetWriterInvalidPathError,
                                     "Cannot create the movie in folder \"" + folderOf(path) + "\": " +
                                         cause.localizedDescription(),
                                     path);
    failure.setUnderlyingError(cause);
    return foundation::setError(error, failure), nullptr;
  }
  const std::string temporaryPath = reserved->path();

  auto impl = std::make_shared<Impl>();
  impl->path = path;
  impl->temporaryPath = temporaryPath;
  impl->temporaryFileExists = true;
  impl->files = std::move(files);
  impl->reservedFile = std::move(reserved);
  impl->fileType = fileType;
  impl->queue = dispatch::Queue::createSerial("tessera.media.AssetWriter");
  return std::shared_ptr<AssetWriter>(new AssetWriter(std::move(impl)));
}

AssetWriter::AssetWriter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AssetWriter::~AssetWriter() {
  // A writer dropped while unfinished leaves nothing behind; a finish in
  // progress keeps the shared state alive and completes on its own.
  if (!impl_->finishing.load()) cancelWriting();
}

const std::string& AssetWriter::outputPath() const { return impl_->path; }
const std::string& AssetWriter::outputFileType() const { return impl_->fileType; }
AssetWriterStatus AssetWriter::status() const { return impl_->status.load(); }

std::optional<Error> AssetWriter::error() const {
  base::MutexLock lock(impl_->mutex);
  return impl_->error;
}

MediaTime AssetWriter::movieFragmentInterval() const {
  base::MutexLock lock(impl_->mutex);
  return impl_->fragmentInterval;
}

void AssetWriter::setMovieFragmentInterval(const MediaTime& interval) {
  base::MutexLock lock(impl_->mutex);
  impl_->fragmentInterval = interval;
}

std::vector<MetadataItem> AssetWriter::metadata() const {
  base::MutexLock lock(impl_->mutex);
  return impl_->metadata;
}

void AssetWriter::setMetadata(std::vector<MetadataItem> items) {
  base::MutexLock lock(impl_->mutex);
  impl_->metadata = std::move(items);
}

bool AssetWriter::canAddInput(const std::shared_ptr<AssetWriterInput>& input) const {
  if (!input || status() != AssetWriterStatus::Unknown) return false;
  base::MutexLock lock(input->impl().mutex);
  return !input->impl().attached;
}

bool AssetWriter::addInput(const std::shared_ptr<AssetWriterInput>& input) {
  if (!canAddInput(input)) return false;
  {
    base::MutexLock lock(input->impl().mutex);
    if (input->impl().attached) return false;
    input->impl().attached = true;
    input->impl().writer = impl_;
  }
  base::MutexLock lock(impl_->mutex);
  impl_->inputs.push_back(input);
  return true;
}

std::vector<std::shared_ptr<AssetWriterInput>> AssetWriter::inputs() const {
  base::MutexLock lock(impl_->mutex);
  return impl_->inputs;
}

bool AssetWriter::startWriting() {
  AssetWriterStatus expected = AssetWriterStatus::Unknown;
  if (impl_->status.load() != expected) return false;

  bool started = false;
  auto impl = impl_;
  impl->runOnQueueAndWait([&] {
    if (impl->status.load() != AssetWriterStatus::Unknown) return;
    std::vector<std::shared_ptr<AssetWriterInput>> inputs;
    std::vector<MetadataItem> metadata;
    {
      base::MutexLock lock(impl->mutex);
      inputs = impl->inputs;
      metadata = impl->metadata;
      if (impl->fragmentInterval.isNumeric() && impl->fragmentInterval.seconds() > 0) {
        impl->fragmentSeconds = impl->fragmentInterval.seconds();
      }
    }
    auto fail = [&](Error failure) {
      {
        base::MutexLock lock(impl->mutex);
        impl->error = std::move(failure);
      }
      impl->status.store(AssetWriterStatus::Failed);
      impl->teardownOnQueue();
    };

    if (inputs.empty()) {
      fail(assetWriterError(kAssetWriterInvalidStateError, "The movie has no tracks to write", impl->path));
      return;
    }
    int result = avformat_alloc_output_context2(&impl->format, nullptr, impl->fileType.c_str(), nullptr);
    if (result < 0 || !impl->format) {
      fail(assetWriterError(kAssetWriterUnsupportedFileTypeError,
                            "No container for file type \"" + impl->fileType + "\"", impl->path));
      return;
    }
    impl->cutsBySound = true;
    for (auto& input : inputs) {
      if (input->mediaType() == MediaType::kVideo) impl->cutsBySound = false;
      Error failure;
      if (!input->impl().openEncoder(impl->format, &failure)) {
        fail(failure);
        return;
      }
      if (input->mediaType() == MediaType::kVideo) {
        auto* side = av_stream_new_side_data(input->impl().stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
        if (side) storeDisplayMatrix(input->transform(), reinterpret_cast<int32_t*>(side));
      }
    }
    for (auto& item : metadata) av_dict_set(&impl->format->metadata, item.key.c_str(), item.value.c_str(), 0);

    impl->output = std::make_unique<internal::MovieFileOutput>(std::move(impl->reservedFile), true);
    if (!impl->output->context()) {
      fail(assetWriterError(kAssetWriterEncoderError, "Out of memory", impl->path));
      return;
    }
    impl->format->pb = impl->output->context();
    impl->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    impl->format->flush_packets = 0;  // the fragment goes to disk whole, at its end
    AVDictionary* options = nullptr;
    // Keys beyond the few the container knows by name are kept too.
    av_dict_set(&options, "movflags",
                (std::string(kFragmentedMovieFlags) + (metadata.empty() ? "" : "+use_metadata_tags")).c_str(), 0);
    result = avformat_write_header(impl->format, &options);
    av_dict_free(&options);
    Error written;
    if (result < 0 || !impl->output->commit(&written)) {
      fail(result < 0 ? fileWriteError("Cannot write the movie header: ", result, impl->path)
                      : fileWriteErrorFrom("Cannot write the movie header: ", written, impl->path));
      return;
    }
    impl->status.store(AssetWriterStatus::Writing);
    started = true;
  });
  impl->notifyInputs();
  return started;
}

void AssetWriter::startSessionAtSourceTime(const MediaTime& time) {
  if (!time.isNumeric() || !impl_->isWriting()) return;
  {
    base::MutexLock lock(impl_->mutex);
    if (impl_->sessionStart.isValid()) return;
    impl_->sessionStart = time;
  }
  impl_->notifyInputs();
}

MediaTime AssetWriter::sessionStartTime() const { return impl_->sessionStartTime(); }

void AssetWriter::finishWriting(std::function<void()> handler) {
  auto impl = impl_;
  if (!impl->isWriting()) {
    impl->queue->async([handler = std::move(handler)] {
      if (handler) handler();
    });
    return;
  }
  impl->finishing.store(true);
  // Finishing the inputs first means every sample accepted so far is already
  // queued ahead of the block below, and nothing can be appended after it.
  for (auto& input : inputs()) input->impl().finish();
  impl->queue->async([impl, handler = std::move(handler)] {
    if (impl->isWriting()) {
      std::vector<std::shared_ptr<AssetWriterInput>> all;
      {
        base::MutexLock lock(impl->mutex);
        all = impl->inputs;
      }
      bool ok = true;
      for (auto& input : all) {
        if (ok && impl->isWriting()) ok = input->impl().flushEncoder(*impl);
      }
      if (ok && impl->isWriting() && impl->packetsWritten == 0) {
        // A movie without a single sample would play as nothing at all.
        impl->failOnQueue(assetWriterError(kAssetWriterInvalidStateError,
                                           "Nothing was recorded: the movie has no samples", impl->path));
      }
      for (auto& input : all) {
        if (ok && impl->isWriting() && input->mediaType() == MediaType::kVideo && input->impl().framesWritten == 0) {
          // Sound alone in a movie with a picture track (a recording stopped
          // before its first frame was drawn) is no movie either: it shows
          // nothing, yet would take the place of one that does.
          impl->failOnQueue(assetWriterError(kAssetWriterInvalidStateError,
                                             "No picture was recorded: the movie has sound only", impl->path));
        }
      }
      if (ok && impl->isWriting()) impl->completeOnQueue();
    }
    if (handler) handler();
  });
}

void AssetWriter::Impl::completeOnQueue() {
  // The last fragment, and the index of them all, go to disk first: from
  // here on the temporary is a whole fragmented movie.
  int result = av_write_trailer(format);
  Error failure;
  if (result < 0 || !output->synchronize(&failure)) {
    failOnQueue(result < 0 && !output->failure()
                    ? fileWriteError("Could not complete the movie file: ", result, path)
                    : fileWriteErrorFrom("Could not complete the movie file: ",
                                         output->failure() ? *output->failure() : failure, path));
    return;
  }
  ++fragmentsWritten;
  avformat_free_context(format);
  format = nullptr;
  output.reset();
  // The regular layout takes the fragmented file's name in one step, so
  // one file, under the writer's name, holds the movie at every moment.
  std::string scratch;
  MovieRepair whole = internal::remuxIntoScratch(*files, temporaryPath, temporaryPath, &scratch);
  if (!whole.holdsMovie) {
    failOnQueue(whole.error ? fileWriteErrorFrom("Could not complete the movie file: ", *whole.error, path)
                            : assetWriterError(kAssetWriterFileWriteError,
                                               "Could not complete the movie file: it " + whole.why, path));
    return;
  }
  if (!files->replaceItem(scratch, temporaryPath, &failure)) {
    foundation::removeOwnFile(*files, scratch, internal::scratchNamesBeside(temporaryPath));
    failOnQueue(fileWriteErrorFrom("Could not complete the movie file: ", failure, path));
    return;
  }
  std::function<bool(const std::string&)> hook;
  {
    base::MutexLock lock(mutex);
    hook = beforeFinalName;
  }
  if (hook) hook(temporaryPath);
  if (!files->replaceItem(temporaryPath, path, &failure)) {
    failOnQueue(fileWriteErrorFrom("Could not move the movie into place: ", failure, path));
    return;
  }
  temporaryFileExists = false;
  teardownOnQueue();
  status.store(AssetWriterStatus::Completed);
  notifyInputs();
}

void AssetWriter::setBeforeFinalName(std::function<bool(const std::string& temporaryPath)> hook) {
  base::MutexLock lock(impl_->mutex);
  impl_->beforeFinalName = std::move(hook);
}

void AssetWriter::discardSamplesNotYetEncoded() {
  if (!impl_->isWriting()) return;
  impl_->discarding.store(true);
  impl_->notifyInputs();
}

MediaTime AssetWriter::encodedDuration() const {
  base::MutexLock lock(impl_->mutex);
  return impl_->encodedUntil;
}

void AssetWriter::cancelWriting() {
  auto impl = impl_;
  AssetWriterStatus s = impl->status.load();
  if (s == AssetWriterStatus::Completed || s == AssetWriterStatus::Failed || s == AssetWriterStatus::Cancelled) {
    return;
  }
  impl->status.store(AssetWriterStatus::Cancelled);
  for (auto& input : inputs()) input->impl().finish();
  impl->runOnQueueAndWait([impl] { impl->teardownOnQueue(); });
  impl->notifyInputs();
}

}  // namespace tessera::media
