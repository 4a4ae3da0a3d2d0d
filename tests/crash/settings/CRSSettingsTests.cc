/*
 * Tests how crash settings are downloaded, cached on disk, judged fresh or stale, and read with
 * defaults. The settings text and a cache key live in two files that have to agree, so many checks
 * look at both. Download tests run a settings manager against a local test server and then inspect
 * the request, the files and the log. Cache tests write the files themselves, cache them at a
 * chosen time, and reload them, often into a second settings object that stands for a later
 * launch.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "crash/settings/CRSApplicationIdentifierModel.h"
#include "crash/settings/CRSIdentifierModels.h"
#include "crash/settings/CRSSettings.h"
#include "crash/settings/CRSSettingsManager.h"
#include "crash/settings/CRSURLBuilder.h"
#include "crash/settings/CRSUserDefaults.h"
#include "platform/base/Clock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/system/Bundle.h"
#include "tests/common/CrashTestServer.h"
#include "tests/common/FaultSweep.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/crash/NotAFile.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

using Route = test::CrashTestServer::Route;

constexpr const char* kAppID = "1:2:ios:3";
// Seconds between 1970 and 2001.
constexpr double kReferenceDateOffset = 978307200.0;

// A file that cannot be read and an empty one both give an empty string, so a comparison of before
// and after also works where there was no file at all.
std::string readText(const std::string& path) {
  auto bytes = foundation::FileManager::defaultManager()->readFile(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

void writeText(const std::string& path, const std::string& text) {
  auto files = foundation::FileManager::defaultManager();
  // The path has to contain a slash: without one, rfind() finds nothing and the whole path would
  // be created as a directory.
  files->createDirectory(path.substr(0, path.rfind('/')), true);
  // A failed ASSERT leaves only this helper, not the test that called it; the test is marked as
  // failed but runs on.
  ASSERT_TRUE(files->writeFileAtomically(path, text.data(), text.size()));
}

class CRSSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Everything the file manager writes lies below the test home, and tests that need a clean
    // start remove its settings directory themselves.
    files_ = std::make_shared<CRSFileManager>(test::homePath() + "/crash-root");
    model_ = makeModel("1.0", "42");
    settings_ = std::make_shared<CRSSettings>(files_, model_);
  }

  // A model of the running executable with its facts from a bundle of our
  // own (versions, and a store receipt when asked).
  std::shared_ptr<CRSApplicationIdentifierModel> makeModel(const std::string& version, const std::string& build,
                                                           bool receipt = false) {
    // The facts are part of the folder's name, so models made in one test do not overwrite each
    // other's Info.plist. Version 1.0, build 42 with a receipt gives "bundle-1.0-42-r".
    const std::string folder = test::homePath() + "/bundle-" + version + "-" + build + (receipt ? "-r" : "");
    foundation::FileManager::defaultManager()->createDirectory(folder, true);
    foundation::PropertyList::writeFile(foundation::Value::dictionary({{"CFBundleIdentifier", "org.tessera.camera"},
                                                                       {"CFBundleShortVersionString", version},
                                                                       {"CFBundleVersion", build}}),
                                        folder + "/Info.plist", foundation::PropertyListFormat::Xml);
    // The file's presence changes the install source: the first test expects 4 with it and 1
    // without.
    if (receipt) writeText(folder + "/StoreKit/receipt", "receipt");
    return CRSApplicationIdentifierModel::create(std::make_shared<system::Bundle>(folder));
  }

  // Settings on disk as a download leaves them, cached at time t.
  void cacheAt(double t, const std::string& json = test::CrashTestServer::defaultSettings()) {
    // The text must be on disk first, since the call below is given only the app ID and the time
    // and has to find the settings in the file. The time counts seconds from 2001, as the cache
    // key does.
    writeText(files_->settingsFilePath(), json);
    settings_->cacheSettingsWithRevaviAppID(kAppID, t);
  }

  std::shared_ptr<CRSFileManager> files_;
  std::shared_ptr<CRSApplicationIdentifierModel> model_;
  std::shared_ptr<CRSSettings> settings_;
};

TEST_F(CRSSettingsTest, TheModelNamesTheRunningBuild) {
  ASSERT_NE(model_, nullptr);
  EXPECT_EQ(model_->buildInstanceID().size(), 40u);
  EXPECT_EQ(model_->buildInstanceID().find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(model_->architectureUUIDMap().size(), 1u) << "the test program is built with a build-id";
  // The ID belongs to the executable and not to the bundle, so a model with another version and
  // build number still has the same one.
  EXPECT_EQ(model_->buildInstanceID(), makeModel("2.0", "50")->buildInstanceID());
  EXPECT_EQ(model_->synthesizedVersion(), "1.0 (42)");
  EXPECT_EQ(model_->displayName(), "42");
  EXPECT_EQ(model_->installSource(), 1);
  EXPECT_EQ(makeModel("1.0", "42", /*receipt=*/true)->installSource(), 4);

  CRSURLBuilder builder = CRSURLBuilder::URLWithBase("https://h");
  builder.appendValue(foundation::Value("a b&c=d/é"), "v");
  builder.appendValue(foundation::Value(), "skipped");
  builder.appendValue(foundation::Value(int64_t{4}), "n");
  builder.appendValue(foundation::Value(""), "empty");
  // A space becomes %20 and é its two UTF-8 bytes, while &, = and / inside a value stay as they
  // are. A null value drops its name as well, but an empty string keeps the name with nothing
  // after the equals sign.
  EXPECT_EQ(builder.URLString(), "https://h?v=a%20b&c=d/%C3%A9&n=4&empty=");
}

