/*
 * These tests check the application facts that go into a crash report: the identifier, name and
 * versions from a bundle's Info.plist, the install source, and the extension point. makeBundle
 * writes a folder with its Info.plist under the test home, and a system::Bundle is then built on
 * that path, so whatever a case needs on disk has to be there first. The extension test also holds
 * a CrashTestContext, because the complaints about malformed entries are looked for in that
 * context's sdk.log.
 */
#include "crash/report/CRSApplication.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/PropertyList.h"
#include "tests/crash/capture/CrashTestContext.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using foundation::Value;

// A bundle folder in the home with the given Info.plist entries.
std::string makeBundle(const std::string& name, Value::Dictionary info) {
  const std::string path = test::homePath() + "/" + name;
  fs::create_directories(path);
  EXPECT_TRUE(foundation::PropertyList::writeFile(Value(std::move(info)), path + "/Info.plist",
                                                  foundation::PropertyListFormat::Xml));
  return path;
}

// The name falls back from CFBundleDisplayName to CFBundleName to CFBundleVersion, and a value
// that is not a string is passed over: a display name of the integer 3 gives "42". Each case
// carries the version, so the last fallback has something to give. A slash in the identifier comes
// back as an underscore, and a missing identifier as an empty string.
TEST(CRSApplicationTest, BundleFactsComeFromTheInfoPlist) {
  struct Case {
    const char* what;
    Value::Dictionary info;
    const char* identifier;
    const char* name;
  };
  const Case cases[] = {
      {"display name first", {{"CFBundleIdentifier", "org.example/app"}, {"CFBundleDisplayName", "Shown"},
        {"CFBundleName", "Plain"}, {"CFBundleVersion", "42"}, {"CFBundleShortVersionString", "1.2"}},
       "org.example_app", "Shown"},
      {"then the bundle name", {{"CFBundleName", "Plain"}, {"CFBundleVersion", "42"}}, "", "Plain"},
      {"then the version", {{"CFBundleVersion", "42"}}, "", "42"},
      {"names of another type are skipped", {{"CFBundleDisplayName", int64_t{3}}, {"CFBundleVersion", "42"}}, "", "42"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    system::Bundle bundle(makeBundle("bundle" + std::to_string(index++), c.info));
    EXPECT_EQ(CRSApplicationGetBundleIdentifier(bundle), c.identifier);
    EXPECT_EQ(CRSApplicationGetName(bundle), c.name);
    EXPECT_EQ(CRSApplicationGetBundleVersion(bundle), "42");
  }
  // bundle0 is the folder written for the first case, the one whose plist has a short version
  // string.
  system::Bundle full(test::homePath() + "/bundle0");
  EXPECT_EQ(CRSApplicationGetShortBundleVersion(full), "1.2");
  EXPECT_EQ(CRSApplicationGetSDKBundleID(), "zoz.revavi.vevivide.rarivuviduv.ios");
  EXPECT_EQ(CRSApplicationGetPlatform(), "ios");
}

// The receipt is looked for where the bundle says: a test purchase's
// sandboxReceipt wins over the store's receipt.
TEST(CRSApplicationTest, AReceiptInTheBundleMakesTheInstallSourceTheStore) {
  const std::string path = makeBundle("receipts", {{"CFBundleVersion", "1"}});
  const struct {
    const char* file;
    bool hasReceipt;
  } cases[] = {{nullptr, false}, {"StoreKit/receipt", true}, {"StoreKit/sandboxReceipt", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "none");
    // The cases share one bundle folder, so the receipt of the case before has to go, or it would
    // answer for this one.
    fs::remove_all(path + "/StoreKit");
    if (c.file != nullptr) {
      fs::create_directories(path + "/StoreKit");
      std::ofstream(path + "/" + c.file) << "receipt";
    }
    system::Bundle bundle(path);
    EXPECT_EQ(CRSApplicationHasAppStoreReceipt(bundle), c.hasReceipt);
    EXPECT_EQ(CRSApplicationInstallSource(bundle), c.hasReceipt ? 4 : 1);
  }
}

TEST(CRSApplicationTest, TheExtensionPointIdentifierAndItsMalformedEntries) {
  test::CrashTestContext context;
  const struct {
    const char* what;
    Value extension;
    std::optional<std::string> identifier;
    const char* logged;
  } cases[] = {
      {"an application", Value(), std::nullopt, nullptr},
      {"an extension", Value(Value::Dictionary{{"NSExtensionPointIdentifier", "org.example.share"}}),
       "org.example.share", nullptr},
      {"not a dictionary", Value("share"), std::nullopt, "Error: NSExtension Info.plist entry is mal-formed"},
      {"identifier not a string", Value(Value::Dictionary{{"NSExtensionPointIdentifier", int64_t{1}}}), std::nullopt,
       "Error: NSExtensionPointIdentifier Info.plist entry is mal-formed"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value::Dictionary info{{"CFBundleVersion", "1"}};
    // A null Value stands for a plain application: the key is left out of the plist altogether.
    if (!c.extension.isNull()) info["NSExtension"] = c.extension;
    system::Bundle bundle(makeBundle("extension" + std::to_string(index++), info));
    fs::resize_file(context.path("sdk.log"), 0);  // the log appends
    EXPECT_EQ(CRSApplicationExtensionPointIdentifier(bundle), c.identifier);
    EXPECT_EQ(CRSApplicationIsExtension(bundle), c.identifier.has_value());
    const std::string log = context.text("sdk.log");
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
      // A missing or well-formed entry must log nothing. The whole log can be compared because it
      // was cut to zero bytes just before the calls.
      EXPECT_EQ(log, "");
    }
  }
}

TEST(CRSApplicationTest, AnActivityRunsItsBlockBeforeReturning) {
  int runs = 0;
  CRSApplicationActivity(0x00FFFFFF, "processing reports", [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  // A null block is accepted: the call has to return without trying to run it.
  CRSApplicationActivity(0, "nothing", nullptr);
}

}  // namespace
}  // namespace tessera
