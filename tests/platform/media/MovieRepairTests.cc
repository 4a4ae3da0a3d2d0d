// What a killed recording leaves, read and made whole: real movies written by
// the asset writer through a file manager that keeps a copy of every piece
// of the writer's temporary as it is written, cut where a kill would have cut
// them, and repaired with FFmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <cstring>
#include <condition_variable>
#include <chrono>

#include "platform/foundation/FileManager.h"
#include "platform/media/AssetWriter.h"
#include "platform/media/MovieRepair.h"
#include "platform/media/SampleBuffer.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"
#include "tests/platform/media/MovieProbe.h"
#include "tests/platform/media/TestMovies.h"

namespace tessera::media {
namespace {

namespace fs = std::filesystem;
using foundation::Error;

// Makes the folder under the test home when it is missing and leaves what an existing one holds,
// so each test asks for a name of its own: two of them count the entries of their folder.
std::string folderPath(const std::string& name) {
  fs::path folder = fs::path(test::homePath()) / name;
  fs::create_directories(folder);
  return folder.string();
}

// A path that can't be opened reads as an empty string, just as an empty file does.
std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, because callers reuse a path: after the 200000 random bytes a 12-byte case must
// leave 12 bytes, not 12 new ones followed by the old tail.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The plain file manager, but every piece written to a writer's temporary is
// also written to a mirror file at the same place, and where each piece ends
// is noted: after the recording the mirror is the fragmented file whole,
// and a cut at a piece's end is what a kill after that piece left. A piece
// can be made to fail as a full disk fails.
class PieceRecorder final : public foundation::FileManager {
 public:
  explicit PieceRecorder(std::string mirror) : mirror_(std::move(mirror)) {}

  std::unique_ptr<foundation::FileWriter> createFile(const std::string& path, mode_t permissions,
                                                     Error* error) override {
    // A failed creation, or a file whose name lacks the shape of a writer's temporary, goes back
    // unwrapped, so its writes are neither mirrored nor counted as pieces.
    auto file = FileManager::createFile(path, permissions, error);
    if (!file || !isAssetWriterTemporaryFileName(foundation::lastPathComponent(path))) return file;
    {
      // The test's thread may ask for the name while the writer works on its queue. Only the
      // latest temporary is remembered, so one recorder serves one recording.
      std::lock_guard lock(mutex_);
      temporary_ = path;
    }
    // The wrapper keeps a plain reference to this recorder, which therefore has to outlive the
    // files it creates.
    return std::make_unique<Mirrored>(std::move(file), *this);
  }

  // Hands out a copy made under the lock, so the caller's list stays as it is even if more pieces
  // are written.
  std::vector<uint64_t> pieceEnds() const {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  std::string temporary() const {
    std::lock_guard lock(mutex_);
    return temporary_;
  }
  const std::string& mirror() const { return mirror_; }
  // Pieces count from 1, and the default 0 refuses none. The value is set without the mutex, so
  // call this before the writer starts.
  void failPiece(int piece) { failAt_ = piece; }

 private:
  class Mirrored final : public foundation::FileWriter {
   public:
    Mirrored(std::unique_ptr<foundation::FileWriter> inner, PieceRecorder& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    const std::string& path() const override { return inner_->path(); }
    // Holds the recorder's mutex for the whole piece, so the count, the real write, the mirror and
    // the noted end move together.
    bool write(uint64_t offset, const void* bytes, size_t length, Error* error) override {
      std::lock_guard lock(owner_.mutex_);
      // With failAt_ at 3 and two ends noted, 2 + 1 matches and the piece is refused. A refused
      // piece notes no end, so the count stays at two and every later write is refused as well, as
      // on a disk that stays full.
      if (static_cast<int>(owner_.ends_.size()) + 1 == owner_.failAt_) {
        return foundation::setError(error, Error::withDescription(foundation::kPosixErrorDomain, ENOSPC,
                                                                  "No space left on device"));
      }
      // The real file comes first: a piece it did not take must show up neither in the mirror nor
      // among the ends.
      if (!inner_->write(offset, bytes, length, error)) return false;
      // Opening for both reading and writing keeps what the mirror already holds; opening for
      // writing alone would empty it at every piece.
      std::fstream mirror(owner_.mirror_, std::ios::binary | std::ios::in | std::ios::out);
      // That mode does not create a missing file, so the first piece comes here and opens for
      // writing alone, which does.
      if (!mirror) mirror.open(owner_.mirror_, std::ios::binary | std::ios::out);
      mirror.seekp(static_cast<std::streamoff>(offset));
      mirror.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
      // Noted in the order of writing. The end is a place to cut only because the pieces follow
      // one another; a piece rewritten further up would note an end before the file's.
      owner_.ends_.push_back(offset + length);
      return true;
    }
    // Passed through uncounted: the piece numbers given to failPiece are writes alone.
    bool synchronize(Error* error) override { return inner_->synchronize(error); }

   private:
    std::unique_ptr<foundation::FileWriter> inner_;
    PieceRecorder& owner_;
  };

  const std::string mirror_;
  mutable std::mutex mutex_;
  std::vector<uint64_t> ends_;
  std::string temporary_;
  int failAt_ = 0;
};

// Finishes the writer and waits for its handler; false past the deadline.
bool finishAndWait(AssetWriter& writer) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  writer.finishWriting([&] {
    std::lock_guard lock(mutex);
    done = true;
    // Notified with the mutex still held, so the waiter can't return and destroy the condition
    // variable in the middle of the call.
    finished.notify_all();
  });
  std::unique_lock lock(mutex);
  // The predicate covers a handler that ran before this wait began: done is already true and the
  // wait returns at once.
  return finished.wait_for(lock, test::kWaitDeadline, [&] { return done; });
}

// Makes a recorder the default file manager for as long as the scope lives. It has to stand before
// the writer is created, and its destructor also runs when an ASSERT leaves the test early, so
// later tests don't inherit the recorder.
class RecorderScope {
 public:
  explicit RecorderScope(const std::string& mirror) : files_(std::make_shared<PieceRecorder>(mirror)) {
    foundation::FileManager::setDefaultManagerForTesting(files_);
  }
  ~RecorderScope() { foundation::FileManager::setDefaultManagerForTesting(nullptr); }
  PieceRecorder* operator->() const { return files_.get(); }

