// LoadedImages: the images (the program, the shared libraries and the
// kernel's vDSO) mapped into this process, each with the file it came from,
// where it lies in memory and its GNU build-id, so a report about an address
// can name the image and the exact build that holds it.
//
// This area is where the crash reporter's image table and capture will live,
// and a crash handler may not allocate. So the walk itself allocates nothing:
// forEachLoadedImage hands each image to a callback as a plain structure whose
// path points into the loader's own memory, and the buffer form fills an array
// the caller owns. The walk holds the loader's lock while it runs, so it is
// not for a signal handler itself; the crash reporter builds its table with it
// ahead of time. Ordinary callers use loadedImageRecords(), which copies what
// it finds into owning values.
//
// Thread-safety: every function may be called from any thread. A library
// loaded or unloaded by another thread during a walk either shows up whole or
// not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tessera::process {

// Longer build-ids than this are not kept (the usual ones are 16 or 20 bytes).
inline constexpr size_t kMaxBuildIdSize = 64;

struct LoadedImage {
  // The file as the loader names it; "" for the main program. Points into the
  // loader's memory: valid while the image stays loaded.
  const char* path = "";
  // True for the program the process runs (always the first image).
  bool isMainProgram = false;
  // The lowest address of the image's loaded segments and the span up to the
  // end of the last one.
  uintptr_t base = 0;
  size_t size = 0;
  // The loader's address adjustment: a virtual address of the image's file
  // lies at bias + that address.
  uintptr_t bias = 0;
  // The PT_GNU_EH_FRAME table (.eh_frame_hdr) in memory; 0 when absent.
  uintptr_t unwindTable = 0;
  size_t unwindTableSize = 0;
  // The NT_GNU_BUILD_ID note's bytes; buildIdSize is 0 when the image has
  // none (or one longer than kMaxBuildIdSize).
  uint8_t buildId[kMaxBuildIdSize] = {};
  size_t buildIdSize = 0;

  bool contains(uintptr_t address) const { return address >= base && address - base < size; }
};

// Called once per image; returning false ends the walk.
using LoadedImageVisitor = bool (*)(const LoadedImage& image, void* context);

// Calls visit for each loaded image in the loader's order, the main program
// first. Allocates nothing.
void forEachLoadedImage(LoadedImageVisitor visit, void* context);

// The same walk with any callable `bool(const LoadedImage&)`; no allocation
// either (the callable is passed by address, not wrapped).
template <typename Visit>
  requires std::is_invocable_r_v<bool, Visit&, const LoadedImage&>
void forEachLoadedImage(Visit&& visit) {
  forEachLoadedImage(
      [](const LoadedImage& image, void* context) {
        return static_cast<bool>((*static_cast<std::remove_reference_t<Visit>*>(context))(image));
      },
      const_cast<void*>(static_cast<const void*>(&visit)));
}

// Fills images[0..capacity) with the first loaded images and returns how many
// images there are in all, which may be more than capacity (then the rest are
// left out). Allocates nothing.
size_t loadedImages(LoadedImage* images, size_t capacity);

// How many images the loader has added and removed since the process
// started. While both stay the same the list of loaded images is the same:
// a dlopen of a library already loaded and the dlclose of one still held
// elsewhere change neither, so a caller that follows the list can skip the
// walk. Allocates nothing.
struct LoaderChangeCounts {
  uint64_t adds = 0;
  uint64_t subs = 0;
  bool operator==(const LoaderChangeCounts&) const = default;
};
// None when the loader does not keep the counts.
std::optional<LoaderChangeCounts> loaderChangeCounts();

// An owning copy of a LoadedImage for ordinary callers.
struct LoadedImageRecord {
  // The file the image came from; the main program's is its executable's
  // path. The vDSO has a name but no file.
  std::string path;
  bool isMainProgram = false;
  uintptr_t base = 0;
  size_t size = 0;
  // Empty when the image has no build-id.
  std::vector<uint8_t> buildId;

  bool contains(uintptr_t address) const { return address >= base && address - base < size; }
};

// Every loaded image, the main program first.
std::vector<LoadedImageRecord> loadedImageRecords();

// The real path of the program's executable file ("" when unreadable).
std::string executablePath();

}  // namespace tessera::process
