#include "platform/photos/PhotoLibrary.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/Environment.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/StatePlace.h"
#include "platform/foundation/Uuid.h"
#include "platform/system/Sandbox.h"

namespace tessera::photos {
namespace {

using foundation::Error;
using foundation::FileManager;
using foundation::Url;

constexpr const char* kAssetPrefix = "Tessera_";
constexpr double kJpegQuality = 0.92;
// Names taken by someone else between our look and our move are skipped;
// this many in a row means something else is wrong.
constexpr int kNameAttempts = 100;

std::atomic<AuthorizationStatus> gStatus{AuthorizationStatus::NotDetermined};

constexpr const char* kStagingPrefix = ".incoming-";

// The extensions a staged file takes: a photo's, and a movie's.
constexpr const char* kMovieExtensions[] = {"m4v", "mov", "mp4"};

// What the library makes in its folder besides the assets, all it ever
// removes: a save's staged file (".incoming-<UUID>.jpg", a movie's
// ".incoming-<UUID>.m4v"), and the temporary of its write, cut short by a
// kill (".<staged name>.tmp-XXXXXX"): a JPEG's first bytes, a movie's
// "ftyp" box first.
const foundation::OwnNames& stagingFiles() {
  static const auto* own = [] {
    auto* names = new foundation::OwnNames("the photo library's staging");
    names->shaped(kStagingPrefix, foundation::uuidPart(), ".jpg", {.signature = "\xFF\xD8"});
    for (const char* extension : kMovieExtensions) {
      names->shaped(kStagingPrefix, foundation::uuidPart(), std::string(".") + extension,
                    {.signature = "ftyp", .offset = 4});
    }
    names->withTemporaries();
    return names;
  }();
  return *own;
}

std::shared_ptr<dispatch::Queue> libraryQueue() {
  static const auto queue = dispatch::Queue::createSerial("tessera.photos.library");
  return queue;
}

Error photosError(PhotoLibraryErrorCode code, std::string description) {
  return Error::withDescription(kPhotoLibraryErrorDomain, code, std::move(description));
}

// The answer to "may the library be used now", asking first when nobody has:
// the user of this platform owns the folder, so asking grants.
std::optional<Error> checkAccess() {
  AuthorizationStatus expected = AuthorizationStatus::NotDetermined;
  gStatus.compare_exchange_strong(expected, AuthorizationStatus::Authorized);
  const AuthorizationStatus status = gStatus.load();
  if (status == AuthorizationStatus::Restricted || status == AuthorizationStatus::Denied) {
    return photosError(kPhotoLibraryAccessDenied, "The user has not allowed access to the photo library.");
  }
  return std::nullopt;
}

// "$HOME/Pictures" from a user-dirs.dirs line's value, "$HOME" expanded.
std::string expandHome(std::string value, const std::string& home) {
  if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
  return value;
}

// The PICTURES entry of the user's user-dirs.dirs, or "".
std::string userDirsPictures(const std::string& home) {
  std::string config;
  if (const std::optional<std::string> xdgConfig = base::nonEmptyEnvironmentVariable("XDG_CONFIG_HOME")) {
    config = *xdgConfig;
  } else {
    config = home + "/.config";
  }
  std::ifstream file(config + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_PICTURES_DIR=";
  while (std::getline(file, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    value = expandHome(value, home);
    if (!value.empty() && value.front() == '/') return value;
  }
  return "";
}

std::string picturesDirectory() {
  if (base::nonEmptyEnvironmentVariable("TESSERA_HOME")) {
    return foundation::appendingPathComponent(system::homeDirectory(), "Pictures");
  }
  if (std::optional<std::string> xdg = base::nonEmptyEnvironmentVariable("XDG_PICTURES_DIR")) return *xdg;
  const std::string home = base::nonEmptyEnvironmentVariable("HOME").value_or("/");
  std::string fromConfig = userDirsPictures(home);
  if (!fromConfig.empty()) return fromConfig;
  return foundation::appendingPathComponent(home, "Pictures");
}

// The number in "Tessera_0042.jpg", or 0 for other names.
int assetNumber(const std::string& name) {
  const std::string prefix = kAssetPrefix;
  if (name.rfind(prefix, 0) != 0) return 0;
  int number = 0;
  size_t i = prefix.size();
  for (; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i) {
    if (number > 100000000) return 0;
    number = number * 10 + (name[i] - '0');
  }
  return i < name.size() && name[i] == '.' ? number : 0;
}

std::string assetName(int number, const std::string& extension) {
  std::string digits = std::to_string(number);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return kAssetPrefix + digits + "." + extension;
}

// Gives the staged file its final name: one past the highest number in the
// folder, or the next free one should another writer take it first. The
// staged file is removed when it cannot be placed (the folder unreadable
// included), unless `keepOnFailure`.
std::optional<Url> placeStagedFile(FileManager& files, const std::string& folder, const std::string& staged,
                                   const std::string& extension, Error* error, bool keepOnFailure = false) {
  int next = 1;
  Error cause;
  // Without the folder's names the next number is unknown: a guess could
  // give the new asset a number below earlier ones.
  std::optional<std::vector<std::string>> names = files.contentsOfDirectory(folder, &cause);
  if (names) {
    for (const std::string& name : *names) next = std::max(next, assetNumber(name) + 1);
  }
  for (int attempt = 0; names && attempt < kNameAttempts; ++attempt, ++next) {
    const std::string path = foundation::appendingPathComponent(folder, assetName(next, extension));
    if (files.moveItem(staged, path, &cause)) return Url::fileUrlWithPath(path);
    if (!(cause.domain() == foundation::kFoundationErrorDomain && cause.code() == foundation::kFileExistsError)) {
      break;
    }
  }
  if (!keepOnFailure) foundation::removeOwnFile(files, staged, stagingFiles());
  *error = photosError(kPhotoLibraryWriteFailed, "The asset could not be added to the photo library.");
  error->setUnderlyingError(cause);
  return std::nullopt;
}

std::string stagingPath(const std::string& folder, const std::string& extension) {
  return foundation::appendingPathComponent(folder, kStagingPrefix + foundation::Uuid().uuidString() + "." + extension);
}

uint64_t bigEndian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// Whether a movie file is whole: its top-level boxes follow one another to
// exactly the end of the file and one of them is the movie box, which the
// writer adds last. A copy cut short ends inside a box or before it.
bool movieIsWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return false;
  const uint64_t size = static_cast<uint64_t>(file.tellg());
  uint64_t position = 0;
  bool sawMovieBox = false;
  while (position < size) {
    unsigned char header[16];
    file.seekg(static_cast<std::streamoff>(position));
    if (size - position < 8 || !file.read(reinterpret_cast<char*>(header), 8)) return false;
    uint64_t length = bigEndian(header, 4);
    uint64_t headerLength = 8;
    if (length == 1) {
      if (size - position < 16 || !file.read(reinterpret_cast<char*>(header + 8), 8)) return false;
      length = bigEndian(header + 8, 8);
      headerLength = 16;
    }
    // A length of 0 ("to the end of the file") proves nothing.
    if (length < headerLength || length > size - position) return false;
    if (std::memcmp(header + 4, "moov", 4) == 0) sawMovieBox = true;
    position += length;
  }
  return sawMovieBox && position == size;
}

// Whether a JPEG file is whole: it starts with the start-of-image marker and
// ends with the end-of-image one.
bool photoIsWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return false;
  const std::streamoff size = file.tellg();
  if (size < 4) return false;
  unsigned char start[2], end[2];
  file.seekg(0);
  file.read(reinterpret_cast<char*>(start), 2);
  file.seekg(size - 2);
  file.read(reinterpret_cast<char*>(end), 2);
  return file && start[0] == 0xFF && start[1] == 0xD8 && end[0] == 0xFF && end[1] == 0xD9;
}

bool isMovieExtension(const std::string& extension) {
  return std::ranges::find(kMovieExtensions, extension) != std::end(kMovieExtensions);
}

bool stagedFileIsWhole(const std::string& path, const std::string& extension) {
  if (extension == "jpg") return photoIsWhole(path);
  if (isMovieExtension(extension)) return movieIsWhole(path);
  return false;
}

// Whether a whole staged file decodes as what its extension claims: a photo
// by the project's image decoding, a movie by the caller's check.
bool stagedFileDecodes(const std::string& path, const std::string& extension,
                       const PhotoLibrary::MovieDecodes& movieDecodes, std::string* why) {
  if (isMovieExtension(extension)) {
    if (!movieDecodes) return true;
    if (movieDecodes(path, why)) return true;
    *why = "it holds no movie" + (why->empty() ? std::string() : " (" + *why + ")");
    return false;
  }
  auto bytes = FileManager::defaultManager()->readFile(path);
  if (bytes && ui::Image::decode(*bytes)) return true;
  *why = "it holds no photo";
  return false;
}

bool prepareFolder(FileManager& files, const std::string& folder, Error* error) {
  Error cause;
  if (files.createDirectory(folder, true, &cause)) return true;
  *error = photosError(kPhotoLibraryWriteFailed, "The photo library's folder could not be made.");
  error->setUnderlyingError(cause);
  return false;
}

// The EXIF orientation value (1-8) of an image orientation.
uint16_t exifOrientation(ui::ImageOrientation orientation) {
  switch (orientation) {
    case ui::ImageOrientation::Up: return 1;
    case ui::ImageOrientation::UpMirrored: return 2;
    case ui::ImageOrientation::Down: return 3;
    case ui::ImageOrientation::DownMirrored: return 4;
    case ui::ImageOrientation::LeftMirrored: return 5;
    case ui::ImageOrientation::Right: return 6;
    case ui::ImageOrientation::RightMirrored: return 7;
    case ui::ImageOrientation::Left: return 8;
  }
  return 1;
}

// Puts an APP1 segment with a one-entry EXIF directory (the orientation tag)
// right after the JPEG's start-of-image marker.
std::vector<uint8_t> withOrientationTag(std::vector<uint8_t> jpeg, ui::ImageOrientation orientation) {
  if (orientation == ui::ImageOrientation::Up || jpeg.size() < 2) return jpeg;
  const uint16_t value = exifOrientation(orientation);
  const std::vector<uint8_t> segment = {
      0xFF, 0xE1, 0x00, 0x22,                          // APP1, 34 bytes follow the marker
      'E', 'x', 'i', 'f', 0x00, 0x00,                  // EXIF header
      'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,    // big-endian TIFF, directory at 8
      0x00, 0x01,                                      // one entry
      0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,  // orientation, SHORT, count 1
      static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00,                          // no further directory
  };
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  return jpeg;
}

void deliver(PhotoLibrary::WriteCompletion completion, std::optional<Url> url, std::optional<Error> error) {
  if (!completion) return;
  dispatch::Queue::main()->async([completion = std::move(completion), url = std::move(url),
                                  error = std::move(error)] { completion(url, error); });
}

}  // namespace

std::string AssetRepresentation::filename() const { return foundation::lastPathComponent(path_); }

ui::Image AssetRepresentation::fullResolutionImage() const {
  // A movie has no bitmap, and may be far larger than memory should hold.
  if (isMovieExtension(foundation::pathExtension(path_))) return ui::Image();
  auto bytes = FileManager::defaultManager()->readFile(path_);
  if (!bytes) return ui::Image();
  return ui::Image::decode(*bytes);
}

AuthorizationStatus PhotoLibrary::authorizationStatus() { return gStatus.load(); }

void PhotoLibrary::setAuthorizationStatus(AuthorizationStatus status) { gStatus.store(status); }

// The mode of every file of the library, photos and movies alike: readable by
// everyone as the user's pictures are (viewers, indexers and media servers
// that run under another account read them), writable by the user, and no
// more open than the user's file-creation mask allows, as with any other
// program that saves into the pictures folder.
mode_t PhotoLibrary::fileMode() {
  static const mode_t mode = [] {
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0) {
        mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        break;
      }
    }
    return static_cast<mode_t>(0644 & ~mask);
  }();
  return mode;
}

