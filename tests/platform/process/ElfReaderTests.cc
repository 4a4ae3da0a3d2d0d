#include "platform/process/ElfReader.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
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

extern "C" __attribute__((noinline, used)) int elfReaderTestFunction(int x) { return x * 3 + 1; }

using test::fileBytes;

// The paths come from a list a crashed run wrote: only a regular file is
// mapped, judged from what was opened, and a FIFO is not waited on.
TEST(MappedFileTest, MapsOnlyANonEmptyRegularFileAndNeverWaitsOnAFifo) {
  const std::string dir = test::homePath();
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string program = loadedImageRecords().front().path;
  const std::string link = dir + "/program-link";
  ASSERT_EQ(::symlink(program.c_str(), link.c_str()), 0);
  const std::string empty = dir + "/empty";
  std::ofstream(empty) << "";
  auto results = std::make_shared<std::vector<bool>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  const std::vector<std::string> paths = {program, link, fifo, "/dev/zero", dir, empty, dir + "/missing"};
  std::thread([paths, results, done] {
    for (const std::string& path : paths) results->push_back(MappedFile::open(path) != nullptr);
    done->store(true);
  }).detach();
  ASSERT_TRUE(test::waitUntil([&] { return done->load(); })) << "opening a library file blocked";
  // Libraries are reached through links, so a link is followed here.
  EXPECT_EQ(*results, (std::vector<bool>{true, true, false, false, false, false, false}));
}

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
  ASSERT_TRUE(file.findSymbol(vaddr + 1, name, sizeof name, &start));
  EXPECT_STREQ(name, "elfReaderTestFunction");
  EXPECT_EQ(start, vaddr);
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

TEST(ElfReaderTest, TheImageIdentifierIsTheFirstSixteenBytesOfTheBuildId) {
  const uint8_t id[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10, 0x32,
                          0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0xff, 0xff, 0xff, 0xff};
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
         uint64_t far = UINT64_MAX - 8;
         std::memcpy(b.data() + offsetof(Elf64_Ehdr, e_phoff), &far, sizeof far);
       }, true},
      {"sections past the end", [&](auto& b) {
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
  for (const Case& c : {Case{0, 4096}, Case{4096, 4096}, Case{8192, 8192}, Case{16384, 16384}, Case{65536, 16384},
                        Case{-1, 16384}}) {
    EXPECT_EQ(clampPageSize(c.answer), c.expected) << c.answer;
  }
  EXPECT_EQ(pageSize(), 4096u);
}

}  // namespace
}  // namespace tessera::process
