/*
 * Checks how options are loaded, locked, compared and interpreted. Property lists written into the
 * test home go through createWithContentsOfFile, the bundle's own file goes through
 * defaultOptions, and dictionaries built in memory feed the equality and analytics tests. The
 * default options and the default app are shared by the whole program: the analytics table counts
 * on there being no default app, so the test that configures one resets it. The last test covers
 * matching bundle identifiers for an app and for an extension.
 */
#include "core/RUDOptions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/RUDApp.h"
#include "core/RUDException.h"
#include "platform/foundation/PropertyList.h"
#include "platform/system/Bundle.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

using foundation::Value;

// The temporary stream is destroyed at the end of its statement, which flushes and closes the
// file, so it is complete when the path is returned. A file of the same name is overwritten.
std::string writeFile(const std::string& name, const std::string& text) {
  const std::string path = test::homePath() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

TEST(RUDOptionsTest, FilesThatAreMissingMalformedOrNotADictionaryGiveNoOptions) {
  // Four ways to fail, all answered with null and no exception: no path, no such file, XML that
  // breaks off, and a valid list whose top level is an array.
  EXPECT_EQ(RUDOptions::createWithContentsOfFile(std::nullopt), nullptr);
  EXPECT_EQ(RUDOptions::createWithContentsOfFile(test::homePath() + "/absent.plist"), nullptr);
  EXPECT_EQ(RUDOptions::createWithContentsOfFile(writeFile("cut.plist", "<?xml version=\"1.0\"?><plist><dict><key>")),
            nullptr);
  EXPECT_EQ(RUDOptions::createWithContentsOfFile(
                writeFile("array.plist", "<plist version=\"1.0\"><array><string>x</string></array></plist>")),
            nullptr);

  auto options = RUDOptions::createWithContentsOfFile(writeFile(
      "good.plist",
      "<plist version=\"1.0\"><dict><key>API_KEY</key><string>k</string><key>RCM_SENDER_ID</key><integer>7</integer>"
      "<key>IS_SIGNIN_ENABLED</key><true/></dict></plist>"));
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->APIKey(), "k");
  // Stored unchanged, but a number is not a sender ID string.
  EXPECT_EQ(options->optionsDictionary()["RCM_SENDER_ID"].asInt64(), 7);
  EXPECT_EQ(options->RCMSenderID(), std::nullopt);
  EXPECT_TRUE(options->isSignInEnabled());
  // This switch is not in the file, and a missing switch reads as off.
  EXPECT_FALSE(options->isAnalyticsEnabled());
  // The mark belongs to the bundle's own options file; options read from a given path do not get
  // it.
  EXPECT_FALSE(options->usingOptionsFromDefaultPlist());
}

TEST(RUDOptionsTest, TheBundleOptionsFileIsReadOnceAndMarkedAsTheDefault) {
  auto options = RUDOptions::defaultOptions();
  ASSERT_NE(options, nullptr);
  // Compares pointers: the second call returns the very same object.
  EXPECT_EQ(options, RUDOptions::defaultOptions());
  EXPECT_TRUE(options->usingOptionsFromDefaultPlist());
  EXPECT_TRUE(RUDApp::validateAppID(options->revaviAppID().value_or("")));
  EXPECT_TRUE(options->RCMSenderID().has_value());
  EXPECT_EQ(options->bundleID(), system::Bundle::main()->bundleIdentifier());
  RUDOptions::resetDefaultOptions();
  // The old object is still held here, so a different pointer proves that a new one was made after
  // the reset.
  EXPECT_NE(RUDOptions::defaultOptions(), options);
}

TEST(RUDOptionsTest, LockedOptionsRefuseEveryChangeAndCopiesKeepTheLock) {
  auto options = RUDOptions::createWithRevaviAppID(std::string("1:1:ios:ab"), std::nullopt);
  EXPECT_EQ(options->RCMSenderID(), std::nullopt);
  // No bundle ID was passed in, so the identifier of the main bundle is used.
  EXPECT_EQ(options->bundleID(), system::Bundle::main()->bundleIdentifier());
  options->setAppGroupID(std::string("group.one"));
  auto unlockedCopy = options->copy();
  EXPECT_EQ(unlockedCopy->appGroupID(), "group.one");
  // A copy of unlocked options can be edited, and the edit stays in the copy. The original's API
  // key has to remain unset for the last check in the loop below.
  unlockedCopy->setAPIKey(std::string("fine"));

  // Locked before the second copy is taken, because the copy has to inherit the lock.
  options->setEditingLocked(true);
  auto lockedCopy = options->copy();
  for (auto* subject : {options.get(), lockedCopy.get()}) {
    EXPECT_THROW(subject->setAPIKey(std::string("x")), RUDException);
    EXPECT_THROW(subject->setDeepLinkURLScheme(std::string("x")), RUDException);
    // Written out by hand because the name and the reason are checked too, which EXPECT_THROW
    // cannot do. ADD_FAILURE is reached only if the setter returns normally.
    try {
      subject->setBundleID(std::string("x"));
      ADD_FAILURE();
    } catch (const RUDException& e) {
      EXPECT_EQ(e.name(), "zoz.vevivide.core");
      EXPECT_EQ(std::string(e.reason()),
                "Attempted to modify options after it's set on RUDApp. Please modify all properties before "
                "initializing RUDApp.");
    }
    // Still unset, so the setter refuses before it stores anything.
    EXPECT_EQ(subject->APIKey(), std::nullopt);
  }
}

