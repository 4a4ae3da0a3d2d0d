#include "crash/report/CRSSymbolResolver.h"

#include <algorithm>
#include <atomic>

#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSFileReader.h"
#include "crash/capture/CRSRecordNames.h"
#include "crash/capture/CRSUtilities.h"
#include "platform/foundation/FileManager.h"
#include "platform/process/DynamicLoader.h"
#include "platform/process/ElfReader.h"
#include "platform/process/LoadedImages.h"
#include "platform/process/MappedFile.h"

namespace tessera {

// The file of an image loaded now, opened once per resolver for its symbol
// table; null members when it cannot be read or is not the same build.
struct CRSSymbolResolver::ImageFile {
  std::unique_ptr<process::MappedFile> file;
  std::optional<process::ElfReader> reader;
};

namespace {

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

CRSSymbolResolver::CRSSymbolResolver() = default;
CRSSymbolResolver::~CRSSymbolResolver() = default;

bool CRSSymbolResolver::loadBinaryImagesFromFile(const std::string& path) {
  if (path.empty()) return false;
  auto lines = CRSFileReadSections(path.c_str(), false, nullptr);
  if (!lines || lines->empty()) {
    CRSErrorLog("Failed to read binary image file %s", path.c_str());
    return false;
  }
  for (const nlohmann::json& line : *lines) {
    if (!line.is_object()) continue;
    auto load = line.find(CRSRecordSection::kLoad);
    if (load == line.end() || !load->is_object()) continue;
    if (!hasNumber(*load, CRSRecordKey::kBase) || !hasNumber(*load, CRSRecordKey::kSize)) continue;
    binaryImages_.push_back(*load);
  }
  std::stable_sort(binaryImages_.begin(), binaryImages_.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return unsignedField(a, CRSRecordKey::kBase) < unsignedField(b, CRSRecordKey::kBase);
  });
  return true;
}

const nlohmann::json* CRSSymbolResolver::loadedBinaryImageForPC(uint64_t pc) const {
  for (const nlohmann::json& record : binaryImages_) {
    uint64_t base = unsignedField(record, CRSRecordKey::kBase);
    if (base <= pc && pc - base < unsignedField(record, CRSRecordKey::kSize)) return &record;
  }
  return nullptr;
}

bool CRSSymbolResolver::fillInImageDetails(CRSBinaryImageDetails* details, const std::string* uuid) const {
  if (details == nullptr || uuid == nullptr) return false;
  return CRSBinaryImageFindImageForUUID(uuid->c_str(), details);
}

const CRSSymbolResolver::ImageFile* CRSSymbolResolver::imageFile(const std::string& uuid) {
  auto found = imageFiles_.find(uuid);
  if (found != imageFiles_.end()) return found->second.get();
  auto image = std::make_unique<ImageFile>();
  for (const process::LoadedImageRecord& loaded : process::loadedImageRecords()) {
    char loadedUuid[33];
    process::buildIdUuid(loaded.buildId.data(), loaded.buildId.size(), loadedUuid);
    if (uuid != loadedUuid || loaded.path.empty()) continue;
    image->file = process::MappedFile::open(loaded.path);
    if (!image->file) break;
    process::ElfReader reader = process::ElfReader::fromFile(image->file->bytes(), image->file->size());
    process::ElfImageInfo info;
    char fileUuid[33] = {};
    if (reader.valid() && reader.imageInfo(&info)) process::buildIdUuid(info.buildId, info.buildIdSize, fileUuid);
    // The file on disk may have been replaced by another build since it was
    // loaded: its symbols would name the wrong functions.
    if (uuid == fileUuid) image->reader = reader;
    break;
  }
  return imageFiles_.emplace(uuid, std::move(image)).first->second.get();
}

bool CRSSymbolResolver::lookupSymbol(uintptr_t address, const std::string& uuid, const CRSBinaryImageDetails& details,
                                     std::string* name, uintptr_t* start) {
  std::string imagePath;
  if (!process::lookupAddress(address, name, &imagePath, start)) return false;
  if (!name->empty()) return true;
  const ImageFile* image = imageFile(uuid);
  if (image == nullptr || !image->reader) return false;
  char symbol[512];
  uint64_t symbolStart = 0;
  const uint64_t vaddr = address - static_cast<uintptr_t>(details.slide);
  if (!image->reader->findSymbol(vaddr, symbol, sizeof symbol, &symbolStart)) return false;
  *name = symbol;
  *start = static_cast<uintptr_t>(symbolStart + static_cast<uint64_t>(details.slide));
  return true;
}

bool CRSSymbolResolver::updateStackFrame(RUDStackFrame& frame) {
  const uint64_t address = frame.address();
  if (address == 0) return false;
  const nlohmann::json* record = loadedBinaryImageForPC(address);
  if (record == nullptr) return false;
  const std::string uuid = stringField(*record, CRSRecordKey::kUuid);
  // An image without a build-id cannot be told from another build of it.
  if (uuid.empty()) return false;
  CRSBinaryImageDetails details;
  if (!fillInImageDetails(&details, &uuid)) return false;
  // The image is placed: its name holds whether or not a symbol covers the
  // address.
  frame.setLibrary(foundation::lastPathComponent(stringField(*record, CRSRecordKey::kPath)));

  const uintptr_t loadedBase =
      std::atomic_ref<uintptr_t>(details.node.baseAddress).load(std::memory_order_relaxed);
  uintptr_t translated = static_cast<uintptr_t>(address - unsignedField(*record, CRSRecordKey::kBase)) + loadedBase;
  std::string name;
  uintptr_t start = 0;
  if (!lookupSymbol(translated, uuid, details, &name, &start)) return false;
  if (translated == start) {
    translated -= 2;
    if (!lookupSymbol(translated, uuid, details, &name, &start)) return false;
  }
  if (!name.empty()) {
    frame.setSymbol(name);
    frame.setRawSymbol(name);
  }
  if (start < translated) frame.setOffset(translated - start);
  return true;
}

std::shared_ptr<RUDStackFrame> CRSSymbolResolver::frameForAddress(uint64_t address) {
  auto frame = RUDStackFrame::stackFrameWithAddress(address);
  if (!updateStackFrame(*frame)) return nullptr;
  return frame;
}

}  // namespace tessera
