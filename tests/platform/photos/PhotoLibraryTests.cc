// The photo library on the real file system of the test's home: photos and
// movies saved under names of their own and found again by their address,
// the permission states, faults of the disk (through a FileManager wrapper)
// that must leave earlier assets untouched, addresses that must not reach
// outside the library, and where the library lives.
#include "platform/photos/PhotoLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "tests/common/Bytes.h"
#include "tests/common/FaultSweep.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

namespace tessera::photos {
namespace {

namespace fs = std::filesystem;
using foundation::Error;
using foundation::FileManager;
using foundation::Url;

struct WriteResult {
  bool done = false;
  std::optional<Url> url;
  std::optional<Error> error;
};

struct LookupResult {
  bool done = false;
  std::shared_ptr<Asset> asset;
  std::optional<Error> error;
};

template <class Result>
bool waitFor(const std::shared_ptr<Result>& result) {
  return dispatch::RunLoop::runUntil([result] { return result->done; }, test::kWaitDeadlineSeconds);
}

PhotoLibrary::WriteCompletion recordInto(const std::shared_ptr<WriteResult>& result) {
  return [result](const std::optional<Url>& url, const std::optional<Error>& error) {
    EXPECT_TRUE(dispatch::RunLoop::isMainThread());
    result->url = url;
    result->error = error;
    result->done = true;
  };
}

WriteResult savePhoto(const ui::Image& image, ui::ImageOrientation orientation = ui::ImageOrientation::Up) {
  auto result = std::make_shared<WriteResult>();
  PhotoLibrary().writeImageToSavedPhotosAlbum(image, orientation, recordInto(result));
  EXPECT_TRUE(waitFor(result));
  return *result;
}

WriteResult saveMovie(const Url& url) {
  auto result = std::make_shared<WriteResult>();
  PhotoLibrary().writeVideoAtPathToSavedPhotosAlbum(url, recordInto(result));
  EXPECT_TRUE(waitFor(result));
  return *result;
}

LookupResult lookUp(const Url& url) {
  auto result = std::make_shared<LookupResult>();
  PhotoLibrary().assetForURL(
      url,
      [result](const std::shared_ptr<Asset>& asset) {
        result->asset = asset;
        result->done = true;
      },
      [result](const Error& error) {
        result->error = error;
        result->done = true;
      });
  EXPECT_TRUE(waitFor(result));
  return *result;
}

// Four quadrants of strong colours over a soft gradient: JPEG keeps them
// within a few levels away from the edges.
ui::Image testPicture(int width, int height, uint8_t tint) {
  std::vector<uint8_t> pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool right = x >= width / 2, bottom = y >= height / 2;
      pixels.push_back(right ? 220 : 30);
      pixels.push_back(bottom ? 200 : 40);
      pixels.push_back(tint);
      pixels.push_back(255);
    }
  }
  return ui::Image::fromRGBA(width, height, pixels);
}

using test::fileBytes;
using test::fileText;