std::string PhotoLibrary::libraryDirectory() {
  return foundation::appendingPathComponent(picturesDirectory(), "Tessera");
}

void PhotoLibrary::enumerateGroupsWithTypes(uint32_t types, GroupBlock block, FailureBlock failure) {
  libraryQueue()->async([types, block = std::move(block), failure = std::move(failure)] {
    std::optional<Error> refused = checkAccess();
    dispatch::Queue::main()->async([types, block, failure, refused] {
      if (refused) {
        if (failure) failure(*refused);
        return;
      }
      if (!block) return;
      bool stop = false;
      if (types & kAssetsGroupSavedPhotos) {
        const AssetsGroup savedPhotos("Saved Photos");
        block(&savedPhotos, &stop);
        if (stop) return;
      }
      block(nullptr, &stop);
    });
  });
}

void PhotoLibrary::writeImageToSavedPhotosAlbum(const ui::Image& image, ui::ImageOrientation orientation,
                                                WriteCompletion completion) {
  libraryQueue()->async([image, orientation, completion = std::move(completion)]() mutable {
    if (auto refused = checkAccess()) return deliver(std::move(completion), std::nullopt, refused);
    std::string reason;
    std::vector<uint8_t> jpeg = image ? image.jpegData(kJpegQuality, &reason) : std::vector<uint8_t>();
    if (jpeg.empty()) {
      return deliver(std::move(completion), std::nullopt,
                     photosError(kPhotoLibraryInvalidData, "The image could not be encoded. " + reason));
    }
    jpeg = withOrientationTag(std::move(jpeg), orientation);

    auto files = FileManager::defaultManager();
    const std::string folder = libraryDirectory();
    Error error;
    if (!prepareFolder(*files, folder, &error)) return deliver(std::move(completion), std::nullopt, error);
    const std::string staged = stagingPath(folder, "jpg");
    Error cause;
    if (!files->writeFileAtomically(staged, jpeg.data(), jpeg.size(), &cause, PhotoLibrary::fileMode())) {
      foundation::removeOwnFile(*files, staged, stagingFiles());  // whatever part of it reached the disk
      error = photosError(kPhotoLibraryWriteFailed, "The photo could not be written to the photo library.");
      error.setUnderlyingError(cause);
      return deliver(std::move(completion), std::nullopt, error);
    }
    auto url = placeStagedFile(*files, folder, staged, "jpg", &error);
    deliver(std::move(completion), url, url ? std::nullopt : std::optional<Error>(error));
  });
}

