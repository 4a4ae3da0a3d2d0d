/*
 * Walks the loader's list of images and describes each one from its program headers. visitHeader
 * builds a LoadedImage on the stack, reads the build-id through readBuildId and passes the result
 * to the caller's visitor. The array and record forms are both visitors on that same walk, while
 * loaderChangeCounts asks the loader separately and stops at the first entry.
 */
#include "platform/process/LoadedImages.h"

#include <elf.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tessera::process {
namespace {

// The alignment must be a power of two. A size of 20 stays 20 at alignment 4 and becomes 24 at
// alignment 8.
constexpr size_t alignNoteSize(size_t value, size_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// Copies the GNU build-id out of one PT_NOTE segment, when it holds one. The
// notes are read only within the segment's bounds: a malformed note ends the
// search instead of reading past it.
bool readBuildId(const uint8_t* notes, size_t length, size_t alignment, LoadedImage& image) {
  size_t offset = 0;
  // The offset never passes length, thanks to the bounds check below, so this subtraction cannot
  // wrap.
  while (length - offset >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) header;
    std::memcpy(&header, notes + offset, sizeof header);
    const size_t nameOffset = offset + sizeof header;
    const size_t nameSize = alignNoteSize(header.n_namesz, alignment);
    const size_t descSize = alignNoteSize(header.n_descsz, alignment);
    // The second subtraction is reached only when the name fits, so it cannot wrap either.
    if (nameSize > length - nameOffset || descSize > length - nameOffset - nameSize) return false;
    const size_t descOffset = nameOffset + nameSize;
    // The name size of 4 counts the terminator, and the comparison covers it too.
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
        std::memcmp(notes + nameOffset, "GNU", 4) == 0) {
      if (header.n_descsz == 0 || header.n_descsz > kMaxBuildIdSize) return false;
      std::memcpy(image.buildId, notes + descOffset, header.n_descsz);
      image.buildIdSize = header.n_descsz;
      return true;
    }
    offset = descOffset + descSize;
  }
  return false;
}

struct Walk {
  LoadedImageVisitor visit;
  void* context;
  size_t index = 0;
  bool stopped = false;
};

int visitHeader(struct dl_phdr_info* info, size_t, void* data) {
  auto& walk = *static_cast<Walk*>(data);
  LoadedImage image;
  image.path = info->dlpi_name ? info->dlpi_name : "";
  image.isMainProgram = walk.index++ == 0;
  // These starting values leave low above high when no segment is loadable, and base and size then
  // stay 0.
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD) {
      low = std::min<uintptr_t>(low, segment.p_vaddr);
      high = std::max<uintptr_t>(high, segment.p_vaddr + segment.p_memsz);
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      image.unwindTable = info->dlpi_addr + segment.p_vaddr;
      image.unwindTableSize = segment.p_memsz;
    } else if (segment.p_type == PT_NOTE && image.buildIdSize == 0) {
      const auto* notes = reinterpret_cast<const uint8_t*>(info->dlpi_addr + segment.p_vaddr);
      readBuildId(notes, segment.p_filesz, segment.p_align == 8 ? 8 : 4, image);
    }
  }
  image.bias = info->dlpi_addr;
  if (low < high) {
    // With a bias of 0x10000 and segments spanning 0x1000 to 0x5000, base is 0x11000 and size
    // 0x4000.
    image.base = info->dlpi_addr + low;
    image.size = high - low;
  }
  if (!walk.visit(image, walk.context)) walk.stopped = true;
  // A nonzero result makes dl_iterate_phdr stop.
  return walk.stopped ? 1 : 0;
}

}  // namespace

std::string executablePath() {
  char path[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  // readlink neither terminates the text nor reports a cut, so a completely full buffer is treated
  // as a failure.
  return length > 0 && static_cast<size_t>(length) < sizeof path ? std::string(path, static_cast<size_t>(length))
                                                                  : std::string();
}

void forEachLoadedImage(LoadedImageVisitor visit, void* context) {
  Walk walk{visit, context};
  dl_iterate_phdr(visitHeader, &walk);
}

size_t loadedImages(LoadedImage* images, size_t capacity) {
  size_t count = 0;
  forEachLoadedImage([&](const LoadedImage& image) {
    if (count < capacity) images[count] = image;
    // Counts past capacity too, so the caller can learn how large an array it needs.
    ++count;
    return true;
  });
  return count;
}

std::optional<LoaderChangeCounts> loaderChangeCounts() {
  std::optional<LoaderChangeCounts> counts;
  // Every image's entry carries the same two counters; the first is enough.
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t size, void* data) {
        // The size tells how much of the structure the loader provides; the counters are read only
        // when it reaches past dlpi_subs.
        if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
          *static_cast<std::optional<LoaderChangeCounts>*>(data) =
              LoaderChangeCounts{static_cast<uint64_t>(info->dlpi_adds), static_cast<uint64_t>(info->dlpi_subs)};
        }
        return 1;
      },
      &counts);
  return counts;
}

std::vector<LoadedImageRecord> loadedImageRecords() {
  std::vector<LoadedImageRecord> records;
  forEachLoadedImage([&](const LoadedImage& image) {
    LoadedImageRecord record;
    record.path = image.path;
    record.isMainProgram = image.isMainProgram;
    record.base = image.base;
    record.size = image.size;
    record.buildId.assign(image.buildId, image.buildId + image.buildIdSize);
    records.push_back(std::move(record));
    return true;
  });
  // The loader names the main program with an empty string, so its real path is filled in here.
  if (!records.empty() && records.front().path.empty()) records.front().path = executablePath();
  return records;
}

}  // namespace tessera::process
