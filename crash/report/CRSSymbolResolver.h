// CRSSymbolResolver: resolves the return addresses of a report written by an
// earlier run against the images that run had loaded, as the report's own
// binary_images.crsrecord lists them (path, build-id, load address and
// size). Each image is read from its file on disk, so a frame is named
// whether or not this process has loaded that library: a crash in the first
// seconds of a run, in a driver the next launch has not loaded yet, is
// named like any other. The file's symbol table names the function (.symtab
// first, then the exported .dynsym).
//
// A name is given only from the very build that crashed: the file must carry
// the recorded build-id. When the file is gone or is another build, the same
// build loaded in this process from elsewhere is read instead; failing that,
// the frame keeps its library's name and its offset in the image, with no
// symbol. An image without a build-id cannot be told from another build, so
// its frames get no symbol either. A frame outside every image is left as it
// was: best effort, never an error.
//
// Thread-safety: a resolver is filled once, then used by one thread at a
// time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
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

  // Keeps every "load" record with "base" and "size" whose image was still
  // loaded when the file ended (a later "unload" of the same base and path
  // takes it out: its range may have been reused by another library),
  // sorted by base. False for an empty path and for a file without lines
  // (logged "Failed to read binary image file ...").
  bool loadBinaryImagesFromFile(const std::string& path);
  const std::vector<nlohmann::json>& binaryImages() const { return binaryImages_; }
  // The first record, by ascending base, with base <= pc < base + size.
  const nlohmann::json* loadedBinaryImageForPC(uint64_t pc) const;
  // The image loaded in this process with the uuid.
  bool fillInImageDetails(CRSBinaryImageDetails* details, const std::string* uuid) const;
  // A frame inside a listed image gets its library (the file name of the
  // recorded path) and its offset from the image's start; when the image's
  // file names the address, symbol and raw symbol and the offset from the
  // symbol's start instead, and true. False when no symbol was found (a
  // frame outside every image is unchanged). A return address at a symbol's
  // very start is looked up 2 bytes lower: the call was the previous
  // function's last instruction.
  bool updateStackFrame(RUDStackFrame& frame);
  // updateStackFrame for each frame, each image's symbol tables walked once
  // for all its frames. How many frames got a symbol.
  size_t updateStackFrames(const std::vector<RUDStackFrame*>& frames);
  // A resolved frame for the address, or null.
  std::shared_ptr<RUDStackFrame> frameForAddress(uint64_t address);

 private:
  struct ImageFile;
  // The file of the recorded image, opened once per path and build; null
  // reader when no file of that build can be read.
  const ImageFile& imageFile(const std::string& path, const std::string& uuid);

  std::vector<nlohmann::json> binaryImages_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<ImageFile>> imageFiles_;
};

}  // namespace tessera