namespace {

// Whether the two files hold the same bytes, read a piece at a time.
bool sameContent(const std::string& a, const std::string& b) {
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  if (!first || !second) return false;
  std::vector<char> left(1 << 16), right(1 << 16);
  for (;;) {
    first.read(left.data(), static_cast<std::streamsize>(left.size()));
    second.read(right.data(), static_cast<std::streamsize>(right.size()));
    if (first.gcount() != second.gcount()) return false;
    if (std::memcmp(left.data(), right.data(), static_cast<size_t>(first.gcount())) != 0) return false;
    if (!first || !second) return first.eof() && second.eof();
  }
}

// The library's movie with the same bytes as the file at source, if any:
// only movies of the same size are read.
std::optional<Url> savedCopyOf(FileManager& files, const std::string& folder, const std::string& source) {
  const auto size = files.attributesOfItem(source);
  if (!size) return std::nullopt;
  for (const std::string& name : files.contentsOfDirectory(folder).value_or(std::vector<std::string>())) {
    if (assetNumber(name) == 0) continue;
    const std::string path = foundation::appendingPathComponent(folder, name);
    const auto attributes = files.attributesOfItem(path);
    if (!attributes || !attributes->isRegularFile || attributes->size != size->size) continue;
    if (sameContent(source, path)) return Url::fileUrlWithPath(path);
  }
  return std::nullopt;
}

// On the library's queue: copies the movie at the URL into the library
// (staged, then placed), unless `unlessSaved` and the library holds it
// (*alreadyHeld then says so).
void saveVideo(const Url& videoPathURL, bool unlessSaved, PhotoLibrary::WriteCompletion completion,
               std::shared_ptr<bool> alreadyHeld = nullptr) {
  if (auto refused = checkAccess()) return deliver(std::move(completion), std::nullopt, refused);
  auto files = FileManager::defaultManager();
  const std::string source = videoPathURL.isFileUrl() ? videoPathURL.path() : std::string();
  bool isDirectory = false;
  if (source.empty() || !files->fileExists(source, &isDirectory) || isDirectory) {
    return deliver(std::move(completion), std::nullopt,
                   photosError(kPhotoLibraryInvalidData, "There is no movie file at " + videoPathURL.absoluteString()));
  }
  std::string extension = foundation::pathExtension(source);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool plain = !extension.empty();
  for (char c : extension) plain = plain && std::isalnum(static_cast<unsigned char>(c));
  if (!plain) extension = "mov";

  const std::string folder = PhotoLibrary::libraryDirectory();
  if (unlessSaved) {
    if (auto saved = savedCopyOf(*files, folder, source)) {
      if (alreadyHeld) *alreadyHeld = true;
      return deliver(std::move(completion), saved, std::nullopt);
    }
  }
  Error error;
  if (!prepareFolder(*files, folder, &error)) return deliver(std::move(completion), std::nullopt, error);
  const std::string staged = stagingPath(folder, extension);
  Error cause;
  if (!files->copyItem(source, staged, &cause)) {
    foundation::removeOwnFile(*files, staged, stagingFiles());  // whatever part of it reached the disk
    error = photosError(kPhotoLibraryWriteFailed, "The movie could not be copied into the photo library.");
    error.setUnderlyingError(cause);
    return deliver(std::move(completion), std::nullopt, error);
  }
  // The copy has the recording's mode (private to its folder); the
  // library's files all have the library's. Should this fail, the movie
  // is still whole and only less widely readable.
  files->setPermissions(staged, PhotoLibrary::fileMode());
  auto url = placeStagedFile(*files, folder, staged, extension, &error);
  deliver(std::move(completion), url, url ? std::nullopt : std::optional<Error>(error));
}

}  // namespace

