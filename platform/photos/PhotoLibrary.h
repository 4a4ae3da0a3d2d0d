// PhotoLibrary: the user's photo library and the permission to use it. On
// this platform the library is a folder of the user's pictures:
// $XDG_PICTURES_DIR (or the PICTURES entry of the user's user-dirs.dirs, else
// ~/Pictures) + "/Tessera"; while TESSERA_HOME is set (tests, a sandboxed
// run) it is <home>/Pictures/Tessera instead, so nothing leaves the home.
//
// Photos are stored as JPEG files, movies as copies of the given file; both
// get one file mode, 0644 less the user's file-creation mask. Every
// saved asset gets a name of its own ("Tessera_0001.jpg", "Tessera_0002.m4v",
// ...): a save never replaces an earlier asset, and a failed save leaves the
// library as it was (the file is staged under a hidden name and moved to its
// final name only when complete). A save answers with the asset's address, a
// file URL, which assetForURL() resolves again.
//
// Authorisation is one process-wide status. Until the user has answered it is
// NotDetermined; the first use of the library then counts as the user's
// answer, and on this platform the answer is yes (the folder is the user's
// own). Restricted and Denied refuse every use with kPhotoLibraryAccessDenied.
// setAuthorizationStatus() records an answer (tests set every state with it).
//
// File access goes through foundation::FileManager::defaultManager(), so a
// test can inject a full disk or an unwritable folder there.
//
// Thread-safety: every method may be called from any thread. The work runs
// in order on one serial queue shared by all library objects; every
// completion and result block runs later on the main queue, never inside the
// call. A library object holds no state: make one where it is needed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/Url.h"
#include "platform/ui/Image.h"

namespace tessera::photos {

enum class AuthorizationStatus : int64_t {
  NotDetermined = 0,
  Restricted = 1,
  Denied = 2,
  Authorized = 3,
};

inline constexpr const char* kPhotoLibraryErrorDomain = "tessera.photos.ErrorDomain";
enum PhotoLibraryErrorCode : int64_t {
  // The user has not allowed the library (Restricted or Denied).
  kPhotoLibraryAccessDenied = 1,
  // The file could not be written or copied; the underlying error says why.
  kPhotoLibraryWriteFailed = 2,
  // Nothing to save: a null image, an image that cannot be encoded, or a
  // movie path that is not a readable file.
  kPhotoLibraryInvalidData = 3,
  // The address is not one this library gave out.
  kPhotoLibraryInvalidAddress = 4,
};

// The group type of the saved-photos album (the one album of this library).
inline constexpr uint32_t kAssetsGroupSavedPhotos = 16;

// One stored form of an asset: its file.
class AssetRepresentation {
 public:
  explicit AssetRepresentation(std::string path) : path_(std::move(path)) {}
  // The file's name in the library.
  std::string filename() const;
  // The photo's bitmap as stored, read from the file now; the null image for
  // a movie or a file that cannot be read or decoded.
  ui::Image fullResolutionImage() const;

 private:
  std::string path_;
};

// A photo or movie of the library.
class Asset {
 public:
  Asset(foundation::Url url, std::string path) : url_(std::move(url)), path_(std::move(path)) {}
  // The address the save answered with.
  const foundation::Url& url() const { return url_; }
  AssetRepresentation defaultRepresentation() const { return AssetRepresentation(path_); }