// Every entry of the library folder, hidden ones included.
std::vector<std::string> folderEntries() {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(PhotoLibrary::libraryDirectory(), ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class PhotoLibraryTest : public testing::Test {
 protected:
  void SetUp() override { PhotoLibrary::setAuthorizationStatus(AuthorizationStatus::Authorized); }
  void TearDown() override { PhotoLibrary::setAuthorizationStatus(AuthorizationStatus::NotDetermined); }
};

TEST_F(PhotoLibraryTest, PhotosAndMoviesGetNamesOfTheirOwnAndAreFoundAgain) {
  EXPECT_EQ(PhotoLibrary::libraryDirectory(), test::homePath() + "/Pictures/Tessera");

  const ui::Image first = testPicture(64, 48, 60);
  const WriteResult a = savePhoto(first);
  ASSERT_TRUE(a.url) << (a.error ? a.error->description() : "");
  EXPECT_FALSE(a.error);
  const std::vector<uint8_t> firstBytes = fileBytes(a.url->path());

  const WriteResult b = savePhoto(testPicture(64, 48, 180));
  ASSERT_TRUE(b.url);
  EXPECT_NE(a.url->path(), b.url->path());
  EXPECT_EQ(fileBytes(a.url->path()), firstBytes) << "the second photo must not touch the first";

  // A movie is copied in under the next name, keeping its extension; the
  // source stays where it was.
  const std::string source = test::homePath() + "/clip.M4V";
  std::ofstream(source, std::ios::binary) << "not really a movie, but bytes to keep";
  const WriteResult m = saveMovie(Url::fileUrlWithPath(source));
  ASSERT_TRUE(m.url) << (m.error ? m.error->description() : "");
  EXPECT_EQ(fileBytes(m.url->path()), fileBytes(source));
  EXPECT_TRUE(fs::exists(source));
  EXPECT_EQ(folderEntries(), (std::vector<std::string>{"Tessera_0001.jpg", "Tessera_0002.jpg", "Tessera_0003.m4v"}));

  // Each address leads back to its asset; the photo's bitmap is the one saved.
  const LookupResult found = lookUp(*a.url);
  ASSERT_TRUE(found.asset);
  EXPECT_EQ(found.asset->url(), *a.url);
  EXPECT_EQ(found.asset->defaultRepresentation().filename(), "Tessera_0001.jpg");
  const ui::Image read = found.asset->defaultRepresentation().fullResolutionImage();
  ASSERT_EQ(read.pixelWidth(), 64);
  ASSERT_EQ(read.pixelHeight(), 48);
  for (auto [x, y] : {std::pair{8, 8}, std::pair{56, 8}, std::pair{8, 40}, std::pair{56, 40}}) {
    const auto want = first.pixelAt(x, y), got = read.pixelAt(x, y);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 6) << "pixel " << x << "," << y;
  }
  // A movie is an asset without a bitmap, and is not read for one.
  const LookupResult movie = lookUp(*m.url);
  ASSERT_TRUE(movie.asset);
  {
    test::FaultyFileManagerScope files({{.method = test::FaultyFileManager::Method::kReadFile, .posixError = EIO,
                                         .pathContains = m.url->path()}});
    EXPECT_FALSE(movie.asset->defaultRepresentation().fullResolutionImage());
    EXPECT_EQ(files->failures(), 0) << "the movie was read";
  }

  // A name after a gap continues from the highest number in the folder.
  fs::remove(a.url->path());
  const WriteResult c = savePhoto(first);
  ASSERT_TRUE(c.url);
  EXPECT_EQ(c.url->lastPathComponent(), "Tessera_0004.jpg");
  // A removed asset's address is valid but leads to nothing.
  const LookupResult gone = lookUp(*a.url);
  EXPECT_FALSE(gone.asset);
  EXPECT_FALSE(gone.error);
}

struct InterruptedResult : WriteResult {
  bool alreadyHeld = false;
};

InterruptedResult finishMovieSave(const Url& url) {
  auto result = std::make_shared<InterruptedResult>();
  PhotoLibrary().finishInterruptedVideoSave(url, [result](const PhotoLibrary::InterruptedSave& save) {
    EXPECT_TRUE(dispatch::RunLoop::isMainThread());
    result->url = save.assetURL;
    result->error = save.error;
    result->alreadyHeld = save.alreadyHeld;
    result->done = true;
  });
  EXPECT_TRUE(waitFor(result));
  return *result;
}

// A save an earlier run may have finished is made only when no movie of the
// library holds the same bytes; one of the same size but other bytes is
// another clip.
TEST_F(PhotoLibraryTest, AnInterruptedMovieSaveIsFinishedOnceByItsBytes) {
  const std::string clip = test::homePath() + "/clip.m4v";
  const std::string other = test::homePath() + "/other.m4v";
  std::ofstream(clip, std::ios::binary) << "the clip's bytes";
  std::ofstream(other, std::ios::binary) << "other same-size!";
  ASSERT_EQ(fs::file_size(clip), fs::file_size(other));
  const InterruptedResult first = finishMovieSave(Url::fileUrlWithPath(clip));
  ASSERT_TRUE(first.url) << (first.error ? first.error->description() : "");
  EXPECT_FALSE(first.alreadyHeld);
  const InterruptedResult again = finishMovieSave(Url::fileUrlWithPath(clip));
  ASSERT_TRUE(again.url);
  EXPECT_EQ(again.url->path(), first.url->path()) << "found in the library, not copied again";
  EXPECT_TRUE(again.alreadyHeld) << "the answer says it saved nothing";
  const InterruptedResult another = finishMovieSave(Url::fileUrlWithPath(other));
  ASSERT_TRUE(another.url);
  EXPECT_FALSE(another.alreadyHeld);
  EXPECT_EQ(folderEntries(), (std::vector<std::string>{"Tessera_0001.m4v", "Tessera_0002.m4v"}));
  EXPECT_EQ(fileText(another.url->path()), "other same-size!");
}

TEST_F(PhotoLibraryTest, TheOrientationTravelsAsTheFilesTagAndThePixelsStayAsGiven) {
  struct Case {
    ui::ImageOrientation orientation;
    int exifValue;  // 0: no tag
  };
  const Case cases[] = {{ui::ImageOrientation::Up, 0},
                        {ui::ImageOrientation::Right, 6},
                        {ui::ImageOrientation::Left, 8},
                        {ui::ImageOrientation::DownMirrored, 4}};
  for (const Case& c : cases) {
    const WriteResult saved = savePhoto(testPicture(40, 30, 90), c.orientation);
    ASSERT_TRUE(saved.url);
    const std::string text = fileText(saved.url->path());
    const size_t exif = text.find(std::string("Exif\0\0", 6));
    if (c.exifValue == 0) {
      EXPECT_EQ(exif, std::string::npos);
    } else {
      ASSERT_NE(exif, std::string::npos);
      // The directory's one entry: tag 0x0112, type SHORT, count 1, value.
      const std::string entry = text.substr(exif + 6 + 10, 10);
      EXPECT_EQ(entry, std::string("\x01\x12\x00\x03\x00\x00\x00\x01\x00", 9) + static_cast<char>(c.exifValue));
    }
    const ui::Image read = ui::Image::load(saved.url->path());
    EXPECT_EQ(read.pixelWidth(), 40);
    EXPECT_EQ(read.pixelHeight(), 30);
  }
}

TEST_F(PhotoLibraryTest, NothingIsSavedOrFoundWithoutPermission) {
  const WriteResult before = savePhoto(testPicture(16, 16, 0));
  ASSERT_TRUE(before.url);
  for (AuthorizationStatus refused : {AuthorizationStatus::Restricted, AuthorizationStatus::Denied}) {
    PhotoLibrary::setAuthorizationStatus(refused);
    const WriteResult photo = savePhoto(testPicture(16, 16, 0));
    EXPECT_FALSE(photo.url);
    ASSERT_TRUE(photo.error);
    EXPECT_EQ(photo.error->domain(), kPhotoLibraryErrorDomain);
    EXPECT_EQ(photo.error->code(), kPhotoLibraryAccessDenied);
    const WriteResult movie = saveMovie(*before.url);
    ASSERT_TRUE(movie.error);
    EXPECT_EQ(movie.error->code(), kPhotoLibraryAccessDenied);
    const LookupResult found = lookUp(*before.url);
    EXPECT_FALSE(found.asset);
    ASSERT_TRUE(found.error);
    EXPECT_EQ(found.error->code(), kPhotoLibraryAccessDenied);

    bool failed = false, listed = false;
    PhotoLibrary().enumerateGroupsWithTypes(
        kAssetsGroupSavedPhotos, [&listed](const AssetsGroup*, bool*) { listed = true; },
        [&failed](const Error& error) { failed = error.code() == kPhotoLibraryAccessDenied; });
    dispatch::RunLoop::runUntil([&] { return failed || listed; }, test::kWaitDeadlineSeconds);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(listed);
    EXPECT_EQ(PhotoLibrary::authorizationStatus(), refused) << "a refusal stays";
  }
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"Tessera_0001.jpg"});

  // Not determined: asking (the enumeration the camera starts) is answered
  // yes; the saved-photos album is listed, then the end.
  PhotoLibrary::setAuthorizationStatus(AuthorizationStatus::NotDetermined);
  std::vector<std::string> groups;
  bool ended = false;
  PhotoLibrary().enumerateGroupsWithTypes(
      kAssetsGroupSavedPhotos,
      [&](const AssetsGroup* group, bool*) {
        if (group) {
          groups.push_back(group->name());
        } else {
          ended = true;
        }
      },
      nullptr);
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return ended; }, test::kWaitDeadlineSeconds));
  EXPECT_EQ(groups, std::vector<std::string>{"Saved Photos"});
  EXPECT_EQ(PhotoLibrary::authorizationStatus(), AuthorizationStatus::Authorized);
}

