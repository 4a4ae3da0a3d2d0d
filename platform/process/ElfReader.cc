/*
 * Turns raw ELF bytes into answers about an image's identity, extent, unwind table and symbols. A
 * position is a file offset in one form and a process address in the other, and read() bounds or
 * guards access to both. The factories parse the header first; the walks give up when that failed.
 * imageInfo() makes one pass over the program headers, then a note walk whose callback fills the
 * same record. Symbol lookup is built on a single table walk that carries its state through a
 * context pointer, so the walk itself allocates nothing.
 */
#include "platform/process/ElfReader.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "platform/process/SafeMemory.h"

namespace tessera::process {
namespace {

// Caps that keep a hostile file from making a walk long.
constexpr size_t kMaxProgramHeaders = 512;
constexpr size_t kMaxSections = 4096;
// Applies to each note segment or section separately, not to their total.
constexpr size_t kMaxNotesBytes = 1 << 16;
constexpr size_t kMaxDynamicEntries = 4096;
// Applies to each symbol table separately; a longer one is cut short, not refused.
constexpr size_t kMaxSymbols = 1 << 20;

// Needs a power-of-two alignment; the callers pass 4 or 8. With 4, a size of 5 becomes 8 and 20
// stays 20. The sizes come from 32-bit fields, so the 64-bit sum cannot wrap.
constexpr uint64_t alignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

}  // namespace

ElfReader ElfReader::fromFile(const uint8_t* bytes, size_t size) {
  ElfReader reader;
  reader.bytes_ = bytes;
  // Null bytes count as an empty file, so the header read fails and the reader ends up invalid
  // instead of dereferencing null.
  reader.size_ = bytes ? size : 0;
  reader.valid_ = reader.parseHeader();
  return reader;
}

ElfReader ElfReader::fromMappedImage(uintptr_t base) {
  ElfReader reader;
  reader.mapped_ = true;
  reader.base_ = base;
  reader.valid_ = reader.parseHeader();
  if (reader.valid_) {
    // The segment that maps file offset 0 holds the header: its virtual
    // address tells the loader's adjustment.
    bool found = false;
    // Program headers are read relative to base_, so this walk works before bias_ is known. For
    // example, a header mapped at 0x7f0000400000 whose segment has vaddr 0x400000 gives a bias of
    // 0x7f0000000000.
    for (size_t i = 0; i < reader.phnum_ && !found; ++i) {
      ProgramHeader header;
      if (reader.programHeader(i, &header) && header.type == PT_LOAD && header.offset == 0) {
        reader.bias_ = base - header.vaddr;
        found = true;
      }
    }
    // Without that segment no virtual address could be turned into a process address, so the
    // reader is refused as a whole.
    reader.valid_ = found;
  }
  return reader;
}

bool ElfReader::read(uint64_t at, void* out, size_t length) const {
  if (mapped_) {
    // Refuses a range that wraps past the top of the address space.
    if (at + length < at) return false;
    return readMemory(static_cast<uintptr_t>(at), out, length);
  }
  // Compares by subtraction because at + length could overflow. With size 100 and at 96, a length
  // of 8 exceeds the 4 bytes left and is refused; the first test keeps the subtraction from
  // wrapping.
  if (at > size_ || length > size_ - at) return false;
  std::memcpy(out, bytes_ + at, length);
  return true;
}

bool ElfReader::parseHeader() {
  Elf64_Ehdr header;
  if (!read(mapped_ ? base_ : 0, &header, sizeof header)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB) {
    return false;
  }
  type_ = header.e_type;
  machine_ = header.e_machine;
  // The walks step by the size of the structure, so a file with another entry size would be read
  // out of step.
  if (header.e_phnum != 0 && header.e_phentsize != sizeof(Elf64_Phdr)) return false;
  if (header.e_shnum != 0 && header.e_shentsize != sizeof(Elf64_Shdr)) return false;
  phoff_ = header.e_phoff;
  phnum_ = header.e_phnum > kMaxProgramHeaders ? kMaxProgramHeaders : header.e_phnum;
  shoff_ = header.e_shoff;
  shnum_ = header.e_shnum > kMaxSections ? kMaxSections : header.e_shnum;
  return true;
}

bool ElfReader::programHeader(size_t index, ProgramHeader* out) const {
  if (!out || index >= phnum_) return false;
  Elf64_Phdr header;
  uint64_t at = (mapped_ ? base_ : 0) + phoff_ + index * sizeof(Elf64_Phdr);
  if (!read(at, &header, sizeof header)) return false;
  *out = {header.p_type, header.p_flags, header.p_offset, header.p_vaddr, header.p_filesz, header.p_memsz,
          header.p_align};
  return true;
}

bool ElfReader::locate(uint64_t vaddr, uint64_t length, uint64_t* at) const {
  if (mapped_) {
    *at = bias_ + vaddr;
    return true;
  }
  // Uses the size in the file, not in memory: the zero-filled tail of a segment has no bytes to
  // point at. With offset 0x1000, vaddr 0x2000 and filesz 0x500, address 0x2100 lies at file
  // position 0x1100.
  for (size_t i = 0; i < phnum_; ++i) {
    ProgramHeader header;
    if (!programHeader(i, &header) || header.type != PT_LOAD) continue;
    if (vaddr >= header.vaddr && vaddr - header.vaddr <= header.filesz &&
        length <= header.filesz - (vaddr - header.vaddr)) {
      *at = header.offset + (vaddr - header.vaddr);
      return true;
    }
  }
  return false;
}

namespace {

// Walks the notes of [at, at + length), calling visit for each whole one.
bool walkNotes(const ElfReader& reader, uint64_t at, uint64_t length, uint64_t alignment,
               ElfReader::NoteVisitor visit, void* context) {
  // False means only that the visitor asked to stop. A damaged or unreadable note ends this range
  // but returns true, so the caller still goes on to the next one.
  if (length > kMaxNotesBytes) length = kMaxNotesBytes;
  uint64_t offset = 0;
  while (length - offset >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr header;
    if (!reader.read(at + offset, &header, sizeof header)) return true;
    const uint64_t nameOffset = offset + sizeof header;
    const uint64_t nameSize = alignUp(header.n_namesz, alignment);
    const uint64_t descSize = alignUp(header.n_descsz, alignment);
    // Each subtraction relies on the check before it, so none wraps, and offset never passes
    // length. With alignment 4, a 4-byte name and a 20-byte descriptor put the name at 12, the
    // descriptor at 16 and the next note at 36.
    if (nameSize > length - nameOffset || descSize > length - nameOffset - nameSize) return true;
    ElfReader::Note note{header.n_type, at + nameOffset, header.n_namesz, at + nameOffset + nameSize,
                         header.n_descsz};
    if (!visit(reader, note, context)) return false;
    offset = nameOffset + nameSize + descSize;
  }
  return true;
}

}  // namespace

void ElfReader::forEachNote(NoteVisitor visit, void* context) const {
  if (!valid_) return;
  bool sawNoteSegment = false;
  for (size_t i = 0; i < phnum_; ++i) {
    ProgramHeader header;
    if (!programHeader(i, &header) || header.type != PT_NOTE) continue;
    sawNoteSegment = true;
    uint64_t at;
    if (mapped_) {
      at = bias_ + header.vaddr;
    } else {
      at = header.offset;
    }
    if (!walkNotes(*this, at, header.filesz, header.align == 8 ? 8 : 4, visit, context)) return;
  }
  // Sections are a fallback for files without a note segment, such as relocatable objects. When
  // segments were seen, walking the sections too would report the same notes twice; a mapped
  // image's section headers are usually not loaded.
  if (sawNoteSegment || mapped_) return;
  for (size_t i = 0; i < shnum_; ++i) {
    Elf64_Shdr section;
    if (!read(shoff_ + i * sizeof section, &section, sizeof section) || section.sh_type != SHT_NOTE) continue;
    if (!walkNotes(*this, section.sh_offset, section.sh_size, section.sh_addralign == 8 ? 8 : 4, visit, context)) {
      return;
    }
  }
}

void ElfReader::forEachDynamicEntry(DynamicVisitor visit, void* context) const {
  if (!valid_) return;
  for (size_t i = 0; i < phnum_; ++i) {
    ProgramHeader header;
    if (!programHeader(i, &header) || header.type != PT_DYNAMIC) continue;
    uint64_t at = mapped_ ? bias_ + header.vaddr : header.offset;
    uint64_t count = header.filesz / sizeof(Elf64_Dyn);
    if (mapped_) count = header.memsz / sizeof(Elf64_Dyn);
    if (count > kMaxDynamicEntries) count = kMaxDynamicEntries;
    for (uint64_t entry = 0; entry < count; ++entry) {
      Elf64_Dyn dynamic;
      if (!read(at + entry * sizeof dynamic, &dynamic, sizeof dynamic) || dynamic.d_tag == DT_NULL) return;
      if (!visit(dynamic.d_tag, dynamic.d_un.d_val, context)) return;
    }
    // Only the first PT_DYNAMIC segment is walked.
    return;
  }
}

namespace {

bool collectNote(const ElfReader& reader, const ElfReader::Note& note, void* context) {
  auto& info = *static_cast<ElfImageInfo*>(context);
  char name[4];
  // The four bytes compared include the terminating zero. Notes of other owners are passed over,
  // since their type numbers mean something else.
  if (note.nameSize != 4 || !reader.read(note.name, name, 4) || std::memcmp(name, "GNU", 4) != 0) return true;
  // The first usable build-id wins, and the size limit keeps the read inside info.buildId.
  if (note.type == NT_GNU_BUILD_ID && info.buildIdSize == 0 && note.descSize > 0 &&
      note.descSize <= kElfMaxBuildIdSize) {
    if (reader.read(note.desc, info.buildId, note.descSize)) info.buildIdSize = note.descSize;
  } else if (note.type == NT_GNU_ABI_TAG && !info.hasAbiTag && note.descSize >= 16) {
    // The first word names the operating system and the version follows: {0, 3, 2, 0} gives 3.2.0.
    uint32_t words[4];
    if (reader.read(note.desc, words, sizeof words)) {
      info.hasAbiTag = true;
      info.abiMajor = words[1];
      info.abiMinor = words[2];
      info.abiPatch = words[3];
    }
  }
  return true;
}

// Decodes the .eh_frame_hdr's pointer to .eh_frame (the usual encodings
// only); 0 when it uses another.
uint64_t ehFramePointer(const ElfReader& reader, uint64_t headerAt, uint64_t headerAddress) {
  // headerAt is where the bytes are read and headerAddress is what relative pointers count from;
  // the two differ in file form, where one is an offset and the other a virtual address.
  uint8_t prologue[4];
  if (!reader.read(headerAt, prologue, sizeof prologue) || prologue[0] != 1) return 0;
  const uint8_t encoding = prologue[1];
  const uint64_t fieldAt = headerAt + 4;
  const uint64_t fieldAddress = headerAddress + 4;
  int64_t value = 0;
  // The low four bits give the width and signedness, and bits 4 to 6 the base to add. Encoding
  // 0x1b is a signed 4-byte pc-relative value: with the table at 0x2000, the field is at 0x2004,
  // and a stored -0x100 gives 0x1f04.
  switch (encoding & 0x0f) {
    case 0x0b: {  // sdata4
      int32_t v;
      if (!reader.read(fieldAt, &v, sizeof v)) return 0;
      value = v;
      break;
    }
    case 0x03: {  // udata4
      uint32_t v;
      if (!reader.read(fieldAt, &v, sizeof v)) return 0;
      value = v;
      break;
    }
    case 0x00:    // absptr
    case 0x04:    // udata8
    case 0x0c: {  // sdata8
      // Signedness makes no difference at full width, because the additions below wrap modulo
      // 2^64.
      int64_t v;
      if (!reader.read(fieldAt, &v, sizeof v)) return 0;
      value = v;
      break;
    }
    default:
      return 0;
  }
  switch (encoding & 0x70) {
    case 0x00: return static_cast<uint64_t>(value);
    case 0x10: return fieldAddress + static_cast<uint64_t>(value);  // pc-relative
    case 0x30: return headerAddress + static_cast<uint64_t>(value);  // data-relative (to the table)
    default: return 0;
  }
}

}  // namespace

bool ElfReader::imageInfo(ElfImageInfo* out) const {
  if (!valid_ || !out) return false;
  ElfImageInfo info;
  // These starting values make low >= high hold when no PT_LOAD is found, which is the failure
  // test after the loop.
  uint64_t low = UINT64_MAX, high = 0;
  for (size_t i = 0; i < phnum_; ++i) {
    ProgramHeader header;
    if (!programHeader(i, &header)) continue;
    if (header.type == PT_LOAD) {
      if (header.vaddr < low) low = header.vaddr;
      if (header.vaddr + header.memsz > high) high = header.vaddr + header.memsz;
    } else if (header.type == PT_GNU_EH_FRAME) {
      uint64_t at;
      if (locate(header.vaddr, header.filesz, &at)) {
        // A file's answer stays a virtual address; the offset in at serves only for reading.
        const uint64_t address = mapped_ ? at : header.vaddr;
        info.ehFrameHeader = address;
        info.ehFrameHeaderSize = header.memsz;
        const uint64_t frame = ehFramePointer(*this, at, address);
        info.ehFrame = frame;
      }
    }
  }
  if (low >= high) return false;
  info.bias = mapped_ ? bias_ : 0;
  info.firstAddress = low;
  info.base = mapped_ ? base_ : 0;
  // In mapped form this is the header's own virtual address. A program linked at 0x400000 with
  // bias 0 and a last segment ending at 0x405000 gets size 0x5000.
  const uint64_t start = mapped_ ? base_ - bias_ : low;
  info.size = high > start ? high - start : 0;
  forEachNote(collectNote, &info);
  *out = info;
  return true;
}

void ElfReader::forEachSymbol(SymbolVisitor visit, void* context) const {
  if (!valid_ || mapped_ || shnum_ == 0) return;
  // The order matters to the lookups: they keep the first match, so .symtab takes precedence over
  // .dynsym.
  for (uint32_t wanted : {static_cast<uint32_t>(SHT_SYMTAB), static_cast<uint32_t>(SHT_DYNSYM)}) {
    for (size_t i = 0; i < shnum_; ++i) {
      Elf64_Shdr table;
      if (!read(shoff_ + i * sizeof table, &table, sizeof table) || table.sh_type != wanted) continue;
      if (table.sh_entsize != sizeof(Elf64_Sym) || table.sh_link >= shnum_) continue;
      Elf64_Shdr strings;
      if (!read(shoff_ + table.sh_link * sizeof strings, &strings, sizeof strings)) continue;
      // The table is walked as far as the file holds it, and no further
      // than the cap.
      if (table.sh_offset > size_) continue;
      uint64_t count = table.sh_size / sizeof(Elf64_Sym);
      // The copy below goes around read() and depends on this bound. A table claiming 200 entries
      // of 24 bytes with 240 bytes of file left is walked for 10.
      count = std::min<uint64_t>({count, kMaxSymbols, (size_ - table.sh_offset) / sizeof(Elf64_Sym)});
      for (uint64_t s = 0; s < count; ++s) {
        Elf64_Sym symbol;
        std::memcpy(&symbol, bytes_ + table.sh_offset + s * sizeof symbol, sizeof symbol);
        const int kind = ELF64_ST_TYPE(symbol.st_info);
        // Undefined symbols are imports, with no range in this file.
        if ((kind != STT_FUNC && kind != STT_OBJECT) || symbol.st_shndx == SHN_UNDEF) continue;
        if (symbol.st_name >= strings.sh_size) continue;
        // Subtraction is in range because of the check above; nameLimit later stops an
        // unterminated name at the end of its string table.
        const Symbol visited{symbol.st_value, symbol.st_size, strings.sh_offset + symbol.st_name,
                             strings.sh_size - symbol.st_name};
        if (!visit(visited, context)) return;
      }
    }
  }
}

void ElfReader::symbolName(const Symbol& symbol, char* name, size_t nameCapacity) const {
  if (!name || nameCapacity == 0) return;
  size_t length = 0;
  // One place is kept for the terminator: with capacity 4, "main" becomes "mai". Reading byte by
  // byte lets a name end right at the end of the file.
  while (length + 1 < nameCapacity && length < symbol.nameLimit) {
    char c;
    if (!read(symbol.name + length, &c, 1) || c == '\0') break;
    name[length++] = c;
  }
  name[length] = '\0';
}

bool ElfReader::findSymbol(uint64_t vaddr, char* name, size_t nameCapacity, uint64_t* start) const {
  struct Search {
    uint64_t vaddr;
    std::optional<Symbol> found;
  } search{vaddr, std::nullopt};
  // The visitor is a plain function pointer, so the lambda captures nothing and gets its state
  // through context. On a miss, name and start are left untouched.
  forEachSymbol(
      [](const Symbol& symbol, void* context) {
        auto* search = static_cast<Search*>(context);
        if (!symbol.holds(search->vaddr)) return true;
        search->found = symbol;
        return false;
      },
      &search);
  if (!search.found) return false;
  symbolName(*search.found, name, nameCapacity);
  if (start) *start = search.found->value;
  return true;
}

std::vector<std::optional<ElfReader::Symbol>> findSymbols(const ElfReader& reader, const std::vector<uint64_t>& vaddrs) {
  // The addresses sorted, with where each answer goes: a symbol's range
  // holds a run of them, found by a search from its start.
  struct Search {
    std::vector<uint64_t> addresses;
    std::vector<size_t> slots;
    std::vector<std::optional<ElfReader::Symbol>> found;
    size_t left = 0;
  } search;
  std::vector<size_t> order(vaddrs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indices instead of addresses keeps the way back to the caller's order. For {0x30,
  // 0x10} the order is {1, 0}, so addresses becomes {0x10, 0x30} and slots {1, 0}.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return vaddrs[a] < vaddrs[b]; });
  for (size_t i : order) {
    search.addresses.push_back(vaddrs[i]);
    search.slots.push_back(i);
  }
  search.found.resize(vaddrs.size());
  search.left = vaddrs.size();
  // With nothing to look up, the walk would otherwise visit a first symbol for no purpose.
  if (search.left == 0) return search.found;
  reader.forEachSymbol(
      [](const ElfReader::Symbol& symbol, void* context) {
        auto* search = static_cast<Search*>(context);
        // The first address at or above the symbol's start.
        const uint64_t* addresses = search->addresses.data();
        size_t low = 0, high = search->addresses.size();
        while (low < high) {
          const size_t middle = low + (high - low) / 2;
          if (addresses[middle] < symbol.value) {
            low = middle + 1;
          } else {
            high = middle;
          }
        }
        // The first symbol in the tables' order that holds an address is
        // its answer.
        for (size_t i = low; i < search->addresses.size() && symbol.holds(addresses[i]); ++i) {
          // Sorted addresses let the loop stop at the first one outside the symbol. Duplicates sit
          // side by side and each fills its own slot.
          std::optional<ElfReader::Symbol>& answer = search->found[search->slots[i]];
          if (answer) continue;
          answer = symbol;
          // Counted once per slot, so reaching zero means all are answered and the walk can end
          // early.
          --search->left;
        }
        return search->left > 0;
      },
      &search);
  return search.found;
}

void buildIdUuid(const uint8_t* buildId, size_t buildIdSize, char out[33]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // 16 bytes give 32 digits, which with the terminator exactly fill out. A 20-byte build-id loses
  // its last 4 bytes; a size of 0 never touches buildId.
  const size_t count = buildIdSize < 16 ? buildIdSize : 16;
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[buildId[i] >> 4];
    out[2 * i + 1] = kDigits[buildId[i] & 0x0f];
  }
  out[2 * count] = '\0';
}

}  // namespace tessera::process
