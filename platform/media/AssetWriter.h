// AssetWriter: writes a movie file (H.264 video and AAC audio tracks in the
// movie or MPEG-4 container) from samples appended to its inputs.
//
// The movie is built in a hidden temporary file beside the destination
// (".Movie.m4v.Ab12Cd" for "Movie.m4v"), in fragments of at most
// movieFragmentInterval (each a second or so of every track, starting at a
// keyframe), each written whole and synced as it completes. So at every
// moment the temporary holds a movie up to its last complete fragment: a
// process killed while recording leaves it, isAssetWriterTemporaryFileName()
// lets the next launch recognise it, and finishInterruptedMovie()
// (MovieRepair.h) makes it whole. At the finish the fragments are copied (no
// re-encoding) into the regular layout, which replaces the fragmented file
// under its name once synced, and then takes the destination path; an
// earlier movie there stays until the new one is complete, and the path
// never holds a half-written movie.
//
// Every write of the movie goes through FileManager::defaultManager() (its
// createFile writer, replaceItem), so a test's wrapper sees each fragment as
// a step and can fail it or kill the process there.
//
// A writer that fails or is cancelled removes its temporary only while it
// holds no complete fragment; one that holds recorded seconds stays for the
// next launch, and the error (or the log) names it.
//
// File errors carry the system's errno, where there is one, as their
// underlying error (kPosixErrorDomain): a full disk is ENOSPC, a read-only
// folder EROFS or EACCES.
//
// Life: created (status Unknown; add inputs) -> startWriting (Writing) ->
// startSessionAtSourceTime (the first sample time; samples are placed
// relative to it) -> finishWriting (Completed, or Failed) or cancelWriting
// (Cancelled). An encoding or file error on the way turns the status to
// Failed with error() telling why; appends are refused from then on.
// Encoding and file writes run on the writer's own serial queue.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/media/MediaTime.h"

namespace tessera::media {

class AssetWriterInput;

enum class AssetWriterStatus { Unknown = 0, Writing = 1, Completed = 2, Failed = 3, Cancelled = 4 };

// The domain and codes of the writer's errors.
inline constexpr const char* kAssetWriterErrorDomain = "tessera.media.AssetWriter";
enum AssetWriterErrorCode : int64_t {
  kAssetWriterInvalidPathError = 1,       // empty path, missing or unwritable folder, path is a folder
  kAssetWriterUnsupportedFileTypeError = 2,
  kAssetWriterInvalidSettingsError = 3,   // settings an encoder cannot honour
  kAssetWriterEncoderError = 4,           // the encoder refused to open or to encode
  kAssetWriterFileWriteError = 5,         // writing, closing or moving the file failed
  kAssetWriterInvalidStateError = 6,      // no tracks, or nothing (or no picture) recorded when finishing
};

// One metadata entry stored in the container (key and text).
struct MetadataItem {
  std::string key;
  std::string value;
  friend bool operator==(const MetadataItem&, const MetadataItem&) = default;
};

// True for the name (not path) of a writer's temporary movie file: "." and
// a movie's name (ending ".m4v", ".mov" or ".mp4"), "." and six letters or
// digits; with destinationName, only the temporary of that destination
// (".Movie.m4v.Ab12Cd" for "Movie.m4v").
bool isAssetWriterTemporaryFileName(const std::string& name);
bool isAssetWriterTemporaryFileName(const std::string& name, const std::string& destinationName);

class AssetWriter {
 public:
  // A writer for `path` in the container `fileType` (kFileTypeMovie or
  // kFileTypeMPEG4, whatever the path's extension). Fails, returning nullptr
  // and storing the reason in *error, when the file type is unknown, or the
  // path is empty, names a folder, or lies in a folder that does not exist or
  // cannot be written. An existing file at the path is replaced only when the
  // new movie is complete.
  static std::shared_ptr<AssetWriter> create(const std::string& path, const std::string& fileType,
                                             foundation::Error* error);

  ~AssetWriter();
  AssetWriter(const AssetWriter&) = delete;
  AssetWriter& operator=(const AssetWriter&) = delete;

  const std::string& outputPath() const;
  const std::string& outputFileType() const;

  AssetWriterStatus status() const;
  // Why the status is Failed (or why startWriting refused); nullopt otherwise.
  std::optional<foundation::Error> error() const;

  // The longest span of one fragment of the temporary file: what a kill
  // while recording may lose at most. Invalid (the default), or not
  // positive: one second. REQUIRES: set before startWriting to take effect.
  MediaTime movieFragmentInterval() const;
  void setMovieFragmentInterval(const MediaTime& interval);

  // Entries stored in the container. REQUIRES: set before startWriting to be written.
  std::vector<MetadataItem> metadata() const;
  void setMetadata(std::vector<MetadataItem> items);

  // True while the writer has not started and the input belongs to no writer.
  bool canAddInput(const std::shared_ptr<AssetWriterInput>& input) const;
  // Adds a track. Returns canAddInput(input) (nothing happens when false).
  bool addInput(const std::shared_ptr<AssetWriterInput>& input);
  std::vector<std::shared_ptr<AssetWriterInput>> inputs() const;

  // Opens the encoders and the file. Returns false and leaves the status
  // Failed with error() set when an input's settings are unusable or the file
  // cannot be opened; returns false without a change when not Unknown.
  bool startWriting();
  // Puts `time` at the start of the movie's time line. REQUIRES: Writing, a
  // numeric time, called once; later calls are ignored.
  void startSessionAtSourceTime(const MediaTime& time);
  // The session start, or the invalid time before startSessionAtSourceTime.
  MediaTime sessionStartTime() const;

  // Marks every input finished, drains the encoders and completes the file in
  // the background; then moves it to the path (Completed) or fails (Failed,
  // with error(); the temporary stays when it holds recorded fragments). A movie that received no sample at all fails
  // too: it would play as nothing; so does one with a video track that
  // received no frame, whatever sound it holds (kAssetWriterInvalidStateError
  // both). `handler` (may be empty) runs afterwards
  // on the writer's queue. Called in any other state than Writing, it
  // changes nothing and only runs the handler.
  void finishWriting(std::function<void()> handler);

  // For a finish that cannot wait (the program is quitting): the samples
  // appended and not yet encoded are dropped, and so is every later append,
  // so a finish under way completes the movie at what was encoded so far,
  // and sooner. Nothing happens to a movie that is not being written.
  void discardSamplesNotYetEncoded();
  // The span of the movie from its start to the latest sample encoded into
  // it so far (a sample's start time); zero before any.
  MediaTime encodedDuration() const;

  // Called on the writer's queue once the finished movie is complete and
  // synced in its temporary file (`temporaryPath`), just before that takes
  // the destination path: where a caller gives the movie a second name first.
  // Returning false says the second name could not be made; the movie takes
  // the path all the same. REQUIRES: set before finishWriting.
  void setBeforeFinalName(std::function<bool(const std::string& temporaryPath)> hook);

  // Stops at once: samples not yet written are discarded and the status
  // becomes Cancelled. The temporary file is removed when it holds no
  // complete fragment; one holding recorded seconds is a movie, kept for the
  // next launch (and logged). Returns after that is done. Nothing happens
  // when the writer is Completed, Failed or already Cancelled; a writer
  // dropped unfinished is cancelled.
  void cancelWriting();

  // Private to the writer's implementation.
  struct Impl;

 private:
  explicit AssetWriter(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessera::media