TEST_F(PhotoLibraryTest, AFailedSaveReportsTheErrorAndLeavesEarlierAssetsAlone) {
  const std::string source = test::homePath() + "/clip.m4v";
  std::ofstream(source, std::ios::binary) << "movie bytes";
  const WriteResult photo = savePhoto(testPicture(32, 32, 10));
  const WriteResult movie = saveMovie(Url::fileUrlWithPath(source));
  ASSERT_TRUE(photo.url && movie.url);
  const auto photoBytes = fileBytes(photo.url->path()), movieBytes = fileBytes(movie.url->path());
  const auto entries = folderEntries();

  using Method = test::FaultyFileManager::Method;
  struct Case {
    const char* name;
    test::FaultyFileManager::Fault fault;
    bool movie;
  };
  const Case cases[] = {
      {"photo, folder cannot be made", {.method = Method::kCreateDirectory, .posixError = EACCES}, false},
      {"photo, disk full while writing", {.method = Method::kWriteFileAtomically}, false},
      {"photo, final rename fails", {.method = Method::kMoveItem}, false},
      // Part of a file, as a disk that fills up mid-copy may leave it.
      {"movie, disk full while copying", {.method = Method::kCopyItem, .partialCopy = "half"}, true},
      {"movie, final rename fails", {.method = Method::kMoveItem}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteResult saved;
    {
      test::FaultyFileManagerScope files({c.fault});
      saved = c.movie ? saveMovie(Url::fileUrlWithPath(source)) : savePhoto(testPicture(32, 32, 99));
      EXPECT_GE(files->failures(), 1) << "the fault was met";
    }
    EXPECT_FALSE(saved.url);
    ASSERT_TRUE(saved.error);
    EXPECT_EQ(saved.error->domain(), kPhotoLibraryErrorDomain);
    EXPECT_EQ(saved.error->code(), kPhotoLibraryWriteFailed);
    EXPECT_TRUE(saved.error->underlyingError()) << "the file system's reason travels with it";
    EXPECT_EQ(folderEntries(), entries) << "no new file, no staged leftovers";
    EXPECT_EQ(fileBytes(photo.url->path()), photoBytes);
    EXPECT_EQ(fileBytes(movie.url->path()), movieBytes);
  }
  // The library works again once the disk does, under the next name.
  const WriteResult after = savePhoto(testPicture(32, 32, 10));
  ASSERT_TRUE(after.url);
  EXPECT_EQ(after.url->lastPathComponent(), "Tessera_0003.jpg");
}

// Every file call of a save failing in turn, once and for good: the library
// shows the assets it had, or those and the new one whole under the next
// name. Hidden staged files are the library's own business (a later launch
// finishes or removes them) and are not shown.
TEST_F(PhotoLibraryTest, AFailingFileCallShowsTheOldAssetsOrTheNewOneWhole) {
  const std::string source = test::homePath() + "/clip.m4v";
  std::ofstream(source, std::ios::binary) << "movie bytes";
  const ui::Image picture = testPicture(32, 32, 77);
  struct Case {
    const char* name;
    std::function<bool()> save;
  };
  const Case cases[] = {
      {"photo save", [&] { return savePhoto(picture).url.has_value(); }},
      {"movie save", [&] { return saveMovie(Url::fileUrlWithPath(source)).url.has_value(); }},
  };
  for (const Case& c : cases) {
    test::FaultSweep sweep;
    sweep.name = c.name;
    sweep.prepare = [] {
      const std::string folder = PhotoLibrary::libraryDirectory();
      fs::remove_all(folder);
      fs::create_directories(folder);
      std::ofstream(folder + "/Tessera_0001.jpg", std::ios::binary) << "earlier photo";
    };
    sweep.operation = c.save;
    sweep.read = [] {
      std::string shown;
      for (const std::string& name : folderEntries()) {
        if (name[0] == '.') continue;
        shown += name + ":" + std::to_string(fileBytes(PhotoLibrary::libraryDirectory() + "/" + name).size()) + " ";
      }
      return shown;
    };
    // A retry would add a second asset: each run starts from the old state.
    sweep.retry = false;
    test::runFaultSweep(sweep);
  }
}

TEST_F(PhotoLibraryTest, BadInputIsRefusedWithoutWritingAnything) {
  const WriteResult nullImage = savePhoto(ui::Image());
  ASSERT_TRUE(nullImage.error);
  EXPECT_EQ(nullImage.error->code(), kPhotoLibraryInvalidData);
  for (const std::string& missing : {test::homePath() + "/none.m4v", test::homePath()}) {
    const WriteResult movie = saveMovie(Url::fileUrlWithPath(missing));
    ASSERT_TRUE(movie.error) << missing;
    EXPECT_EQ(movie.error->code(), kPhotoLibraryInvalidData);
  }
  EXPECT_TRUE(folderEntries().empty());

  // Addresses this library never gave out reach nothing, even when a file
  // of that name exists elsewhere.
  const WriteResult saved = savePhoto(testPicture(16, 16, 0));
  ASSERT_TRUE(saved.url);
  const std::string library = PhotoLibrary::libraryDirectory();
  fs::create_directories(library + "/inner");
  std::ofstream(test::homePath() + "/Pictures/Tessera_0001.jpg") << "outside";
  std::ofstream(library + "/inner/Tessera_0001.jpg") << "deeper";
  fs::create_symlink(test::homePath() + "/Pictures/Tessera_0001.jpg", library + "/Tessera_0009.jpg");
  std::ofstream(library + "/.incoming-x.jpg") << "staged";
  const std::string refused[] = {
      "file://" + test::homePath() + "/Pictures/Tessera_0001.jpg",
      "file://" + library + "/../Tessera_0001.jpg",
      "file://" + library + "/inner/Tessera_0001.jpg",
      "file://" + library + "/.incoming-x.jpg",
      "file://" + library + "/notes.txt",
      saved.url->absoluteString() + "?id=1",
      "http://127.0.0.1/Tessera_0001.jpg",
  };
  for (const std::string& text : refused) {
    const auto url = Url::fromString(text);
    ASSERT_TRUE(url) << text;
    const LookupResult found = lookUp(*url);
    EXPECT_FALSE(found.asset) << text;
    ASSERT_TRUE(found.error) << text;
    EXPECT_EQ(found.error->code(), kPhotoLibraryInvalidAddress) << text;
  }
  // A link in the folder is not an asset of the library.
  const LookupResult link = lookUp(Url::fileUrlWithPath(library + "/Tessera_0009.jpg"));
  EXPECT_FALSE(link.asset);
  EXPECT_TRUE(lookUp(*saved.url).asset);
}

// Sets environment variables for one scope and restores them after.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(PhotoLibraryTest, PhotosAndMoviesGetOneFileMode) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // A recording is private to its folder; its copy in the library is not.
  const std::string source = test::homePath() + "/clip.m4v";
  std::ofstream(source, std::ios::binary) << "movie bytes";
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write);
  const WriteResult movie = saveMovie(Url::fileUrlWithPath(source));
  const WriteResult photo = savePhoto(testPicture(16, 16, 90));
  ASSERT_TRUE(movie.url);
  ASSERT_TRUE(photo.url);
  EXPECT_EQ(modeOf(photo.url->path()), static_cast<mode_t>(0644 & ~mask));
  EXPECT_EQ(modeOf(movie.url->path()), modeOf(photo.url->path()));
}

