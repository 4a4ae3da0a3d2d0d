/*
 * Keeps two records of the mapped images in step with the dynamic loader: the slot table read at
 * crash time and the log of load and unload lines. CRSBinaryImageInit fills both from the loader's
 * current list and then registers an observer. From there willClose empties a slot ahead of a
 * dlclose, and loaderChanged runs reconcile, which compares the loader's list with knownImages and
 * settles the difference. The bookkeeping in EventState is guarded by its mutex, while the address
 * lookup reads the slots without it. The UUID search and the executable section walk the loader's
 * list directly and do not use the table.
 */
#include "crash/capture/CRSBinaryImage.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/capture/CRSRecordNames.h"
#include "crash/capture/CRSSDKLog.h"
#include "platform/process/DynamicLoader.h"
#include "platform/process/ElfReader.h"
#include "platform/process/LoadedImages.h"
#include "platform/process/SafeMemory.h"
#include "platform/process/SignalSafeIO.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {
namespace {

// An image as last written to the file: the loader's list is compared with
// these on every event.
struct KnownImage {
  // Path and base address together identify an image: another library mapped at a reused address
  // counts as one unload and one load.
  std::string path;
  CRSBinaryImageDetails details;
};

// Never destroyed: libraries' finalisers may call dlclose while the process
// exits, after static destructors have run.
struct EventState {
  base::Mutex mutex;
  std::vector<KnownImage> knownImages GUARDED_BY(mutex);
  // Slots a dlclose cleared before the real call: put back when the image
  // outlives it.
  std::vector<CRSBinaryImageRuntimeNode> closingNodes GUARDED_BY(mutex);
  std::string mainExecutablePath GUARDED_BY(mutex);
  // The loader's counts as read before the last full comparison: while
  // they stay, nothing was loaded or unloaded since (a driver that opens
  // and closes the same libraries for every shader it compiles changes
  // neither), and the comparison would find what it found then.
  std::optional<process::LoaderChangeCounts> comparedAt GUARDED_BY(mutex);
};

EventState& state() {
  static EventState* const instance = new EventState;
  return *instance;
}

// A base of 0 marks a free slot. The field stays a plain integer so that nodes can be copied by
// assignment; code that shares a slot with the lock-free lookup reads and changes its base through
// this view.
std::atomic_ref<uintptr_t> slotBase(CRSBinaryImageRuntimeNode& node) {
  return std::atomic_ref<uintptr_t>(node.baseAddress);
}

// Starts from what the loader reports and, when the mapped ELF headers can be read, replaces size,
// build-id and unwind table with theirs. Otherwise ehFrame keeps its default. builtSDK and
// encrypted are not filled in on either path.
CRSBinaryImageDetails computeDetails(const process::LoadedImage& image) {
  CRSBinaryImageDetails details;
  details.slide = static_cast<int64_t>(image.bias);
  details.node.baseAddress = image.base;
  details.node.size = image.size;
  details.node.unwindInfo = image.unwindTable;
  process::ElfImageInfo info;
  if (process::ElfReader::fromMappedImage(image.base).imageInfo(&info)) {
    details.node.size = info.size;
    process::buildIdUuid(info.buildId, info.buildIdSize, details.uuidString);
    if (info.hasAbiTag) details.minimumOS = {info.abiMajor, info.abiMinor, info.abiPatch};
    details.node.unwindInfo = info.ehFrameHeader;
    details.node.ehFrame = info.ehFrame;
  } else {
    process::buildIdUuid(image.buildId, image.buildIdSize, details.uuidString);
  }
  return details;
}

// The loader lists the main program with an empty name, so the path found at set-up stands in for
// it. Comparisons with KnownImage::path must go through here too, or the main program would look
// unloaded at the next event.
std::string pathOf(const process::LoadedImage& image) REQUIRES(state().mutex) {
  if (image.isMainProgram && image.path[0] == '\0') return state().mainExecutablePath;
  return image.path;
}

// Claims an empty slot for the node; false when the table is full.
bool storeNode(CRSBinaryImageWritableContext* writable, const CRSBinaryImageRuntimeNode& node) {
  for (CRSBinaryImageRuntimeNode& slot : writable->nodes) {
    // Reset for each slot, because a failed exchange overwrites it with the base found there. A
    // free slot has size 0, so a lookup that sees the new base before the new size finds no
    // address inside it.
    uintptr_t expected = 0;
    if (!slotBase(slot).compare_exchange_strong(expected, node.baseAddress)) continue;
    slot.size = node.size;
    slot.ehFrame = node.ehFrame;
    slot.unwindInfo = node.unwindInfo;
    slot.crashInfo = node.crashInfo;
    return true;
  }
  return false;
}

// Empties the slot holding base, handing back what it held; false when none.
bool removeNode(CRSBinaryImageWritableContext* writable, uintptr_t base, CRSBinaryImageRuntimeNode* removed) {
  for (CRSBinaryImageRuntimeNode& slot : writable->nodes) {
    if (slotBase(slot).load() != base) continue;
    // Taken before the slot is emptied, since the closing path needs the full node to put it back
    // later.
    CRSBinaryImageRuntimeNode copy = slot;
    uintptr_t expected = base;
    // The base goes first: once it is 0, lookups pass over the slot while the other fields are
    // cleared.
    if (!slotBase(slot).compare_exchange_strong(expected, 0)) {
      CRSSDKLogWarn("Error: Failed to swap during image unload\n");
      return false;
    }
    slot.size = 0;
    slot.ehFrame = slot.unwindInfo = slot.crashInfo = 0;
    if (removed) *removed = copy;
    return true;
  }
  return false;
}

// Opens, appends and closes for each event, without buffering, so no descriptor stays open between
// events and no line waits in memory for a later flush. Without a context the path is null, the
// open fails and only a warning is left.
void writeRecord(const char* section, const KnownImage& image) {
  const char* path = _crsContext ? _crsContext->binaryimage.path : nullptr;
  CRSFile file;
  if (!CRSFileInit(&file, path, false)) {
    CRSSDKLogWarn("Error: unable to open binary image log file\n");
    return;
  }
  CRSFileWriteSectionStart(&file, section);
  CRSFileWriteHashStart(&file);
  CRSFileWriteHashEntryString(&file, CRSRecordKey::kPath, image.path.c_str());
  CRSFileWriteHashEntryString(&file, CRSRecordKey::kUuid, image.details.uuidString);
  CRSFileWriteHashEntryUint64(&file, CRSRecordKey::kBase, image.details.node.baseAddress);
  CRSFileWriteHashEntryUint64(&file, CRSRecordKey::kSize, image.details.node.size);
  CRSFileWriteHashEnd(&file);
  CRSFileWriteSectionEnd(&file);
  CRSFileClose(&file);
}

void recordLoad(const process::LoadedImage& image) REQUIRES(state().mutex) {
  KnownImage known{pathOf(image), computeDetails(image)};
  CRSBinaryImageWritableContext* writable = _crsWritableContext ? &_crsWritableContext->binaryImage : nullptr;
  // A missing context or a full table costs only the slot. The load line is still written and the
  // image still remembered, so it is not taken for new at the next event and its unload is logged
  // as well.
  if (!writable) {
    CRSSDKLogWarn("Error: Writable context is NULL\n");
  } else if (!storeNode(writable, known.details.node)) {
    CRSSDKLogWarn("Error: Unable to track a %s node %p\n", "loaded",
                  reinterpret_cast<void*>(known.details.node.baseAddress));
  }
  writeRecord(CRSRecordSection::kLoad, known);
  state().knownImages.push_back(std::move(known));
}

// alreadyCleared means willClose has emptied the slot; a second removal would find nothing and log
// a misleading warning.
void recordUnload(const KnownImage& image, bool alreadyCleared) {
  CRSBinaryImageWritableContext* writable = _crsWritableContext ? &_crsWritableContext->binaryImage : nullptr;
  if (!writable) {
    CRSSDKLogWarn("Error: Writable context is NULL\n");
  } else if (!alreadyCleared && !removeNode(writable, image.details.node.baseAddress, nullptr)) {
    CRSSDKLogWarn("Error: Unable to track a %s node %p\n", "unloaded",
                  reinterpret_cast<void*>(image.details.node.baseAddress));
  }
  writeRecord(CRSRecordSection::kUnload, image);
}

// Brings the table and the file in line with the loader's list.
void reconcile() REQUIRES(state().mutex) {
  CRSBinaryImageWritableContext* writable = _crsWritableContext ? &_crsWritableContext->binaryImage : nullptr;
  // Read before the walk: a change made during it shows at the next look.
  const std::optional<process::LoaderChangeCounts> counts = process::loaderChangeCounts();
  // If the loader gives no counts, this test fails and the full comparison runs for each event.
  // With equal counts a dlclose only dropped one of several handles, so its slot is restored and
  // nothing is logged.
  if (counts && counts == state().comparedAt) {
    // Nothing went: the slots a dlclose cleared go back as they were.
    if (writable) {
      for (const CRSBinaryImageRuntimeNode& node : state().closingNodes) storeNode(writable, node);
    }
    state().closingNodes.clear();
    return;
  }
  state().comparedAt = counts;
  // The first call only counts. The 16 spare entries leave room for images that appear before the
  // second call, so 40 images get room for 56; the minimum keeps the size within the buffer if the
  // second count is larger still.
  std::vector<process::LoadedImage> listed(process::loadedImages(nullptr, 0) + 16);
  listed.resize(std::min(listed.size(), process::loadedImages(listed.data(), listed.size())));
  auto isListed = [&](const KnownImage& known) {
    state().mutex.assertHeld();  // runs inside this function only
    for (const process::LoadedImage& image : listed) {
      if (image.base == known.details.node.baseAddress && pathOf(image) == known.path) return true;
    }
    return false;
  };
  // Slots cleared by a dlclose whose image is still listed go back.
  for (const CRSBinaryImageRuntimeNode& node : state().closingNodes) {
    bool stillListed = false;
    for (const KnownImage& known : state().knownImages) {
      if (known.details.node.baseAddress == node.baseAddress && isListed(known)) stillListed = true;
    }
    if (stillListed && writable) storeNode(writable, node);
  }
  // Unloads come before the loads below, which frees their slots and puts the lines in the right
  // order when an address is reused. The index moves only past images that stay, because erase
  // shifts the next one into place.
  for (size_t i = 0; i < state().knownImages.size();) {
    if (isListed(state().knownImages[i])) {
      ++i;
      continue;
    }
    bool cleared = false;
    for (const CRSBinaryImageRuntimeNode& node : state().closingNodes) {
      if (node.baseAddress == state().knownImages[i].details.node.baseAddress) cleared = true;
    }
    recordUnload(state().knownImages[i], cleared);
    state().knownImages.erase(state().knownImages.begin() + static_cast<std::ptrdiff_t>(i));
  }
  state().closingNodes.clear();
  for (const process::LoadedImage& image : listed) {
    // A base of 0 would claim a slot and leave it looking free.
    if (image.base == 0) continue;
    bool known = false;
    for (const KnownImage& k : state().knownImages) {
      if (k.details.node.baseAddress == image.base && k.path == pathOf(image)) known = true;
    }
    if (!known) recordLoad(image);
  }
}

// Clearing the slot before the real close keeps a crash during unmapping from being led to unwind
// tables that are going away. Whether the image really goes is not known yet, so nothing is logged
// here: closingNodes carries the node to the next reconcile, which restores it or writes the
// unload.
void willClose(uintptr_t base, void*) {
  if (base == 0) return;
  base::MutexLock lock(state().mutex);
  CRSBinaryImageWritableContext* writable = _crsWritableContext ? &_crsWritableContext->binaryImage : nullptr;
  CRSBinaryImageRuntimeNode removed;
  if (writable && removeNode(writable, base, &removed)) state().closingNodes.push_back(removed);
}

void loaderChanged(void*) {
  base::MutexLock lock(state().mutex);
  reconcile();
}

}  // namespace

