/*
 * Checks how a Bundle finds its resources and reads its Info.plist, first on the application's own
 * bundle and then on a small one built on disk. The fixture writes that sample into the test home
 * before each of its tests, and the tests open it by path. It has no Info.plist at first, which
 * the test of the info dictionary relies on.
 */
#include "platform/system/Bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"

namespace tessera::system {
namespace {

using foundation::Value;

TEST(BundleTest, MainBundleReadsTheApplicationsInfoPlist) {
  auto bundle = Bundle::main();
  ASSERT_TRUE(bundle);
  // Compares the handles, not the contents: repeated calls have to give the same bundle.
  EXPECT_EQ(bundle, Bundle::main());
  EXPECT_EQ(bundle->bundleIdentifier(), "org.tessera.camera");
  EXPECT_EQ(bundle->shortVersionString(), "1.0.0");
  EXPECT_EQ(bundle->version(), "1");
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleName"), Value("Tessera"));
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleExecutable"), Value("tessera"));
  EXPECT_TRUE(bundle->objectForInfoDictionaryKey("NoSuchKey").isNull());
  EXPECT_EQ(bundle->pathForResource("Info", "plist"), bundle->bundlePath() + "/Info.plist");
}

class TemporaryBundleTest : public testing::Test {
 protected:
  void SetUp() override {
    auto files = foundation::FileManager::defaultManager();
    ASSERT_TRUE(files->createDirectory(path + "/curves", true));
    ASSERT_TRUE(files->writeFileAtomically(path + "/lookup.png", std::string_view("png")));
    ASSERT_TRUE(files->writeFileAtomically(path + "/curves/a.acv", std::string_view("a")));
    ASSERT_TRUE(files->writeFileAtomically(path + "/curves/b.acv", std::string_view("b")));
    ASSERT_TRUE(files->writeFileAtomically(path + "/curves/notes.txt", std::string_view("n")));
  }
  // Set while the fixture is constructed, before SetUp uses it. TESSERA_HOME must exist by then,
  // since a std::string cannot be built from the null that getenv returns otherwise.
  std::string path = std::string(getenv("TESSERA_HOME")) + "/Sample.bundle";
};

TEST_F(TemporaryBundleTest, FindsResourcesAndNamesMissingOnes) {
  Bundle bundle(path);
  EXPECT_EQ(bundle.pathForResource("lookup", "png"), path + "/lookup.png");
  // An extension already in the name is not added again, so the lookup is not for
  // "lookup.png.png".
  EXPECT_EQ(bundle.pathForResource("lookup.png", "png"), path + "/lookup.png");
  EXPECT_EQ(bundle.pathForResource("lookup.png", ""), path + "/lookup.png");
  EXPECT_EQ(bundle.pathForResource("a", "acv", "curves"), path + "/curves/a.acv");
  // The comparison includes the order, a before b, and notes.txt must be left out.
  EXPECT_EQ(bundle.pathsForResourcesOfType("acv", "curves"),
            (std::vector<std::string>{path + "/curves/a.acv", path + "/curves/b.acv"}));

  foundation::Error error;
  EXPECT_EQ(bundle.pathForResource("lookup_olivetone", "png", &error), "");
  EXPECT_EQ(error.code(), foundation::kFileNoSuchFileError);
  EXPECT_EQ(error.localizedDescription(), "Missing bundle resource: lookup_olivetone.png");

  // Names never reach outside the bundle.
  EXPECT_EQ(bundle.pathForResource("../Sample.bundle/lookup", "png"), "");
  EXPECT_EQ(bundle.pathForResource("lookup", "png", ".."), "");
}

TEST_F(TemporaryBundleTest, InfoDictionaryIsEmptyWhenMissingOrBroken) {
  Bundle missing(path);
  EXPECT_TRUE(missing.infoDictionary().isDictionary());
  EXPECT_TRUE(missing.infoDictionary().empty());
  EXPECT_EQ(missing.bundleIdentifier(), "");

  ASSERT_TRUE(foundation::FileManager::defaultManager()->writeFileAtomically(path + "/Info.plist",
                                                                             std::string_view("<plist><dict>")));
  // A new Bundle for each state of the file, so the result cannot come from a dictionary read in
  // an earlier step.
  Bundle broken(path);
  EXPECT_TRUE(broken.infoDictionary().empty());

  ASSERT_TRUE(foundation::PropertyList::writeFile(Value::dictionary({{"CFBundleIdentifier", "x.y"}}),
                                                  path + "/Info.plist", foundation::PropertyListFormat::Binary));
  Bundle binary(path);
  EXPECT_EQ(binary.bundleIdentifier(), "x.y");
}

}  // namespace
}  // namespace tessera::system
