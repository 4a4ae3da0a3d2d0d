/*
 * Checks the ELF reader from two sides: against the running test program, whose loader records,
 * mapped image and file on disk must tell the same facts, and against bytes built or damaged here,
 * where the right answers are known beforehand. The symbol tests write a small ELF image in memory
 * and put the same addresses through two lookups, one walk per address and one walk for them all,
 * then compare the answers as plain values. The malformed cases start from a copy of the program's
 * own file and change one thing in each. Smaller tests cover which paths get mapped, the text form
 * of a build id and the limits on the page size.
 */
#include "platform/process/ElfReader.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

#include "platform/process/LoadedImages.h"
#include "platform/process/MappedFile.h"
#include "platform/process/SafeMemory.h"
#include "tests/common/Bytes.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

namespace tessera::process {
namespace {

// C linkage keeps the symbol's name unmangled, so a lookup can be compared with the plain text;
// `used` has the function emitted even if the compiler sees no need for it.
extern "C" __attribute__((noinline, used)) int elfReaderTestFunction(int x) { return x * 3 + 1; }

using test::fileBytes;

// The paths come from a list a crashed run wrote: only a regular file is
// mapped, judged from what was opened, and a FIFO is not waited on.
TEST(MappedFileTest, MapsOnlyANonEmptyRegularFileAndNeverWaitsOnAFifo) {
  const std::string dir = test::homePath();
  const std::string fifo = dir + "/fifo";
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang on
  // it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string program = loadedImageRecords().front().path;
  const std::string link = dir + "/program-link";
  ASSERT_EQ(::symlink(program.c_str(), link.c_str()), 0);
  const std::string empty = dir + "/empty";
  std::ofstream(empty) << "";
  // The thread below is detached and may still be stuck in an open when the test gives up, so it
  // shares ownership of the results and the flag and has its own copy of the paths. References to
  // this function's locals would dangle then.
  auto results = std::make_shared<std::vector<bool>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  const std::vector<std::string> paths = {program, link, fifo, "/dev/zero", dir, empty, dir + "/missing"};
  std::thread([paths, results, done] {
    for (const std::string& path : paths) results->push_back(MappedFile::open(path) != nullptr);
    // Stored after the last result: the test reads the vector only once it has seen true, so the
    // two threads never touch it at the same time. On a timeout the ASSERT returns before that
    // read.
    done->store(true);
  }).detach();
  ASSERT_TRUE(test::waitUntil([&] { return done->load(); })) << "opening a library file blocked";
  // Libraries are reached through links, so a link is followed here.
  EXPECT_EQ(*results, (std::vector<bool>{true, true, false, false, false, false, false}));
}

// Three views of one program are compared: the loader's record, the image in memory and the file.
// The file's addresses are those before loading, so each is moved by `live.bias` before it is
// compared: with a first address of 0 and a bias of 0x555555554000, the base must be
// 0x555555554000.
TEST(ElfReaderTest, TheMappedProgramAndItsFileAgreeWithTheLoadersWalk) {
  const std::vector<LoadedImageRecord> images = loadedImageRecords();
  ASSERT_FALSE(images.empty());
  const LoadedImageRecord& program = images.front();

  ElfReader mapped = ElfReader::fromMappedImage(program.base);
  ASSERT_TRUE(mapped.valid());
  ElfImageInfo live;
  ASSERT_TRUE(mapped.imageInfo(&live));
  EXPECT_EQ(live.base, program.base);
  EXPECT_EQ(live.size, program.size);
  EXPECT_EQ(std::vector<uint8_t>(live.buildId, live.buildId + live.buildIdSize), program.buildId);
  EXPECT_TRUE(live.hasAbiTag) << "programs linked with glibc's start files carry the ABI tag";
  EXPECT_GE(live.abiMajor, 2u);
  ASSERT_NE(live.ehFrameHeader, 0u);
  EXPECT_TRUE(program.contains(live.ehFrameHeader));
  EXPECT_TRUE(program.contains(live.ehFrame));
  uint8_t version = 0;
  // The first byte of an .eh_frame_hdr section is its version, 1, so reading it shows that the
  // address found really leads to that header and not just somewhere inside the image.
  ASSERT_TRUE(readMemory(live.ehFrameHeader, &version, 1));
  EXPECT_EQ(version, 1);

  const std::vector<uint8_t> bytes = fileBytes(program.path);
  ElfReader file = ElfReader::fromFile(bytes.data(), bytes.size());
  ASSERT_TRUE(file.valid());
  EXPECT_EQ(file.machine(), EM_X86_64);
  ElfImageInfo stored;
  ASSERT_TRUE(file.imageInfo(&stored));
  EXPECT_EQ(stored.size, live.size);
  EXPECT_EQ(stored.firstAddress + live.bias, program.base) << "the file's first loaded address, where it lies now";
  EXPECT_EQ(std::vector<uint8_t>(stored.buildId, stored.buildId + stored.buildIdSize), program.buildId);
  EXPECT_EQ(stored.ehFrameHeader + live.bias, live.ehFrameHeader);
  EXPECT_EQ(stored.ehFrame + live.bias, live.ehFrame);

  // The symbol table names a function of this program by its address.
  const uint64_t vaddr = reinterpret_cast<uintptr_t>(&elfReaderTestFunction) - live.bias;
  char name[64];
  uint64_t start = 0;
  // One byte past the entry: the lookup must find the symbol whose range holds the address, and
  // still give back the function's start, not the address asked for.
  ASSERT_TRUE(file.findSymbol(vaddr + 1, name, sizeof name, &start));
  EXPECT_STREQ(name, "elfReaderTestFunction");
  EXPECT_EQ(start, vaddr);
  // Room for three characters and the terminator, so "elfReaderTestFunction" comes back as "elf".
  // The null start pointer shows that this result may be left out.
  char tiny[4];
  ASSERT_TRUE(file.findSymbol(vaddr, tiny, sizeof tiny, nullptr));
  EXPECT_STREQ(tiny, "elf") << "names are cut to fit and terminated";

  size_t dynamicEntries = 0;
  file.forEachDynamicEntry(
      [](int64_t, uint64_t, void* count) {
        ++*static_cast<size_t*>(count);
        return true;
      },
      &dynamicEntries);
  EXPECT_GT(dynamicEntries, 0u);
}

// A file of section headers and two symbol tables only: what the symbol
// lookups read. Each symbol is {name, type, value, size}; a null name is the
// undefined entry every table starts with.
struct FixtureSymbol {
  const char* name;
  int type;
  // A symbol holds the addresses from value up to, but not including, value + size.
  uint64_t value, size;
};

// Lays out a blank file header, then for each table its symbols followed by its strings, and the
// section headers last. The sections are 0 the null entry, 1 .symtab, 2 its strings, 3 .dynsym, 4
// its strings. No program headers are written, so lookups have sections alone to go by.
std::vector<uint8_t> symbolFile(const std::vector<FixtureSymbol>& symtab, const std::vector<FixtureSymbol>& dynsym) {
  std::vector<uint8_t> out(sizeof(Elf64_Ehdr));
  std::vector<Elf64_Shdr> sections(1);
  // Returns an offset, not a pointer, since growing `out` may move its bytes. Nothing is padded,
  // so tables can start at odd offsets: eight symbols of 24 bytes at 64 end at 256, and 39 bytes
  // of strings put the next table at 295.
  auto append = [&](const void* data, size_t size) {
    const uint64_t at = out.size();
    out.insert(out.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return at;
  };
  for (const auto* table : {&symtab, &dynsym}) {
    // Offset 0 of a string table is the empty name, which an entry without a name keeps as its
    // st_name. The first real name therefore starts at 1: "big" is at 1 and the name after it at
    // 5.
    std::string strings(1, '\0');
    std::vector<Elf64_Sym> symbols;
    for (const FixtureSymbol& fixture : *table) {
      Elf64_Sym symbol{};
      if (fixture.name) {
        symbol.st_name = static_cast<uint32_t>(strings.size());
        strings += fixture.name;
        strings += '\0';
        // Any section index but 0 marks the symbol as defined; the null-named entry keeps 0,
        // SHN_UNDEF.
        symbol.st_shndx = 1;
      }
      symbol.st_info = ELF64_ST_INFO(STB_GLOBAL, fixture.type);
      symbol.st_value = fixture.value;
      symbol.st_size = fixture.size;
      symbols.push_back(symbol);
    }
    Elf64_Shdr symbolsHeader{}, stringsHeader{};
    symbolsHeader.sh_type = table == &symtab ? SHT_SYMTAB : SHT_DYNSYM;
    symbolsHeader.sh_entsize = sizeof(Elf64_Sym);
    symbolsHeader.sh_size = symbols.size() * sizeof(Elf64_Sym);
    symbolsHeader.sh_offset = append(symbols.data(), symbolsHeader.sh_size);
    // The string table's header is pushed right after this one, so its index is one more than this
    // header's own: 2 in the first round, when only the null section is there, and 4 in the
    // second.
    symbolsHeader.sh_link = static_cast<uint32_t>(sections.size() + 1);
    stringsHeader.sh_type = SHT_STRTAB;
    stringsHeader.sh_size = strings.size();
    stringsHeader.sh_offset = append(strings.data(), strings.size());
    sections.push_back(symbolsHeader);
    sections.push_back(stringsHeader);
  }
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_type = ET_DYN;
  header.e_machine = EM_X86_64;
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = static_cast<uint16_t>(sections.size());
  header.e_shoff = append(sections.data(), sections.size() * sizeof(Elf64_Shdr));
  // Written last, over the space reserved at the front, because e_shoff and e_shnum are known only
  // after everything else is in place.
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

// The name and start a walk of the tables gives for each address (a name
// of "" where none holds it), one lookup an address.
struct Answer {
  std::string name;
  uint64_t start = 0;
  // Compares name and start, so a lookup that finds the right name but the wrong start still
  // fails. A miss is the default value, an empty name at 0.
  bool operator==(const Answer&) const = default;
};
// GoogleTest finds this by its name and argument type and uses it in failure messages. The start
// is printed in decimal: 0x1000 shows as 4096.
void PrintTo(const Answer& answer, std::ostream* out) { *out << '"' << answer.name << "\" at " << answer.start; }

std::vector<Answer> answersOneByOne(const ElfReader& reader, const std::vector<uint64_t>& addresses) {
  std::vector<Answer> answers;
  for (uint64_t address : addresses) {
    char name[256] = "";
    uint64_t start = 0;
    answers.push_back(reader.findSymbol(address, name, sizeof name, &start) ? Answer{name, start} : Answer{});
  }
  return answers;
}

// The same, all addresses in one walk.
std::vector<Answer> answersTogether(const ElfReader& reader, const std::vector<uint64_t>& addresses) {
  std::vector<Answer> answers;
  // One entry comes back for each address, in the order asked, and an empty one where no symbol
  // holds it; the comparison with the other helper relies on that order.
  for (const std::optional<ElfReader::Symbol>& symbol : findSymbols(reader, addresses)) {
    char name[256] = "";
    if (symbol) reader.symbolName(*symbol, name, sizeof name);
    answers.push_back(symbol ? Answer{name, symbol->value} : Answer{});
  }
  return answers;
}

// Many addresses looked up in one walk get the answers of one walk each:
// with overlapping ranges the first symbol in table order wins, even one
// that starts lower or higher than another holding the address; .dynsym
// only where .symtab names nothing; a size 0 symbol holds its one address;
// the same address twice, or out of order, gets its answer each time.
TEST(ElfReaderTest, ManyAddressesAreNamedInOneWalkAsOneByOne) {
  // "big" covers 0x1000 to 0x1fff, with "inner" wholly inside it and "head", 0x900 to 0x10ff,
  // overlapping its start. "top" reaches past the end of the address space: its value plus its
  // size wraps round to 0xfb, so a test of address < value + size would miss it, while address -
  // value < size holds.
  const std::vector<uint8_t> bytes = symbolFile(
      {{nullptr, STT_NOTYPE, 0, 0},
       {"big", STT_FUNC, 0x1000, 0x1000},
       {"inner", STT_FUNC, 0x1100, 0x10},
       {"zero", STT_OBJECT, 0x3000, 0},
       {"untyped", STT_NOTYPE, 0x4000, 0x10},
       {"later", STT_FUNC, 0x5000, 0x100},
       {"head", STT_FUNC, 0x900, 0x800},
       {"top", STT_FUNC, ~uint64_t{0} - 4, 0x100}},
      {{nullptr, STT_NOTYPE, 0, 0}, {"dynamicOnly", STT_FUNC, 0x6000, 0x10}, {"dynamicLater", STT_FUNC, 0x5000, 0x100}});
  const ElfReader reader = ElfReader::fromFile(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.valid());

  // 0x1105 lies in both "big" and "inner" and gets "big", the earlier entry; 0x1000 lies in "big"
  // and "head" and gets "big" too, though "head" starts lower. 0x4005 gets nothing, as an untyped
  // symbol names no address, and 0x5050 gets "later" from .symtab, not "dynamicLater".
  const std::vector<uint64_t> addresses = {0x1105, 0x8ff,  0x900,  0xfff,  0x1000, 0x1fff, 0x2000, 0x3000, 0x3001,
                                           0x4005, 0x5050, 0x6008, 0x1105, ~uint64_t{0}};
  const std::vector<Answer> expected = {{"big", 0x1000},  {},
                                        {"head", 0x900},  {"head", 0x900},
                                        {"big", 0x1000},  {"big", 0x1000},
                                        {},               {"zero", 0x3000},
                                        {},               {},
                                        {"later", 0x5000}, {"dynamicOnly", 0x6000},
                                        {"big", 0x1000},  {"top", ~uint64_t{0} - 4}};
  EXPECT_EQ(answersOneByOne(reader, addresses), expected);
  EXPECT_EQ(answersTogether(reader, addresses), expected);
  EXPECT_TRUE(findSymbols(reader, {}).empty());

  // Every address of the span, both ways.
  std::vector<uint64_t> span;
  for (uint64_t address = 0x800; address < 0x6100; ++address) span.push_back(address);
  EXPECT_EQ(answersTogether(reader, span), answersOneByOne(reader, span));
}

// On a real program's tables (hundreds of thousands of symbols, aliases and
// all), addresses spread over its symbols get the same answers both ways.
TEST(ElfReaderTest, ManyAddressesOfThisProgramAreNamedInOneWalkAsOneByOne) {
  const std::vector<uint8_t> bytes = fileBytes(loadedImageRecords().front().path);
  const ElfReader reader = ElfReader::fromFile(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.valid());
  std::vector<ElfReader::Symbol> symbols;
  reader.forEachSymbol(
      [](const ElfReader::Symbol& symbol, void* context) {
        static_cast<std::vector<ElfReader::Symbol>*>(context)->push_back(symbol);
        return true;
      },
      &symbols);
  // Also guards the loop below: with fewer than 40 symbols its step would be 0 and it would never
  // end.
  ASSERT_GT(symbols.size(), 1000u);
  std::vector<uint64_t> addresses;
  // Takes at least 40 symbols at even steps and asks for three addresses around each: its start,
  // its middle, and the byte before it, which may belong to a neighbour or to nothing.
  for (size_t i = 0; i < symbols.size(); i += symbols.size() / 40) {
    addresses.insert(addresses.end(),
                     {symbols[i].value, symbols[i].value + symbols[i].size / 2, symbols[i].value - 1});
  }
  const std::vector<Answer> together = answersTogether(reader, addresses);
  EXPECT_EQ(together, answersOneByOne(reader, addresses));
  // Two lists of misses would be equal as well, so enough of the addresses must really have been
  // named.
  EXPECT_GT(std::count_if(together.begin(), together.end(), [](const Answer& a) { return !a.name.empty(); }), 40);
}

TEST(ElfReaderTest, TheImageIdentifierIsTheFirstSixteenBytesOfTheBuildId) {
  const uint8_t id[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10, 0x32,
                          0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0xff, 0xff, 0xff, 0xff};
  // Sixteen bytes make 32 hex digits, plus the terminator. The last four bytes of the id, all
  // 0xff, must not show up in the text, and an id shorter than sixteen bytes gives just its own
  // digits, without padding.
  char text[33];
  buildIdUuid(id, sizeof id, text);
  EXPECT_STREQ(text, "0123456789abcdef1032547698badcfe");
  buildIdUuid(id, 0, text);
  EXPECT_STREQ(text, "");
  buildIdUuid(id, 2, text);
  EXPECT_STREQ(text, "0123");
}

// Malformed files answer false or leave facts out; nothing is read outside
// the bytes (AddressSanitizer holds the bounds).
TEST(ElfReaderTest, MalformedFilesAreRefusedOrReadWithinTheirBounds) {
  const std::vector<LoadedImageRecord> images = loadedImageRecords();
  const std::vector<uint8_t> original = fileBytes(images.front().path);
  ASSERT_GT(original.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr header;
  std::memcpy(&header, original.data(), sizeof header);

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    // What valid() must answer. Damage to the header's identity or entry size refuses the file; a
    // table that is cut off or lies out of bounds leaves it valid, and the later calls have to
    // cope with it.
    bool valid;
  };
  const std::vector<Case> cases = {
      {"empty", [](auto& b) { b.clear(); }, false},
      {"header cut short", [](auto& b) { b.resize(40); }, false},
      {"bad magic", [](auto& b) { b[1] = 'X'; }, false},
      {"32-bit class", [](auto& b) { b[EI_CLASS] = ELFCLASS32; }, false},
      {"big-endian", [](auto& b) { b[EI_DATA] = ELFDATA2MSB; }, false},
      {"odd program header size", [](auto& b) { b[offsetof(Elf64_Ehdr, e_phentsize)] = 7; }, false},
      {"program headers past the end", [&](auto& b) {
         // So close to the top that offset plus length wraps: adding one 56-byte program header
         // gives 47, which would pass a plain check against the file's size.
         uint64_t far = UINT64_MAX - 8;
         std::memcpy(b.data() + offsetof(Elf64_Ehdr, e_phoff), &far, sizeof far);
       }, true},
      {"sections past the end", [&](auto& b) {
         // The table starts inside the file, but with 10 bytes left where one section header needs
         // 64, so checking its start alone is not enough.
         uint64_t far = b.size() - 10;
         std::memcpy(b.data() + offsetof(Elf64_Ehdr, e_shoff), &far, sizeof far);
       }, true},
      {"cut after the program headers", [&](auto& b) { b.resize(header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr)); },
       true},
      {"notes with huge sizes", [&](auto& b) {
         for (size_t i = 0; i < header.e_phnum; ++i) {
           Elf64_Phdr segment;
           std::memcpy(&segment, b.data() + header.e_phoff + i * sizeof segment, sizeof segment);
           if (segment.p_type != PT_NOTE) continue;
           // A note begins with its name size and its descriptor size, four bytes each; both now
           // claim nearly 4 GiB.
           uint32_t huge = 0xfffffff0u;
           std::memcpy(b.data() + segment.p_offset, &huge, 4);
           std::memcpy(b.data() + segment.p_offset + 4, &huge, 4);
         }
       }, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = original;
    c.damage(bytes);
    // A copy of exactly the damaged size, so reading past it is caught.
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    ElfReader reader = ElfReader::fromFile(exact.empty() ? nullptr : exact.data(), exact.size());
    EXPECT_EQ(reader.valid(), c.valid) << c.name;
    ElfImageInfo info;
    // The answers of these calls are not checked. They run for refused files too, so that each
    // reading path meets each kind of damage.
    reader.imageInfo(&info);
    char name[32];
    reader.findSymbol(0x1000, name, sizeof name, nullptr);
    reader.forEachDynamicEntry([](int64_t, uint64_t, void*) { return true; }, nullptr);
  }
  EXPECT_FALSE(ElfReader::fromMappedImage(0).valid());
  // A header copied where its segments do not lie is read without a fault.
  ElfImageInfo ignored;
  ElfReader::fromMappedImage(reinterpret_cast<uintptr_t>(&header)).imageInfo(&ignored);
}

TEST(SafeMemoryTest, PageSizesAreClampedToTheRangeTheCrashMemoryUses) {
  struct Case {
    long answer;
    size_t expected;
  };
  // Sizes outside 4096 to 16384 take the nearer end, so 0 gives 4096 and 65536 gives 16384. The
  // exception is -1, which is what sysconf answers on failure: it takes the upper end.
  for (const Case& c : {Case{0, 4096}, Case{4096, 4096}, Case{8192, 8192}, Case{16384, 16384}, Case{65536, 16384},
                        Case{-1, 16384}}) {
    EXPECT_EQ(clampPageSize(c.answer), c.expected) << c.answer;
  }
  EXPECT_EQ(pageSize(), 4096u);
}

}  // namespace
}  // namespace tessera::process