// reconcile works through the global contexts, not these parameters, so CRSContextAllocate must
// have run and the log path must be set in the read-only context before this call.
void CRSBinaryImageInit(CRSBinaryImageReadOnlyContext* readOnly, CRSBinaryImageWritableContext* writable) {
  base::MutexLock lock(state().mutex);
  if (writable) {
    writable->file = CRSFile{};
    writable->file.fd = -1;
    for (CRSBinaryImageRuntimeNode& slot : writable->nodes) {
      slotBase(slot).store(0);
      slot.size = 0;
      slot.ehFrame = slot.unwindInfo = slot.crashInfo = 0;
    }
  }
  // Must precede reconcile, which needs it to name the main program.
  if (state().mainExecutablePath.empty()) state().mainExecutablePath = process::executablePath();
  // Records are appended, so an old log has to go first. A file that was not there is no error;
  // the first load line creates it.
  if (readOnly && readOnly->path && !process::unlinkFile(readOnly->path) &&
      process::lastError() != process::kNoSuchFile) {
    CRSSDKLogWarn("Unable to reset the binary image log file %s\n", process::errorText(process::lastError()));
  }
  // With no known images and no earlier counts, reconcile cannot take its shortcut and treats each
  // listed image as new, also when set-up runs again.
  state().knownImages.clear();
  state().closingNodes.clear();
  state().comparedAt.reset();
  reconcile();
  // Static, so the pointer handed over stays valid after this function returns.
  static const process::LoaderObserver observer{willClose, loaderChanged, nullptr};
  process::setLoaderObserver(&observer);
}

