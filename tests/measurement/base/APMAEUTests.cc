/*
 * Checks what the measurement engine concludes about its surroundings: where the install came
 * from, whether it runs in a simulator or an app extension, how long the machine has been up, and
 * whether a cached deep link is still good. Most tests steer an input that the whole process
 * shares, such as an environment variable, the os-release path, the main bundle path or the clock,
 * and then ask the static calls again. Those inputs outlive a test's body unless put back, so a
 * test that changes one restores it at its end or holds it in a scope object. The install rule and
 * the hour arithmetic take their inputs directly.
 */
#include "measurement/base/APMAEU.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "measurement/base/APMUserDefaults.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "platform/base/Clock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/Message.h"
#include "platform/runtime/Runtime.h"
#include "platform/system/Bundle.h"
#include "platform/system/Device.h"
#include "platform/system/Process.h"
#include "platform/ui/ApplicationRuntime.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

TEST(APMAEUTest, InstallSourceOverItsFacts) {
  struct Row {
    APMInstallFacts facts;
    bool fromAppStore;
  };
  // simulator, sandbox receipt, SC_Info, encrypted, embedded provision
  const std::vector<Row> rows = {
      {{true, false, true, true, false}, false},     // a simulator never is
      {{false, true, true, true, false}, false},     // a sandbox receipt is not
      {{false, false, true, false, true}, true},     // SC_Info decides
      {{false, false, false, false, false}, false},  // not encrypted
      {{false, false, false, true, true}, false},    // encrypted with a provisioning profile
      {{false, false, false, true, false}, true},    // encrypted without one
  };
  for (const Row& row : rows) EXPECT_EQ(APMIsFromAppStore(row.facts), row.fromAppStore);
}

TEST(APMAEUTest, ThisMachineIsNoSimulatorUnlessTheEnvironmentSaysSo) {
  // Asserted, not just expected, because the next line dereferences the optional.
  ASSERT_TRUE(APMAEU::deviceModel());
  EXPECT_EQ(*APMAEU::deviceModel(), "x86_64");
  EXPECT_FALSE(APMAEU::isNOD()) << "a machine type is no simulator";
  EXPECT_FALSE(APMAEU::installFacts().simulator);
  // isNOD and installFacts have both answered false by now, so the true answers below also show
  // that neither holds on to its first result.
  setenv("TESSERA_SIMULATOR", "1", 1);
  EXPECT_TRUE(APMAEU::isNOD());
  EXPECT_TRUE(APMAEU::installFacts().simulator);
  // The variable belongs to the process: left set, it would turn the checks below and later tests
  // into simulator runs.
  unsetenv("TESSERA_SIMULATOR");
  EXPECT_FALSE(APMAEU::isFAS());
  EXPECT_TRUE(APMAEU::isOSSupported());
  EXPECT_FALSE(APMAEU::isAEX());
  ASSERT_TRUE(APMAEU::appStoreRURL());
  EXPECT_EQ(foundation::lastPathComponent(*APMAEU::appStoreRURL()), "receipt");
  EXPECT_FALSE(APMAEU::isASRS());
}

