// Feeds arbitrary bytes to the ELF reader as a file: the header, program
// headers, notes, dynamic table, unwind table and symbol tables are read
// within the input's bounds or not at all, and addresses looked up together
// get the answers they get one by one.
// fuzz-sources: platform/process/ElfReader.cc
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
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
  const std::vector<uint64_t> addresses = {0, 0x1000, info.ehFrame, static_cast<uint64_t>(size / 2)};
  const std::vector<std::optional<ElfReader::Symbol>> together = tessera::process::findSymbols(reader, addresses);
  if (together.size() != addresses.size()) __builtin_trap();
  char name[64], named[64];
  uint64_t start = 0;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const bool found = reader.findSymbol(addresses[i], name, sizeof name, &start);
    if (found && std::strlen(name) >= sizeof name) __builtin_trap();
    if (found != together[i].has_value()) __builtin_trap();
    if (!found) continue;
    reader.symbolName(*together[i], named, sizeof named);
    if (together[i]->value != start || std::strcmp(named, name) != 0) __builtin_trap();
  }
  return 0;
}