bool CRSBinaryImageSafeFindImageForAddress(uintptr_t address, CRSBinaryImageRuntimeNode* node) {
  if (!CRSContextIsInitialized() || reinterpret_cast<uintptr_t>(node) < process::kLowestReadableAddress) return false;
  CRSWritableContext* writable = _crsWritableContext;
  if (!writable) return false;
  for (CRSBinaryImageRuntimeNode& slot : writable->binaryImage.nodes) {
    const uintptr_t base = slotBase(slot).load();
    // Testing address < base first keeps the subtraction from wrapping. With base 0x1000 and size
    // 0x200, 0x11ff matches and 0x1200 does not.
    if (base == 0 || address < base || address - base >= slot.size) continue;
    *node = slot;
    // The copy reads the slot a second time, and an unload may have zeroed its base meanwhile; the
    // caller gets the base that was tested.
    node->baseAddress = base;
    return true;
  }
  return false;
}

bool CRSBinaryImageFindImageForUUID(const char* uuidString, CRSBinaryImageDetails* details) {
  if (!uuidString || !details) {
    CRSSDKLogWarn("null input\n");
    return false;
  }
  bool found = false;
  process::forEachLoadedImage([&](const process::LoadedImage& image) {
    CRSBinaryImageDetails candidate = computeDetails(image);
    // 33 characters cover the 32 digits and the terminator, so a longer text with the same start
    // does not match. Returning true continues the walk, false ends it; details is written only on
    // a match.
    if (std::strncmp(candidate.uuidString, uuidString, 33) != 0) return true;
    *details = candidate;
    found = true;
    return false;
  });
  return found;
}

