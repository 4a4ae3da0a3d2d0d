// CRSBinaryImage: the images the dynamic loader has mapped, kept in a fixed
// table of the writable context that the unwinder and the capture read at
// crash time without locks, and written as one "load" or "unload" line per
// event to the report's binary_images.crsrecord.
//
// Set-up lists the images already loaded with the loader's walk; from then
// on every dlopen and dlclose of the program brings the table and the file
// in line with the loader's list (process::setLoaderObserver), until the
// application's orderly end removes the observer before the process exits
// (the exit handlers' dlclose calls then leave the table as it is). A dlclose
// clears its image's slot before the loader unmaps it, puts it back when the
// image is still listed afterwards (another handle holds it), and writes
// "unload" only once it is gone.
//
// An image is described the ELF way: "uuid" is the first 16 bytes of its GNU
// build-id as 32 hex digits ("" without one); "base" is where its ELF header
// lies, "size" reaches to the end of its last PT_LOAD segment; its unwind
// information is PT_GNU_EH_FRAME with the .eh_frame it names.
//
// Thread-safety: CRSBinaryImageSafeFindImageForAddress is async-signal-safe
// and lock-free. The other functions are for normal running, callable from
// any thread; events are handled one at a time, in the order they happen.
#pragma once

#include <cstdint>

#include "crash/capture/CRSContext.h"

namespace tessera {

struct CRSVersion {
  uint32_t major = 0, minor = 0, bugfix = 0;
};

struct CRSBinaryImageDetails {
  char uuidString[33] = {};
  bool encrypted = false;
  CRSVersion builtSDK;
  // From the NT_GNU_ABI_TAG note (the lowest kernel the image runs on).
  CRSVersion minimumOS;
  CRSBinaryImageRuntimeNode node;
  // The loader's address adjustment.
  int64_t slide = 0;
};

// Clears the writable part, starts a new binary_images.crsrecord at the
// read-only part's path with a "load" line per image already loaded, in the
// loader's order, and follows the loader's changes from then on.
void CRSBinaryImageInit(CRSBinaryImageReadOnlyContext* readOnly, CRSBinaryImageWritableContext* writable);

// Copies the first table slot holding address. False before the context is
// initialized, for a null output, or when no tracked image holds it.
bool CRSBinaryImageSafeFindImageForAddress(uintptr_t address, CRSBinaryImageRuntimeNode* node);

// The details of the first listed image whose uuid matches uuidString.
bool CRSBinaryImageFindImageForUUID(const char* uuidString, CRSBinaryImageDetails* details);

// Writes the "executable" section of the running program. Always true.
bool CRSBinaryImageRecordMainExecutable(CRSFile* file);

// Whether a node carries an unwind table.
bool CRSBinaryImageNodeHasUnwindInfo(const CRSBinaryImageRuntimeNode& node);

// "%u.%u.%u" of the version into out; none when out is too small.
const char* CRSFormatVersion(const CRSVersion& version, char* out, size_t capacity);

}  // namespace tessera