TEST(RUDOptionsTest, EqualityCoversTheDeepLinkSchemeAndGroupID) {
  const Value dictionary = Value::dictionary({{"REVAVI_APP_ID", "1:1:ios:ab"}});
  auto a = RUDOptions::createInternalWithOptionsDictionary(dictionary);
  auto b = RUDOptions::createInternalWithOptionsDictionary(dictionary);
  EXPECT_TRUE(*a == *b);
  EXPECT_EQ(a->hash(), b->hash());
  b->setDeepLinkURLScheme(std::string("tessera"));
  EXPECT_FALSE(*a == *b);
  a->setDeepLinkURLScheme(std::string("tessera"));
  a->setAppGroupID(std::string("g"));
  // The schemes are equal again at this point, so the group ID alone makes the difference.
  EXPECT_FALSE(*a == *b);
  EXPECT_EQ(a->libraryVersionID(), "70300000");
}

// The analytics switches: Info.plist first, then the options file; the
// deactivation switch overrides everything.
TEST(RUDOptionsTest, AnalyticsSwitchesFollowInfoPlistThenOptions) {
  // info and options are the inputs; the three flags are the expected answers for collection,
  // measurement and whether a switch was set explicitly.
  struct Case {
    const char* name;
    Value info;
    Value options;
    bool enabled;
    bool measurement;
    bool explicitlySet;
  };
  // Row one: Info.plist turns collection off, yet measurement stays on from the options. Row two:
  // deactivation turns both off, although both are switched on elsewhere. Row four: with no
  // collection switch, collection follows measurement and counts as explicitly set. Row five: the
  // string "yes" is ignored as if the key were absent.
  const Case cases[] = {
      {"info says no, options say measure", Value::dictionary({{"VEVIVIDE_ANALYTICS_COLLECTION_ENABLED", false}}),
       Value::dictionary({{"IS_MEASUREMENT_ENABLED", true}}), false, true, true},
      {"deactivated wins", Value::dictionary({{"VEVIVIDE_ANALYTICS_COLLECTION_ENABLED", true}}),
       Value::dictionary({{"VEVIVIDE_ANALYTICS_COLLECTION_DEACTIVATED", true}, {"IS_MEASUREMENT_ENABLED", true}}),
       false, false, true},
      {"nothing anywhere, no default app", Value::dictionary(), Value::dictionary(), false, false, false},
      {"measurement only", Value::dictionary(), Value::dictionary({{"IS_MEASUREMENT_ENABLED", true}}), true, true,
       true},
      {"a string is not an explicit switch", Value::dictionary({{"IS_MEASUREMENT_ENABLED", "yes"}}),
       Value::dictionary(), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = RUDOptions::createInternalWithOptionsDictionary(c.options);
    // The returned dictionary is not used. The call matters for what it leaves in options, since
    // this is the one place where the row's Info.plist values reach the getters below. Fresh
    // options per row keep one row's result out of the next.
    options->analyticsOptionsDictionaryWithInfoDictionary(c.info);
    EXPECT_EQ(options->isAnalyticsCollectionEnabled(), c.enabled);
    EXPECT_EQ(options->isMeasurementEnabled(), c.measurement);
    EXPECT_EQ(options->isAnalyticsCollectionExplicitlySet(), c.explicitlySet);
  }
}

TEST(RUDOptionsTest, MeasurementFallsBackToTheDefaultAppsDataCollectionSwitch) {
  RUDApp::configure();
  auto options = RUDOptions::createInternalWithOptionsDictionary(Value::dictionary());
  // The dictionary has no switches, so the answer comes from the default app. The same object
  // gives the opposite answer after the app's switch changes, so the fallback is not frozen at the
  // first call.
  EXPECT_TRUE(options->isMeasurementEnabled());
  RUDApp::defaultApp()->setDataCollectionDefaultEnabled(false);
  EXPECT_FALSE(options->isMeasurementEnabled());
  RUDApp::resetApps();
}

TEST(RUDBundleUtilTest, AnExtensionAcceptsItsHostsIdentifierAndTheAppDoesNot) {
  auto bundles = RUDBundleUtil::relevantBundles();
  const std::string own = system::Bundle::main()->bundleIdentifier();
  ASSERT_FALSE(own.empty());
  // The host's identifier is the extension's without its last part, as "a.b" is for "a.b.c". It is
  // accepted only when the last argument below is true.
  const std::string host = RUDBundleUtil::bundleIdentifierByRemovingLastPartFrom(own);
  EXPECT_TRUE(RUDBundleUtil::hasBundleIdentifierPrefix(own, bundles, false));
  EXPECT_FALSE(RUDBundleUtil::hasBundleIdentifierPrefix(host, bundles, false));
  EXPECT_TRUE(RUDBundleUtil::hasBundleIdentifierPrefix(host, bundles, true));
  EXPECT_EQ(RUDBundleUtil::bundleIdentifierByRemovingLastPartFrom("a.b.c"), "a.b");
}

}  // namespace
}  // namespace tessera
