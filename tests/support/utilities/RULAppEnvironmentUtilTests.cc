/*
 * Checks how an app bundle on disk is classified, as store-installed or as holding a sandbox
 * receipt, and what is reported about the host machine. The first test builds a bundle folder for
 * each table row, puts both questions to it through a child helper and compares the packed
 * answers. The second holds the reported facts against uname and /etc/os-release, then checks
 * extension paths and two fixed strings.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/system/Bundle.h"
#include "tests/common/TestHome.h"
#include "support/utilities/RULAppEnvironmentUtil.h"
#include "tests/support/utilities/UtilitiesTesting.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

// Parent folders come first because ofstream creates none: "SC_Info/x.sinf" needs SC_Info to exist
// inside the bundle.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// The receipt check switch in Info.plist: absent, or the given plist element.
void writeInfoPlist(const fs::path& bundle, const std::string& checkElement) {
  // The bundle folder must already exist. The temporary stream closes at the end of the statement,
  // so the plist is complete before it is read.
  std::ofstream(bundle / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>zoz.test</string>"
      << (checkElement.empty() ? "" : "<key>VevivideAppStoreReceiptURLCheckEnabled</key>" + checkElement)
      << "</dict></plist>\n";
}

// Neighbouring rows differ in little, so precedence shows: a store build alone answers yes, a
// sandbox receipt turns that into no, and switching the receipt check off brings the yes back.
TEST(RULAppEnvironmentUtilTest, StoreInstallationChecksRunInOrder) {
  struct Case {
    const char* name;
    bool storeBuild;
    std::vector<std::string> files;  // in the bundle folder
    std::string receiptCheck;        // Info.plist element, "" for none
    bool fromAppStore;
    bool sandboxReceipt;
  } cases[] = {
      {"plain build", false, {}, "", false, false},
      {"SC_Info item", false, {"SC_Info/x.sinf"}, "", true, false},
      {"store build", true, {}, "", true, false},
      {"store build with a provisioning profile", true, {"embedded.mobileprovision"}, "", false, false},
      {"store build with a sandbox receipt", true, {"StoreKit/sandboxReceipt"}, "", false, true},
      {"a sandbox receipt outranks SC_Info", false, {"SC_Info/x.sinf", "StoreKit/sandboxReceipt"}, "", false, true},
      {"a production receipt", true, {"StoreKit/receipt"}, "", true, false},
      {"receipt check off", true, {"StoreKit/sandboxReceipt"}, "<false/>", true, false},
      {"receipt check off as 0", true, {"StoreKit/sandboxReceipt"}, "<integer>0</integer>", true, false},
      {"receipt check on", true, {"StoreKit/sandboxReceipt"}, "<true/>", false, true},
      {"a string does not switch the check off", true, {"StoreKit/sandboxReceipt"}, "<string>NO</string>", false,
       true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index gives each row its own folder (bundle0, bundle1, ...), so files from one row
    // cannot affect the next.
    fs::path bundle = fs::path(test::homePath()) / ("bundle" + std::to_string(index++));
    fs::create_directories(bundle);
    writeInfoPlist(bundle, c.receiptCheck);
    for (const std::string& file : c.files) touch(bundle / file);
    // The executable's store-build flag is fixed once per process.
    std::string answers = test::inChild([&] {
      // Must run before the first query, or the flag would be fixed without it.
      if (c.storeBuild) setenv("TESSERA_STORE_BUILD", "1", 1);
      system::Bundle b(bundle.string());
      return std::string(RULAppEnvironmentUtil::isFromAppStore(b) ? "Y" : "N") +
             (RULAppEnvironmentUtil::isAppStoreReceiptSandbox(b) ? "Y" : "N");
    });
    // First letter store, second sandbox: the row with a store build and a sandbox receipt expects
    // "NY".
    EXPECT_EQ(answers, std::string(c.fromAppStore ? "Y" : "N") + (c.sandboxReceipt ? "Y" : "N"));
  }
}

TEST(RULAppEnvironmentUtilTest, MachineFactsComeFromTheSystem) {
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(RULAppEnvironmentUtil::deviceModel(), name.machine);
  EXPECT_FALSE(RULAppEnvironmentUtil::isSimulator());  // even on x86_64: nothing here is simulated
  // The distribution's release ("12"), never the kernel's ("6.1.0-...").
  std::string version = RULAppEnvironmentUtil::systemVersion();
  // Fatal on purpose, since the next check reads version[0].
  ASSERT_FALSE(version.empty());
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(version[0])));
  EXPECT_NE(version, name.release);
  std::ifstream osRelease("/etc/os-release");
  std::string line, expected;
  while (std::getline(osRelease, line))
    if (line.rfind("VERSION_ID=", 0) == 0) expected = line.substr(11);
  // VERSION_ID="12" leaves "12" in quotes after the 11-character key is cut; erasing the quotes
  // gives 12.
  std::erase(expected, '"');
  // VERSION_ID is optional in os-release, so without it there is nothing to compare.
  if (!expected.empty()) {
    EXPECT_EQ(version, expected);
  }

  EXPECT_TRUE(RULAppEnvironmentUtil::isAppExtension(system::Bundle(test::homePath() + "/Share.appex")));
  // Containing ".appex" is not enough; the path has to end in it.
  EXPECT_FALSE(RULAppEnvironmentUtil::isAppExtension(system::Bundle(test::homePath() + "/App.appex.d")));
  EXPECT_EQ(RULAppEnvironmentUtil::applePlatform(), "ios");
  EXPECT_EQ(RULAppEnvironmentUtil::deploymentType(), "cocoapods");
}

}  // namespace
}  // namespace tessera