void PhotoLibrary::writeVideoAtPathToSavedPhotosAlbum(const Url& videoPathURL, WriteCompletion completion) {
  libraryQueue()->async([videoPathURL, completion = std::move(completion)]() mutable {
    saveVideo(videoPathURL, false, std::move(completion));
  });
}

void PhotoLibrary::finishInterruptedVideoSave(const Url& videoPathURL, InterruptedSaveCompletion completion) {
  libraryQueue()->async([videoPathURL, completion = std::move(completion)]() mutable {
    // Set on this queue before the answer is queued for the main one.
    auto alreadyHeld = std::make_shared<bool>(false);
    saveVideo(
        videoPathURL, true,
        [alreadyHeld, completion = std::move(completion)](const std::optional<Url>& url,
                                                           const std::optional<Error>& error) {
          if (completion) completion({.assetURL = url, .alreadyHeld = *alreadyHeld, .error = error});
        },
        alreadyHeld);
  });
}

void PhotoLibrary::findSavedCopy(const Url& fileURL, CopyCompletion completion) {
  libraryQueue()->async([fileURL, completion = std::move(completion)] {
    std::optional<Url> saved;
    if (!checkAccess() && fileURL.isFileUrl()) {
      saved = savedCopyOf(*FileManager::defaultManager(), libraryDirectory(), fileURL.path());
    }
    if (completion) dispatch::Queue::main()->async([completion, saved] { completion(saved); });
  });
}

