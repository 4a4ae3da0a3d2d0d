/*
 * Feeds fetch responses into a config content backed by a real database and checks both its
 * in-memory maps and what reaches storage. The maps are read directly after an update, while row
 * counts come from a separate load that completes on the database queue. A restart is imitated by
 * building a second content over the same manager, so whatever it holds must have travelled
 * through the database. All of this depends on the initial loads being finished before a content
 * is used, which the fixture arranges.
 */
#include "remoteconfig/RCNConfigContent.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "platform/base/Environment.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Date.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

using foundation::Value;

// The qualified form, with an app name after the colon. Rows stored under a bare "vevivide" load
// back under this name, so a lookup by the bare one would find nothing.
constexpr const char* kNamespace = "vevivide:__RUDAPP_DEFAULT";

// A value that yields no string becomes a marker that no expectation uses, so it shows up as a
// readable mismatch.
std::string text(const RUDRemoteConfigValue& value) { return value.stringValue().value_or("(bad)"); }

class RCNConfigContentTest : public testing::Test {
 protected:
  void SetUp() override {
    // Comes before makeContent, which runs the main queue from this thread.
    dispatch::RunLoop::markMainThread();
    manager = RCNConfigDBManager::createWithPath(RCNConfigDBManager::remoteConfigPathForDatabase());
    content = makeContent();
  }

  // A content over the same database, as after a restart; its personalization
  // load completes on the main queue. Both loads finish here: their
  // completions reach into the content, which a test may drop at any time.
  std::unique_ptr<RCNConfigContent> makeContent() {
    auto made = std::make_unique<RCNConfigContent>(manager);
    // Must precede the run of the main queue: the personalization completion is certain to be
    // queued there only once the database queue has done its work.
    manager->waitUntilIdle();
    // The condition is never true and the time limit is 0, so this handles what is already queued
    // and does not wait for more.
    dispatch::RunLoop::runUntil([] { return false; }, 0);
    made->initializationSuccessful();
    return made;
  }

  // Rows of the table for the namespace, from a fresh load of the database.
  size_t rows(RCNDBSource source) {
    manager->waitUntilIdle();
    // Shared with the completion, which runs on the database queue.
    struct Load {
      test::Signal done;
      size_t count = 0;
    };
    // Owned by both sides: if the wait below times out, this function returns while the completion
    // may still run, and a plain local would be gone by then.
    auto load = std::make_shared<Load>();
    manager->loadMainWithBundleIdentifier(content->bundleIdentifier(),
                                          [load, source](bool, RCNConfigMap f, RCNConfigMap a, RCNConfigMap d) {
                                            const RCNConfigMap& map = source == RCNDBSourceFetched  ? f
                                                                      : source == RCNDBSourceActive ? a
                                                                                                    : d;
                                            auto found = map.find(kNamespace);
                                            // A namespace without rows gives 0, so this count
                                            // cannot tell an absent namespace from an empty one;
                                            // the tests use the in-memory maps for that.
                                            load->count = found == map.end() ? 0 : found->second.size();
                                            // Set last, because the waiting thread reads count as
                                            // soon as the signal arrives.
                                            load->done.set();
                                          });
    if (!load->done.wait()) {
      // Recorded as a failure because some callers expect 0, and the returned 0 alone would let
      // them pass.
      ADD_FAILURE() << "the database load never completed";
      return 0;
    }
    return load->count;
  }

  // Declared before content, so the fixture releases it after content: members are destroyed in
  // reverse order.
  std::shared_ptr<RCNConfigDBManager> manager;
  std::unique_ptr<RCNConfigContent> content;
};

// The steps build on each other: each state is applied to what the previous one left, so they
// cannot be reordered freely.
TEST_F(RCNConfigContentTest, FetchStatesChangeTheFetchedConfigAsATable) {
  content->updateConfigContentWithResponse(Value::dictionary({{"state", "NO_CHANGE"}}), kNamespace);
  // Checked before the subscript below, which would itself create a missing namespace and hide the
  // difference.
  ASSERT_EQ(content->fetchedConfig().count(kNamespace), 1u);
  EXPECT_TRUE(content->fetchedConfig()[kNamespace].empty());

  const Value update = Value::dictionary(
      {{"state", "UPDATE"},
       {"entries", Value::dictionary({{"cells", "hexagon"}, {"size", "12"}, {"odd", 5}})},
       {"personalizationMetadata", Value::dictionary({{"cells", Value::dictionary({{"personalizationId", "p1"}})}})}});
  content->updateConfigContentWithResponse(update, kNamespace);
  EXPECT_EQ(content->fetchedConfig()[kNamespace].size(), 2u);  // the number is not a string value
  EXPECT_EQ(text(content->fetchedConfig()[kNamespace]["cells"]), "hexagon");
  EXPECT_EQ(rows(RCNDBSourceFetched), 2u);

  // Another update without personalization keeps the last one; a state in
  // other letters changes nothing.
  content->updateConfigContentWithResponse(
      Value::dictionary({{"state", "UPDATE"}, {"entries", Value::dictionary({{"cells", "square"}})}}), kNamespace);
  EXPECT_EQ(content->fetchedPersonalization()["cells"]["personalizationId"].asString(), "p1");
  content->updateConfigContentWithResponse(Value::dictionary({{"state", "no_template"}}), kNamespace);
  // The second update replaced both earlier entries with its single one, so 1 remains; had
  // "no_template" been recognised, the namespace would be gone.
  EXPECT_EQ(content->fetchedConfig()[kNamespace].size(), 1u);
  // A response without a state is ignored as well, even though its entries are empty.
  content->updateConfigContentWithResponse(Value::dictionary({{"entries", Value::dictionary()}}), kNamespace);
  EXPECT_EQ(content->fetchedConfig()[kNamespace].size(), 1u);

  // EMPTY_CONFIG clears the entries but keeps the namespace (count 1, size 0), whereas NO_TEMPLATE
  // below removes the namespace itself (count 0).
  content->updateConfigContentWithResponse(Value::dictionary({{"state", "EMPTY_CONFIG"}}), kNamespace);
  EXPECT_EQ(content->fetchedConfig().count(kNamespace), 1u);
  EXPECT_TRUE(content->fetchedConfig()[kNamespace].empty());
  EXPECT_EQ(rows(RCNDBSourceFetched), 0u);
  content->updateConfigContentWithResponse(Value::dictionary({{"state", "NO_TEMPLATE"}}), kNamespace);
  EXPECT_EQ(content->fetchedConfig().count(kNamespace), 0u);
}

