// ElfReader: reads a 64-bit little-endian ELF image, either a file's bytes
// held in memory or an image the loader has mapped into this process: its
// header, program headers, notes (GNU build-id, ABI tag), dynamic table,
// unwind table (PT_GNU_EH_FRAME and the .eh_frame it points to) and, for a
// file, its symbol tables.
//
// Every read is bounds-checked against the file's bytes, or goes through
// readMemory() for a mapped image, so malformed or hostile input gives a
// false answer, never a read out of bounds or a fault. Counts are capped
// (program headers, notes, symbols) so a reader never loops for long.
//
// Thread-safety: a reader is a plain value that one thread uses at a time;
// it allocates nothing, and its mapped form is async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessera::process {

inline constexpr size_t kElfMaxBuildIdSize = 64;

// What the crash reporter keeps of one image.
struct ElfImageInfo {
  // Where the ELF header lies (mapped form; 0 for a file) and the loader's
  // address adjustment (address = bias + virtual address).
  uintptr_t base = 0;
  uintptr_t bias = 0;
  // From base to the end of the last PT_LOAD segment.
  uint64_t size = 0;
  // The lowest PT_LOAD virtual address: where, in the file's own addresses,
  // the image's first loaded byte lies (0 for a library, the link address
  // for a program that is not position-independent).
  uint64_t firstAddress = 0;
  uint8_t buildId[kElfMaxBuildIdSize] = {};
  size_t buildIdSize = 0;
  // NT_GNU_ABI_TAG: the lowest kernel version the image runs on.
  bool hasAbiTag = false;
  uint32_t abiMajor = 0, abiMinor = 0, abiPatch = 0;
  // PT_GNU_EH_FRAME (the .eh_frame_hdr table) and the .eh_frame section it
  // names, as addresses in this process (mapped form) or virtual addresses
  // (file form); 0 when absent.
  uint64_t ehFrameHeader = 0;
  uint64_t ehFrameHeaderSize = 0;
  uint64_t ehFrame = 0;
};

class ElfReader {
 public:
  struct ProgramHeader {
    uint32_t type = 0, flags = 0;
    uint64_t offset = 0, vaddr = 0, filesz = 0, memsz = 0, align = 0;
  };
  struct Note {
    uint32_t type = 0;
    // Name and descriptor as positions in the reader's address space; read
    // them with read().
    uint64_t name = 0, nameSize = 0, desc = 0, descSize = 0;
  };
  // A function or object symbol the file defines: its range in virtual
  // addresses (size 0: the one address) and its name as a position in the
  // reader's address space, with the bytes its string table holds from
  // there (read it with symbolName()).
  struct Symbol {
    uint64_t value = 0, size = 0;
    uint64_t name = 0, nameLimit = 0;
    bool holds(uint64_t vaddr) const { return size == 0 ? vaddr == value : vaddr >= value && vaddr - value < size; }
  };
  using NoteVisitor = bool (*)(const ElfReader& reader, const Note& note, void* context);
  using SymbolVisitor = bool (*)(const Symbol& symbol, void* context);
  using DynamicVisitor = bool (*)(int64_t tag, uint64_t value, void* context);

  // A file's bytes: valid() tells whether the header is usable.
  static ElfReader fromFile(const uint8_t* bytes, size_t size);
  // An image mapped in this process whose ELF header lies at base.
  static ElfReader fromMappedImage(uintptr_t base);

  bool valid() const { return valid_; }
  uint16_t type() const { return type_; }
  uint16_t machine() const { return machine_; }
  size_t programHeaderCount() const { return phnum_; }
  bool programHeader(size_t index, ProgramHeader* out) const;

  // Visits each note of the PT_NOTE segments (file: also SHT_NOTE sections
  // when there are no program headers) until the visitor returns false.
  void forEachNote(NoteVisitor visit, void* context) const;
  // Visits each entry of the dynamic table up to DT_NULL. Mapped images hold
  // the values the loader relocated.
  void forEachDynamicEntry(DynamicVisitor visit, void* context) const;

  // Fills the build-id, ABI tag, extent and unwind table. False when the
  // reader is invalid or has no PT_LOAD segment.
  bool imageInfo(ElfImageInfo* out) const;

  // File form: visits the function and object symbols of .symtab, then of
  // .dynsym, each table in its order, until the visitor returns false.
  void forEachSymbol(SymbolVisitor visit, void* context) const;
  // Copies a visited symbol's name into name, cut to fit and always
  // terminated.
  void symbolName(const Symbol& symbol, char* name, size_t nameCapacity) const;
  // File form: the first visited symbol whose range holds the virtual
  // address. Copies its name and its start. False when none or no symbol
  // tables. Each call walks the tables: name many addresses of one file
  // with findSymbols().
  bool findSymbol(uint64_t vaddr, char* name, size_t nameCapacity, uint64_t* start) const;

  // Reads bytes at a position of the reader's address space: a file offset
  // (file form) or an address of this process (mapped form).
  bool read(uint64_t at, void* out, size_t length) const;

 private:
  ElfReader() = default;
  bool parseHeader();
  // A virtual address to the reader's address space (file: through PT_LOAD
  // segments; mapped: bias + vaddr). False when no segment holds it.
  bool locate(uint64_t vaddr, uint64_t length, uint64_t* at) const;

  const uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  uintptr_t base_ = 0;
  uintptr_t bias_ = 0;
  bool valid_ = false;
  uint16_t type_ = 0, machine_ = 0;
  uint64_t phoff_ = 0, shoff_ = 0;
  size_t phnum_ = 0, shnum_ = 0;
};

// File form: findSymbol's answer for each of many addresses, in one walk of
// the symbol tables (a large program's tables hold hundreds of thousands of
// entries, and a report names hundreds of frames). The answers come in the
// addresses' order, none where no symbol holds the address. Unlike the
// reader, it allocates.
std::vector<std::optional<ElfReader::Symbol>> findSymbols(const ElfReader& reader, const std::vector<uint64_t>& vaddrs);

// The image's identifier: the first 16 bytes of its build-id (all of a
// shorter one) as lower-case hex digits into out, terminated; "" without a
// build-id.
void buildIdUuid(const uint8_t* buildId, size_t buildIdSize, char out[33]);

}  // namespace tessera::process
