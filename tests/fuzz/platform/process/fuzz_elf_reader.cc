// Feeds arbitrary bytes to the ELF reader as a file: the header, program
// headers, notes, dynamic table, unwind table and symbol tables are read
// within the input's bounds or not at all.
// fuzz-sources: platform/process/ElfReader.cc
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/process/ElfReader.h"

using tessera::process::ElfImageInfo;
using tessera::process::ElfReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so any read past the input is caught.
  std::vector<uint8_t> bytes(data, data + size);
  ElfReader reader = ElfReader::fromFile(bytes.empty() ? nullptr : bytes.data(), bytes.size());
  if (!reader.valid()) return 0;
  ElfImageInfo info;
  if (reader.imageInfo(&info) && info.buildIdSize > tessera::process::kElfMaxBuildIdSize) __builtin_trap();
  char uuid[33];
  tessera::process::buildIdUuid(info.buildId, info.buildIdSize, uuid);
  if (std::strlen(uuid) > 32) __builtin_trap();
  for (size_t i = 0; i < reader.programHeaderCount(); ++i) {
    ElfReader::ProgramHeader header;
    reader.programHeader(i, &header);
  }
  reader.forEachDynamicEntry([](int64_t, uint64_t, void*) { return true; }, nullptr);
  char name[64];
  uint64_t start = 0;
  for (uint64_t address : {uint64_t{0}, uint64_t{0x1000}, info.ehFrame, static_cast<uint64_t>(size / 2)}) {
    if (reader.findSymbol(address, name, sizeof name, &start) && std::strlen(name) >= sizeof name) __builtin_trap();
  }
  return 0;
}