// A movie's top-level boxes: type and content length.
std::string box(const char* type, size_t contentLength) {
  const size_t length = contentLength + 8;
  std::string bytes = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)};
  return bytes + type + std::string(contentLength, 'x');
}

// A staged file's name, as a save draws it: ".incoming-<UUID>.<extension>"
// (which: a hex digit).
std::string stagedName(char which, const char* extension) {
  return ".incoming-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F" + std::string(1, which) + "." + extension;
}

// What a process killed while saving leaves, as the atomic write and the
// staging name it: whole files that decode as what they claim are finished
// under names of their own, once (a copy of an asset is removed, not added
// again); whole files that do not decode are moved aside and kept; files cut
// short are removed, each named, and files of a save still under way (newer
// than the launch) left alone. What only looks like a save's (a name off the
// exact shape, a temporary that does not start as the file it would become)
// is the owner's: kept, byte for byte.
TEST_F(PhotoLibraryTest, SavesCutShortAreFinishedWhenWholeAndDecodingAndOnlyOnce) {
  const std::string folder = PhotoLibrary::libraryDirectory();
  const WriteResult held = savePhoto(testPicture(24, 16, 10));
  ASSERT_TRUE(held.url);
  const std::string movie = box("ftyp", 12) + box("mdat", 3000) + box("moov", 400);
  const std::string otherMovie = box("ftyp", 12) + box("mdat", 3001) + box("moov", 400);
  // Whole in its boxes, but the caller's check finds no pictures in it.
  const std::string emptyMovie = box("ftyp", 12) + box("mdat", 20) + box("moov", 40);
  const std::string photo = fileText(savePhoto(testPicture(32, 20, 200)).url->path());
  fs::remove(folder + "/Tessera_0002.jpg");
  const std::string notAPhoto = "\xFF\xD8" + std::string(500, 'p') + "\xFF\xD9";
  enum Becomes { kFinished, kRemoved, kKept, kSetAside };
  struct Left {
    std::string name, content;
    Becomes becomes;
    std::string why = "";  // kSetAside
  };
  const Left left[] = {
      {stagedName('A', "m4v"), movie, kFinished},  // staged: renamed after it reached the disk
      {"." + stagedName('B', "m4v") + ".tmp-Ab12Cd", otherMovie, kFinished},  // written, not yet renamed
      {"." + stagedName('C', "m4v") + ".tmp-Ef34Gh", movie.substr(0, 2000), kRemoved},  // cut inside the data
      {"." + stagedName('D', "m4v") + ".tmp-Ij56Kl", movie.substr(0, 3028), kRemoved},  // cut before the movie box
      {"." + stagedName('E', "jpg") + ".tmp-Mn78Op", photo, kFinished},
      {"." + stagedName('F', "jpg") + ".tmp-Qr90St", photo.substr(0, 300), kRemoved},
      // Whole but not what it claims: moved aside, kept.
      {stagedName('1', "jpg"), notAPhoto, kSetAside, "it holds no photo"},
      {stagedName('2', "m4v"), emptyMovie, kSetAside, "it holds no movie (its pictures do not decode)"},
      // A copy of an asset: removed, not added again.
      {stagedName('3', "jpg"), fileText(held.url->path()), kRemoved},
      // The owner's, kept: not a staged file, names off the exact shape,
      // one of the shape that holds no photo, one moved aside before.
      {".Tessera_0009.jpg.tmp-Uv12Wx", photo, kKept},
      {"..incoming-x.jpg.tmp-abcdef", "my notes", kKept},
      {".incoming-holiday.jpg", photo, kKept},
      {"." + stagedName('9', "jpg") + ".tmp-Zz99Zz", "my notes", kKept},
      {stagedName('4', "jpg") + ".moved-aside-1", photo, kKept},
  };
  const auto launch = foundation::Date::now();
  for (const Left& file : left) {
    std::ofstream(folder + "/" + file.name, std::ios::binary) << file.content;
    FileManager::defaultManager()->setModificationDate(folder + "/" + file.name, launch.addingTimeInterval(-60));
  }
  // A save of a second camera running now.
  const std::string running = stagedName('0', "m4v");
  std::ofstream(folder + "/" + running, std::ios::binary) << movie.substr(0, 100);
  FileManager::defaultManager()->setModificationDate(folder + "/" + running, launch.addingTimeInterval(1));

  struct Outcome {
    bool done = false;
    PhotoLibrary::Recovery recovery;
  };
  auto outcome = std::make_shared<Outcome>();
  const PhotoLibrary::MovieDecodes movieDecodes = [&](const std::string& path, std::string* why) {
    if (fileText(path) != emptyMovie) return true;
    *why = "its pictures do not decode";
    return false;
  };
  PhotoLibrary().finishInterruptedSaves(launch, movieDecodes, [outcome](const PhotoLibrary::Recovery& recovery) {
    outcome->recovery = recovery;
    outcome->done = true;
  });
  ASSERT_TRUE(waitFor(outcome));
  const PhotoLibrary::Recovery& recovery = outcome->recovery;
  std::set<std::string> removed, kept, setAside, expectedRemoved, expectedSetAside;
  for (const foundation::Removal& removal : recovery.removals) {
    const std::string name = foundation::lastPathComponent(removal.path);
    if (removal.result == foundation::RemovalResult::kRemoved) removed.insert(name);
    if (removal.result == foundation::RemovalResult::kNotOwn) kept.insert(name);
  }
  for (const auto& file : recovery.setAside) {
    EXPECT_EQ(file.aside, file.path + ".moved-aside-1");
    setAside.insert(foundation::lastPathComponent(file.path) + ": " + file.why);
  }
  for (const Left& file : left) {
    if (file.becomes == kRemoved) expectedRemoved.insert(file.name);
    if (file.becomes == kSetAside) expectedSetAside.insert(file.name + ": " + file.why);
  }
  EXPECT_EQ(removed, expectedRemoved);
  EXPECT_EQ(kept, std::set<std::string>{"." + stagedName('9', "jpg") + ".tmp-Zz99Zz"}) << "said, and kept";
  EXPECT_EQ(setAside, expectedSetAside);
  // The finished assets hold what was staged, byte for byte (compared by
  // hash: a difference would print megabytes).
  std::multiset<size_t> contents, expected;
  for (const Url& url : recovery.finished) {
    contents.insert(std::hash<std::string>()(fileText(url.path())));
  }
  for (const Left& file : left) {
    if (file.becomes == kFinished) expected.insert(std::hash<std::string>()(file.content));
  }
  EXPECT_EQ(contents, expected);
  std::vector<std::string> visible;
  std::set<std::string> hidden;
  for (const std::string& name : folderEntries()) {
    if (name[0] == '.') {
      hidden.insert(name);
    } else {
      visible.push_back(name);
    }
  }
  EXPECT_EQ(visible.size(), 4u) << testing::PrintToString(visible);
  std::set<std::string> expectedHidden = {running};
  for (const Left& file : left) {
    const std::string name = file.becomes == kSetAside ? file.name + ".moved-aside-1" : file.name;
    if (file.becomes == kKept || file.becomes == kSetAside) {
      expectedHidden.insert(name);
      EXPECT_EQ(fileText(folder + "/" + name), file.content) << name;
    }
  }
  EXPECT_EQ(hidden, expectedHidden);
}

