// Private to the media library: FFmpeg's file I/O routed through the file
// manager, so that every piece of a movie written to disk is a step a test's
// wrapper sees (and can fail, or kill the process at); the layout of a movie
// file as its top-level boxes tell it; and the stream copy into the regular
// layout that the writer's finish and the repair of a killed recording share.
//
// Thread-compatible: one thread at a time per object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/media/MovieRepair.h"

extern "C" {
struct AVIOContext;
}

namespace tessera::media::internal {

// The encoders chat on every recording (their set-up at info level, samples
// dropped by a cancel as warnings) and the demuxer on every file cut short;
// what matters reaches the owner as an Error, so FFmpeg keeps to errors.
void quietLibraryLogs();

// The samples of silence the AAC encoder starts with: its first packet
// begins that far before the movie. A fragmented movie's header is written
// before any packet and cannot place it there, so the writer moves its sound
// that far on in the fragments, and the regular layout moves it back.
inline constexpr int64_t kAacPrimingSamples = 1024;

// An FFmpeg output context over a file made through the file manager.
// Staged: what the muxer writes waits in memory until commit() writes it in
// one piece at the file's end (a fragment is one step; the muxer may not
// seek). Otherwise each buffer-full (kDirectBufferSize) goes where the muxer
// puts it, seeks included.
class MovieFileOutput {
 public:
  static constexpr int kDirectBufferSize = 1 << 20;

  MovieFileOutput(std::unique_ptr<foundation::FileWriter> file, bool staged);
  ~MovieFileOutput();
  MovieFileOutput(const MovieFileOutput&) = delete;
  MovieFileOutput& operator=(const MovieFileOutput&) = delete;

  AVIOContext* context() const { return context_; }
  const std::string& path() const { return file_->path(); }
  // Writes out what the context holds (staged: as one write). False with
  // *error (the first failure of the file) when a write failed, now or before.
  bool commit(foundation::Error* error);
  // commit(), then makes the file durable.
  bool synchronize(foundation::Error* error);
  // Bytes written to the file so far.
  uint64_t length() const { return length_; }
  // The first write failure, if any.
  const std::optional<foundation::Error>& failure() const { return failure_; }

 private:
  static int writePacket(void* opaque, uint8_t* bytes, int size);  // FFmpeg 5 takes no const
  static int64_t seek(void* opaque, int64_t offset, int whence);

  std::unique_ptr<foundation::FileWriter> file_;
  const bool staged_;
  AVIOContext* context_ = nullptr;
  std::vector<uint8_t> staging_;
  uint64_t position_ = 0;  // where the next direct write goes
  uint64_t length_ = 0;
  std::optional<foundation::Error> failure_;
};

// What the top-level boxes of a movie file say.
struct MovieLayout {
  bool readable = false;   // the file could be opened and read
  bool fragmented = false; // it holds movie fragments
  int fragments = 0;       // complete fragments (a fragment header and its data, both whole)
  // The length of the part that a reader can take: the header and the
  // complete fragments (fragmented), or the whole file when its header is
  // complete (regular); 0 when there is none.
  uint64_t usableLength = 0;
};
MovieLayout readMovieLayout(const std::string& path);

// The names the writer makes beside a movie: its temporaries
// (isAssetWriterTemporaryFileName).
const foundation::OwnNames& writerFileNames();
// The name of a scratch file beside `path` (createScratchBeside), which
// holds no movie until it takes a name.
foundation::OwnNames scratchNamesBeside(const std::string& path);

// A new file beside `path` named as writeFileAtomically names its
// temporary (".<name>.tmp-XXXXXX"), made exclusively; nullptr with *error.
std::unique_ptr<foundation::FileWriter> createScratchBeside(foundation::FileManager& files, const std::string& path,
                                                            foundation::Error* error);

// Copies every sample of the usable part of source, as it is, into a new
// scratch file beside `beside` in the regular layout, and syncs it. On
// success *scratch names it; on failure nothing of it remains. holdsMovie
// false without an error: source holds no movie (why says so).
MovieRepair remuxIntoScratch(foundation::FileManager& files, const std::string& source, const std::string& beside,
                             std::string* scratch);

}  // namespace tessera::media::internal