// The distribution's os-release has no say in whether the engine runs: the
// kernel decides, and a rolling release names no version at all.
TEST(APMAEUTest, EveryDistributionIsSupported) {
  struct Case {
    const char* label;
    const char* osRelease;  // nullptr: no file
    const char* versionID;
  };
  // The last column is the value of VERSION_ID without its quotes, and is empty when the line or
  // the whole file is missing.
  const Case cases[] = {
      {"debian_stable", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n", "12"},
      {"debian_testing", "PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nID=debian\n", ""},
      {"arch", "NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n", ""},
      {"alpine", "NAME=\"Alpine Linux\"\nID=alpine\nVERSION_ID=3.19.1\n", "3.19.1"},
      {"none", nullptr, ""},
  };
  auto files = foundation::FileManager::defaultManager();
  const std::string directory = foundation::appendingPathComponent(foundation::homeDirectoryPath(), "tmp");
  ASSERT_TRUE(files->createDirectory(directory, true));
  for (const Case& c : cases) {
    const std::string path = foundation::appendingPathComponent(directory, std::string("os-release-") + c.label);
    // For the "none" case nothing is written, so the path set below names a file that does not
    // exist.
    if (c.osRelease) {
      ASSERT_TRUE(files->writeFileAtomically(path, std::string_view(c.osRelease)));
    }
    system::setOSReleasePathForTesting(path);
    // Without this check the support test could pass on the machine's own os-release: reading 12
    // and then 3.19.1 shows that each new path takes effect.
    EXPECT_EQ(system::systemVersion(), c.versionID) << c.label << ": the file is the one read";
    EXPECT_TRUE(APMAEU::computeIsOSSupported()) << c.label;
  }
  system::setOSReleasePathForTesting("");
  EXPECT_TRUE(APMAEU::isOSSupported());
}

// The result is the start of the hour before the one the time falls in. 7200000 opens hour 2,
// giving 3600000; one millisecond less still lies in hour 1, giving 0. Time 0 gives a negative
// start, so the result is not clamped at zero.
TEST(APMAEUTest, PreviousHourStart) {
  EXPECT_EQ(APMPreviousHourStartMillis(7200000), 3600000);
  EXPECT_EQ(APMPreviousHourStartMillis(7199999), 0);
  EXPECT_EQ(APMPreviousHourStartMillis(0), -3600000);
}

TEST(APMAEUTest, UptimeIsMinusOneWhenTheBootTimeIsUnreadable) {
  base::ManualClockScope clock(std::make_shared<base::ManualClock>(base::ManualClock::kDefaultWallTime, -1));
  EXPECT_EQ(APMUptimeSeconds(), -1);
  // Opened while the first scope is still alive, so the newer clock has to win; the scopes then
  // unwind in reverse order, this one first.
  base::ManualClockScope later(std::make_shared<base::ManualClock>(base::ManualClock::kDefaultWallTime, 250));
  EXPECT_EQ(APMUptimeSeconds(), 250);
}

TEST(APMAEUTest, DeepLinkCacheExpiresEitherWay) {
  base::ManualClockScope clock;
  auto defaults = APMUserDefaults::standardUserDefaults();
  const double week = 7 * 86400;
  EXPECT_FALSE(APMIsDeepLinkCacheExpired(*defaults, week)) << "nothing stored";
  APMStoreDeepLinkCache(*defaults, "tessera://open");
  // Eight days are 691200 seconds, past the week of 604800, so the entry stored just above is now
  // too old.
  clock.advance(8 * 86400);
  EXPECT_TRUE(APMClearExpiredDeepLinkCache(*APMRemoteConfig::defaultInstance()));
  EXPECT_TRUE(defaults->objectForKey(kAPMDeepLinkKey).isNull());
  EXPECT_TRUE(defaults->objectForKey(kAPMDeepLinkTimestampKey).isNull());

  // Stored "in the future" (the clock was set back since).
  defaults->setObject("tessera://later", kAPMDeepLinkKey);
  // The age comes out as minus 604810 seconds. A check for "older than a week" alone would keep
  // such an entry until the clock caught up; its distance from now has to count in both
  // directions.
  defaults->setDouble(clock.clock().wallTime() + week + 10, kAPMDeepLinkTimestampKey);
  EXPECT_TRUE(APMIsDeepLinkCacheExpired(*defaults, week));
  // Storing again replaces the future timestamp as well as the link, which is why the clearing
  // call below finds nothing to remove.
  APMStoreDeepLinkCache(*defaults, "tessera://fresh");
  EXPECT_FALSE(APMClearExpiredDeepLinkCache(*APMRemoteConfig::defaultInstance()));
}

TEST(APMAEUTest, OlderLibraryIsSilencedOnlyWhenItAnswers) {
  // Has to run before the class is registered further down, as it covers the case where the lookup
  // by name finds nothing.
  EXPECT_FALSE(APMBackwardCompatibilityUtil::disableVUREdavuvivoda()) << "no such class";

  struct Older : runtime::RuntimeObject {
    using RuntimeObject::RuntimeObject;
    bool enabled = true;
  };
  static const runtime::Message<std::shared_ptr<runtime::RuntimeObject>()> sharedInstance{"sharedInstance"};
  static const runtime::Message<void(bool)> setIsEnabled{"setIsEnabled:"};
  auto pair = runtime::allocateClassPair(runtime::rootClass(), "VUREdavuvivoda");
  // Taken before the pair is moved into the registration, because the instance created afterwards
  // still needs its class.
  runtime::Class* cls = pair.get();
  // Static, so the sharedInstance block can reach it without a capture and it stays valid for as
  // long as the registered class may be asked. It is still null at the first call after
  // registration, which is the nil case.
  static std::shared_ptr<Older> shared;
  cls->addMethod(setIsEnabled.selector(),
                 runtime::implementationWithBlock([](Older& self, bool enabled) { self.enabled = enabled; }));
  // Added to the metaclass because sharedInstance is sent to the class itself, while setIsEnabled:
  // goes to the instance it returns.
  pair->metaclass()->addMethod(sharedInstance.selector(), runtime::implementationWithBlock([](runtime::RuntimeObject&) {
                                 return std::static_pointer_cast<runtime::RuntimeObject>(shared);
                               }));
  runtime::registerClassPair(std::move(pair));
  EXPECT_FALSE(APMBackwardCompatibilityUtil::disableVUREdavuvivoda()) << "a nil shared instance";
  shared = std::make_shared<Older>(cls);
  EXPECT_TRUE(APMBackwardCompatibilityUtil::disableVUREdavuvivoda());
  EXPECT_FALSE(shared->enabled);
  // The class stays behind with its blocks, so the instance is dropped and sharedInstance answers
  // nil again.
  shared.reset();
}

// The receipt check is switched off only by a false number in Info.plist;
// inside an app extension there is no application object, although the
// application class exists.
TEST(APMAEUTest, ReceiptCheckSwitchAndAppExtension) {
  using foundation::Value;
  // Registered up front, so that a missing application object in the extension case cannot be put
  // down to a missing class.
  ASSERT_TRUE(ui::registerApplicationRuntimeClass());
  struct Case {
    const char* label;
    Value check;  // "VevivideAppStoreReceiptURLCheckEnabled"; null: absent
    const char* folder;
    bool hasReceiptURL;
    bool extension;
  };
  // Only the number decides: false and 0 switch the check off, while the string "NO" is no number
  // and leaves it on. The extension case differs from the first one in its folder name alone.
  const std::vector<Case> cases = {
      {"key absent", Value(), "Camera.app", true, false},
      {"true", Value(true), "Camera.app", true, false},
      {"a false number", Value(false), "Camera.app", false, false},
      {"zero", Value(0), "Camera.app", false, false},
      {"a string", Value("NO"), "Camera.app", true, false},
      {"an app extension", Value(), "Share.appex", true, true},
  };
  auto files = foundation::FileManager::defaultManager();
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new parent folder for each case, bundles-1 to bundles-6, keeps one case from reading the
    // Info.plist of another, since five of them share the name Camera.app.
    const std::string folder = test::homePath() + "/bundles-" + std::to_string(++serial) + "/" + c.folder;
    ASSERT_TRUE(files->createDirectory(folder + "/StoreKit", true));
    ASSERT_TRUE(files->writeFileAtomically(folder + "/StoreKit/sandboxReceipt", std::string_view("receipt")));
    Value info = Value::dictionary({{"CFBundleIdentifier", "org.tessera.camera"}});
    // A null check leaves the key out altogether, which is the "absent" case.
    if (!c.check.isNull()) info.set("VevivideAppStoreReceiptURLCheckEnabled", c.check);
    ASSERT_TRUE(foundation::PropertyList::writeFile(info, folder + "/Info.plist", foundation::PropertyListFormat::Xml));
    system::Bundle::setMainBundlePathForTesting(folder);
    std::optional<std::string> receipt = APMAEU::appStoreRURL();
    EXPECT_EQ(receipt.has_value(), c.hasReceiptURL);
    if (receipt) {
      EXPECT_EQ(foundation::lastPathComponent(*receipt), "sandboxReceipt");
    }
    // Each bundle holds a sandboxReceipt file, so this answer depends only on whether a receipt
    // URL is given at all.
    EXPECT_EQ(APMAEU::isASRS(), c.hasReceiptURL);
    EXPECT_EQ(APMAEU::isAEX(), c.extension);
    EXPECT_EQ(APMAEU::sharedApplication() == nullptr, c.extension);
  }
  // Ends the override, so later tests do not run against the last case's extension bundle.
  system::Bundle::setMainBundlePathForTesting(std::nullopt);
}

// The test writes no options file itself: it relies on one being found where the process looks for
// it.
TEST(APMAEUTest, OptionsFileIsRead) {
  EXPECT_FALSE(APMInfoPlistFileUtil::revaviServiceInfoPlistPath().empty());
  EXPECT_TRUE(APMInfoPlistFileUtil::dictionaryFromRevaviServiceInfoPlist().isDictionary());
}

}  // namespace
}  // namespace tessera