TEST_F(RCNConfigContentTest, ActivationAndDefaultsReplaceTheirNamespaceAndSurviveARestart) {
  content->updateConfigContentWithResponse(
      Value::dictionary({{"state", "UPDATE"}, {"entries", Value::dictionary({{"a", "1"}, {"b", "2"}})}}), kNamespace);
  content->copyFromDictionary(&content->fetchedConfig(), RCNDBSourceActive, kNamespace);
  EXPECT_EQ(content->activeConfig()[kNamespace].size(), 2u);
  // The source tells where a value came from, not which map holds it, so an activated value still
  // counts as remote.
  EXPECT_EQ(content->activeConfig()[kNamespace]["a"].source(), RUDRemoteConfigSourceRemote);

  const foundation::Date date = foundation::Date::fromTimeIntervalSince1970(1781265600);
  content->copyFromDictionary(Value::dictionary({{kNamespace, Value::dictionary({{"flag", true},
                                                                                  {"ratio", 0.25},
                                                                                  {"count", 3},
                                                                                  {"when", date},
                                                                                  {"list", Value::array({1})},
                                                                                  {"name", "x"}})}}),
                              RCNDBSourceDefault, kNamespace);
  auto& defaults = content->defaultConfig()[kNamespace];
  EXPECT_EQ(defaults.size(), 5u);  // the array is dropped
  EXPECT_EQ(text(defaults["flag"]), "1");
  EXPECT_EQ(text(defaults["ratio"]), "0.25");
  EXPECT_EQ(text(defaults["count"]), "3");
  const time_t seconds = 1781265600;
  // Dates are turned into text in local time, so the expected text is computed here and the test
  // holds in any time zone.
  const struct tm parts = base::localTime(seconds).value();
  // The format gives 19 characters and a terminator, which fits in 32.
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &parts);
  EXPECT_EQ(text(defaults["when"]), expected);
  EXPECT_EQ(defaults["name"].source(), RUDRemoteConfigSourceDefault);

  // Copying into the fetched config is refused; a null map is refused.
  content->copyFromDictionary(&content->activeConfig(), RCNDBSourceFetched, kNamespace);
  content->copyFromDictionary(Value(), RCNDBSourceDefault, kNamespace);
  EXPECT_EQ(content->defaultConfig()[kNamespace].size(), 5u);

  auto restarted = makeContent();
  EXPECT_EQ(text(restarted->activeConfig()[kNamespace]["b"]), "2");
  EXPECT_EQ(text(restarted->defaultConfig()[kNamespace]["count"]), "3");
  EXPECT_EQ(restarted->defaultConfig()[kNamespace]["count"].source(), RUDRemoteConfigSourceDefault);

  // A map without the namespace empties it.
  RCNConfigMap other;
  // Unlike the null value refused above, an empty map is a valid source: it takes the active
  // entries from 2 to 0, in memory and in the table.
  content->copyFromDictionary(&other, RCNDBSourceActive, kNamespace);
  EXPECT_TRUE(content->activeConfig()[kNamespace].empty());
  EXPECT_EQ(rows(RCNDBSourceActive), 0u);
}

TEST_F(RCNConfigContentTest, KeysHoldingANulByteSurviveARestartWhole) {
  // JSON lets a key hold "\u0000"; two keys that differ only after it must
  // stay two keys, each with its own value, in the database too.
  const std::string first("mode\0a", 6), second("mode\0b", 6);
  content->updateConfigContentWithResponse(
      Value::dictionary({{"state", "UPDATE"}, {"entries", Value::dictionary({{first, "1"}, {second, "2"}})}}),
      kNamespace);
  auto restarted = makeContent();
  auto& fetched = restarted->fetchedConfig()[kNamespace];
  // Each key is 6 bytes: four letters, the NUL and one more letter. Cut at the NUL, both would be
  // "mode" and only one entry would come back.
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(text(fetched[first]), "1");
  EXPECT_EQ(text(fetched[second]), "2");
}

TEST_F(RCNConfigContentTest, PersonalizationBecomesActiveAndIsHandedOutWithTheEntries) {
  content->updateConfigContentWithResponse(
      Value::dictionary({{"state", "UPDATE"},
                         {"entries", Value::dictionary({{"k", "v"}})},
                         {"personalizationMetadata", Value::dictionary({{"k", Value::dictionary({{"personalizationId", "p"}})}})}}),
      kNamespace);
  content->copyFromDictionary(&content->fetchedConfig(), RCNDBSourceActive, kNamespace);
  // Entries and personalization become active through separate calls; the copy above deals with
  // the entries.
  content->activatePersonalization();
  Value config = content->getConfigAndMetadataForNamespace(kNamespace);
  EXPECT_EQ(config["entries"].size(), 1u);
  EXPECT_EQ(config["personalizationMetadata"]["k"]["personalizationId"].asString(), "p");
}

}  // namespace
}  // namespace tessera