void PhotoLibrary::finishInterruptedSaves(foundation::Date leftBefore, MovieDecodes movieDecodes,
                                          RecoveryCompletion completion) {
  libraryQueue()->async([leftBefore, movieDecodes = std::move(movieDecodes), completion = std::move(completion)] {
    // Without the user's permission the library is not touched, not even to
    // finish the user's own saves; they wait for a launch that has it.
    const AuthorizationStatus status = gStatus.load();
    if (status == AuthorizationStatus::Restricted || status == AuthorizationStatus::Denied) {
      if (completion) dispatch::Queue::main()->async([completion] { completion({}); });
      return;
    }
    auto files = FileManager::defaultManager();
    const std::string folder = libraryDirectory();
    Recovery recovery;
    for (const std::string& name : files->contentsOfDirectory(folder).value_or(std::vector<std::string>())) {
      // Only what a save makes, in its exact shape: a name like it is
      // someone else's (and what an earlier launch moved aside stays).
      if (!stagingFiles().names(name)) continue;
      const bool stagedTemporary = stagingFiles().isTemporary(name);
      const bool staged = !stagedTemporary;
      const std::string target = stagedTemporary ? foundation::atomicWriteTargetName(name) : name;
      const std::string path = foundation::appendingPathComponent(folder, name);
      auto attributes = files->attributesOfItem(path);
      // A save of a process still running is newer than this launch.
      if (!attributes || !attributes->isRegularFile || !(attributes->modificationDate < leftBefore)) continue;
      // A staged file under its own name is whole: the atomic write gives it
      // that name only after its data reached the disk. The atomic write's
      // temporary file of a staged one may have been cut short: it is
      // finished only when its content is whole.
      std::string extension = foundation::pathExtension(target);
      if (staged || (stagedTemporary && stagedFileIsWhole(path, extension))) {
        // Whole, but what the library adds must be the photo or movie its
        // name says, and only once: a copy of an asset (the save had
        // landed, its staged file not yet gone) is not added again.
        std::string why;
        if (!stagedFileDecodes(path, extension, movieDecodes, &why)) {
          const foundation::PlaceClearing cleared = foundation::clearStatePlace(*files, path);
          recovery.setAside.push_back(
              {.path = path, .aside = cleared.result == foundation::PlaceOutcome::kMovedAside ? cleared.aside : "",
               .why = why});
          continue;
        }
        if (!savedCopyOf(*files, folder, path)) {
          files->setPermissions(path, PhotoLibrary::fileMode());
          Error error;
          // One that cannot be placed now (a read-only folder) is kept for a
          // later launch: it may be the only copy of the photo or movie.
          if (auto url = placeStagedFile(*files, folder, path, extension, &error, true)) recovery.finished.push_back(*url);
          continue;
        }
      }
      // The one file looked at: one that became anything else meanwhile
      // (a folder someone filled), or that its write cannot have left, is
      // not this sweep's to remove; the line says it either way.
      recovery.removals.push_back(foundation::removeOwnFile(*files, path, stagingFiles()));
    }
    if (!completion) return;
    dispatch::Queue::main()->async([completion, recovery] { completion(recovery); });
  });
}