 private:
  foundation::Url url_;
  std::string path_;
};

// An album of the library.
class AssetsGroup {
 public:
  explicit AssetsGroup(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class PhotoLibrary {
 public:
  // The address of the saved asset, or none with the error.
  using WriteCompletion =
      std::function<void(const std::optional<foundation::Url>& assetURL, const std::optional<foundation::Error>& error)>;
  // The asset, or null when nothing is stored at a valid address.
  using ResultBlock = std::function<void(const std::shared_ptr<Asset>& asset)>;
  using FailureBlock = std::function<void(const foundation::Error& error)>;
  // Called once per matching album, then once with null at the end; setting
  // *stop ends the enumeration early.
  using GroupBlock = std::function<void(const AssetsGroup* group, bool* stop)>;

  PhotoLibrary() = default;
  PhotoLibrary(const PhotoLibrary&) = delete;
  PhotoLibrary& operator=(const PhotoLibrary&) = delete;

  static AuthorizationStatus authorizationStatus();
  // Records the user's answer (or takes it back with NotDetermined).
  static void setAuthorizationStatus(AuthorizationStatus status);
  // The library's folder (see the header comment); created on first save.
  static std::string libraryDirectory();
  // The mode of every file of the library: 0644 less the user's
  // file-creation mask.
  static mode_t fileMode();

  // Asks for permission when not determined, then lists the albums of the
  // types (a bit set; kAssetsGroupSavedPhotos is the only album). Refused:
  // the failure block (may be empty) gets kPhotoLibraryAccessDenied.
  void enumerateGroupsWithTypes(uint32_t types, GroupBlock block, FailureBlock failure);

  // Saves the bitmap as a JPEG photo. `orientation` is stored with it (the
  // file's orientation tag; Up stores none), the pixels as given.
  // REQUIRES: completion may be empty.
  void writeImageToSavedPhotosAlbum(const ui::Image& image, ui::ImageOrientation orientation,
                                    WriteCompletion completion);
  // Copies the movie file at the file URL into the library, keeping its
  // extension. The source file is left in place.
  void writeVideoAtPathToSavedPhotosAlbum(const foundation::Url& videoPathURL, WriteCompletion completion);
  // A movie whose save an earlier run began and may not have finished: when
  // an asset of the library holds the same bytes (the save had landed), the
  // completion gets that one's address with `alreadyHeld` and nothing is
  // copied; otherwise it is saved as writeVideoAtPathToSavedPhotosAlbum
  // saves it. Saving it twice this way gives one asset.
  struct InterruptedSave {
    std::optional<foundation::Url> assetURL;
    // The library held the bytes already: this call saved nothing.
    bool alreadyHeld = false;
    std::optional<foundation::Error> error;
  };
  using InterruptedSaveCompletion = std::function<void(const InterruptedSave& save)>;
  void finishInterruptedVideoSave(const foundation::Url& videoPathURL, InterruptedSaveCompletion completion);
  // The address of the library's asset holding the same bytes as the file,
  // or none (also when it cannot be read, or access is refused).
  using CopyCompletion = std::function<void(const std::optional<foundation::Url>& assetURL)>;
  void findSavedCopy(const foundation::Url& fileURL, CopyCompletion completion);

  // Whether the file at path holds the movie it claims to be (its container
  // reads and its pictures decode); when not, *why says what is wrong in a
  // few words. The library cannot decode movies itself: its caller does.
  using MovieDecodes = std::function<bool(const std::string& path, std::string* why)>;
  // What a process killed while saving left in the library, put right:
  // files of a save older than `leftBefore` (the launch), in the exact
  // shapes a save makes, that are whole are finished into the library under
  // names of their own when they decode as the photo (the project's image
  // decoding) or movie (`movieDecodes`) their name claims and the library
  // does not hold their bytes yet. A whole one that does not decode is moved
  // aside (foundation::clearStatePlace) and kept; one the library holds
  // already, and one cut short, are removed (foundation::removeOwnFile: a
  // temporary its write cannot have left stays). The completion (may be
  // empty) gets what became of each, for the caller's lines. Restricted or
  // Denied: nothing is touched.
  struct SetAside {
    std::string path;   // where it was
    std::string aside;  // where it is kept now (empty: left where it was)
    std::string why;    // why it was not added: "it holds no photo", ...
  };
  struct Recovery {
    std::vector<foundation::Url> finished;
    // Each removal tried: cut short, or a copy of what the library holds.
    std::vector<foundation::Removal> removals;
    std::vector<SetAside> setAside;
  };
  using RecoveryCompletion = std::function<void(const Recovery& recovery)>;
  void finishInterruptedSaves(foundation::Date leftBefore, MovieDecodes movieDecodes, RecoveryCompletion completion);
  // Finds the asset at the address. A file URL naming a saved asset gives the
  // asset; a well-formed address of the library with nothing there gives
  // null; an address this library never gives out (another folder, another
  // scheme, a hidden file) fails with kPhotoLibraryInvalidAddress, and a
  // refused permission with kPhotoLibraryAccessDenied.
  void assetForURL(const foundation::Url& assetURL, ResultBlock resultBlock, FailureBlock failureBlock);
};

}  // namespace tessera::photos