 private:
  std::shared_ptr<PieceRecorder> files_;
};

// 3.5 s at 30 frames a second, with sound: three whole fragments of a
// second (30 frames each) and the rest in the last.
constexpr test::TestMovie kMovie{.frames = 105, .audio = true};
// Goes with the 30 frames a second of kMovie and fragments of one second; the expected counts
// below are multiples of it.
constexpr int kFramesPerFragment = 30;

TEST(MovieRepairTest, AKilledRecordingIsMadeWholeUpToItsLastCompleteFragment) {
  const std::string folder = folderPath("Repair");
  const std::string movie = folder + "/Movie.m4v";
  RecorderScope files(folder + "/mirror");
  std::string failure;
  ASSERT_TRUE(test::writeTestMovie(movie, kMovie, &failure)) << failure;
  // One piece a fragment (the header goes with the first, which tells where
  // each track starts): the three of a second, and the last with the index.
  const std::vector<uint64_t> ends = files->pieceEnds();
  // Stops the test here, since the cuts below index ends[0] to ends[3].
  ASSERT_EQ(ends.size(), 4u);
  EXPECT_FALSE(fs::exists(files->temporary())) << "the temporary took the movie's name";

  // The temporary is gone by now, so the fragmented bytes are read from the mirror.
  const std::string mirror = contentsOf(files->mirror());
  struct Cut {
    const char* name;
    uint64_t length;
    int frames;  // 0: no movie
  };
  // A cut inside a piece counts only the pieces before it: halfway between ends[1] and ends[2]
  // leaves two whole fragments, 60 frames. Half of the first piece leaves nothing to play. The
  // full length gives 105 frames, 3 * 30 and the 15 of the last fragment.
  const Cut cuts[] = {
      {"before anything", 0, 0},
      {"in the first fragment", ends[0] / 2, 0},
      {"after the first fragment", ends[0], kFramesPerFragment},
      {"in the third fragment", (ends[1] + ends[2]) / 2, 2 * kFramesPerFragment},
      {"inside the third fragment's header", ends[1] + 40, 2 * kFramesPerFragment},
      {"after the third fragment", ends[2], 3 * kFramesPerFragment},
      {"at the stop, the file complete", ends[3], kMovie.frames},
  };
  // The recorder is still the default manager here; the repair is handed a plain one instead.
  foundation::FileManager plain;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    // Six letters after the movie's name and a dot give it the shape of a writer's temporary.
    const std::string left = folder + "/.Movie.m4v.Killed";
    const std::string repaired = folder + "/Repaired.m4v";
    writeBytes(left, mirror.substr(0, cut.length));

    MovieCheck check = checkMovieFile(left);
    EXPECT_EQ(check.isMovie, cut.frames > 0) << check.why;
    EXPECT_EQ(check.videoFrames, cut.frames);

    MovieRepair repair = finishInterruptedMovie(plain, left, repaired);
    // Finding no movie is not an error: it is told by holdsMovie and why. The message is evaluated
    // only when the expectation fails, so an empty error is not dereferenced.
    EXPECT_FALSE(repair.error.has_value()) << repair.error->description();
    ASSERT_EQ(repair.holdsMovie, cut.frames > 0) << repair.why;
    EXPECT_EQ(contentsOf(left), mirror.substr(0, cut.length)) << "the source is left as it was";
    if (cut.frames == 0) {
      EXPECT_FALSE(fs::exists(repaired));
      EXPECT_FALSE(repair.why.empty());
    } else {
      // 60 frames make 2.0 s and all 105 make 3.5 s. The tolerance of 0.05 s is one and a half
      // frames, so a length two frames off fails.
      const double seconds = cut.frames / 30.0;
      EXPECT_NEAR(repair.seconds, seconds, 0.05);
      MovieCheck whole = checkMovieFile(repaired);
      EXPECT_TRUE(whole.isMovie) << whole.why;
      EXPECT_EQ(whole.videoFrames, cut.frames);
      // What a player reads: the regular layout, every frame, its length,
      // and the sound beside the pictures.
      test::MovieFacts facts = test::probeMovie(repaired);
      ASSERT_TRUE(facts.opened);
      EXPECT_EQ(facts.majorBrand, "qt  ");
      EXPECT_NEAR(facts.durationSeconds, seconds, 0.05);
      const test::StreamFacts* video = facts.stream(AVMEDIA_TYPE_VIDEO);
      const test::StreamFacts* audio = facts.stream(AVMEDIA_TYPE_AUDIO);
      // Both pointers are dereferenced below, and stream() gives null for a kind the file lacks.
      ASSERT_TRUE(video && audio);
      EXPECT_EQ(static_cast<int>(video->ptsSeconds.size()), cut.frames);
      EXPECT_NEAR(video->ptsSeconds.front(), 0.0, 1e-6);
      EXPECT_NEAR(audio->durationSeconds, seconds, 0.1);
      EXPECT_NEAR(check.seconds, seconds, 0.1);
    }
    fs::remove(left);
    // A repair refuses a destination that exists, so the next cut needs this path free. Removing a
    // file that was never made is no error.
    fs::remove(repaired);
  }
}

TEST(MovieRepairTest, WhatHoldsNoMovieIsSaidSoAndNothingIsWritten) {
  const std::string folder = folderPath("NoMovie");
  std::string randomBytes(200000, '\0');
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 generator(7);
  for (char& c : randomBytes) c = static_cast<char>(generator());
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The third case gives its length, 12, because the text starts with zero bytes and would
  // otherwise end at once. Its literal is split since the f of ftyp is a hex digit and would be
  // read as part of the escape before it.
  const Case cases[] = {
      {"an empty file", ""},
      {"random bytes", randomBytes},
      {"a box header and nothing more", std::string("\0\0\0\x18" "ftypqt  ", 12)},
  };
  foundation::FileManager plain;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = folder + "/.Movie.m4v.Abc123";
    writeBytes(source, c.bytes);
    MovieCheck check = checkMovieFile(source);
    EXPECT_FALSE(check.isMovie);
    EXPECT_EQ(check.why, "holds no movie");
    MovieRepair repair = finishInterruptedMovie(plain, source, folder + "/Repaired.m4v");
    EXPECT_FALSE(repair.holdsMovie);
    EXPECT_FALSE(repair.error.has_value());
    EXPECT_EQ(repair.why, "holds no movie");
    EXPECT_EQ(contentsOf(source), c.bytes);
    // Only the source may be there, so a scratch file left behind fails this as surely as a
    // repaired movie would.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
  EXPECT_FALSE(checkMovieFile(folder + "/missing.m4v").isMovie);
}

TEST(MovieRepairTest, AFinishedMovieChecksWithItsLengthAndFramesAndIsCopiedWhole) {
  const std::string folder = folderPath("Finished");
  const std::string movie = folder + "/Movie.m4v";
  std::string failure;
  ASSERT_TRUE(test::writeTestMovie(movie, {.frames = 60, .audio = true}, &failure)) << failure;
  MovieCheck check = checkMovieFile(movie);
  EXPECT_TRUE(check.isMovie) << check.why;
  EXPECT_EQ(check.videoFrames, 60);
  EXPECT_NEAR(check.seconds, 2.0, 0.05);

  foundation::FileManager plain;
  MovieRepair copy = finishInterruptedMovie(plain, movie, folder + "/Copy.m4v");
  ASSERT_TRUE(copy.holdsMovie) << copy.why;
  EXPECT_NEAR(copy.seconds, 2.0, 0.05);
  EXPECT_EQ(checkMovieFile(folder + "/Copy.m4v").videoFrames, 60);
  // Nothing is replaced: a destination that exists stays as it is.
  MovieRepair again = finishInterruptedMovie(plain, movie, folder + "/Copy.m4v");
  // False although the source does hold a movie: a caller has to look at error before taking this
  // to mean that there is none.
  EXPECT_FALSE(again.holdsMovie);
  ASSERT_TRUE(again.error.has_value());
  EXPECT_EQ(again.error->code(), foundation::kFileExistsError);
  EXPECT_EQ(checkMovieFile(folder + "/Copy.m4v").videoFrames, 60);
  // Its scratch file went: only the two movies are there.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST(MovieRepairTest, TheSecondNameIsMadeFromTheSyncedWholeMovieBeforeItTakesThePath) {
  const std::string folder = folderPath("Hook");
  const std::string movie = folder + "/Movie.m4v";
  // An older movie at the path shows when the new one takes it: the hook must still read these
  // words.
  writeBytes(movie, "the last movie");
  // The order matters: the round that refuses compares against the link the first round left.
  for (bool made : {true, false}) {
    SCOPED_TRACE(made ? "the second name made" : "the second name refused");
    Error error;
    auto writer = AssetWriter::create(movie, kFileTypeMovie, &error);
    ASSERT_TRUE(writer) << error.description();
    std::string seen;
    MovieCheck atHook;
    std::string movieAtHook;
    // The hook fills these locals without a lock; they are read only once finishAndWait has
    // returned.
    writer->setBeforeFinalName([&](const std::string& temporary) {
      seen = temporary;
      atHook = checkMovieFile(temporary);
      movieAtHook = contentsOf(movie);
      // A hard link is a second name for the same file, so it stays when the temporary's own name
      // goes.
      if (made) fs::create_hard_link(temporary, folder + "/.Unsaved-one.m4v");
      return made;
    });
    auto video = AssetWriterInput::create(MediaType::kVideo,
                                          foundation::Value::dictionary({{kVideoCodecKey, kVideoCodecH264},
                                                                         {kVideoWidthKey, 64},
                                                                         {kVideoHeightKey, 48}}));
    auto adaptor = AssetWriterInputPixelBufferAdaptor::create(video, foundation::Value());
    ASSERT_TRUE(writer->addInput(video));
    ASSERT_TRUE(writer->startWriting());
    writer->startSessionAtSourceTime(MediaTime::zero());
    // 40 frames at 30 a second run past one second, so the movie spans more than one fragment.
    for (int frame = 0; frame < 40; ++frame) {
      ASSERT_TRUE(video->waitUntilReadyForMoreMediaData(10.0));
      ASSERT_TRUE(adaptor->appendPixelBuffer(PixelBuffer::create(PixelFormat::kBGRA32, 64, 48),
                                             MediaTime::make(frame, 30)));
    }
    ASSERT_TRUE(finishAndWait(*writer));
    // Holds in both rounds: a hook that returns false does not keep the movie from its name.
    ASSERT_EQ(writer->status(), AssetWriterStatus::Completed);
    EXPECT_TRUE(isAssetWriterTemporaryFileName(foundation::lastPathComponent(seen), "Movie.m4v")) << seen;
    EXPECT_TRUE(atHook.isMovie) << atHook.why;
    EXPECT_EQ(atHook.videoFrames, 40);
    // In the second round the path still holds the first round's movie, which .Unsaved-one.m4v
    // names too, so the two must read alike.
    EXPECT_EQ(movieAtHook, made ? "the last movie" : contentsOf(folder + "/.Unsaved-one.m4v"));
    EXPECT_FALSE(fs::exists(seen));
    EXPECT_EQ(checkMovieFile(movie).videoFrames, 40);
    // Asks for the same file under two names, which a copy with equal bytes would not satisfy.
    if (made) EXPECT_TRUE(fs::equivalent(movie, folder + "/.Unsaved-one.m4v"));
  }
}

TEST(MovieRepairTest, AWriterThatFailsAfterWholeFragmentsKeepsThemForTheNextLaunch) {
  const std::string folder = folderPath("Failing");
  const std::string movie = folder + "/Movie.m4v";
  struct Case {
    const char* name;
    int failingPiece;  // 1: the first fragment, with the header
    int framesKept;    // 0: nothing kept
  };
  // kMovie is written in four pieces, so refusing the third leaves two fragments, 60 frames, and
  // refusing the fourth leaves 90.
  const Case cases[] = {{"the first fragment refused", 1, 0},
                        {"the third fragment refused", 3, 2 * kFramesPerFragment},
                        {"the last fragment refused", 4, 3 * kFramesPerFragment}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case starts with no ends noted, so failingPiece counts within this
    // case alone.
    RecorderScope files(folder + "/mirror");
    files->failPiece(c.failingPiece);
    std::string failure;
    EXPECT_FALSE(test::writeTestMovie(movie, kMovie, &failure));
    EXPECT_FALSE(fs::exists(movie));
    const std::string temporary = files->temporary();
    if (c.framesKept == 0) {
      // The writer removes it on its queue once it failed.
      EXPECT_TRUE(test::waitUntil([&] { return !fs::exists(temporary); }))
          << "a temporary without a whole fragment holds no movie";
      continue;
    }
    EXPECT_EQ(checkMovieFile(temporary).videoFrames, c.framesKept);
    foundation::FileManager plain;
    MovieRepair repair = finishInterruptedMovie(plain, temporary, folder + "/Repaired.m4v");
    EXPECT_TRUE(repair.holdsMovie) << repair.why;
    EXPECT_EQ(checkMovieFile(folder + "/Repaired.m4v").videoFrames, c.framesKept);
    fs::remove(temporary);
    // Cleared for the next case, whose repair would be refused if this file were still there.
    fs::remove(folder + "/Repaired.m4v");
  }
}

// Sound alone is cut into fragments by its own time; a fragment refused
// there fails the writer as well, and what was whole stays.
TEST(MovieRepairTest, ASoundOnlyWriterCutsFragmentsByItsSoundAndFailsCleanly) {
  const std::string folder = folderPath("Sound");
  RecorderScope files(folder + "/mirror");
  // Two fragments get through and the third is refused, which takes about three seconds of sound
  // to reach.
  files->failPiece(3);
  Error error;
  auto writer = AssetWriter::create(folder + "/Sound.m4v", kFileTypeMovie, &error);
  ASSERT_TRUE(writer) << error.description();
  auto audio = AssetWriterInput::create(MediaType::kAudio, foundation::Value());
  ASSERT_TRUE(writer->addInput(audio));
  ASSERT_TRUE(writer->startWriting());
  writer->startSessionAtSourceTime(MediaTime::zero());
  // Four seconds is enough to reach the refused piece: buffers of 1024 samples at 44100 a second
  // make at most 173 turns. The status ends the loop sooner once the writer has failed.
  for (int64_t at = 0; at < 4 * 44100 && writer->status() == AssetWriterStatus::Writing; at += 1024) {
    auto sample = SampleBuffer::createAudio(AudioFormat{}, 1024, MediaTime::make(at, 44100));
    std::memset(sample->bufferData(0), 0, 1024 * sizeof(int16_t));
    if (!audio->waitUntilReadyForMoreMediaData(10.0)) break;  // the writer failed meanwhile
    audio->appendSampleBuffer(sample);
  }
  // The handler has to come for a failed writer too, or this would run to its deadline.
  ASSERT_TRUE(finishAndWait(*writer));
  EXPECT_EQ(writer->status(), AssetWriterStatus::Failed);
  EXPECT_EQ(files->pieceEnds().size(), 2u) << "two fragments of a second before the refused one";
  EXPECT_TRUE(fs::exists(files->temporary()));
}

TEST(MovieRepairTest, TheTemporaryNameHasTheWritersShape) {
  struct Case {
    const char* name;
    bool temporary;
  };
  // The ending must be exactly six ASCII letters or digits: five, seven or an underscore fail. In
  // UTF-8 é takes two bytes, so é12Cd is six bytes long and is refused for its character, not its
  // length. The last case ends in a good six, but has more between them and the movie's name.
  const Case cases[] = {{".Movie.m4v.Ab12Cd", true},  {".Movie.m4v.ab12c", false}, {".Movie.m4v.Ab12Cd7", false},
                        {".Movie.m4v.Ab_2Cd", false}, {"Movie.m4v.Ab12Cd", false}, {".Other.m4v.Ab12Cd", false},
                        {".Movie.m4v.é12Cd", false},  {".Movie.m4v.tmp-Ab12Cd", false}};
  for (const Case& c : cases) EXPECT_EQ(isAssetWriterTemporaryFileName(c.name, "Movie.m4v"), c.temporary) << c.name;
}

}  // namespace
}  // namespace tessera::media
