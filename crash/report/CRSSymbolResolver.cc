/*
 * Replays a report's load and unload lines into a list of images sorted by base, then uses that
 * list to turn raw addresses into library names, offsets and symbols. Loading the list comes
 * first: with an empty list no address falls in an image and frames stay as they were. An address
 * is placed in an image, moved into the address space of that image's file, and looked up there in
 * a batch with the other addresses of the same file. Opened files are cached for the resolver's
 * lifetime, failures included, so a second batch of frames does not search the disk again.
 */
#include "crash/report/CRSSymbolResolver.h"

#include <algorithm>
#include <iterator>

#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSFileReader.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/capture/CRSUtilities.h"
#include "platform/foundation/FileManager.h"
#include "platform/process/ElfReader.h"
#include "platform/process/LoadedImages.h"
#include "platform/process/MappedFile.h"

namespace tessera {

// An image's file, mapped for its symbol table, with where its first
// loaded byte lies in the file's own addresses.
struct CRSSymbolResolver::ImageFile {
  // The reader is built over the bytes of this mapping, so the two are kept together. Declared
  // first, the mapping is destroyed after the reader.
  std::unique_ptr<process::MappedFile> file;
  std::optional<process::ElfReader> reader;
  uint64_t firstAddress = 0;
};

namespace {

// A missing, negative or non-numeric field reads as 0, which is also a possible real value;
// hasNumber tells the two apart where that matters.
uint64_t unsignedField(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

std::string stringField(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool hasNumber(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number_unsigned();
}

}  // namespace

// Defined here, where ImageFile is complete: the header only declares it, and destroying the map's
// unique_ptr values needs the full type.
CRSSymbolResolver::CRSSymbolResolver() = default;
CRSSymbolResolver::~CRSSymbolResolver() = default;

bool CRSSymbolResolver::loadBinaryImagesFromFile(const std::string& path) {
  if (path.empty()) return false;
  // A missing file was either never written or removed by the report check,
  // which said so: no second line about it.
  if (!foundation::FileManager::defaultManager()->fileExists(path)) {
    CRSDebugLog("No binary image file %s: frames are left without their images", path.c_str());
    return false;
  }
  auto lines = CRSFileReadSections(path.c_str(), false, nullptr);
  if (!lines || lines->empty()) {
    CRSErrorLog("Failed to read binary image file %s", path.c_str());
    return false;
  }
  for (const nlohmann::json& line : *lines) {
    if (!line.is_object()) continue;
    auto load = line.find(CRSRecordSection::kLoad);
    if (load != line.end() && load->is_object()) {
      // A load without both numbers has no usable range and is dropped here, so the later lookups
      // can read base and size without testing for them.
      if (hasNumber(*load, CRSRecordKey::kBase) && hasNumber(*load, CRSRecordKey::kSize)) {
        binaryImages_.push_back(*load);
      }
      continue;
    }
    auto unload = line.find(CRSRecordSection::kUnload);
    if (unload == line.end() || !unload->is_object() || !hasNumber(*unload, CRSRecordKey::kBase)) continue;
    const uint64_t base = unsignedField(*unload, CRSRecordKey::kBase);
    const std::string unloadedPath = stringField(*unload, CRSRecordKey::kPath);
    // Searched from the newest load back, so that when the same path was loaded twice at one base,
    // the unload cancels the latest of the two.
    for (auto kept = binaryImages_.rbegin(); kept != binaryImages_.rend(); ++kept) {
      if (unsignedField(*kept, CRSRecordKey::kBase) != base ||
          stringField(*kept, CRSRecordKey::kPath) != unloadedPath) {
        continue;
      }
      // A reverse iterator's base() points one element past the one it names, so the step forward
      // comes first: for the last of three records, next(kept).base() is begin() + 2, that record
      // itself. The erase invalidates the loop's iterators, hence the break right after it.
      binaryImages_.erase(std::next(kept).base());
      break;
    }
  }
  // Sorted only after the replay, because the unload search above relies on the file's order.
  // Records with equal bases keep that order.
  std::stable_sort(binaryImages_.begin(), binaryImages_.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return unsignedField(a, CRSRecordKey::kBase) < unsignedField(b, CRSRecordKey::kBase);
  });
  return true;
}

const nlohmann::json* CRSSymbolResolver::loadedBinaryImageForPC(uint64_t pc) const {
  for (const nlohmann::json& record : binaryImages_) {
    uint64_t base = unsignedField(record, CRSRecordKey::kBase);
    // The subtraction is made only once base <= pc holds, so it cannot wrap, and it avoids base +
    // size, which could overflow. With base 0x1000 and size 0x200, 0x11ff is inside and 0x1200 is
    // not; a size of 0 contains nothing.
    if (base <= pc && pc - base < unsignedField(record, CRSRecordKey::kSize)) return &record;
  }
  return nullptr;
}

bool CRSSymbolResolver::fillInImageDetails(CRSBinaryImageDetails* details, const std::string* uuid) const {
  if (details == nullptr || uuid == nullptr) return false;
  return CRSBinaryImageFindImageForUUID(uuid->c_str(), details);
}

const CRSSymbolResolver::ImageFile& CRSSymbolResolver::imageFile(const std::string& path, const std::string& uuid) {
  auto found = imageFiles_.find({path, uuid});
  if (found != imageFiles_.end()) return *found->second;
  auto image = std::make_unique<ImageFile>();
  // The file the crashed run loaded; failing that (gone, or replaced by
  // another build since), the same build as this process has it loaded.
  std::vector<std::string> candidates{path};
  for (const process::LoadedImageRecord& loaded : process::loadedImageRecords()) {
    char loadedUuid[33];
    process::buildIdUuid(loaded.buildId.data(), loaded.buildId.size(), loadedUuid);
    if (uuid == loadedUuid && !loaded.path.empty() && loaded.path != path) candidates.push_back(loaded.path);
  }
  for (const std::string& candidate : candidates) {
    auto file = candidate.empty() ? nullptr : process::MappedFile::open(candidate);
    if (!file) continue;
    process::ElfReader reader = process::ElfReader::fromFile(file->bytes(), file->size());
    process::ElfImageInfo info;
    // Zeroed so that a file which is no valid ELF compares as an empty text. The caller passes no
    // empty uuid, so such a file is never taken for a match.
    char fileUuid[33] = {};
    if (reader.valid() && reader.imageInfo(&info)) process::buildIdUuid(info.buildId, info.buildIdSize, fileUuid);
    // Another build's symbols would name the wrong functions.
    if (uuid != fileUuid) continue;
    image->file = std::move(file);
    image->reader = reader;
    image->firstAddress = info.firstAddress;
    break;
  }
  // Stored even when no candidate matched: the entry then has no reader, and later frames of that
  // image skip the search. The ImageFile lives on the heap, so the returned reference stays good
  // while the map grows, which lets updateStackFrames use its address as a key.
  return *imageFiles_.emplace(std::make_pair(path, uuid), std::move(image)).first->second;
}

bool CRSSymbolResolver::updateStackFrame(RUDStackFrame& frame) { return updateStackFrames({&frame}) == 1; }

size_t CRSSymbolResolver::updateStackFrames(const std::vector<RUDStackFrame*>& frames) {
  // The frames whose image's file can name them, by that file, each with
  // its address in the file's own addresses.
  struct Lookup {
    RUDStackFrame* frame;
    uint64_t vaddr;
  };
  std::map<const ImageFile*, std::vector<Lookup>> byImage;
  for (RUDStackFrame* frame : frames) {
    const uint64_t address = frame->address();
    if (address == 0) continue;
    const nlohmann::json* record = loadedBinaryImageForPC(address);
    if (record == nullptr) continue;
    // The image is placed: its name and the offset in it hold whether or
    // not a symbol covers the address.
    const std::string path = stringField(*record, CRSRecordKey::kPath);
    const uint64_t imageOffset = address - unsignedField(*record, CRSRecordKey::kBase);
    frame->setLibrary(foundation::lastPathComponent(path));
    frame->setOffset(imageOffset);
    const std::string uuid = stringField(*record, CRSRecordKey::kUuid);
    if (uuid.empty()) continue;
    const ImageFile& image = imageFile(path, uuid);
    if (!image.reader) continue;
    // The offset in memory is added to the file's own first address: an address 0x1234 past the
    // recorded base, in a file whose first loaded byte is at 0x400000, is looked up at 0x401234.
    byImage[&image].push_back({frame, image.firstAddress + imageOffset});
  }
  size_t named = 0;
  for (const auto& [image, lookups] : byImage) {
    std::vector<uint64_t> vaddrs;
    for (const Lookup& lookup : lookups) vaddrs.push_back(lookup.vaddr);
    std::vector<std::optional<process::ElfReader::Symbol>> found = process::findSymbols(*image->reader, vaddrs);
    // A return address at a symbol's very start is looked up again 2 bytes
    // lower: the call was the previous function's last instruction.
    std::vector<size_t> again;
    std::vector<uint64_t> lower;
    for (size_t i = 0; i < found.size(); ++i) {
      if (!found[i] || found[i]->value != vaddrs[i]) continue;
      // The lowered address replaces the original, so the offset below is measured from the symbol
      // finally chosen. For a return address of 0x2000 where one function starts and the previous
      // one began at 0x1f00, 0x1ffe is looked up and the offset is 0xfe.
      vaddrs[i] -= 2;
      again.push_back(i);
      lower.push_back(vaddrs[i]);
    }
    if (!lower.empty()) {
      std::vector<std::optional<process::ElfReader::Symbol>> below = process::findSymbols(*image->reader, lower);
      // The second answer replaces the first even when it is empty: the frame then keeps its
      // library and image offset and gets no symbol.
      for (size_t j = 0; j < again.size(); ++j) found[again[j]] = below[j];
    }
    for (size_t i = 0; i < found.size(); ++i) {
      if (!found[i]) continue;
      char symbol[512];
      image->reader->symbolName(*found[i], symbol, sizeof symbol);
      lookups[i].frame->setSymbol(symbol);
      lookups[i].frame->setRawSymbol(symbol);
      // Replaces the offset in the image set earlier by the offset in the function, so what a
      // frame's offset is measured from depends on whether it has a symbol.
      lookups[i].frame->setOffset(vaddrs[i] - found[i]->value);
      ++named;
    }
  }
  return named;
}

std::shared_ptr<RUDStackFrame> CRSSymbolResolver::frameForAddress(uint64_t address) {
  auto frame = RUDStackFrame::stackFrameWithAddress(address);
  // A frame that was placed in an image but got no symbol is discarded too; callers that want its
  // library and offset use updateStackFrame on a frame of their own.
  if (!updateStackFrame(*frame)) return nullptr;
  return frame;
}

}  // namespace tessera
