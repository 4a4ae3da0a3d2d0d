/*
 * These tests check what is read from executables, shared libraries and separate debug files:
 * architecture, build-id, linked libraries, and the identifier derived from the build-id. They run
 * on images built along with the tests, on the test program itself, and on truncated copies. The
 * dSYM tests wrap a debug file in a bundle folder made by makeBundle and check that it leads to
 * the same build as the stripped-off executable. A file that cannot serve gives a null model, so
 * results are asserted before they are used.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "crash/capture/CRSUtilities.h"
#include "crash/report/CRSMachOBinary.h"
#include "crash/report/CRSReportUtilities.h"
#include "crash/report/CRSdSYM.h"
#include "platform/foundation/PropertyList.h"
#include "platform/process/LoadedImages.h"
#include "tests/common/Bytes.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

TEST(CRSMachOBinaryTest, OneSliceWithItsBuildIdLibrariesAndIdentifier) {
  auto binary = CRSMachOBinary::MachOBinaryWithPath(TESSERA_CRASH_IMAGE_LINKED);
  ASSERT_TRUE(binary);
  ASSERT_EQ(binary->slices().size(), 1u);
  const CRSMachOSlice& slice = *binary->slices()[0];
  EXPECT_EQ(slice.architectureName(), "x86_64");
  ASSERT_TRUE(slice.uuid());
  EXPECT_EQ(slice.uuid()->size(), 32u);
  const std::vector<std::string>& libraries = slice.linkedDylibs();
  ASSERT_GE(libraries.size(), 3u);
  // Linked libraries keep a fixed order, B before A here, while libc is searched for because its
  // place after them is not part of the check. The size assertion above keeps the two index
  // accesses in range.
  EXPECT_EQ(libraries[0], fs::path(TESSERA_CRASH_IMAGE_B).filename());
  EXPECT_EQ(libraries[1], fs::path(TESSERA_CRASH_IMAGE_A).filename());
  EXPECT_NE(std::find(libraries.begin(), libraries.end(), "libc.so.6"), libraries.end());

  // The instance identifier is the hash of the 32 characters of the build-id text, so two files
  // with the same build-id get the same identifier.
  EXPECT_EQ(binary->instanceIdentifier(), CRSHashBytes(slice.uuid()->data(), 32));
  // The addresses are compared: the lookup hands out the slice the binary itself holds. An
  // architecture the file lacks gives null.
  EXPECT_EQ(binary->sliceForArchitecture("x86_64"), &slice);
  EXPECT_EQ(binary->sliceForArchitecture("arm64"), nullptr);
  int calls = 0;
  binary->enumerateUUIDs([&](const std::optional<std::string>& uuid, const std::string& architecture) {
    EXPECT_EQ(uuid, slice.uuid());
    EXPECT_EQ(architecture, "x86_64");
    ++calls;
  });
  EXPECT_EQ(calls, 1);

  // Without a build-id there is no identifier to report.
  auto plain = CRSMachOBinary::MachOBinaryWithPath(TESSERA_CRASH_IMAGE_PLAIN);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->slices()[0]->uuid());
  EXPECT_FALSE(CRSMachOBinary::MachOBinaryWithPath(test::homePath() + "/missing"));
}

// The facts taken from the running process must agree with those read from its file on disk. The
// last check keeps two empty library lists from passing as a match.
TEST(CRSMachOBinaryTest, TheRunningSliceIsTheLoadedExecutable) {
  auto running = CRSMachOSlice::runningSlice();
  auto file = CRSMachOBinary::MachOBinaryWithPath(process::executablePath());
  ASSERT_TRUE(file);
  EXPECT_EQ(running->uuid(), file->slices()[0]->uuid());
  EXPECT_EQ(running->linkedDylibs(), file->slices()[0]->linkedDylibs());
  EXPECT_FALSE(running->linkedDylibs().empty());
}

// A 64-bit ELF header takes 64 bytes, so a length of 10 ends inside it and 64 leaves nothing after
// it; the longer cuts end further in. A binary still comes back for each length, with whatever
// facts can be read.
TEST(CRSMachOBinaryTest, TruncatedFilesGiveEmptyFacts) {
  const std::string bytes = test::fileText(TESSERA_CRASH_IMAGE_LINKED);
  for (size_t length : {size_t{10}, size_t{64}, size_t{200}, bytes.size() / 2}) {
    SCOPED_TRACE(length);
    std::string path = test::homePath() + "/truncated";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(length));
    auto binary = CRSMachOBinary::MachOBinaryWithPath(path);
    ASSERT_TRUE(binary);
    // The bound catches a name that ran on past its end in the damaged data. The call after the
    // loop has no expected value; it just has to return on such a file.
    for (const std::string& library : binary->slices()[0]->linkedDylibs()) EXPECT_LT(library.size(), 4096u);
    binary->instanceIdentifier();
  }
}

// Makes <name>.dSYM in the test home, with the debug file copied into its DWARF folder under the
// bare name. A null debugFile leaves that folder empty, which the tests use as a bundle without a
// binary.
std::string makeBundle(const std::string& name, const char* identifier, const char* debugFile) {
  std::string bundle = test::homePath() + "/" + name + ".dSYM";
  fs::create_directories(bundle + "/Contents/Resources/DWARF");
  foundation::Value info = foundation::Value::dictionary(
      {{"CFBundleIdentifier", foundation::Value(identifier)},
       {"CFBundleVersion", foundation::Value("7")},
       {"CFBundleShortVersionString", foundation::Value("1.7")}});
  EXPECT_TRUE(foundation::PropertyList::writeFile(info, bundle + "/Contents/Info.plist",
                                                  foundation::PropertyListFormat::Xml));
  if (debugFile) fs::copy_file(debugFile, bundle + "/Contents/Resources/DWARF/" + name);
  return bundle;
}

TEST(CRSdSYMTest, TheDebugBundleNamesTheExecutablesBuild) {
  const std::string debugFile = std::string(TESSERA_CRASH_FIXTURE) + ".debug";
  auto executable = CRSMachOBinary::MachOBinaryWithPath(TESSERA_CRASH_FIXTURE);
  ASSERT_TRUE(executable);
  ASSERT_TRUE(executable->slices()[0]->uuid()) << "the fixture carries a build-id";

  auto dsym = CRSdSYM::dSYMWithURL(makeBundle("crash_fixture", "zoz.apple.xcode.dsym.org.tessera.fixture",
                                              debugFile.c_str()));
  ASSERT_TRUE(dsym);
  ASSERT_TRUE(dsym->binary());
  // The debug file was split from this executable and carries the same build-id; the equal
  // identifiers are what ties a dSYM to the program it describes.
  EXPECT_EQ(dsym->binary()->instanceIdentifier(), executable->instanceIdentifier());
  EXPECT_TRUE(dsym->binary()->slices()[0]->linkedDylibs().empty()) << "a debug-only file has no dynamic section";
  // The plist says "zoz.apple.xcode.dsym.org.tessera.fixture"; the leading "zoz.apple.xcode.dsym."
  // is dropped. An identifier without that prefix is returned as it stands, as the plain bundle
  // below shows.
  EXPECT_EQ(dsym->bundleIdentifier(), "org.tessera.fixture");
  EXPECT_EQ(dsym->bundleVersion(), "7");
  EXPECT_EQ(dsym->shortBundleVersion(), "1.7");
  EXPECT_EQ(fs::path(dsym->executablePath()).filename(), "crash_fixture");

  // No DWARF directory, an empty one, or no bundle at all: no model.
  std::string missing = makeBundle("missing", "x", nullptr);
  EXPECT_FALSE(CRSdSYM::dSYMWithURL(missing));
  fs::remove_all(missing + "/Contents/Resources/DWARF");
  EXPECT_FALSE(CRSdSYM::dSYMWithURL(missing));
  EXPECT_FALSE(CRSdSYM::dSYMWithURL(test::homePath() + "/nothing.dSYM"));
  auto plain = CRSdSYM::dSYMWithURL(makeBundle("plain", "org.tessera.plain", debugFile.c_str()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->bundleIdentifier(), "org.tessera.plain");
}

}  // namespace
}  // namespace tessera