void PhotoLibrary::assetForURL(const Url& assetURL, ResultBlock resultBlock, FailureBlock failureBlock) {
  libraryQueue()->async([assetURL, resultBlock = std::move(resultBlock), failureBlock = std::move(failureBlock)] {
    std::optional<Error> failed = checkAccess();
    std::shared_ptr<Asset> asset;
    if (!failed) {
      // Only a plain name directly inside the library's folder counts, so an
      // address can never reach a file elsewhere ("..", links, other folders).
      const std::string path = assetURL.isFileUrl() ? assetURL.path() : std::string();
      const std::string name = foundation::lastPathComponent(path);
      std::error_code ignored;
      const auto folder = std::filesystem::weakly_canonical(libraryDirectory(), ignored);
      const auto parent = std::filesystem::weakly_canonical(foundation::deletingLastPathComponent(path), ignored);
      if (path.empty() || assetNumber(name) == 0 || parent != folder || assetURL.query() || assetURL.fragment()) {
        failed = photosError(kPhotoLibraryInvalidAddress, "Not an address of the photo library: " +
                                                              assetURL.absoluteString());
      } else {
        const std::string resolved = (folder / name).string();
        std::error_code statError;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(resolved, statError))) {
          asset = std::make_shared<Asset>(assetURL, resolved);
        }
      }
    }
    dispatch::Queue::main()->async([resultBlock, failureBlock, failed, asset] {
      if (failed) {
        if (failureBlock) failureBlock(*failed);
      } else if (resultBlock) {
        resultBlock(asset);
      }
    });
  });
}

}  // namespace tessera::photos
