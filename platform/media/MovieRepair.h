// MovieRepair: what a movie file left on disk holds, and the whole movie made
// from what a killed recording left.
//
// The asset writer records a movie in fragments (AssetWriter.h): its
// temporary file holds, at every moment, a header and then whole fragments
// of about a second each, the last one perhaps cut off by a kill. At the stop
// the fragments are rewritten by stream copy into the regular layout (every
// sample indexed in one header), which any player reads with its true length.
// These functions read either layout, whole or cut off, and make the regular
// one from the complete part of either. Nothing is decoded into the new file:
// the samples are copied as they were recorded.
//
// Thread-safety: plain functions; any thread, any number at once (each call
// has its own FFmpeg contexts).
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/FileManager.h"

namespace tessera::media {

struct MovieCheck {
  bool isMovie = false;
  // From the first sample to the end of the last one, over every track.
  double seconds = 0;
  // Every video frame the file holds (counted, not taken from a header).
  int videoFrames = 0;
  // When not a movie, what is wrong, in a few words ("holds no movie", "the
  // header is damaged", "its pictures do not decode").
  std::string why;
};

// Whether the file at path holds an H.264/AAC movie as the writer makes it:
// the container reads, it has a video track whose first and last pictures
// decode, and every frame in it is counted. A fragmented file cut off by a
// kill counts as the movie its complete fragments make; a regular one cut off
// before its header is complete holds no movie.
MovieCheck checkMovieFile(const std::string& path);

struct MovieRepair {
  // The destination now holds a whole movie.
  bool holdsMovie = false;
  // Its length, as checkMovieFile measures it.
  double seconds = 0;
  // Set when the movie could not be written (a full disk, a folder that
  // refuses it); nothing is left at the destination then.
  std::optional<foundation::Error> error;
  // When holdsMovie is false and there is no error: why the source holds no
  // movie (checkMovieFile's words).
  std::string why;
};

// Makes a whole movie at destination from the complete fragments of source:
// a writer's temporary file left by a kill while recording, at the stop or in
// the finish, or a finished movie (then a copy of it). The movie is written
// through `files` into a synced temporary beside destination, which takes
// the name last; destination must not exist (nothing is replaced). The
// source is left as it is. Nothing is written when source holds no complete
// fragment or no movie.
MovieRepair finishInterruptedMovie(foundation::FileManager& files, const std::string& source,
                                   const std::string& destination);

}  // namespace tessera::media
