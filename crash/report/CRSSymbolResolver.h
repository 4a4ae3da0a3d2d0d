// CRSSymbolResolver: resolves the return addresses of a report written by an
// earlier run against the same images as loaded in this process. The
// report's binary_images.crsrecord says which image (by build-id) held each
// address and where it was loaded then; the image loaded now with that
// build-id gives the address here, which the loader names through its
// dynamic symbols or, where those name nothing (an executable's own
// functions are not exported), the image file's symbol table names.
//
// A frame that cannot be resolved (no record, an image not loaded now, no
// symbol) is left as it was: best effort, never an error.
//
// Thread-safety: a resolver is filled once, then used by one thread at a
// time; the live image list it reads may change meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "crash/capture/CRSBinaryImage.h"
#include "crash/capture/RUDStackFrame.h"

namespace tessera {

namespace process {
class MappedFile;
}

class CRSSymbolResolver {
 public:
  CRSSymbolResolver();
  ~CRSSymbolResolver();
  CRSSymbolResolver(const CRSSymbolResolver&) = delete;
  CRSSymbolResolver& operator=(const CRSSymbolResolver&) = delete;

  // Keeps every "load" record with "base" and "size", sorted by base. False
  // for an empty path and for a file without lines (logged "Failed to read
  // binary image file ...").
  bool loadBinaryImagesFromFile(const std::string& path);
  const std::vector<nlohmann::json>& binaryImages() const { return binaryImages_; }
  // The first record, by ascending base, with base <= pc < base + size.
  const nlohmann::json* loadedBinaryImageForPC(uint64_t pc) const;
  // The image loaded in this process with the uuid.
  bool fillInImageDetails(CRSBinaryImageDetails* details, const std::string* uuid) const;
  // Fills symbol and raw symbol, offset and library; false (frame unchanged)
  // when the address cannot be resolved. A return address at a symbol's very
  // start is looked up 2 bytes lower: the call was the previous function's
  // last instruction.
  bool updateStackFrame(RUDStackFrame& frame);
  // A resolved frame for the address, or null.
  std::shared_ptr<RUDStackFrame> frameForAddress(uint64_t address);

 private:
  struct ImageFile;
  // The symbol covering address (in this process): name and start.
  bool lookupSymbol(uintptr_t address, const std::string& uuid, const CRSBinaryImageDetails& details,
                    std::string* name, uintptr_t* start);
  const ImageFile* imageFile(const std::string& uuid);

  std::vector<nlohmann::json> binaryImages_;
  std::map<std::string, std::unique_ptr<ImageFile>> imageFiles_;
};

}  // namespace tessera
