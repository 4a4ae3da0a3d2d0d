/*
 * Holds the process and host figures against the same facts read directly from /proc, /sys, uname
 * and statvfs. Figures that hold still are compared exactly, while those that move between two
 * reads get a tolerance or just a bound. The key search is tested on a fixed text instead, so its
 * edge cases do not depend on the machine.
 */
#include "platform/process/ProcessFacts.h"

#include <sys/utsname.h>

#include "platform/process/HostFacts.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/common/TestHome.h"

namespace tessera::process {
namespace {

// Reads the number from the first line that starts with key. stoull skips the blanks and stops at
// the unit, so "Unevictable:   12 kB" gives 12 and the caller scales it to bytes. A missing file
// or key gives the largest uint64_t.
uint64_t procFigure(const char* path, const char* key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::string(key).size()));
  }
  return ~uint64_t{0};
}

TEST(ProcessFactsTest, FiguresMatchTheKernelsOwn) {
  HostMemory memory;
  ASSERT_TRUE(readHostMemory(&memory));
  // Figures that move little between two reads.
  EXPECT_EQ(memory.wired, procFigure("/proc/meminfo", "Unevictable:") * 1024);
  EXPECT_GT(memory.free, 0u);
  EXPECT_GT(memory.active + memory.inactive, 0u);

  ProcessUsage usage;
  ASSERT_TRUE(readProcessUsage(&usage));
  uint64_t pages = 0;
  // The first field of statm is the total program size, counted in pages.
  std::ifstream("/proc/self/statm") >> pages;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_NEAR(static_cast<double>(usage.virtualSize), static_cast<double>(pages * page), 64.0 * 1024 * 1024);
  EXPECT_GT(usage.residentSize, 0u);
  EXPECT_LE(usage.residentSize, usage.virtualSize);
  EXPECT_GT(usage.userMicroseconds + usage.systemMicroseconds, 0u);

  uint64_t freeBytes = 0, totalBytes = 0;
  ASSERT_TRUE(readStorage(test::homePath().c_str(), &freeBytes, &totalBytes));
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(test::homePath().c_str(), &figures), 0);
  EXPECT_EQ(totalBytes, static_cast<uint64_t>(figures.f_blocks) * figures.f_bsize);
  EXPECT_LE(freeBytes, totalBytes);
  EXPECT_FALSE(readStorage("/no/such/folder", &freeBytes, &totalBytes));

  EXPECT_EQ(debuggerAttached(), procFigure("/proc/self/status", "TracerPid:") != 0);
}

TEST(ProcessFactsTest, KeysAreFoundOnlyAtALineStart) {
  // "XActive:" holds the key in mid-line and "Inactive:" is followed by no digits; "Active:" must
  // pass over the former and give 42.
  const char* text = "MemTotal: 100 kB\nXActive: 1 kB\nActive:   42 kB\nInactive(anon): 9 kB\nInactive: x\n";
  uint64_t value = 0;
  EXPECT_TRUE(findNumberAfterKey(text, "Active:", &value));
  EXPECT_EQ(value, 42u);
  EXPECT_FALSE(findNumberAfterKey(text, "Inactive:", &value)) << "no number";
  EXPECT_FALSE(findNumberAfterKey(text, "Cached:", &value));
}

TEST(HostFactsTest, MachineKernelAndProductName) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  char text[512];
  EXPECT_TRUE(hostMachine(text, sizeof(text)));
  EXPECT_STREQ(text, names.machine);
  EXPECT_TRUE(hostKernelVersion(text, sizeof(text)));
  EXPECT_EQ(std::string(text), std::string(names.release) + " " + names.version);
  char small[4];
  EXPECT_TRUE(hostKernelVersion(small, sizeof(small)));
  // Three characters and the terminator fill the four bytes: a release of "6.1.0" gives "6.1".
  EXPECT_EQ(std::string(small), std::string(names.release).substr(0, 3)) << "cut, still terminated";

  std::ifstream dmi("/sys/class/dmi/id/product_name");
  std::string product;
  std::getline(dmi, product);
  // getline leaves product empty where the file is missing, so the function must then answer false
  // and clear the kernel version still in text.
  EXPECT_EQ(hostProductName(text, sizeof(text)), !product.empty());
  EXPECT_EQ(std::string(text), product);
}

}  // namespace
}  // namespace tessera::process