class ScopedEnvironment {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PhotoLibraryLocationTest, TheUsersPicturesFolderOutsideTheSandbox) {
  const std::string home = test::homePath() + "/user";
  fs::create_directories(home + "/.config");
  struct Case {
    const char* name;
    const char* xdgPictures;
    const char* userDirsLine;  // null: no user-dirs.dirs
    std::string expected;
  };
  const Case cases[] = {
      {"variable", "/media/shots", "XDG_PICTURES_DIR=\"$HOME/Bilder\"", "/media/shots/Tessera"},
      {"user-dirs.dirs", nullptr, "XDG_PICTURES_DIR=\"$HOME/Bilder\"", home + "/Bilder/Tessera"},
      {"user-dirs.dirs, absolute", nullptr, "  XDG_PICTURES_DIR=\"/srv/pics\"", "/srv/pics/Tessera"},
      {"user-dirs.dirs without the entry", nullptr, "XDG_MUSIC_DIR=\"$HOME/Music\"", home + "/Pictures/Tessera"},
      {"nothing", nullptr, nullptr, home + "/Pictures/Tessera"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home + "/.config/user-dirs.dirs");
    if (c.userDirsLine) std::ofstream(home + "/.config/user-dirs.dirs") << "# written by hand\n" << c.userDirsLine << "\n";
    ScopedEnvironment environment;
    environment.set("TESSERA_HOME", nullptr);
    environment.set("HOME", home.c_str());
    environment.set("XDG_CONFIG_HOME", nullptr);
    environment.set("XDG_PICTURES_DIR", c.xdgPictures);
    EXPECT_EQ(PhotoLibrary::libraryDirectory(), c.expected);
  }
}

}  // namespace
}  // namespace tessera::photos