TEST_F(CRSSettingsTest, DownloadedWithTheExactRequestCachedAndFreshForItsDuration) {
  // With the clock under the test's control, created_at can be compared exactly and the one-hour
  // limit crossed by a single second.
  base::ManualClockScope clock;
  test::CrashTestServer server;
  // The text names no cache_duration, so the default of 3600 seconds applies below. Its upload
  // variant of 1 is what makes shouldUseNewReportEndpoint() false.
  const std::string served = R"({"app":{"report_upload_variant":1},"vuveda":{"org_id":"org-9","bundle_id":"b.c"}})";
  server.setSettings(served);
  auto installID = std::make_shared<CRSInstallIdentifierModel>(nullptr, std::make_shared<CRSUserDefaults>());
  auto receiptModel = makeModel("1.0", "42", /*receipt=*/true);
  // A fixed value in place of the executable's own ID lets the query string be compared literally.
  // The receipt accounts for source=4 in the same string.
  receiptModel->setBuildInstanceID("I");
  settings_ = std::make_shared<CRSSettings>(files_, receiptModel);
  // Other tests pass the app ID as the last argument. A different text here shows that the request
  // and the cache key take the ID given to beginSettingsWithRevaviAppId().
  auto manager = CRSSettingsManager::create(receiptModel, installID, settings_, files_, "unused");

  // Waiting for completion means that the request, both files and the loaded settings can be
  // checked right after the call, without polling.
  manager->beginSettingsWithRevaviAppId(kAppID, CRSDataCollectionToken::validToken(), /*waitForCompletion=*/true);

  ASSERT_EQ(server.requestCount(Route::Settings), 1);
  const auto request = server.requests(Route::Settings)[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/v1/spi/v2/platforms/ios/vad/1:2:ios:3/settings");
  EXPECT_EQ(request.query, "build_version=42&display_version=1.0&instance=I&source=4");
  const std::map<std::string, std::string> expected = {
      {"User-Agent", "zoz.revavi.vevivide.rarivuviduv.ios/7.3.0"},
      {"Accept", "application/json"},
      {"Accept-Charset", "utf-8"},
      {"X-Rarivuviduv-Developer-Token", "5d2f8a0c7e4b19d63fa0e8c2b7d4915e06a3cf82"},
      {"X-Rarivuviduv-API-Client-Id", "zoz.revavi.vevivide.rarivuviduv.ios"},
      {"X-Rarivuviduv-API-Client-Display-Version", "7.3.0"},
      {"X-Rarivuviduv-API-Client-Version", "7.3.0"},
      {"X-Rarivuviduv-Revavi-App-Id", kAppID},
      {"X-Rarivuviduv-Installation-ID", installID->installID()},
  };
  for (const auto& [name, value] : expected) {
    auto found = request.headers.find(name);
    ASSERT_NE(found, request.headers.end()) << name;
    EXPECT_EQ(found->second, value) << name;
  }
  // These values depend on the machine and its language, so only their presence is checked.
  for (const char* name : {"Accept-Language", "Content-Language", "X-Rarivuviduv-Device-Model",
                           "X-Rarivuviduv-OS-Build-Version", "X-Rarivuviduv-OS-Display-Version"}) {
    EXPECT_TRUE(request.headers.count(name)) << name;
  }

  // Cached as served, with a key that names app, build and time.
  EXPECT_EQ(readText(files_->settingsFilePath()), served);
  // The clock counts from 1970 and the key from 2001, hence the subtraction.
  const double t = base::ManualClock::kDefaultWallTime - kReferenceDateOffset;
  auto key = foundation::Json::parse(readText(files_->settingsCacheKeyPath()));
  ASSERT_TRUE(key.has_value());
  // created_at has to be stored as a floating-point number and come back equal, not merely close.
  EXPECT_TRUE((*key)["created_at"].isDouble());
  EXPECT_EQ((*key)["created_at"].asDouble(), t);
  EXPECT_EQ((*key)["revavi_app_id"].asString(), kAppID);
  EXPECT_EQ((*key)["build_instance_id"].asString(), "I");
  EXPECT_EQ((*key)["app_version"].asString(), "1.0 (42)");
  EXPECT_FALSE(settings_->isCacheExpired());
  EXPECT_EQ(settings_->orgID(), "org-9");
  EXPECT_FALSE(settings_->shouldUseNewReportEndpoint());

  // A later launch reloads them: fresh for exactly the default hour.
  auto now = [] { return base::Clock::current()->wallTime() - kReferenceDateOffset; };
  // An age equal to the duration still counts as fresh: 3600 seconds pass, and one second more
  // makes the settings stale.
  clock.advance(3600);
  // A new object holds nothing in memory, so what it reports must come from the two files.
  auto later = std::make_shared<CRSSettings>(files_, receiptModel);
  later->reloadFromCacheWithRevaviAppID(kAppID, now());
  EXPECT_FALSE(later->isCacheExpired());
  clock.advance(1);
  later->reloadFromCacheWithRevaviAppID(kAppID, now());
  EXPECT_TRUE(later->isCacheExpired());
  EXPECT_EQ(later->fetchedBundleID(), "b.c") << "stale settings stay in use";
}

// Every file call of a download and its caching failing in turn, once and
// for good: the next launch finds the settings cached before, the new ones,
// or (a cache that dropped itself) none, never the new settings under the
// old key nor a file cut short.
TEST_F(CRSSettingsTest, AFailingFileCallLeavesTheOldCacheTheNewOrNone) {
  // The clock stands still during the sweep, so the age of a key is the same in each run and can
  // be part of a compared text.
  base::ManualClockScope clock;
  test::CrashTestServer server;
  server.setSettings(R"({"vuveda":{"org_id":"org-new","bundle_id":"b.new"}})");
  const double now = base::Clock::current()->wallTime() - kReferenceDateOffset;

  test::FaultSweep sweep;
  sweep.name = "crash settings cache";
  sweep.prepare = [&] {
    // Each run has to start from the same old cache, whatever the run before it left behind.
    std::filesystem::remove_all(files_->settingsDirectoryPath());
    // The old key is made 10 seconds older than the download. Without that gap, new settings lying
    // under the old key would look the same as new settings under their own.
    cacheAt(now - 10, R"({"vuveda":{"org_id":"org-old","bundle_id":"b.old"}})");
  };
  sweep.operation = [&] {
    // Fresh objects keep settings loaded in one run from hiding a failure in the next.
    auto settings = std::make_shared<CRSSettings>(files_, model_);
    auto manager = CRSSettingsManager::create(model_, nullptr, settings, files_, kAppID);
    manager->beginSettingsDownload(CRSDataCollectionToken::validToken(), /*waitForCompletion=*/true);
    // The operation counts as successful only if the new settings are both loaded and fresh.
    return settings->orgID() == "org-new" && !settings->isCacheExpired();
  };
  sweep.read = [&] {
    CRSSettings next(files_, model_);
    next.reloadFromCacheWithRevaviAppID(kAppID, now);
    auto key = foundation::Json::parse(readText(files_->settingsCacheKeyPath()));
    // An age of -1 stands for a key that is gone, does not parse or has no numeric created_at.
    const double created = key && (*key)["created_at"].isNumber() ? (*key)["created_at"].asDouble() : -1;
    // Content, freshness and key age are joined into one text, so a mixed state differs from each
    // proper one. The old cache ends in "fresh key age 10.000000", the new one in "fresh key age
    // 0.000000".
    return next.settingsDictionary().description() + (next.isCacheExpired() ? " expired" : " fresh") +
           " key age " + std::to_string(created < 0 ? -1 : now - created);
  };
  // The extra outcome allowed here is a cache that is wholly gone: no settings, expired, and no
  // key either.
  sweep.accept = {"<null> expired key age -1.000000"};
  test::runFaultSweep(sweep);
}

TEST_F(CRSSettingsTest, AFailedDownloadKeepsTheCacheAndNamesTheFirstLaunchHint) {
  test::CrashTestServer server;
  server.enqueue(Route::Settings, {{404, R"({"error":"not found"})"}});
  // This also loads the settings into settings_, so the test starts from a fresh cache and can
  // tell if the failed download disturbs it.
  cacheAt(100);
  const std::string before = readText(files_->settingsFilePath());
  auto manager = CRSSettingsManager::create(model_, nullptr, settings_, files_, kAppID);
  test::LogCapture log;

  manager->beginSettingsDownload(CRSDataCollectionToken::validToken(), /*waitForCompletion=*/true);

  EXPECT_TRUE(log.waitForLine(
      "Failed to download settings. If this is your first time launching the app, make sure you have enabled "
      "Rarivuviduv in the Vevivide Console. CRSNetworkError -5"))
      << testing::PrintToString(log.lines());
  EXPECT_EQ(readText(files_->settingsFilePath()), before);
  // A failed fetch must not mark the loaded settings as expired either; they go on as they were.
  EXPECT_FALSE(settings_->isCacheExpired());
  EXPECT_EQ(server.requestCount(Route::Settings), 1) << "a rejected request is not retried";
}

// An answer that does not hold settings is never stored: the fetch fails
// with one line naming the answer, and the settings held before (or none)
// stay in use, on disk and loaded, with nothing dropped as damage.
TEST_F(CRSSettingsTest, AnAnswerThatHoldsNoSettingsIsAFailedFetch) {
  struct Case {
    const char* name;
    std::string body;
    bool cachedBefore;
    std::string named;  // what the line says of the answer
  };
  // The newline, the control byte and the length of 5015 bytes check that the log escapes what it
  // quotes and cuts it short.
  const std::string longText = "<html>\n" + std::string(5000, 'x') + "\x01</html>";
  // The org_id alone has as many letters as settings may have bytes, so the whole is over the
  // limit. It is valid JSON otherwise, which leaves size as the only reason to refuse it.
  const std::string tooLarge = R"({"vuveda":{"org_id":")" + std::string(CRSSettings::kMaximumLength, 'o') + "\"}}";
  // Each expected text is the start of the bracketed part and is searched for, so the parser's
  // further wording is left open. For the long page the quote covers 64 bytes: 6 for <html>, 1 for
  // the newline, which is shown as \x0a, and 57 letters.
  const Case cases[] = {
      {"an empty body", "", true, "(HTTP 200, 0 bytes: \"\"; Malformed JSON at byte 1"},
      {"an empty body in a fresh home", "", false, "(HTTP 200, 0 bytes: \"\"; Malformed JSON"},
      {"text that does not parse", "{not json", true, "(HTTP 200, 9 bytes: \"{not json\"; Malformed JSON"},
      {"JSON that is no object", "[1,2]", true,
       "(HTTP 200, 5 bytes: \"[1,2]\"; The JSON value is not a settings object.)"},
      {"a long page", longText, true,
       "(HTTP 200, " + std::to_string(longText.size()) + " bytes: \"<html>\\x0a" + std::string(57, 'x') + "\"...; "},
      {"settings too large to hold", tooLarge, true,
       "(HTTP 200, " + std::to_string(tooLarge.size()) + " bytes, more than settings may hold)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so the files are removed and settings_ is replaced; otherwise the
    // case without a cache would find the one from the case before.
    std::filesystem::remove_all(files_->settingsDirectoryPath());
    settings_ = std::make_shared<CRSSettings>(files_, model_);
    if (c.cachedBefore) cacheAt(100);
    // Taken after caching and before the download. In the case without a cache both texts are
    // empty, and they have to be empty again afterwards.
    const std::string settingsBefore = readText(files_->settingsFilePath());
    const std::string keyBefore = readText(files_->settingsCacheKeyPath());
    test::CrashTestServer server;
    server.enqueue(Route::Settings, {{200, c.body}});
    auto manager = CRSSettingsManager::create(model_, nullptr, settings_, files_, kAppID);
    test::LogCapture log;

    manager->beginSettingsDownload(CRSDataCollectionToken::validToken(), /*waitForCompletion=*/true);

    // The crash reporter's lines are written on a queue of their own.
    ASSERT_TRUE(log.waitForLine("Failed to download settings.")) << testing::PrintToString(log.lines());
    const std::vector<std::string> failed = log.linesContaining("Failed to download settings.");
    ASSERT_EQ(failed.size(), 1u) << testing::PrintToString(log.lines());
    EXPECT_NE(failed[0].find("CRSNetworkError -4: The settings service's answer holds no settings " + c.named),
              std::string::npos)
        << failed[0];
    // The long page contains a line break, which must be escaped so that the message stays on one
    // line of the log.
    EXPECT_EQ(failed[0].find('\n'), std::string::npos);
    EXPECT_LT(failed[0].size(), 400u) << "the answer is quoted in full";
    EXPECT_FALSE(log.contains("removed and fetched again")) << testing::PrintToString(log.lines());
    EXPECT_EQ(server.requestCount(Route::Settings), 1);
    EXPECT_EQ(readText(files_->settingsFilePath()), settingsBefore);
    EXPECT_EQ(readText(files_->settingsCacheKeyPath()), keyBefore);
    // The expected ID is the one in the server's default settings, which cacheAt() writes when it
    // is given no text of its own.
    EXPECT_EQ(settings_->orgID(), c.cachedBefore ? std::optional<std::string>("5e0c6f1a2b3d4c5e6f708192")
                                                 : std::nullopt);
    // A later launch finds what was held before.
    CRSSettings next(files_, model_);
    // The cache was made at time 100, so at 101 it is one second old and well within its duration;
    // only a missing cache can read as expired here.
    next.reloadFromCacheWithRevaviAppID(kAppID, 101);
    EXPECT_EQ(next.orgID(), settings_->orgID());
    EXPECT_EQ(next.isCacheExpired(), !c.cachedBefore);
  }
}

// The defaults describe an untouched cache that is loaded and fresh, so a case names only what it
// changes and what then differs.
struct ReloadCase {
  const char* name;
  std::string appID = kAppID;
  // Seconds between caching and reloading; it is added to the caching time.
  double age = 0;
  const char* buildInstance = nullptr;  // replaces the model's
  const char* version = nullptr;        // a model of another version
  bool dropCacheKey = false;
  const char* settingsText = nullptr;   // replaces the settings file
  // Put in the settings file's or the cache key's place.
  std::optional<test::NotAFile> settingsNotAFile;
  std::optional<test::NotAFile> cacheKeyNotAFile;
  // Covers the files too: settings that are loaded keep their file, and settings that are not have
  // lost both the file and its key.
  bool expectLoaded = true;
  bool expectExpired = false;
};
void PrintTo(const ReloadCase& c, std::ostream* out) { *out << c.name; }

class CRSSettingsReloadTest : public CRSSettingsTest, public testing::WithParamInterface<ReloadCase> {};

TEST_P(CRSSettingsReloadTest, DecidesWhetherCachedSettingsStillHold) {
  const ReloadCase& c = GetParam();
  // The quarter second shows that the key's fraction is dropped. With an age of 86399.75 the
  // reload falls on 725846400, exactly 86400 after the whole second, and is fresh; with 86400.75
  // it falls one second later and is stale.
  const double t = 725760000.25;
  cacheAt(t);
  ASSERT_FALSE(settings_->isCacheExpired());
  auto model = c.version ? makeModel(c.version, "42") : model_;
  // Without another version this is the same object as model_. The change has to come after
  // cacheAt(), so that the key on disk still holds the former ID.
  if (c.buildInstance) model->setBuildInstanceID(c.buildInstance);
  if (c.dropCacheKey) std::filesystem::remove(files_->settingsCacheKeyPath());
  if (c.settingsText) writeText(files_->settingsFilePath(), c.settingsText);
  // Replacements come last, once the real files exist, so that each case spoils a cache that was
  // just seen to be good.
  if (c.settingsNotAFile) test::putInPlaceOf(files_->settingsFilePath(), *c.settingsNotAFile);
  if (c.cacheKeyNotAFile) test::putInPlaceOf(files_->settingsCacheKeyPath(), *c.cacheKeyNotAFile);

  test::LogCapture log;
  CRSSettings reloaded(files_, model);
  reloaded.reloadFromCacheWithRevaviAppID(c.appID, t + c.age);
  if (auto kind = c.settingsNotAFile ? c.settingsNotAFile : c.cacheKeyNotAFile) {
    // No file to read: the one line that names it is its removal's.
    const std::string& path = c.settingsNotAFile ? files_->settingsFilePath() : files_->settingsCacheKeyPath();
    EXPECT_TRUE(log.waitForLine(std::string("Found ") + test::notAFileFound(*kind) + " where the file " + path +
                                " belongs: it is "))
        << testing::PrintToString(log.lines());
    // The space after the path keeps longer paths that begin with the same text out of the count.
    EXPECT_EQ(log.linesContaining(path + " ").size(), 1u) << testing::PrintToString(log.lines());
  }
  // Stale settings still count as loaded. Dropped ones leave a value that is no dictionary, and
  // from then on the accessors answer with their defaults.
  EXPECT_EQ(reloaded.settingsDictionary().isDictionary(), c.expectLoaded);
  EXPECT_EQ(reloaded.isCacheExpired(), c.expectExpired);
  EXPECT_EQ(files_->fileExistsAtPath(files_->settingsFilePath()), c.expectLoaded);
  if (!c.expectLoaded) {
    EXPECT_FALSE(files_->fileExistsAtPath(files_->settingsCacheKeyPath()));
    EXPECT_EQ(reloaded.orgID(), std::nullopt);
  } else {
    EXPECT_EQ(reloaded.orgID(), "5e0c6f1a2b3d4c5e6f708192");
  }
}

// There are three outcomes. Fresh settings are loaded and not expired. Too great an age, a new
// build or a new version leaves them loaded but expired. Another app's ID, a missing key, damaged
// text or something that is no regular file in either place drops the settings and the key
// together.
INSTANTIATE_TEST_SUITE_P(
    Cache, CRSSettingsReloadTest,
    testing::Values(
        // created_at's fraction is dropped: T + 86400 (the served duration) still holds.
        ReloadCase{.name = "FreshAtTheEndOfItsDuration", .age = 86400 - 0.25},
        ReloadCase{.name = "StaleOneSecondLater", .age = 86400.75, .expectExpired = true},
        ReloadCase{.name = "StaleForANewBuild", .buildInstance = "another", .expectExpired = true},
        ReloadCase{.name = "StaleForANewVersion", .version = "1.1", .expectExpired = true},
        ReloadCase{.name = "DroppedForAnotherApp", .appID = "1:2:ios:4", .expectLoaded = false,
                   .expectExpired = true},
        ReloadCase{.name = "DroppedWithoutItsKey", .dropCacheKey = true, .expectLoaded = false,
                   .expectExpired = true},
        ReloadCase{.name = "DroppedWhenCorrupt", .settingsText = "{not json", .expectLoaded = false,
                   .expectExpired = true},
        // Not waited on, not read through, and removed with the rest.
        ReloadCase{.name = "DroppedWhenAFifo", .settingsNotAFile = test::NotAFile::Fifo, .expectLoaded = false,
                   .expectExpired = true},
        ReloadCase{.name = "DroppedWhenALinkToDevZero", .settingsNotAFile = test::NotAFile::LinkToDevZero,
                   .expectLoaded = false, .expectExpired = true},
        ReloadCase{.name = "DroppedWhenItsKeyIsALinkToALargeFile",
                   .cacheKeyNotAFile = test::NotAFile::LinkToLargeFile, .expectLoaded = false,
                   .expectExpired = true},
        ReloadCase{.name = "DroppedWhenItsKeyIsAFolder", .cacheKeyNotAFile = test::NotAFile::Folder,
                   .expectLoaded = false, .expectExpired = true}),
    [](const testing::TestParamInfo<ReloadCase>& info) { return std::string(info.param.name); });

// Values are given by position, so a new field has to go where the existing cases still line up,
// or last with a default as dropped does.
struct AccessorCase {
  const char* name;
  const char* settings;  // none: no settings file at all
  uint32_t cacheDuration;
  std::optional<std::string> orgID;
  bool collectReports;
  bool errorReporting;
  bool newEndpoint;
  uint32_t logBufferSize;
  uint32_t maxCustomExceptions;
  uint32_t maxCustomKeys;
  // Settings that are not one object are damage: dropped, to be fetched
  // again.
  bool dropped = false;
};
void PrintTo(const AccessorCase& c, std::ostream* out) { *out << c.name; }

class CRSSettingsAccessorTest : public CRSSettingsTest, public testing::WithParamInterface<AccessorCase> {};

TEST_P(CRSSettingsAccessorTest, ReadOrDefault) {
  const AccessorCase& c = GetParam();
  // Cached at 0 and reloaded at 1, the settings are one second old, less than the shortest
  // duration used, 60. Expiry can therefore come only from missing or dropped settings.
  if (c.settings) cacheAt(0, c.settings);
  settings_->reloadFromCacheWithRevaviAppID(kAppID, 1);
  EXPECT_EQ(settings_->isCacheExpired(), c.settings == nullptr || c.dropped);
  // A value of the wrong type is not converted: the string "60" gives the default 3600, not 60.
  EXPECT_EQ(settings_->cacheDurationSeconds(), c.cacheDuration);
  EXPECT_EQ(settings_->orgID(), c.orgID);
  EXPECT_EQ(settings_->collectReportsEnabled(), c.collectReports);
  EXPECT_EQ(settings_->errorReportingEnabled(), c.errorReporting);
  // Held to the same expectation as errorReportingEnabled(), as errorLogBufferSize() is to
  // logBufferSize() below, so one field of the case serves both.
  EXPECT_EQ(settings_->customExceptionsEnabled(), c.errorReporting);
  // Variant 2 gives the new endpoint, and so does a variant that is absent or no number. The
  // numbers 1 and 3 give the old one.
  EXPECT_EQ(settings_->shouldUseNewReportEndpoint(), c.newEndpoint);
  EXPECT_EQ(settings_->logBufferSize(), c.logBufferSize);
  EXPECT_EQ(settings_->errorLogBufferSize(), c.logBufferSize);
  // A fraction is cut off and not rounded: 128.9 reads as 128, the upper edge, while 129 is past
  // it and gives the default 8.
  EXPECT_EQ(settings_->maxCustomExceptions(), c.maxCustomExceptions);
  EXPECT_EQ(settings_->maxCustomKeys(), c.maxCustomKeys);
}

// A value that is out of range or of the wrong type falls back alone or with its section, and the
// rest of the settings stay in use; only a top level that is no object drops them all. Zero is a
// real value for the log buffer and the number of keys, not a request for the default. The edge
// cases come in pairs: a cache duration of 2592000 holds, and 2592001 reads as 3600.
INSTANTIATE_TEST_SUITE_P(
    Settings, CRSSettingsAccessorTest,
    testing::Values(
        AccessorCase{"NoSettings", nullptr, 3600, std::nullopt, true, true, true, 64000, 8, 64},
        AccessorCase{"EmptyObject", "{}", 3600, std::nullopt, true, true, true, 64000, 8, 64},
        AccessorCase{"AllSet",
                     R"({"cache_duration":60,"vuveda":{"org_id":"o"},"app":{"report_upload_variant":2},)"
                     R"("features":{"collect_reports":false,"collect_logged_exceptions":false},)"
                     R"("session":{"log_buffer_size":1000,"max_custom_exception_events":3,)"
                     R"("max_custom_key_value_pairs":5}})",
                     60, "o", false, false, true, 1000, 3, 5},
        AccessorCase{"LegacyVariant", R"({"app":{"report_upload_variant":1}})", 3600, std::nullopt, true, true,
                     false, 64000, 8, 64},
        AccessorCase{"UnknownVariant", R"({"app":{"report_upload_variant":3}})", 3600, std::nullopt, true, true,
                     false, 64000, 8, 64},
        AccessorCase{"WrongTypesReadAsDefaults",
                     R"({"cache_duration":"60","vuveda":{"org_id":17},"app":{"report_upload_variant":"1"},)"
                     R"("features":{"collect_reports":"no","collect_logged_exceptions":null},)"
                     R"("session":{"log_buffer_size":true,"max_custom_exception_events":[1],)"
                     R"("max_custom_key_value_pairs":{}}})",
                     3600, std::nullopt, true, true, true, 64000, 8, 64},
        AccessorCase{"SectionsOfTheWrongType", R"({"app":[2],"session":"x","features":1,"vuveda":null})", 3600,
                     std::nullopt, true, true, true, 64000, 8, 64},
        AccessorCase{"TopLevelArray", "[1,2]", 3600, std::nullopt, true, true, true, 64000, 8, 64, true},
        // Numbers that would wrap, or run past what the device should hold,
        // read as defaults; the edges of each range hold, fractions drop.
        AccessorCase{"OutOfRangeReadAsDefaults",
                     R"({"cache_duration":-1,"session":{"log_buffer_size":4294967295,)"
                     R"("max_custom_exception_events":-1,"max_custom_key_value_pairs":1e300}})",
                     3600, std::nullopt, true, true, true, 64000, 8, 64},
        AccessorCase{"JustPastTheRanges",
                     R"({"cache_duration":2592001,"session":{"log_buffer_size":1048577,)"
                     R"("max_custom_exception_events":129,"max_custom_key_value_pairs":1025.5}})",
                     3600, std::nullopt, true, true, true, 64000, 8, 64},
        AccessorCase{"EdgesOfTheRanges",
                     R"({"cache_duration":2592000,"session":{"log_buffer_size":0,)"
                     R"("max_custom_exception_events":128.9,"max_custom_key_value_pairs":0}})",
                     2592000, std::nullopt, true, true, true, 0, 128, 0}),
    [](const testing::TestParamInfo<AccessorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessera
