/*
 * Reads the identifying facts of an ELF image, either from a file on disk or from the running
 * process, into plain values. A slice does all its reading in its constructor and keeps nothing of
 * the reader, so its getters cannot fail later. The binary maps a file, builds its single slice
 * from it and answers lookups over the slice list. Only the instance identifier is computed later,
 * on first request.
 */
#include "crash/report/CRSMachOBinary.h"

#include <algorithm>

#include "crash/capture/CRSUtilities.h"
#include "crash/report/CRSReportUtilities.h"
#include "platform/process/ElfReader.h"
#include "platform/process/LoadedImages.h"
#include "platform/process/MappedFile.h"

namespace tessera {

namespace {

constexpr uint16_t kMachineX86_64 = 62;
constexpr uint16_t kMachineAArch64 = 183;
constexpr uint32_t kProgramLoad = 1;
constexpr int64_t kDynamicNeeded = 1;
constexpr int64_t kDynamicStringTable = 5;
constexpr size_t kMaxNameLength = 4096;
constexpr size_t kMaxLinkedLibraries = 1024;

// A virtual address as a position of the reader: the file offset of the
// PT_LOAD segment holding it (file form); mapped images are read at the
// address itself, which the loader relocated.
std::optional<uint64_t> position(const process::ElfReader& reader, bool mapped, uint64_t vaddr) {
  if (mapped) return vaddr;
  process::ElfReader::ProgramHeader header;
  for (size_t i = 0; i < reader.programHeaderCount(); ++i) {
    if (!reader.programHeader(i, &header) || header.type != kProgramLoad) continue;
    // Subtracting after the lower-bound check avoids the overflow that vaddr + filesz could have.
    // With vaddr 0x2000, offset 0x1000 and filesz 0x500, address 0x2100 maps to 0x1100, while
    // 0x2500 is outside the segment.
    if (vaddr >= header.vaddr && vaddr - header.vaddr < header.filesz) return header.offset + (vaddr - header.vaddr);
  }
  return std::nullopt;
}

std::optional<std::string> readName(const process::ElfReader& reader, uint64_t at) {
  std::string name;
  char c = 0;
  // The limit bounds the work on a table without a terminator. The longest name returned has 4095
  // characters, as the terminator must be among the first 4096 bytes.
  while (name.size() < kMaxNameLength) {
    if (!reader.read(at + name.size(), &c, 1)) return std::nullopt;
    if (c == '\0') return name;
    name.push_back(c);
  }
  return std::nullopt;
}

}  // namespace

CRSMachOSlice::CRSMachOSlice(const process::ElfReader& reader, bool mapped) {
  // Each early return keeps what was set so far; here that is the defaults, with the architecture
  // "unknown".
  if (!reader.valid()) return;
  if (reader.machine() == kMachineX86_64) architectureName_ = "x86_64";
  if (reader.machine() == kMachineAArch64) architectureName_ = "arm64";
  process::ElfImageInfo info;
  if (reader.imageInfo(&info)) {
    if (info.buildIdSize > 0) {
      // 32 hex digits and the terminating zero.
      char uuid[33];
      process::buildIdUuid(info.buildId, info.buildIdSize, uuid);
      uuid_ = uuid;
    }
    if (info.hasAbiTag) minimumOSVersion_ = {info.abiMajor, info.abiMinor, info.abiPatch};
  }

  // Name offsets are collected first and resolved after the walk, because the string table entry
  // may come after the needed ones.
  struct Dynamic {
    std::vector<uint64_t> needed;
    std::optional<uint64_t> stringTable;
  } dynamic;
  reader.forEachDynamicEntry(
      [](int64_t tag, uint64_t value, void* context) {
        auto* dynamic = static_cast<Dynamic*>(context);
        if (tag == kDynamicNeeded) dynamic->needed.push_back(value);
        if (tag == kDynamicStringTable) dynamic->stringTable = value;
        return dynamic->needed.size() < kMaxLinkedLibraries;
      },
      &dynamic);
  // Without the table the offsets mean nothing, so the library list stays empty; architecture,
  // identifier and version are kept.
  if (!dynamic.stringTable) return;
  auto table = position(reader, mapped, *dynamic.stringTable);
  if (!table) return;
  for (uint64_t offset : dynamic.needed) {
    // An unreadable name is skipped and the rest are kept. A table at 0x400 and an offset of 0x1b
    // read from 0x41b.
    if (auto name = readName(reader, *table + offset)) linkedDylibs_.push_back(std::move(*name));
  }
}

std::unique_ptr<CRSMachOSlice> CRSMachOSlice::runningSlice() {
  uintptr_t base = 0;
  process::forEachLoadedImage([&](const process::LoadedImage& image) {
    base = image.base;
    // Stops at the first image, which is taken to be the executable itself.
    return false;
  });
  return std::make_unique<CRSMachOSlice>(process::ElfReader::fromMappedImage(base), true);
}

CRSMachOBinary::CRSMachOBinary(std::string path, std::unique_ptr<process::MappedFile> file)
    : path_(std::move(path)), file_(std::move(file)) {
  // Uses file_ and not the parameter, which has been moved from by now.
  slices_.push_back(
      std::make_unique<CRSMachOSlice>(process::ElfReader::fromFile(file_->bytes(), file_->size()), false));
}

// Defined here because the header only forward-declares MappedFile, and destroying file_ needs the
// complete type.
CRSMachOBinary::~CRSMachOBinary() = default;

std::unique_ptr<CRSMachOBinary> CRSMachOBinary::MachOBinaryWithPath(const std::string& path) {
  auto file = process::MappedFile::open(path);
  if (!file) return nullptr;
  // A file that maps but is not valid ELF still gives a binary, with one slice of "unknown"
  // architecture.
  return std::unique_ptr<CRSMachOBinary>(new CRSMachOBinary(path, std::move(file)));
}

const std::string& CRSMachOBinary::instanceIdentifier() {
  if (!instanceIdentifier_) {
    std::vector<const CRSMachOSlice*> sorted;
    for (const auto& slice : slices_) sorted.push_back(slice.get());
    // Sorts pointers, so slices_ keeps the file order that enumerateUUIDs() reports.
    std::stable_sort(sorted.begin(), sorted.end(), [](const CRSMachOSlice* a, const CRSMachOSlice* b) {
      return a->architectureName() < b->architectureName();
    });
    std::string uuids;
    // A slice without an identifier adds nothing to the hashed text.
    for (const CRSMachOSlice* slice : sorted) uuids += slice->uuid().value_or("");
    instanceIdentifier_ = hashNSString(uuids);
  }
  return *instanceIdentifier_;
}

void CRSMachOBinary::enumerateUUIDs(
    const std::function<void(const std::optional<std::string>& uuid, const std::string& architecture)>& block) const {
  for (const auto& slice : slices_) block(slice->uuid(), slice->architectureName());
}

const CRSMachOSlice* CRSMachOBinary::sliceForArchitecture(const std::string& architecture) const {
  for (const auto& slice : slices_) {
    if (slice->architectureName() == architecture) return slice.get();
  }
  return nullptr;
}

std::string CRSMachOBinary::hashNSString(const std::string& text) { return CRSHashBytes(text.data(), text.size()); }

}  // namespace tessera
