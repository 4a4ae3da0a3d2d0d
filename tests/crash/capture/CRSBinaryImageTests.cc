/*
 * Checks the loaded-image table against the real loader: libraries are opened and closed with
 * dlopen and dlclose, and the effect is looked for both in the in-memory slots an address lookup
 * searches and in the JSON lines of binary_images.crsrecord. The fixture builds a context, starts
 * image tracking on it and then completes initialisation, in that order. Helpers read the record
 * back and reduce it to short strings such as "load 0", so a test can compare the whole history of
 * its own libraries at once. Expected values come mostly from the loader's records or from parsing
 * the library on disk, not from the table under test.
 */
#include "crash/capture/CRSBinaryImage.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "crash/capture/CRSFileReader.h"
#include "crash/capture/CRSRecordNames.h"
#include "platform/process/ElfReader.h"
#include "platform/process/LoadedImages.h"
#include "tests/common/Bytes.h"
#include "tests/crash/capture/CrashTestContext.h"

namespace tessera {
namespace {

// A record line is a JSON object; each of its top-level keys becomes one Event, with the key
// ("load" or "unload") as the section and the value as the fields.
struct Event {
  std::string section;
  nlohmann::json fields;
};

// Reads the file afresh on every call, so lines written since the last call show up. A file that
// can't be read gives an empty list, which the caller's expectations then see as missing events.
std::vector<Event> events(const test::CrashTestContext& context) {
  std::vector<Event> result;
  auto sections = CRSFileReadSections(context.path("binary_images.crsrecord").c_str(), false, nullptr);
  if (!sections) return result;
  for (const auto& line : *sections) {
    for (const auto& [name, fields] : line.items()) result.push_back({name, fields});
  }
  return result;
}

// The events that name one of the given paths, in file order.
std::vector<std::string> eventsFor(const test::CrashTestContext& context, const std::vector<std::string>& paths) {
  std::vector<std::string> result;
  for (const Event& event : events(context)) {
    // get<std::string>() throws on a value of another type, so a path that isn't a string is read
    // as "" and the loop carries on.
    const std::string path =
        event.fields[CRSRecordKey::kPath].is_string() ? event.fields[CRSRecordKey::kPath].get<std::string>() : "";
    for (size_t i = 0; i < paths.size(); ++i) {
      // The index stands in for the path, which keeps expectations short: with {A, B} given,
      // loading B is written "load 1". The index is the position in the argument, not in the
      // record.
      if (path == paths[i]) result.push_back(event.section + " " + std::to_string(i));
    }
  }
  return result;
}

// An expectation independent of the tracker: the id is worked out from the file's bytes, so it can
// still be had after the library is unmapped. A file that doesn't parse gives "?", which equals
// neither a 32-digit id nor an empty one and so fails the comparison.
std::string uuidOfFile(const std::string& path) {
  const std::vector<uint8_t> bytes = test::fileBytes(path);
  process::ElfImageInfo info;
  if (!process::ElfReader::fromFile(bytes.data(), bytes.size()).imageInfo(&info)) return "?";
  char uuid[33];
  process::buildIdUuid(info.buildId, info.buildIdSize, uuid);
  return uuid;
}

// Yields an address inside the library's code, which is what the image lookup takes. A symbol that
// isn't found gives 0.
uintptr_t functionIn(void* handle, const char* name) { return reinterpret_cast<uintptr_t>(::dlsym(handle, name)); }

// The build supplies these paths. Tests compare them with the recorded path as whole strings, so
// they must be spelled the way the loader reports them.
const std::string kImageA = TESSERA_CRASH_IMAGE_A;
const std::string kImageB = TESSERA_CRASH_IMAGE_B;
const std::string kImagePlain = TESSERA_CRASH_IMAGE_PLAIN;

class CRSBinaryImageTest : public testing::Test {
 protected:
  // The false argument leaves the context uninitialised, so that image tracking can be set up
  // first. Completing initialisation turns on the allocator's write protection, and the read-only
  // half of the tracker's state lives in _crsContext, so the init call has to come before it.
  void SetUp() override {
    context_ = std::make_unique<test::CrashTestContext>(test::CrashSettings{}, false);
    CRSBinaryImageInit(&_crsContext->binaryimage, &_crsWritableContext->binaryImage);
    ASSERT_TRUE(CRSContextCompleteInitialization());
  }
  std::unique_ptr<test::CrashTestContext> context_;
};

TEST_F(CRSBinaryImageTest, SetUpListsEveryLoadedImageInTheLoadersOrder) {
  const std::vector<process::LoadedImageRecord> loaded = process::loadedImageRecords();
  const std::vector<Event> listed = events(*context_);
  // An assertion rather than an expectation, because the loop below indexes listed by the loader's
  // positions. More events than images are allowed; fewer would read past the end.
  ASSERT_GE(listed.size(), loaded.size());
  for (size_t i = 0; i < loaded.size(); ++i) {
    SCOPED_TRACE(loaded[i].path);
    EXPECT_EQ(listed[i].section, "load");
    EXPECT_EQ(listed[i].fields[CRSRecordKey::kPath], loaded[i].path)
        << "the program is named by its real path, not \"\"";
    EXPECT_EQ(listed[i].fields[CRSRecordKey::kBase], loaded[i].base);
    // 32 hex digits and the terminator.
    char uuid[33];
    process::buildIdUuid(loaded[i].buildId.data(), loaded[i].buildId.size(), uuid);
    EXPECT_EQ(listed[i].fields[CRSRecordKey::kUuid], uuid);
  }
  // The loop would accept an empty id on both sides; this makes sure that at least the program
  // itself has a full one.
  EXPECT_EQ(listed[0].fields[CRSRecordKey::kUuid].get<std::string>().size(), 32u);

  CRSBinaryImageRuntimeNode node;
  // events is a function of this test program, so its address must resolve to the first record,
  // which is the program's own.
  ASSERT_TRUE(CRSBinaryImageSafeFindImageForAddress(reinterpret_cast<uintptr_t>(&events), &node));
  EXPECT_EQ(node.baseAddress, loaded[0].base);
  EXPECT_TRUE(CRSBinaryImageNodeHasUnwindInfo(node));
  EXPECT_NE(node.ehFrame, 0u);
  // Address 16 lies in the first page, where no image is mapped. The line after uses an address
  // known to be found, so the null node alone makes that lookup answer false.
  EXPECT_FALSE(CRSBinaryImageSafeFindImageForAddress(16, &node));
  EXPECT_FALSE(CRSBinaryImageSafeFindImageForAddress(reinterpret_cast<uintptr_t>(&events), nullptr));
}

TEST_F(CRSBinaryImageTest, LoadsAndUnloadsFollowDlopenAndDlclose) {
  void* a = ::dlopen(kImageA.c_str(), RTLD_NOW);
  ASSERT_NE(a, nullptr) << ::dlerror();
  void* b = ::dlopen(kImageB.c_str(), RTLD_NOW);
  ASSERT_NE(b, nullptr) << ::dlerror();
  // Taken while the handles are open, since dlsym can't be asked after dlclose. Later the numbers
  // serve purely as addresses to look up and are not called.
  const uintptr_t inA = functionIn(a, "crashTestImageA");
  const uintptr_t inB = functionIn(b, "crashTestImageB");

  CRSBinaryImageRuntimeNode nodeA, nodeB;
  ASSERT_TRUE(CRSBinaryImageSafeFindImageForAddress(inA, &nodeA));
  ASSERT_TRUE(CRSBinaryImageSafeFindImageForAddress(inB, &nodeB));
  EXPECT_NE(nodeA.baseAddress, nodeB.baseAddress);
  EXPECT_EQ(eventsFor(*context_, {kImageA, kImageB}), (std::vector<std::string>{"load 0", "load 1"}));
  // The record and the table must agree about the same image. The check above has already shown
  // that a line for image A exists, so this loop can't pass by matching nothing.
  for (const Event& event : events(*context_)) {
    if (event.fields[CRSRecordKey::kPath] == kImageA) {
      EXPECT_EQ(event.fields[CRSRecordKey::kUuid], uuidOfFile(kImageA));
      EXPECT_EQ(event.fields[CRSRecordKey::kUuid].get<std::string>().size(), 32u);
      EXPECT_EQ(event.fields[CRSRecordKey::kBase], nodeA.baseAddress);
      EXPECT_EQ(event.fields[CRSRecordKey::kSize], nodeA.size);
    }
  }

  ASSERT_EQ(::dlclose(a), 0);
  // Closing A must empty A's slot and leave B's alone, hence the lookup of B straight after.
  EXPECT_FALSE(CRSBinaryImageSafeFindImageForAddress(inA, &nodeA)) << "its slot is empty once it is gone";
  EXPECT_TRUE(CRSBinaryImageSafeFindImageForAddress(inB, &nodeB));
  ASSERT_EQ(::dlclose(b), 0);
  EXPECT_FALSE(CRSBinaryImageSafeFindImageForAddress(inB, &nodeB));
  EXPECT_EQ(eventsFor(*context_, {kImageA, kImageB}),
            (std::vector<std::string>{"load 0", "load 1", "unload 0", "unload 1"}));
  // The last line written is B's unload. Its id is compared with one parsed from the file, as the
  // image is no longer in memory.
  std::vector<Event> all = events(*context_);
  EXPECT_EQ(all.back().fields[CRSRecordKey::kUuid], uuidOfFile(kImageB))
      << "an unload line describes the image it removes";
}

// The second open and the first close leave the loader's list as it was:
// the table skips its comparison then, and must still come out exact.
TEST_F(CRSBinaryImageTest, AnImageOpenedTwiceAndClosedOnceStaysTracked) {
  // The counts are optional, and the asserted value is dereferenced below to work out the expected
  // ones.
  const std::optional<process::LoaderChangeCounts> before = process::loaderChangeCounts();
  ASSERT_TRUE(before) << "the loader keeps its counts";
  void* first = ::dlopen(kImageA.c_str(), RTLD_NOW);
  const std::optional<process::LoaderChangeCounts> loaded = process::loaderChangeCounts();
  void* second = ::dlopen(kImageA.c_str(), RTLD_NOW);
  ASSERT_TRUE(first && second);
  // One more add holds as long as the library brings in no dependency that isn't loaded already.
  EXPECT_EQ(loaded->adds, before->adds + 1);
  EXPECT_EQ(process::loaderChangeCounts(), loaded) << "a library already loaded adds nothing";
  const uintptr_t inA = functionIn(first, "crashTestImageA");
  // dlopen counts references, so the first close just drops one and the library stays mapped until
  // the second.
  ASSERT_EQ(::dlclose(second), 0);
  EXPECT_EQ(process::loaderChangeCounts(), loaded) << "one still held removes nothing";
  CRSBinaryImageRuntimeNode node;
  EXPECT_TRUE(CRSBinaryImageSafeFindImageForAddress(inA, &node)) << "the slot is put back";
  EXPECT_EQ(eventsFor(*context_, {kImageA}), std::vector<std::string>{"load 0"});
  ASSERT_EQ(::dlclose(first), 0);
  EXPECT_EQ(process::loaderChangeCounts()->subs, loaded->subs + 1);
  EXPECT_FALSE(CRSBinaryImageSafeFindImageForAddress(inA, &node));
  EXPECT_EQ(eventsFor(*context_, {kImageA}), (std::vector<std::string>{"load 0", "unload 0"}));

  // Open and closed again at once: the list differs from the last look
  // only in between, and both changes are written.
  void* again = ::dlopen(kImageA.c_str(), RTLD_NOW);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(CRSBinaryImageSafeFindImageForAddress(functionIn(again, "crashTestImageA"), &node));
  ASSERT_EQ(::dlclose(again), 0);
  EXPECT_EQ(eventsFor(*context_, {kImageA}), (std::vector<std::string>{"load 0", "unload 0", "load 0", "unload 0"}));
}

TEST_F(CRSBinaryImageTest, ALibraryWithoutBuildIdAndAnUntrackedUnload) {
  void* plain = ::dlopen(kImagePlain.c_str(), RTLD_NOW);
  ASSERT_NE(plain, nullptr) << ::dlerror();
  std::vector<Event> loaded = events(*context_);
  // The newest line must be this library's, because its base is taken from the same line below.
  ASSERT_EQ(loaded.back().fields[CRSRecordKey::kPath], kImagePlain);
  EXPECT_EQ(loaded.back().fields[CRSRecordKey::kUuid], "");

  // The image's slot lost (as when the table was full): the unload is still
  // written, and the loss logged.
  const uintptr_t base = loaded.back().fields[CRSRecordKey::kBase].get<uintptr_t>();
  // Clearing baseAddress empties the slot by hand. The base comes from the load line, so the other
  // images keep their slots and only this library's unload finds nothing to remove.
  for (auto& slot : _crsWritableContext->binaryImage.nodes) {
    if (slot.baseAddress == base) slot.baseAddress = 0;
  }
  ASSERT_EQ(::dlclose(plain), 0);
  EXPECT_EQ(eventsFor(*context_, {kImagePlain}), (std::vector<std::string>{"load 0", "unload 0"}));
  EXPECT_NE(context_->text("sdk.log").find("Error: Unable to track a unloaded node 0x"), std::string::npos);
}

TEST_F(CRSBinaryImageTest, TheExecutableSectionAndLookupByIdentifier) {
  const std::string path = context_->path("metadata.crsrecord");
  CRSFile file;
  ASSERT_TRUE(CRSFileInit(&file, path.c_str(), false));
  EXPECT_TRUE(CRSBinaryImageRecordMainExecutable(&file));
  // Closed before it is read back, so that the reader sees the finished section.
  ASSERT_TRUE(CRSFileClose(&file));
  auto sections = CRSFileReadSections(path.c_str(), false, nullptr);
  ASSERT_TRUE(sections && sections->size() == 1);
  const nlohmann::json& executable = (*sections)[0][CRSRecordSection::kExecutable];
  // The loader lists the program first, the same order the first test relies on.
  const process::LoadedImageRecord program = process::loadedImageRecords().front();
  EXPECT_EQ(executable[CRSRecordKey::kArchitecture], "x86_64");
  EXPECT_EQ(executable[CRSRecordKey::kUuid], uuidOfFile(program.path));
  EXPECT_EQ(executable[CRSRecordKey::kBase], program.base);
  EXPECT_EQ(executable[CRSRecordKey::kSize], program.size);
  EXPECT_EQ(executable[CRSRecordKey::kEncrypted], false);
  EXPECT_EQ(executable[CRSRecordKey::kBuiltSdkVersion], "0.0.0");
  EXPECT_NE(executable[CRSRecordKey::kMinimumSdkVersion], "0.0.0") << "from the ABI tag";
  std::vector<std::string> keys;
  for (const auto& [key, value] : executable.items()) keys.push_back(key);
  // Seven fields are checked above and no others may be present; a field added to the section
  // needs its own expectation and a new count here.
  EXPECT_EQ(keys.size(), 7u);

  CRSBinaryImageDetails details;
  // Goes round in a circle on purpose: the id just read from the record must lead back to the
  // program's slot.
  ASSERT_TRUE(CRSBinaryImageFindImageForUUID(executable[CRSRecordKey::kUuid].get<std::string>().c_str(), &details));
  EXPECT_EQ(details.node.baseAddress, program.base);
  EXPECT_FALSE(CRSBinaryImageFindImageForUUID("00000000000000000000000000000000", &details));
  EXPECT_FALSE(CRSBinaryImageFindImageForUUID(nullptr, &details));

  char text[16];
  EXPECT_STREQ(CRSFormatVersion({11, 2, 0}, text, sizeof text), "11.2.0");
  // "11.2.0" needs seven bytes with its terminator. A buffer of three gives null, not a shortened
  // version.
  EXPECT_EQ(CRSFormatVersion({11, 2, 0}, text, 3), nullptr);
}

}  // namespace
}  // namespace tessera