bool CRSBinaryImageRecordMainExecutable(CRSFile* file) {
  CRSBinaryImageDetails details;
  // The loader lists the main program first, so the walk ends after one image.
  process::forEachLoadedImage([&](const process::LoadedImage& image) {
    details = computeDetails(image);
    return false;
  });
  // The longest version, three ten-digit numbers and two dots, takes 33 characters with its
  // terminator, so neither text is cut. The built version comes out as 0.0.0, as does the minimum
  // for an image without an ABI tag.
  char minimum[40], built[40];
  CRSFileWriteSectionStart(file, CRSRecordSection::kExecutable);
  CRSFileWriteHashStart(file);
  CRSFileWriteHashEntryString(file, CRSRecordKey::kArchitecture, "x86_64");
  CRSFileWriteHashEntryString(file, CRSRecordKey::kUuid, details.uuidString);
  CRSFileWriteHashEntryUint64(file, CRSRecordKey::kBase, details.node.baseAddress);
  CRSFileWriteHashEntryUint64(file, CRSRecordKey::kSize, details.node.size);
  CRSFileWriteHashEntryBoolean(file, CRSRecordKey::kEncrypted, false);
  CRSFileWriteHashEntryString(file, CRSRecordKey::kMinimumSdkVersion,
                              CRSFormatVersion(details.minimumOS, minimum, sizeof minimum));
  CRSFileWriteHashEntryString(file, CRSRecordKey::kBuiltSdkVersion,
                              CRSFormatVersion(details.builtSDK, built, sizeof built));
  CRSFileWriteHashEnd(file);
  CRSFileWriteSectionEnd(file);
  return true;
}

// Zero and other values too low to be a readable address count as no table.
bool CRSBinaryImageNodeHasUnwindInfo(const CRSBinaryImageRuntimeNode& node) {
  return node.unwindInfo >= process::kLowestReadableAddress;
}

const char* CRSFormatVersion(const CRSVersion& version, char* out, size_t capacity) {
  int length = std::snprintf(out, capacity, "%u.%u.%u", version.major, version.minor, version.bugfix);
  // snprintf returns the length the whole text needs, without the terminator. "10.15.7" has 7
  // characters: a capacity of 8 holds it, while 7 gives null and leaves a cut text in out.
  return length < 0 || static_cast<size_t>(length) >= capacity ? nullptr : out;
}

}  // namespace tessera
